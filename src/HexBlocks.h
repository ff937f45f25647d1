// How the record reader gathers a section's data records into blocks, and
// which records it accepts.
#ifndef HEXBLOCKS_H
#define HEXBLOCKS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "HexRecord.h"

// Whether the record reader takes the record at all: a line that passed the
// check, of type 0, 1, 4 or 5, an extended linear address record with its two
// bytes, and under word addressing a data record of whole words (an odd byte
// count would shift every following byte by one). Lines that fail the check
// are refused like records of a kind the reader does not take: the file may
// have changed since it was checked.
inline bool record_accepted(const HexRecord& r, bool word)
{
    if (r.code != static_cast<int>(HexLineResult::Ok))
        return false;
    switch (r.type) {
    case 0:
        return !(word && (r.count & 1u));
    case 1:
    case 5:
        return true;
    case 4:
        return r.count == 2;
    default:
        return false;
    }
}

// Copies a record's bytes, exchanging each pair under word addressing. Short
// fixed-size copies: a general memcpy of a few dozen bytes costs more than the
// record took to parse.
inline void copy_record_bytes(unsigned char* dst, const unsigned char* src, size_t n, bool word)
{
    size_t i = 0;
    if (word) {
        for (; i + 1 < n; i += 2) {
            dst[i] = src[i + 1];
            dst[i + 1] = src[i];
        }
    } else {
        for (; i + 8 <= n; i += 8)
            std::memcpy(dst + i, src + i, 8);
    }
    for (; i < n; ++i)
        dst[i] = src[i];
}

// The block being gathered by one call of the reader.
struct HexBlock {
    unsigned char* buf;
    size_t room;
    bool word;
    size_t filled = 0;
    uint32_t low = 0;  // address field of the block's first record
    uint32_t next = 0; // address unit right after the last record taken
};

enum class BlockStep {
    Taken,      // the record is in the block (or carried nothing); read on
    Full,       // the record was taken and filled the block: deliver it
    EndBlock,   // the record belongs to the next block: deliver, read it again
    EndSection, // end of the section, nothing gathered
    Refuse,     // a record the reader does not accept
};

// What a record does to the block; an extended linear address record sets the
// upper half of *adrCurrent.
inline BlockStep apply_record(const HexRecord& r, HexBlock& b, uint32_t* adrCurrent)
{
    if (!record_accepted(r, b.word)) {
        // An extended address record ends the block before it, whole or not:
        // the block is delivered and the record refused on the next call.
        const bool endsBlock =
            r.code == static_cast<int>(HexLineResult::Ok) && r.type == 4 && b.filled > 0;
        return endsBlock ? BlockStep::EndBlock : BlockStep::Refuse;
    }
    switch (r.type) {
    case 0: {
        if (r.count == 0)
            return BlockStep::Taken; // carries nothing
        const uint32_t units = b.word ? r.count / 2u : r.count;
        if (b.filled == 0) {
            if (r.count > b.room)
                return BlockStep::Refuse;
            b.low = r.address;
        } else if (r.address != b.next || r.count > b.room - b.filled) {
            return BlockStep::EndBlock;
        }
        copy_record_bytes(b.buf + b.filled, r.data, r.count, b.word);
        b.filled += r.count;
        b.next = static_cast<uint32_t>(r.address) + units;
        return b.filled == b.room ? BlockStep::Full : BlockStep::Taken;
    }
    case 1:
        return b.filled > 0 ? BlockStep::EndBlock : BlockStep::EndSection;
    case 4:
        if (b.filled > 0)
            return BlockStep::EndBlock;
        *adrCurrent =
            (static_cast<uint32_t>(r.data[0]) << 24) | (static_cast<uint32_t>(r.data[1]) << 16);
        return BlockStep::Taken;
    default: // 5
        return b.filled > 0 ? BlockStep::EndBlock : BlockStep::Taken;
    }
}

// One call of the reader: gathers a block from the records of src (Next hands
// out the next record, Settle(beforeLast) puts the source after the last
// record or back before it).
template <class Source> HexReadResult gather_block(Source& src, HexBlock& b, uint32_t* adrCurrent)
{
    for (;;) {
        HexRecord rec;
        if (!src.Next(&rec)) {
            src.Settle(false);
            return b.filled > 0 ? HexReadResult::Block : HexReadResult::End;
        }
        switch (apply_record(rec, b, adrCurrent)) {
        case BlockStep::Taken:
            break;
        case BlockStep::Full:
            src.Settle(false);
            return HexReadResult::Block;
        case BlockStep::EndBlock:
            src.Settle(true);
            return HexReadResult::Block;
        case BlockStep::EndSection:
            src.Settle(false);
            return HexReadResult::End;
        case BlockStep::Refuse:
            src.Settle(true);
            return HexReadResult::Refused;
        }
    }
}

#endif
