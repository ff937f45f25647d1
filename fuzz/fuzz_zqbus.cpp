// The bus receiving arbitrary device byte streams.
//
// Input: byte 0 chooses the operation (Get, Id, Boot, UpdateStart, Update,
// UpdateEnd, a data frame with acknowledgement), bytes 1-4 its parameters;
// the rest is what the device sends, cut into the pieces that single
// receive calls return: a length byte L, then L bytes (L = 0: this call
// brings nothing; a length beyond what is left brings the rest).
//
// A virtual clock replaces the real one: every receive call costs 1 ms, one
// that brings nothing 250 ms, every pause its length, so that time-outs of
// many seconds and the 20 boot rounds cost next to nothing.
//
// Checked: the receive function is never handed room outside the frame
// buffer nor more than the bytes still missing; every frame sent is
// well-formed; each operation returns only the codes it may return; a wait
// that succeeds holds a frame that starts with the expected header (or, for
// an acknowledgement, with its refusal); Id
// reports exactly what the answer held; the time-out is the same after every
// operation as before it; nothing waits endlessly (virtual time is bounded).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "SysTime.h"
#include "zqb.h"

namespace {

ZqBus* bus = nullptr;
const uint8_t* stream = nullptr;
size_t streamLeft = 0;
int64_t now = 0;
int sendFlags = 0;              // bit 0: report one byte short for every data frame
std::vector<uint8_t> delivered; // every byte handed to the bus, in order
unsigned sends = 0;

void Fail(const char* what)
{
    fprintf(stderr, "fuzz_zqbus: %s\n", what);
    abort();
}

int64_t Clock()
{
    return now += 1000; // a reading costs 1 us: no loop stands still
}

void Sleep(unsigned ms)
{
    now += static_cast<int64_t>(ms) * 1000000;
}

int Receive(unsigned char* buffer, int count)
{
    const unsigned char* frame = bus->Buffer();
    if (count < 0)
        Fail("receive asked for a negative count");
    if (count == 0)
        return 0; // a wait for an empty frame; never asked by the commands
    if (buffer < frame || buffer + count > frame + ZqBus::FrameSize)
        Fail("receive handed room outside the frame buffer");
    if (streamLeft == 0) {
        now += 250000000;
        return 0;
    }
    size_t piece = *stream++;
    streamLeft--;
    if (piece == 0) {
        now += 250000000;
        return (streamLeft & 1) ? -1 : 0;
    }
    if (piece > streamLeft)
        piece = streamLeft;
    if (piece > static_cast<size_t>(count))
        piece = static_cast<size_t>(count); // a port never returns more than asked
    memcpy(buffer, stream, piece);
    delivered.insert(delivered.end(), stream, stream + piece);
    stream += piece;
    streamLeft -= piece;
    now += 1000000;
    return static_cast<int>(piece);
}

uint32_t Le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int Send(unsigned char* data, int count)
{
    ++sends;
    if (count <= 0 || count > ZqBus::FrameSize)
        Fail("send of an impossible length");
    if (data[0] == '\n') {
        const bool reset = count == 6 && memcmp(data, "\n*RST\n", 6) == 0;
        const bool update = count == 8 && memcmp(data, "\nUPDATE\n", 8) == 0;
        if (!reset && !update)
            Fail("unknown text command sent");
        return count;
    }
    if (data[0] == 0x14) {
        if (count != 4 || data[1] != 0 || !(data[3] & 0x80))
            Fail("malformed query sent");
        return count;
    }
    if (data[0] != 0x13 || data[1] != 0)
        Fail("frame with a wrong start sent");
    if (count < 8 || count % 4 != 0)
        Fail("data frame of a wrong length sent");
    uint32_t sum = 0;
    for (int i = 0; i + 4 < count; i += 4)
        sum += Le32(data + i);
    if (Le32(data + count - 4) != ~sum)
        Fail("data frame with a wrong checksum sent");
    if (data[3] & 0x80)
        Fail("data frame with bit 31 sent");
    return (sendFlags & 1) ? count - 1 : count;
}

bool OneOf(int v, std::initializer_list<int> codes)
{
    for (int c : codes)
        if (v == c)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sys_time_set_hooks(Clock, Sleep);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    ZqBus zqb;
    bus = &zqb;
    zqb.Open(Receive, Send);
    const uint8_t op = data[0];
    const uint8_t p1 = data[1], p2 = data[2], p3 = data[3], p4 = data[4];
    stream = data + 5;
    streamLeft = size - 5;
    now = 0;
    sends = 0;
    delivered.clear();
    sendFlags = (op >> 4) & 1;
    if (op & 0x20)
        zqb.SetCallback([] {});
    const float timeout = zqb.GetTimeout();
    const int64_t start = now;

    int r = 0;
    switch (op % 7) {
    case 0: {
        // A wait of its own: any count up to the largest frame, any header.
        const unsigned short count = static_cast<unsigned short>(p1 | ((p2 & 1) << 8));
        const unsigned int expected = (p2 & 2) ? 0u
                                               : (0x13u + (p3 & 1)) |
                (static_cast<unsigned>(p4 & 0x1F) << 24) | (static_cast<unsigned>(p3 >> 1) << 16);
        r = zqb.Get(count, expected);
        if (!OneOf(r, {0, -2, -3}))
            Fail("Get result out of range");
        if (r == 0 && count >= 2) {
            const unsigned char* f = zqb.Buffer();
            if ((f[0] != 0x13 && f[0] != 0x14) || f[1] != 0)
                Fail("Get succeeded without a frame start");
            // An acknowledgement's refusal also ends its wait.
            const bool refusal = count == 4 && (expected & 0xFFu) == 0x14u &&
                zqb.Word(0) == (expected | 0x80000000u);
            if (expected != 0 && count >= 4 && zqb.Word(0) != expected && !refusal)
                Fail("Get succeeded with another header");
        }
        // A frame is only ever what the device sent last: bytes are dropped
        // from the front, never invented or reordered.
        if (r == 0 && count > 0 &&
            (delivered.size() < count ||
             memcmp(zqb.Buffer(), delivered.data() + delivered.size() - count, count) != 0))
            Fail("Get holds bytes the device did not send last");
        break;
    }
    case 1: {
        unsigned short v = 0x1234, h = 0x5678;
        r = zqb.Id(&v, &h);
        if (!OneOf(r, {0, -2, -4}))
            Fail("Id result out of range");
        if (r == 0) {
            if (zqb.Word(0) != 0x13u || zqb.Word(2) != ~(zqb.Word(0) + zqb.Word(1)))
                Fail("Id accepted an answer that is not one");
            if (v != (zqb.Word(1) & 0xFFFF) || h != (zqb.Word(1) >> 16))
                Fail("Id reported other values than the answer held");
        } else if (v != 0x1234 || h != 0x5678) {
            Fail("failed Id changed the values");
        }
        break;
    }
    case 2: {
        unsigned short v = 0, h = 0;
        r = zqb.Boot((p1 & 1) ? &v : nullptr, (p1 & 2) ? &h : nullptr);
        if (!OneOf(r, {0, 1, -2, -4}))
            Fail("Boot result out of range");
        if (r == 0 && (p1 & 2) && !(h & 0x8000))
            Fail("Boot reported update mode without bit 15");
        break;
    }
    case 3: {
        unsigned short hw = static_cast<unsigned short>(p1 | (p2 << 8));
        unsigned short sw = static_cast<unsigned short>(p3 | (p4 << 8));
        r = zqb.UpdateStart(hw, sw);
        if (!OneOf(r, {0, -2, -3, -6}))
            Fail("UpdateStart result out of range");
        break;
    }
    case 4: {
        unsigned char block[256];
        for (int i = 0; i < 256; ++i)
            block[i] = static_cast<unsigned char>(i * 7 + p3);
        // Whole words, as the image hands them out; above 252 (but not 256)
        // the bus refuses the block.
        const unsigned short length = (p1 & 1) ? 256 : static_cast<unsigned short>(4 * (p2 % 67));
        r = zqb.Update(0x1D000000u + p4, block, length);
        if (!OneOf(r, {0, -2, -3, -6}))
            Fail("Update result out of range");
        break;
    }
    case 5:
        r = zqb.UpdateEnd(static_cast<uint32_t>(p1) | (static_cast<uint32_t>(p2) << 8) |
                          (static_cast<uint32_t>(p3) << 16) | (static_cast<uint32_t>(p4) << 24));
        if (!OneOf(r, {0, -2, -3, -6}))
            Fail("UpdateEnd result out of range");
        break;
    default:
        zqb.SetWord(1, static_cast<uint32_t>(p2) | (static_cast<uint32_t>(p3) << 8));
        r = zqb.Snd(static_cast<unsigned short>(p1 | (p4 << 8)), 8 + 4 * (p2 % 8), true, p3 & 3);
        if (!OneOf(r, {0, -2, -3, -6}))
            Fail("Snd result out of range");
        break;
    }
    if (zqb.GetTimeout() != timeout)
        Fail("time-out changed by an operation");
    // The longest operation: Boot with 20 rounds of waits, or three 20-s
    // starts; each wait ends at most one receive call after its time-out.
    if (now - start > 200LL * 1000000000LL)
        Fail("operation ran far beyond its time-outs");
    bus = nullptr;
    return 0;
}
