#include "HexLineCheck.h"

#include <cstring>

#include "HexDigits.h"

namespace {

// Printable in the C locale's sense, independent of whatever locale the GUI
// toolkit may have set: trailing characters outside this range are line-end
// noise (CR, LF, tab, ...) and are not part of the record.
inline bool printable(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7E;
}

} // namespace

HexLineCheck::HexLineCheck() : result(0), lineLength(0), byteCount(0), address(0), recordType(0)
{
    std::memset(data, 0, sizeof data);
}

int HexLineCheck::CheckLine(const char* line, size_t n, unsigned char* out)
{
    if (n == 0 || line[0] != ':')
        return result = static_cast<int>(HexLineResult::NoColon);
    while (n > 0 && !printable(line[n - 1]))
        --n;
    lineLength = static_cast<uint8_t>(n > 255 ? 255 : n);
    // Shortest record: ':' count(2) address(4) type(2) checksum(2).
    if (n < 11) {
        if (n >= 3)
            byteCount = static_cast<uint8_t>(hex_byte_value(line + 1));
        return result = static_cast<int>(HexLineResult::BadLength);
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(line) + 1;
    unsigned bad = 0;
    unsigned sum = 0;
    auto next = [&]() {
        const unsigned e = hex_pair(p);
        p += 2;
        bad |= e;
        const unsigned b = e & 0xFFu;
        sum += b;
        return b;
    };
    uint32_t head;
    if (hex_decode8(p, &head)) {
        // Count, address and type in one go, checked in the same order.
        p += 8;
        byteCount = static_cast<uint8_t>(head);
        if (n != 2u * byteCount + 11u)
            return result = static_cast<int>(HexLineResult::BadLength);
        address = static_cast<uint16_t>((head & 0xFF00u) | ((head >> 16) & 0xFFu));
        recordType = static_cast<uint8_t>(head >> 24);
        const uint32_t halves = (head & 0x00FF00FFu) + ((head >> 8) & 0x00FF00FFu);
        sum = (halves & 0xFFFFu) + (halves >> 16);
    } else {
        byteCount = static_cast<uint8_t>(next());
        if (n != 2u * byteCount + 11u)
            return result = static_cast<int>(HexLineResult::BadLength);
        const unsigned hi = next();
        address = static_cast<uint16_t>((hi << 8) | next());
        recordType = static_cast<uint8_t>(next());
    }
    if (recordType > 5)
        return result = static_cast<int>(HexLineResult::BadType);
    const unsigned count = byteCount;
    unsigned i = 0;
    while (i + 8 <= count && hex_decode16(p, out + i, &sum)) {
        p += 16;
        i += 8;
    }
    for (uint32_t four; i + 4 <= count; i += 4) {
        if (!hex_decode8(p, &four)) {
            // Not all hex digits: the table's values, and the line is bad.
            for (unsigned k = 0; k < 4; ++k)
                out[i + k] = static_cast<unsigned char>(next());
            continue;
        }
        p += 8;
        std::memcpy(out + i, &four, 4);
        const uint32_t halves = (four & 0x00FF00FFu) + ((four >> 8) & 0x00FF00FFu);
        sum += (halves & 0xFFFFu) + (halves >> 16);
    }
    for (; i < count; ++i)
        out[i] = static_cast<unsigned char>(next());
    next(); // checksum
    // A character that is no hex digit makes the line corrupt even when the
    // sum happens to come out right.
    if ((sum & 0xFFu) != 0 || (bad & 0x100u) != 0)
        return result = static_cast<int>(HexLineResult::BadChecksum);
    return result = static_cast<int>(HexLineResult::Ok);
}

int HexLineCheck::CheckRaw(const char* text, size_t len)
{
    return CheckRaw(text, len, data);
}

int HexLineCheck::CheckRaw(const char* text, size_t len, unsigned char* out)
{
    // A valid line holds no NUL up to its last printable character; only the
    // line end behind it needs a look. Anything else is checked again below
    // the way a zero-terminated line would be.
    const int code = CheckLine(text, len, out);
    if (code == static_cast<int>(HexLineResult::Ok) &&
        !std::memchr(text + lineLength, 0, len - lineLength))
        return code;
    const char* z = static_cast<const char*>(std::memchr(text, 0, len));
    if (!z)
        return code;
    // Check what precedes the NUL for the fields, then refuse the piece as
    // one whose length does not match its contents.
    if (CheckLine(text, static_cast<size_t>(z - text), out) !=
        static_cast<int>(HexLineResult::NoColon))
        result = static_cast<int>(HexLineResult::BadLength);
    return result;
}
