/*
 * Turns option text into values one character at a time, so exactly the accepted spellings pass
 * and nothing is skipped or rounded. The functions are independent and share no state. Each builds
 * its result in a local variable and copies it to the caller's output as its last step, which is
 * what keeps the output untouched on a refusal.
 */
#include "CliArgs.h"

#include <cstring>

bool cli_parse_ipv4(const std::string& text, unsigned char out[4])
{
    unsigned char v[4];
    size_t pos = 0;
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            pos++;
        }
        size_t begin = pos;
        unsigned n = 0;
        // Stopping after three digits keeps n at 999 or less. A fourth digit stays unread and
        // fails the next check: in "1234.0.0.1" the 4 stands where a dot is required.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 3) {
            n = n * 10 + static_cast<unsigned>(text[pos] - '0');
            pos++;
        }
        const size_t digits = pos - begin;
        // A leading zero would read as octal to some tools and as decimal to
        // others: refused rather than guessed.
        if (digits == 0 || n > 255 || (digits > 1 && text[begin] == '0'))
            return false;
        v[i] = static_cast<unsigned char>(n);
    }
    // Refuses leftover text, such as the ".5" of "1.2.3.4.5".
    if (pos != text.size())
        return false;
    memcpy(out, v, 4);
    return true;
}

bool cli_parse_word(const std::string& text, unsigned& value)
{
    // A bare "0x" is too short to count as hex, so it is read as decimal and refused at the x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // The length limit keeps v far from overflow, at most 99999. It counts leading zeros too, so
    // "000001" is refused while "00010" is decimal 10.
    if (digits.empty() || digits.size() > (hex ? 4u : 5u))
        return false;
    unsigned v = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            return false;
        v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
    }
    // Only decimal text can get here with too much: "65536" has five digits but is one above the
    // range.
    if (v > 0xFFFF)
        return false;
    value = v;
    return true;
}

bool cli_parse_sha256(const std::string& text, std::string& lower)
{
    if (text.size() != 64)
        return false;
    std::string l;
    for (char c : text) {
        // Folding to lower case first lets the check below test one case only.
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
        l += c;
    }
    lower = l;
    return true;
}
