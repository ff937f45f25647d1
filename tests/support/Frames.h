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
//   Bytes f = Frames::data_frame(0x1002, Frames::le32(sum)); // End
//   EXPECT_EQ(sent, Frames::ack(0x1001));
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

inline void put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes le32(uint32_t v)
{
    Bytes b;
    put32(b, v);
    return b;
}

inline uint32_t get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t get32(const Bytes& b, size_t at)
{
    return get32(b.data() + at);
}

// The bytes of a text, without its terminating zero.
inline Bytes text(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

// A data frame from its words (header first), with the checksum appended.
inline Bytes data_frame(const std::vector<uint32_t>& words)
{
    Bytes f;
    uint32_t sum = 0;
    for (uint32_t w : words) {
        put32(f, w);
        sum += w;
    }
    put32(f, ~sum);
    return f;
}

// A data frame of a command code: header, payload (padded by the caller to
// whole words), checksum.
inline Bytes data_frame(uint16_t code, const Bytes& payload)
{
    Bytes f;
    put32(f, static_cast<uint32_t>(code) << 16 | 0x13);
    f.insert(f.end(), payload.begin(), payload.end());
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= f.size(); i += 4)
        sum += get32(f, i);
    put32(f, ~sum);
    return f;
}

// Whether a data frame's last word is the checksum of the words before it.
inline bool checksum_ok(const Bytes& frame)
{
    if (frame.size() < 8 || frame.size() % 4 != 0)
        return false;
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 < frame.size(); i += 4)
        sum += get32(frame, i);
    return ~sum == get32(frame, frame.size() - 4);
}

// The identification query.
inline Bytes query()
{
    return {0x14, 0x00, 0x00, 0x80};
}

// The acknowledgement of a command code, or with `refused` its refusal.
inline Bytes ack(uint16_t code, bool refused = false)
{
    return le32(static_cast<uint32_t>(code) << 16 | 0x14u | (refused ? 0x80000000u : 0u));
}

inline Bytes refusal(uint16_t code)
{
    return ack(code, true);
}

// The device's identification answer: boot loader version and hardware word
// (bit 15: update mode).
inline Bytes id_answer(uint16_t version, uint16_t hardware)
{
    return data_frame(
        {0x00000013u, static_cast<uint32_t>(version) | static_cast<uint32_t>(hardware) << 16});
}

// Start (0x1000) with its two half words: hardware and software version for
// an update, 0xFFFF and 0 for a boot request.
inline Bytes start_frame(uint16_t a, uint16_t b)
{
    return data_frame(0x1000, le32(static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 16));
}

inline Bytes boot_start()
{
    return start_frame(0xFFFF, 0x0000);
}

inline Bytes reset_frame()
{
    return data_frame(0x04FE, {});
}

inline Bytes end_frame(uint32_t imageSum)
{
    return data_frame(0x1002, le32(imageSum));
}

// Block (0x1001): address and 256 data bytes.
inline Bytes block_frame(uint32_t adr, const Bytes& data256)
{
    Bytes p = le32(adr);
    p.insert(p.end(), data256.begin(), data256.end());
    return data_frame(0x1001, p);
}

// ShortBlock (0x1003): address, length, data, two fill bytes, padding to a
// whole word. `length` may differ from data.size() for malformed frames.
inline Bytes short_block_frame(uint32_t adr, const Bytes& data, uint16_t length)
{
    Bytes p = le32(adr);
    p.push_back(static_cast<uint8_t>(length));
    p.push_back(static_cast<uint8_t>(length >> 8));
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(0xA5);
    p.push_back(0x5A);
    while (p.size() % 4)
        p.push_back(0);
    return data_frame(0x1003, p);
}

inline Bytes short_block_frame(uint32_t adr, const Bytes& data)
{
    return short_block_frame(adr, data, static_cast<uint16_t>(data.size()));
}

// An identification answer taken apart.
struct Ident {
    bool ok = false; // 12 bytes with the identification header
    uint16_t version = 0;
    uint16_t hw = 0;
    bool sumOk = false;
};

inline Ident parse_ident(const Bytes& b)
{
    Ident id;
    if (b.size() != 12 || get32(b, 0) != 0x00000013)
        return id;
    id.ok = true;
    id.version = static_cast<uint16_t>(get32(b, 4));
    id.hw = static_cast<uint16_t>(get32(b, 4) >> 16);
    id.sumOk = checksum_ok(b);
    return id;
}

} // namespace Frames

#endif
