/*
 * Prints whole lines, formats numbers and wraps text for the command line. cli_wrap_lines splits
 * text at its line feeds and gives each line, with its own indent, to cli_wrap_line, which decides
 * where to break. Widths count bytes, so a multi-byte character takes more than one.
 */
#include "CliText.h"

void cli_print_line(FILE* f, const std::string& text)
{
    fputs(text.c_str(), f);
    if (text.empty() || text.back() != '\n')
        fputc('\n', f);
    fflush(f);
}

std::string cli_fixed1(double value)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

std::string cli_hex(uint32_t value, int digits)
{
    // `digits` is a minimum: cli_hex(0x12345, 4) gives "0x12345". More than 13 would be cut short
    // by the buffer.
    char buf[16];
    snprintf(buf, sizeof buf, "0x%0*X", digits, static_cast<unsigned>(value));
    return buf;
}

std::string cli_wrap_line(const std::string& line, size_t width, size_t indent)
{
    std::string out;
    std::string rest = line;
    bool first = true;
    while (true) {
        std::string piece = first ? std::string() : std::string(indent, ' ');
        // At least 1, so an indent as wide as `width` cannot wrap the unsigned subtraction around.
        const size_t room = width > piece.size() ? width - piece.size() : 1;
        if (rest.size() <= room) {
            out += piece + rest;
            break;
        }
        // A blank right at `room` still counts, since the piece before it just fits.
        size_t cut = rest.rfind(' ', room);
        // A blank among the leading ones is no place to break.
        const size_t textStart = first ? rest.find_first_not_of(' ') : 0;
        if (cut == std::string::npos || cut <= textStart) {
            // No usable blank within the room: the line runs over to the next one, keeping the
            // long word whole.
            cut = rest.find(' ', room);
            if (cut == std::string::npos) {
                out += piece + rest;
                break;
            }
        }
        out += piece + rest.substr(0, cut) + "\n";
        const size_t next = rest.find_first_not_of(' ', cut);
        if (next == std::string::npos)
            break;
        rest = rest.substr(next);
        first = false;
    }
    return out;
}

std::string cli_wrap_lines(const std::string& text, size_t width)
{
    std::string out;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        const bool feed = end != std::string::npos;
        if (!feed)
            end = text.size();
        const std::string line = text.substr(from, end - from);
        const size_t indent = line.find_first_not_of(' ');
        out += cli_wrap_line(line, width, indent == std::string::npos ? 0 : indent);
        if (feed)
            out += "\n";
        // Without a line feed `end` is text.size(), so this steps past it and ends the loop.
        from = end + 1;
    }
    return out;
}

bool cli_unshown_code_point(unsigned codePoint)
{
    const unsigned c = codePoint;
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
