// The record reader and the loading of destination systems over arbitrary
// files, read through a memory stream.
//
// Input: byte 0 chooses the reader's addressing (bit 0), its block room
// (bit 7, bits 1-6: see below) and whether systems are loaded too (bit 6
// clear); the rest is the file. Checked:
//  - the reader never reports a block longer than the room it was given, and
//    never one of zero bytes, nor an odd one under word addressing;
//  - every call that reports a block moves the stream on (no endless reading);
//  - reading one system after the other until one fails, from any file
//    (checked or not), ends; each loaded image hands out blocks of whole
//    units, at most the room, inside its flash range, in ascending order,
//    that rebuild the image; its count of programmed bytes and its checksum
//    are right.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DestSystem.h"
#include "IntelHex.h"
#include "ReaderInput.h"

namespace {

void Fail(const char* what)
{
    fprintf(stderr, "fuzz_hexread: %s\n", what);
    abort();
}

void Reader(const uint8_t* file, size_t size, bool word, int room)
{
    FILE* f = fmemopen(const_cast<uint8_t*>(file), size, "rb");
    if (!f)
        return;
    IntelHexDecode reader(f);
    // Exactly the room, on the heap, so that a write past it is reported.
    std::vector<unsigned char> buf(static_cast<size_t>(room));
    long lastPos = ftell(f);
    // Every block takes at least one record line of 11 characters or more;
    // every section end at least one line.
    const size_t maxCalls = size + 2;
    for (size_t calls = 0; calls < maxCalls; ++calls) {
        uint32_t adr = 0;
        int len = room;
        const int r = reader.Read(&adr, buf.data(), &len, word);
        if (r == -1)
            break; // refused record: the program stops loading here
        if (r != 0 && r != 1)
            Fail("reader result out of range");
        const long pos = ftell(f);
        if (r == 0) {
            if (len <= 0 || len > room)
                Fail("block length outside the room");
            if (word && (len & 1))
                Fail("odd block under word addressing");
            if (pos <= lastPos)
                Fail("block reported without reading on");
        } else {
            // End of a section: the next one follows, or the end of the file.
            if (pos <= lastPos)
                break;
        }
        lastPos = pos;
    }
    fclose(f);
}

// The count of programmed bytes and the checksum of an image, worked out
// here. Not traced for coverage: the loops over megabytes of image would
// otherwise take most of the fuzzer's time and tell it nothing.
__attribute__((no_sanitize("coverage"))) void Tally(const unsigned char* image, uint32_t size,
                                                    long long* programmed, uint32_t* sum)
{
    long long n = 0;
    uint32_t s = 0;
    for (uint32_t i = 0; i < size; ++i)
        n += image[i] != 0xFF;
    for (uint32_t i = 0; i + 4 <= size; i += 4)
        s += static_cast<uint32_t>(image[i]) | (static_cast<uint32_t>(image[i + 1]) << 8) |
            (static_cast<uint32_t>(image[i + 2]) << 16) |
            (static_cast<uint32_t>(image[i + 3]) << 24);
    *programmed = n;
    *sum = s;
}

// One system after the other until one fails, as the program loads. The
// program reads only files that passed the file check; here the systems are
// read from whatever the file holds, which covers those too.
void Loading(const uint8_t* file, size_t size)
{
    FILE* f = fmemopen(const_cast<uint8_t*>(file), size, "rb");
    if (!f)
        return;
    long lastPos = ftell(f);
    for (int n = 0; n < 64; ++n) {
        DestSystem* d = new DestSystem;
        if (d->Read(f) != 0) {
            delete d;
            break;
        }
        const long pos = ftell(f);
        if (pos <= lastPos)
            Fail("a system was loaded without reading on");
        lastPos = pos;

        // The image as the update run walks it: the blocks, placed where
        // their addresses say, rebuild the image (up to a tail shorter than
        // a block unit, which the run refuses to start).
        const uint32_t unit = d->AdrMod() ? 2 : 1;
        const uint64_t flashUnits = static_cast<uint64_t>(d->FlashEnd()) - d->FlashStart() + 1;
        const unsigned char* image = d->Data();
        const uint32_t size = d->Size();
        std::vector<unsigned char> rebuilt(size, 0xFF);
        std::vector<unsigned char> block(256);
        long long carried = 0;
        uint64_t nextFree = 0;
        d->SetAdr(0);
        uint32_t adr = 0;
        int len = 256;
        int blocks = 0;
        while (d->Get(&adr, block.data(), &len)) {
            if (len <= 0 || len > 256 || len % (4 * unit) != 0)
                Fail("image block length outside the room or not whole units");
            if (adr < d->FlashStart() ||
                static_cast<uint64_t>(adr - d->FlashStart()) + len / unit > flashUnits)
                Fail("image block outside the flash range");
            const uint64_t offset = static_cast<uint64_t>(adr - d->FlashStart()) * unit;
            if (offset < nextFree)
                Fail("image blocks overlap or go backwards");
            nextFree = offset + static_cast<uint64_t>(len);
            for (int i = 0; i < len; ++i) {
                carried += block[static_cast<size_t>(i)] != 0xFF;
                rebuilt[static_cast<size_t>(offset) + static_cast<size_t>(i)] =
                    block[static_cast<size_t>(i)];
            }
            len = 256;
            if (++blocks > (1 << 20))
                Fail("image walk does not end");
        }
        if (carried > d->Num())
            Fail("blocks carry more programmed bytes than the image counts");
        long long programmed = 0;
        uint32_t sum = 0;
        Tally(image, size, &programmed, &sum);
        if (programmed != d->Num())
            Fail("image count of programmed bytes is wrong");
        if (~sum != d->PrfSum())
            Fail("image checksum is wrong");
        const uint32_t whole = size - size % (4 * unit);
        if (size > 0 && std::memcmp(rebuilt.data(), image, whole) != 0)
            Fail("the blocks do not carry the image");
        (void)d->Id(true);
        delete d;
    }
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ReaderInput in;
    if (!reader_input(data, size, &in))
        return 0;
    Reader(in.text, in.size, in.word, in.room);
    // Loading builds images of up to 2 MiB per system: the inputs that only
    // exercise the reader run much faster without it.
    if (!(in.flags & 0x40))
        Loading(in.text, in.size);
    return 0;
}
