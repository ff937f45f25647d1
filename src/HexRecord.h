// One piece of an Intel HEX stream as the readers see it, and what it means
// to an address search. Shared by the stream reader, the kept lines and the
// sections taken from them.
#ifndef HEXRECORD_H
#define HEXRECORD_H

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "HexLineCheck.h"

// Text held in memory and read as a stream is: the readers hand out its lines
// and move pos as they would move a stream's position. The text is the
// caller's and stays unchanged while it is read.
struct HexText {
    const char* data;
    size_t size;
    size_t pos; // offset of the next byte to read
};

// A piece's check result (a HexLineResult value) and, when that is Ok, the
// record's fields.
struct HexRecord {
    int code;
    uint8_t type;
    uint8_t count;
    uint16_t address;
    const unsigned char* data;
};

// One piece of text as the line check saw it.
struct HexLine {
    uint16_t address;
    uint8_t count;
    uint8_t type;
    int8_t code;
    uint8_t length; // of the piece of text, at most 254
};

// What one call of the record reader ends with (IntelHexDecode::Read's
// result).
enum class HexReadResult : int { Block = 0, End = 1, Refused = -1 };

// A position among a kept section's lines, for a reader that walks them
// (HexSection::Next).
struct HexCursor {
    size_t line = 0;
    size_t byte = 0;   // into the kept data bytes
    uint64_t text = 0; // stream offset from where the section starts
};

enum class SearchStep {
    Skip, // no data record: search on
    Stop, // the search ends here, not found
    Data, // a data record
};

// What a line means to an address search; an extended linear address record
// sets *upper. A line with an unknown record type is passed over, any other
// failing line ends the search.
inline SearchStep search_step(const HexRecord& r, uint32_t* upper)
{
    if (r.code == static_cast<int>(HexLineResult::BadType))
        return SearchStep::Skip;
    if (r.code != static_cast<int>(HexLineResult::Ok))
        return SearchStep::Stop;
    switch (r.type) {
    case 0:
        return SearchStep::Data;
    case 1:
        return SearchStep::Stop;
    case 4:
        if (r.count != 2)
            return SearchStep::Stop; // malformed: the upper address is unknown
        *upper = (static_cast<uint32_t>(r.data[0]) << 8) | r.data[1];
        return SearchStep::Skip;
    default:
        return SearchStep::Skip;
    }
}

// Whether the data record holds adr; *recStart is where it starts.
inline bool record_covers(const HexRecord& r, uint32_t upper, uint32_t adr, bool word,
                          uint64_t* recStart)
{
    *recStart = (static_cast<uint64_t>(upper) << 16) + r.address;
    const uint64_t units = word ? r.count / 2u : r.count;
    return *recStart <= adr && adr < *recStart + units;
}

// Copies up to want bytes of the record from adr on; returns the number
// copied (at least one). Under word addressing the caller exchanges the pairs.
inline size_t record_bytes(const HexRecord& r, uint64_t recStart, uint32_t adr, bool word,
                           size_t want, unsigned char* out)
{
    const size_t off = static_cast<size_t>(adr - recStart) * (word ? 2u : 1u);
    size_t copied = 0;
    while (copied < want && off + copied < r.count) {
        out[copied] = r.data[off + copied];
        ++copied;
    }
    return copied;
}

// An address to look up: the first data record of the section that holds it
// answers, even when it holds fewer bytes than the caller wants.
struct HexTarget {
    uint32_t adr;
    bool word; // word addressing
};

// A word to look up, as IntelHex::SrcW of 4 or 2 bytes would on the stream.
struct HexWord {
    uint32_t adr;
    bool word;      // word addressing
    uint8_t bytes;  // 4 or 2
    bool found;     // out
    uint32_t value; // out, when found
};

// The one address search, over any walk of a section's records: next(&r)
// hands out the next record (false at the end), passOver() may pass over the
// data records that follow without handing them out. The walk is handed in as
// two calls rather than as an object, so that this search knows nothing of
// the sources that walk it. Each target has adr
// and word as HexTarget. found(i, record, recStart) is called once for each
// target i found, with the record that holds it; the walk ends at the line at
// which every search stops, or when all are found.
template <class Next, class PassOver, class Target, class Found>
void search_records(Next next, PassOver passOver, const Target* targets, size_t n, Found found)
{
    // A record starts in its upper address's 64 Ki units and runs at most 255
    // units on: only the targets of that and the next 64 Ki can lie in it.
    // The candidates are chosen again whenever the upper address changes, so
    // that most records are passed over without a look at any target.
    std::vector<size_t> pending(n);
    for (size_t i = 0; i < n; ++i)
        pending[i] = i;
    std::vector<size_t> candidates;
    candidates.reserve(n);
    uint32_t chosenFor = 0;
    bool chosen = false;
    HexRecord r;
    uint32_t upper = 0;
    while (!pending.empty() && next(&r)) {
        const SearchStep step = search_step(r, &upper);
        if (step == SearchStep::Stop)
            break;
        if (step != SearchStep::Data)
            continue;
        if (!chosen || chosenFor != upper) {
            candidates.clear();
            for (size_t i : pending) {
                const uint32_t hi = targets[i].adr >> 16;
                if (hi == upper || hi == upper + 1)
                    candidates.push_back(i);
            }
            chosen = true;
            chosenFor = upper;
        }
        if (candidates.empty()) {
            // No target lies under this upper address: only a record of
            // another kind can change it or end the search.
            passOver();
            continue;
        }
        for (size_t k = 0; k < candidates.size();) {
            const size_t i = candidates[k];
            uint64_t recStart;
            if (!record_covers(r, upper, targets[i].adr, targets[i].word, &recStart)) {
                ++k;
                continue;
            }
            candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(k));
            pending.erase(std::find(pending.begin(), pending.end(), i));
            found(i, r, recStart);
        }
    }
}

// Looks all the words up in one walk (as search_records).
template <class Next, class PassOver>
void find_words(Next next, PassOver passOver, HexWord* words, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        words[i].found = false;
    search_records(next, passOver, words, n,
                   [words](size_t i, const HexRecord& r, uint64_t recStart) {
                       HexWord& w = words[i];
                       unsigned char b[4];
                       const size_t want = w.bytes < 4u ? w.bytes : 4u;
                       const size_t got = record_bytes(r, recStart, w.adr, w.word, want, b);
                       if (got < want)
                           return;
                       // Word records hold each word high byte first.
                       if (w.word)
                           for (size_t k = 0; k + 1 < got; k += 2)
                               std::swap(b[k], b[k + 1]);
                       uint32_t v = 0;
                       for (size_t k = got; k-- > 0;)
                           v = (v << 8) | b[k];
                       w.found = true;
                       w.value = v;
                   });
}

#endif
