// The test side's own view of the wire: bus frames built byte by byte from
// the protocol's wire format, and taken apart the same way. Written without
// the program's frame code, so that a test built on it checks that code
// instead of agreeing with it (a peer that shared it would share its faults).
//
// Layout: every word is 32 bits, low byte first. A data frame is its header
// word (code << 16 | 0x13), its payload words and a checksum word, the
// complement of the sum of the words before it. A control frame is one word,
// code << 16 | 0x14, with bit 31 set for a refusal; the identification query
// is the control frame 0x80000014.
//
//   Bytes f = Frames::DataFrame(0x1002, Frames::Le32(sum)); // End
//   EXPECT_EQ(sent, Frames::Ack(0x1001));
//
// Header only and portable: the Windows build of the tests uses it as well.
#ifndef ZQ_TEST_FRAMES_H
#define ZQ_TEST_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Frames {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

inline Bytes Le32(uint32_t v)
{
    Bytes b;
    Put32(b, v);
    return b;
}

inline uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t Get32(const Bytes& b, size_t at)
{
    return Get32(b.data() + at);
}

// The bytes of a text, without its terminating zero.
inline Bytes Text(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

// A data frame from its words (header first), with the checksum appended.
inline Bytes DataFrame(const std::vector<uint32_t>& words)
{
    Bytes f;
    uint32_t sum = 0;
    for (uint32_t w : words) {
        Put32(f, w);
        sum += w;
    }
    Put32(f, ~sum);
    return f;
}

// A data frame of a command code: header, payload (padded by the caller to
// whole words), checksum.
inline Bytes DataFrame(uint16_t code, const Bytes& payload)
{
    Bytes f;
    Put32(f, uint32_t(code) << 16 | 0x13);
    f.insert(f.end(), payload.begin(), payload.end());
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= f.size(); i += 4)
        sum += Get32(f, i);
    Put32(f, ~sum);
    return f;
}

// Whether a data frame's last word is the checksum of the words before it.
inline bool ChecksumOk(const Bytes& frame)
{
    if (frame.size() < 8 || frame.size() % 4 != 0)
        return false;
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 < frame.size(); i += 4)
        sum += Get32(frame, i);
    return ~sum == Get32(frame, frame.size() - 4);
}

// The identification query.
inline Bytes Query()
{
    return {0x14, 0x00, 0x00, 0x80};
}

// The acknowledgement of a command code, or with `refused` its refusal.
inline Bytes Ack(uint16_t code, bool refused = false)
{
    return Le32(uint32_t(code) << 16 | 0x14u | (refused ? 0x80000000u : 0u));
}

inline Bytes Refusal(uint16_t code)
{
    return Ack(code, true);
}

// The device's identification answer: boot loader version and hardware word
// (bit 15: update mode).
inline Bytes IdAnswer(uint16_t version, uint16_t hardware)
{
    return DataFrame({0x00000013u, uint32_t(version) | uint32_t(hardware) << 16});
}

// Start (0x1000) with its two half words: hardware and software version for
// an update, 0xFFFF and 0 for a boot request.
inline Bytes StartFrame(uint16_t a, uint16_t b)
{
    return DataFrame(0x1000, Le32(uint32_t(a) | uint32_t(b) << 16));
}

inline Bytes BootStart()
{
    return StartFrame(0xFFFF, 0x0000);
}

inline Bytes ResetFrame()
{
    return DataFrame(0x04FE, {});
}

inline Bytes EndFrame(uint32_t imageSum)
{
    return DataFrame(0x1002, Le32(imageSum));
}

// Block (0x1001): address and 256 data bytes.
inline Bytes BlockFrame(uint32_t adr, const Bytes& data256)
{
    Bytes p = Le32(adr);
    p.insert(p.end(), data256.begin(), data256.end());
    return DataFrame(0x1001, p);
}

// ShortBlock (0x1003): address, length, data, two fill bytes, padding to a
// whole word. `length` may differ from data.size() for malformed frames.
inline Bytes ShortBlockFrame(uint32_t adr, const Bytes& data, uint16_t length)
{
    Bytes p = Le32(adr);
    p.push_back(uint8_t(length));
    p.push_back(uint8_t(length >> 8));
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(0xA5);
    p.push_back(0x5A);
    while (p.size() % 4)
        p.push_back(0);
    return DataFrame(0x1003, p);
}

inline Bytes ShortBlockFrame(uint32_t adr, const Bytes& data)
{
    return ShortBlockFrame(adr, data, uint16_t(data.size()));
}

// An identification answer taken apart.
struct Ident {
    bool ok = false; // 12 bytes with the identification header
    uint16_t version = 0;
    uint16_t hw = 0;
    bool sumOk = false;
};

inline Ident ParseIdent(const Bytes& b)
{
    Ident id;
    if (b.size() != 12 || Get32(b, 0) != 0x00000013)
        return id;
    id.ok = true;
    id.version = uint16_t(Get32(b, 4));
    id.hw = uint16_t(Get32(b, 4) >> 16);
    id.sumOk = ChecksumOk(b);
    return id;
}

} // namespace Frames

#endif
