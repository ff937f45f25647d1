/*
 * Turns one scanned line into a unit id, or into a reason for refusing it, and quotes outside text
 * for messages. station_read_id trims the line, then walks it one code point at a time through
 * utf8_sequence, so its checks judge characters rather than bytes. Nothing is kept between calls.
 */
#include "CliStationId.h"

#include <cstdio>

#include "CliText.h"

namespace {

// The length of the UTF-8 sequence starting at `i` and its code point, or 0
// when it is not one (a stray continuation byte, an overlong form, a
// surrogate, beyond U+10FFFF, or cut short).
size_t utf8_sequence(const std::string& s, size_t i, unsigned& cp)
{
    const auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    size_t n = 0;
    cp = c;
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to byte i + n - 1.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++) {
        if ((byte(i + k) & 0xC0u) != 0x80u)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // Indexed by the sequence length, 2 to 4 here. E0 80 80 decodes to 0, below 0x800, and is
    // refused as overlong.
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

std::string station_trim(const std::string& line)
{
    const char* blanks = " \t\r\n";
    const size_t from = line.find_first_not_of(blanks);
    if (from == std::string::npos)
        return std::string();
    const size_t to = line.find_last_not_of(blanks);
    return line.substr(from, to - from + 1);
}

bool station_read_id(const std::string& line, std::string& id, std::string* why)
{
    // Cleared before `line` is read, so the two must be different strings; after a refusal `id`
    // stays empty.
    id.clear();
    // Trimming first keeps a line end or an outer tab from being refused as a control character; a
    // tab inside the text still is.
    const std::string text = station_trim(line);
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); chars++) {
        unsigned cp = 0;
        const size_t n = utf8_sequence(text, i, cp);
        if (n == 0) {
            if (why)
                *why = "it is not valid UTF-8 text (check the scanner's keyboard "
                       "layout and code page)";
            return false;
        }
        // The C1 controls (U+0080..U+009F) act on terminals as ESC does.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            if (why)
                *why = "it holds control characters (a scanner set up with a prefix or "
                       "suffix, or keys pressed by mistake)";
            return false;
        }
        // A direction control would show the id, and every line naming it,
        // other than it is.
        if (cli_unshown_code_point(cp)) {
            if (why)
                *why = "it holds a character that turns the text's direction (such as "
                       "U+202E), which would show the id other than it is";
            return false;
        }
        i += n;
    }
    if (chars > StationIdMaxChars) {
        if (why)
            *why = "it is " + std::to_string(chars) + " characters long, more than the " +
                std::to_string(StationIdMaxChars) + " a unit id may have (two labels read as one?)";
        return false;
    }
    // A blank line also gets here and returns true with an empty id, so a caller must test for
    // that itself.
    id = text;
    return true;
}

std::string station_escape_id(const std::string& text)
{
    const size_t shown = 32;
    std::string t = "\"";
    for (size_t i = 0; i < text.size() && i < shown; i++) {
        // Without the unsigned cast, a byte such as 0xE4 could be negative and print as FFFFFFE4.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            t += '\\';
            t += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            t += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            t += hex;
        }
    }
    t += '"';
    if (text.size() > shown)
        t += "... (" + std::to_string(text.size()) + " bytes)";
    return t;
}
