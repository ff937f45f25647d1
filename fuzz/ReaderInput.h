// The record-reader targets read an input the same way: its first byte sets
// the reader up, the rest is the file.
#ifndef READERINPUT_H
#define READERINPUT_H

#include <cstddef>
#include <cstdint>

struct ReaderInput {
    bool word = false;             // bit 0: word addressing
    int room = 256;                // the block room the reader is given
    uint8_t flags = 0;             // the whole first byte, for a target's own bits
    const uint8_t* text = nullptr; // the file
    size_t size = 0;
};

// False for an input too short to hold a byte of the file.
inline bool reader_input(const uint8_t* data, size_t size, ReaderInput* in)
{
    if (size < 2)
        return false;
    in->flags = data[0];
    in->word = data[0] & 1;
    // Rooms the program uses (256) most of the time (bit 7 clear), small ones
    // (bits 1-6, plus 1) otherwise.
    in->room = (data[0] & 0x80) ? ((data[0] >> 1) & 0x3F) + 1 : 256;
    in->text = data + 1;
    in->size = size - 1;
    return true;
}

#endif
