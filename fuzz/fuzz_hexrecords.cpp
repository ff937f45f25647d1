// The record reader and the address search over arbitrary files, read
// through a memory stream, without the memory images that loading builds: a
// run costs what the file's text costs, so the fuzzer gets through many
// inputs.
//
// Input: byte 0 chooses the addressing (bit 0) and the block room (bit 7 set:
// bits 1-6 plus 1 bytes, else 256); the rest is the file. Up to 16 sections
// are read one after another, each with a bounded number of reader calls
// (a reader that never ends its section is cut off, not reported). Checked:
//  - the reader answers only 0, 1 or -1, and never reports a block longer
//    than the room it was given, nor one of zero bytes, nor an odd one under
//    word addressing;
//  - keeping a section does not move the stream;
//  - the reader gives the same results, blocks and stream positions (after
//    an end of section or a refusal) whether it reads the text or the lines
//    a section kept of it, and leaves the stream at the same place;
//  - a word looked up among the kept lines is the word the search of the text
//    finds, at the first and the last two address units of each of the
//    section's first 64 blocks and at the identification addresses, and no
//    search moves the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HexSection.h"
#include "IntelHex.h"
#include "ReaderInput.h"

namespace {

void Fail(const char* what)
{
    fprintf(stderr, "fuzz_hexrecords: %s\n", what);
    abort();
}

struct Result {
    int r;
    uint32_t adr;
    std::vector<unsigned char> bytes;
    long pos; // stream position after an end of section or a refusal
};

// One section's calls of the reader, from the stream's position.
std::vector<Result> ReadSection(FILE* f, const HexSection* section, bool word, int room,
                                size_t maxCalls)
{
    std::vector<Result> out;
    IntelHexDecode reader(f);
    if (section)
        reader.UseSection(section);
    // Exactly the room, on the heap, so that a write past it is reported.
    std::vector<unsigned char> buf(static_cast<size_t>(room));
    for (size_t calls = 0; calls < maxCalls; ++calls) {
        uint32_t adr = 0;
        int len = room;
        Result res{reader.Read(&adr, buf.data(), &len, word), 0, {}, -1};
        if (res.r == 0) {
            if (len <= 0 || len > room)
                Fail("block length outside the room");
            if (word && (len & 1))
                Fail("odd block under word addressing");
            res.adr = adr;
            res.bytes.assign(buf.begin(), buf.begin() + len);
        } else if (res.r == 1 || res.r == -1) {
            res.pos = ftell(f);
        } else {
            Fail("reader result out of range");
        }
        out.push_back(res);
        if (res.r != 0)
            break;
    }
    return out;
}

bool Same(const std::vector<Result>& a, const std::vector<Result>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].r != b[i].r || a[i].adr != b[i].adr || a[i].bytes != b[i].bytes ||
            a[i].pos != b[i].pos)
            return false;
    return true;
}

// The data records' first and last address units of a section, as the
// search counts them, plus the identification addresses.
std::vector<uint32_t> Addresses(FILE* f, bool word)
{
    static const uint32_t kFixed[] = {0x1D1FEFF4, 0x1D1FEFF0, 0x1D1FFFF0, 0x1D0FFFF0, 0x1D0FEFF4,
                                      0x3E9FFD,   0x3E9FFC,   0xBFFED,    0x27FFFA,   0x08004002,
                                      0x08004000, 0,          0xFFFFFFFF};
    std::vector<uint32_t> adrs(std::begin(kFixed), std::end(kFixed));
    const long start = ftell(f);
    IntelHexDecode reader(f);
    std::vector<unsigned char> buf(256);
    for (int calls = 0; calls < 64; ++calls) {
        uint32_t adr = 0;
        int len = 256;
        if (reader.Read(&adr, buf.data(), &len, word) != 0)
            break;
        const uint32_t units = static_cast<uint32_t>(word ? len / 2 : len);
        adrs.push_back(adr);
        adrs.push_back(adr + units - 1);
        adrs.push_back(adr + units - 2);
    }
    fseek(f, start, SEEK_SET);
    return adrs;
}

void Searches(FILE* f, const HexSection& section, bool word)
{
    const std::vector<uint32_t> adrs = Addresses(f, word);
    std::vector<HexSection::Word> words;
    for (uint32_t a : adrs) {
        words.push_back({a, word, 4, false, 0});
        words.push_back({a, word, 2, false, 0});
    }
    section.Find(words.data(), words.size());
    IntelHex hex;
    const long before = ftell(f);
    for (const HexSection::Word& w : words) {
        uint32_t v32 = 0;
        uint16_t v16 = 0;
        const bool found = w.bytes == 4 ? hex.SrcW(f, w.adr, &v32, word) != -1
                                        : hex.SrcW(f, w.adr, &v16, word) != -1;
        if (found != w.found)
            Fail("a word is found among the kept lines but not in the text, or the other way");
        if (found && (w.bytes == 4 ? v32 : v16) != w.value)
            Fail("a word kept differs from the word in the text");
        if (ftell(f) != before)
            Fail("a search moved the stream");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ReaderInput in;
    if (!reader_input(data, size, &in))
        return 0;
    const bool word = in.word;
    const int room = in.room;
    FILE* f = fmemopen(const_cast<uint8_t*>(in.text), in.size, "rb");
    if (!f)
        return 0;
    // Every block takes at least one record line of 11 characters or more;
    // every section end at least one line.
    const size_t maxCalls = size + 2;
    for (int sections = 0; sections < 16; ++sections) {
        const long start = ftell(f);
        HexSection section;
        if (!section.Load(f))
            Fail("a section of a memory stream could not be kept");
        if (ftell(f) != start)
            Fail("keeping a section moved the stream");
        Searches(f, section, word);

        const std::vector<Result> kept = ReadSection(f, &section, word, room, maxCalls);
        const long keptEnd = ftell(f);
        fseek(f, start, SEEK_SET);
        const std::vector<Result> text = ReadSection(f, nullptr, word, room, maxCalls);
        if (!Same(kept, text))
            Fail("reading the kept lines differs from reading the text");
        if (ftell(f) != keptEnd)
            Fail("the stream ends elsewhere after reading the kept lines");
        if (text.empty() || text.back().r != 1 || ftell(f) <= start)
            break; // refused, or at the end of the file
    }
    fclose(f);
    return 0;
}
