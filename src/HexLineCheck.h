// The check of one Intel HEX line and the fields it decodes: the lowest piece
// of the loader, which the line source, the kept sections and the codec
// (IntelHex) build on.
#ifndef HEXLINECHECK_H
#define HEXLINECHECK_H

#include <cstddef>
#include <cstdint>

// The result of checking one line (IntelHex::PrfLine).
enum class HexLineResult : int {
    Ok = 0,
    NoColon = -1,     // no ':' at the start
    BadLength = -2,   // length does not match the byte count
    BadType = -3,     // record type above 5
    BadChecksum = -4, // checksum wrong, or a character that is not a hex digit
};

// Checks lines one at a time and keeps the fields of the last one. A check
// fills the fields in the order below as far as it gets; those after the step
// at which it fails keep the values of an earlier line.
class HexLineCheck {
public:
    HexLineCheck();

    int32_t result;
    uint8_t lineLength; // saturates at 255 for longer lines
    uint8_t byteCount;
    uint16_t address;
    uint8_t recordType;
    unsigned char data[255];

    // Checks one piece of at most 254 characters as read from the stream
    // (not zero-terminated, may hold NUL bytes). A piece with a NUL byte fails
    // as BadLength unless what precedes the NUL lacks the ':'. Returns the
    // HexLineResult value, which is also stored in result.
    int CheckRaw(const char* text, size_t len);
    // The same, with the record's data bytes decoded to out (room for 255)
    // instead of to data.
    int CheckRaw(const char* text, size_t len, unsigned char* out);

protected:
    // The check of a line of known length (no terminator needed), the data
    // bytes decoded to out.
    int CheckLine(const char* line, size_t n, unsigned char* out);
};

#endif
