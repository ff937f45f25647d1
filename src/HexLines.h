// The lines of a whole stream (or text in memory) as its file check saw them, kept so that the
// systems read from the stream afterwards take their sections from them.
#ifndef HEXLINES_H
#define HEXLINES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "HexRecord.h"

// Gives a block of the kept lines back as it was taken: a large one from
// sys_alloc_large, whose fresh pages cost less to touch.
struct HexStoreRelease {
    size_t bytes = 0;
    void operator()(void* block) const;
};

// Every line of a stream that passed IntelHex::PrfFile, kept so that the
// systems read from the stream afterwards take their sections from it instead
// of reading and decoding the text again. It stands for the stream's text as
// checked: whoever keeps it keeps the stream open and unchanged while it is
// used.
class HexLines {
public:
    HexLines();
    // Whether a check passed and kept its lines.
    bool Valid() const { return valid; }
    void Clear();
    // The record type of the last line kept; -1 without lines.
    int LastType() const { return lines.used > 0 ? lines.at[lines.used - 1].type : -1; }

private:
    friend class IntelHex;
    friend class HexSection;

    // A line at which sections end, with the data bytes and text up to and
    // including it.
    struct Stop {
        size_t line;
        size_t bytesAfter;
        uint64_t textAfter;
    };

    // Room for n more elements, left uninitialised: the bulk of a file is
    // written once and read once. Throws std::bad_alloc.
    template <class T> struct Store {
        std::unique_ptr<T[], HexStoreRelease> at;
        size_t used = 0;
        size_t capacity = 0;
        T* Room(size_t n)
        {
            if (capacity - used < n)
                Reserve(std::max(2 * capacity, used + n + 65536 / sizeof(T)));
            return at.get() + used;
        }
        void Reserve(size_t n);
        void Reset();
    };

    // Starts keeping the lines of a source (a stream, or the bytes of a text
    // in memory) from base on, with room for what the rest of it (rest bytes,
    // 0 when unknown) can hold. Throws std::bad_alloc.
    void Begin(const void* source, long base, long rest);
    // Keeps the line just checked: its data bytes stand at Room(255).
    void Keep(const HexRecord& rec, uint8_t length)
    {
        HexLine* line = lines.Room(1);
        *line = HexLine{rec.address, rec.count, rec.type, static_cast<int8_t>(HexLineResult::Ok),
                        length};
        ++lines.used;
        bytes.used += rec.count;
        textKept += length;
        if (rec.type != 0 && search_step(rec, &upper) == SearchStep::Stop)
            stops.push_back(Stop{lines.used - 1, bytes.used, textKept});
    }

    Store<HexLine> lines;
    Store<unsigned char> bytes;
    std::vector<Stop> stops;
    const void* source; // the stream or text bytes the lines were read from
    long base;          // offset in it of the first line
    uint64_t textKept;  // bytes of text of the lines kept
    uint32_t upper;     // upper address as the lines kept leave it
    bool valid;
};

#endif
