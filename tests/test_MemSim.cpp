// Memory image: placing blocks, taking them out again without erased flash,
// programmed byte count and checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "HexFiles.h"
#include "MemSim.h"

namespace {

// The address counts in the image's own units, so in a word-addressed image it advances by one for
// two entries of the byte list.
struct Block {
    uint32_t adr;
    std::vector<uint8_t> bytes;
    bool operator==(const Block& o) const { return adr == o.adr && bytes == o.bytes; }
};

std::ostream& operator<<(std::ostream& os, const Block& b)
{
    os << std::hex << "{0x" << b.adr << ":";
    // Cast to int, since a stream would print a uint8_t as a character and not as a number.
    for (uint8_t x : b.bytes)
        os << " " << static_cast<int>(x);
    return os << "}";
}

// Every block Get hands out from the current cursor, each into a buffer of
// exactly the room so that the sanitizer sees any overrun.
std::vector<Block> drain(MemSim& m, int room = 256)
{
    std::vector<Block> out;
    // Bounded, so that a Get whose cursor stops moving fails the test instead of hanging it. The
    // largest images here hold 3072 units, far below the limit of 1048576 rounds.
    for (int guard = 0; guard < 1 << 20; ++guard) {
        std::vector<unsigned char> buf(static_cast<size_t>(room));
        uint32_t adr = 0;
        // Get reads the room from this variable and writes the delivered length back, so it is set
        // anew in each round.
        int len = room;
        if (!m.Get(&adr, buf.data(), &len))
            return out;
        EXPECT_GT(len, 0);
        EXPECT_LE(len, room);
        out.push_back({adr, std::vector<uint8_t>(buf.begin(), buf.begin() + len)});
    }
    ADD_FAILURE() << "Get never ends";
    return out;
}

// The length goes to Add as 16 bits, so a list must stay below 65536 bytes. The address is in
// words when the image was set up with word addressing.
void put(MemSim& m, uint32_t adr, const std::vector<uint8_t>& b)
{
    m.Add(adr, b.data(), static_cast<uint16_t>(b.size()));
}

// Set is never called here, so the put has nowhere to go and each query must answer with its empty
// value.
TEST(MemSim, WithoutBufferEveryQueryIsHarmless)
{
    MemSim m;
    put(m, 0, {1, 2, 3});
    m.SetAdr(0);
    EXPECT_TRUE(drain(m).empty());
    EXPECT_EQ(0, m.Num());
    EXPECT_EQ(0u, m.PrfSum());
    EXPECT_EQ(nullptr, m.Data());
}

TEST(MemSim, ErasedImage)
{
    MemSim m;
    m.Set(0x100, 0x107, false);
    EXPECT_TRUE(drain(m).empty());
    EXPECT_EQ(0, m.Num());
    EXPECT_EQ(0x00000001u, m.PrfSum()); // two words 0xFFFFFFFF
}

// Delivery works in whole units of 4 bytes: address 0x1005 lies in the unit 0x1004 to 0x1007,
// whose erased neighbours come along as 0xFF. Num counts bytes and not units, hence 1.
TEST(MemSim, SingleByteGivesItsWholeUnit)
{
    MemSim m;
    m.Set(0x1000, 0x10FF, false);
    put(m, 0x1005, {0x00});
    m.SetAdr(0);
    EXPECT_EQ((std::vector<Block>{{0x1004, {0xFF, 0x00, 0xFF, 0xFF}}}), drain(m));
    EXPECT_EQ(1, m.Num());
}

TEST(MemSim, BlocksAreCutAtTheRoom)
{
    MemSim m;
    m.Set(0x1D000000, 0x1D0003FF, false);
    std::vector<uint8_t> b(300);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i);
    // 300 bytes fill one block of 256 and leave 44 for the next, which starts at 0x1D000100.
    m.Add(0x1D000000, b.data(), 256);
    m.Add(0x1D000100, b.data() + 256, 44);
    m.SetAdr(0);
    const std::vector<Block> got = drain(m);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0x1D000000u, got[0].adr);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 256), got[0].bytes);
    EXPECT_EQ(0x1D000100u, got[1].adr);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 256, b.end()), got[1].bytes);
    EXPECT_EQ(299, m.Num()); // byte 255 is 0xFF and counts as erased
}

TEST(MemSim, WordAddressing)
{
    MemSim m;
    // The end address is inclusive: 0x100 to 0x2FF are 0x200 words, or 0x400 bytes.
    m.Set(0x100, 0x2FF, true);
    EXPECT_EQ(0x400u, m.Size());
    put(m, 0x105, {0x34, 0x12});
    m.SetAdr(0);
    // A unit is 8 bytes here, that is four addresses. Word 0x105 is the second of the unit at
    // 0x104, so its bytes stand at index 2 and 3.
    EXPECT_EQ((std::vector<Block>{{0x104, {0xFF, 0xFF, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}}}),
              drain(m));
    // 32 units of 8 bytes at most per block.
    std::vector<uint8_t> full(600, 0x5A);
    m.Add(0x120, full.data(), 600);
    // Starting at 0x120 leaves out the unit programmed at 0x104. The 600 bytes come as 256, 256
    // and 88, and a full block moves the address on by 128 words: 0x120, 0x1A0, 0x220.
    m.SetAdr(0x120);
    const std::vector<Block> got = drain(m);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(0x120u, got[0].adr);
    EXPECT_EQ(256u, got[0].bytes.size());
    EXPECT_EQ(0x1A0u, got[1].adr);
    EXPECT_EQ(0x220u, got[2].adr);
    EXPECT_EQ(88u, got[2].bytes.size());
}

TEST(MemSim, OddSizeTailIsNeverDelivered)
{
    MemSim m;
    m.Set(0x2000, 0x2004, false); // 5 bytes
    put(m, 0x2000, {1, 0, 0, 0, 7});
    m.SetAdr(0);
    EXPECT_EQ((std::vector<Block>{{0x2000, {1, 0, 0, 0}}}), drain(m));
    // The sum covers whole 4-byte words only, so the fifth byte, 7, is missing from it, while Num
    // below still counts that byte.
    EXPECT_EQ(~1u, m.PrfSum());
    EXPECT_EQ(5, m.Num());
    MemSim tiny;
    tiny.Set(0, 2, false);
    put(tiny, 0, {0, 0, 0});
    // Three bytes make no whole word: the sum stays 0 and its complement is 0xFFFFFFFF. Without a
    // buffer the result is 0 instead.
    EXPECT_EQ(0xFFFFFFFFu, tiny.PrfSum());
    EXPECT_TRUE(drain(tiny).empty());
}

// What the blocks can never carry, counted so an update can refuse to start
// instead of being confirmed without it.
TEST(MemSim, UndeliveredCountsOnlyProgrammedTailBytes)
{
    struct Case {
        uint32_t end;
        bool word;
        std::vector<unsigned char> tail;
        int want;
    };
    const Case cases[] = {
        {0x2004, false, {7}, 1},          // 5 bytes: one past the last unit
        {0x2004, false, {0xFF}, 0},       // erased tail
        {0x2006, false, {1, 0xFF, 2}, 2}, // 7 bytes: three in the tail
        {0x2007, false, {}, 0},           // whole units
        {0x2004, true, {1, 2}, 2},        // 5 words: the fifth word
        {0x2003, true, {}, 0},            // 4 words: exactly one unit of 8 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        MemSim m;
        m.Set(0x2000, c.end, c.word);
        put(m, 0x2000, {1, 2, 3, 4}); // programmed whole unit at the start
        const uint32_t units = c.end - 0x2000 + 1;
        const uint32_t bytes = c.word ? units * 2 : units;
        if (!c.tail.empty()) {
            const uint32_t tailBytes = static_cast<uint32_t>(c.tail.size());
            // The tail is placed flush with the end of the image. For five words that is 10 - 2 =
            // 8 bytes in, which the address below turns into word 0x2004.
            const uint32_t offset = bytes - tailBytes;
            m.Add(0x2000 + (c.word ? offset / 2 : offset), c.tail.data(),
                  static_cast<uint16_t>(tailBytes));
        }
        EXPECT_EQ(c.want, m.NumUndelivered());
    }
    MemSim none;
    EXPECT_EQ(0, none.NumUndelivered());
}

TEST(MemSim, ChecksumIsComplementOfLittleEndianWordSum)
{
    MemSim m;
    m.Set(0, 11, false);
    // Read low byte first, these are the words 1, 0x80000000 and 0x80000000; the other byte order
    // would give a different sum.
    put(m, 0, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80});
    EXPECT_EQ(~0x00000001u, m.PrfSum()); // 1 + 0x80000000 * 2 wraps
}

struct AddCase {
    const char* what;
    uint32_t adr;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> image; // the 8 bytes afterwards
};

class MemSimAdd : public ::testing::TestWithParam<AddCase> { };

// Each case starts from a fresh erased image at 0x100 to 0x107, so every byte that is not 0xFF
// afterwards came from the one Add.
TEST_P(MemSimAdd, KeepsWhatLiesInside)
{
    const AddCase& c = GetParam();
    MemSim m;
    m.Set(0x100, 0x107, false);
    put(m, c.adr, c.bytes);
    ASSERT_NE(nullptr, m.Data());
    EXPECT_EQ(c.image, std::vector<uint8_t>(m.Data(), m.Data() + m.Size())) << c.what;
}

const uint8_t F = 0xFF;
// A block that crosses an edge loses only the part outside: from 0xFE the bytes 1 and 2 fall below
// the image, and 3 lands on 0x100. At 0xFFFFFFFF the end address wraps round in 32 bits, and still
// nothing may be written.
INSTANTIATE_TEST_SUITE_P(
    Blocks, MemSimAdd,
    ::testing::Values(
        AddCase{"inside", 0x102, {1, 2}, {F, F, 1, 2, F, F, F, F}},
        AddCase{"wholly below", 0xF0, {1, 2}, {F, F, F, F, F, F, F, F}},
        AddCase{"at the end", 0x108, {1, 2}, {F, F, F, F, F, F, F, F}},
        AddCase{"far beyond", 0xFFFFFFFF, {1, 2}, {F, F, F, F, F, F, F, F}},
        AddCase{"runs past the end", 0x106, {1, 2, 3, 4}, {F, F, F, F, F, F, 1, 2}},
        AddCase{"reaches in from below", 0xFE, {1, 2, 3, 4}, {3, 4, F, F, F, F, F, F}},
        AddCase{
            "covers everything", 0xFF, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8}},
        AddCase{"nothing", 0x100, {}, {F, F, F, F, F, F, F, F}}));

TEST(MemSim, WordAddRangeIsInWords)
{
    MemSim m;
    m.Set(0x10, 0x13, true); // 4 words, 8 bytes
    // Word 0x0F takes 1 and 2 and lies below the image, so 3 and 4 open it. In the next put, 5 and
    // 6 fill the last word and the rest is dropped.
    put(m, 0x0F, {1, 2, 3, 4});
    put(m, 0x13, {5, 6, 7, 8});
    EXPECT_EQ((std::vector<uint8_t>{3, 4, F, F, F, F, 5, 6}),
              std::vector<uint8_t>(m.Data(), m.Data() + m.Size()));
}

TEST(MemSim, LaterBlockWins)
{
    MemSim m;
    m.Set(0, 7, false);
    put(m, 0, {1, 1, 1, 1});
    put(m, 2, {2, 2});
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 2, 2, F, F, F, F}),
              std::vector<uint8_t>(m.Data(), m.Data() + m.Size()));
}

TEST(MemSim, SetAdrPlacesTheCursor)
{
    MemSim m;
    m.Set(0x1000, 0x101F, false);
    std::vector<uint8_t> all(32, 0x11);
    m.Add(0x1000, all.data(), 32);
    // An address below the image starts at its beginning. 0x1020, just past the last byte, is
    // accepted and leaves nothing to deliver, but anything beyond it goes back to the beginning.
    const struct {
        uint32_t adr;
        size_t blocks;
        uint32_t first;
    } cases[] = {{0, 1, 0x1000},      {0x0FFF, 1, 0x1000}, {0x1000, 1, 0x1000},
                 {0x1010, 1, 0x1010}, {0x1020, 0, 0},      {0x1021, 1, 0x1000}};
    for (const auto& c : cases) {
        // Needed before each drain, which leaves the cursor where the previous case ended.
        m.SetAdr(c.adr);
        const std::vector<Block> got = drain(m);
        ASSERT_EQ(c.blocks, got.size()) << std::hex << c.adr;
        if (!got.empty()) {
            EXPECT_EQ(c.first, got[0].adr) << std::hex << c.adr;
        }
    }
}

TEST(MemSim, RoomThatIsNoMultipleOfTheUnit)
{
    MemSim m;
    m.Set(0, 63, false);
    std::vector<uint8_t> all(64, 0x22);
    m.Add(0, all.data(), 64);
    m.SetAdr(0);
    // A room of 6 is used only up to the last whole unit, 4 bytes, so 64 bytes take 16 blocks. A
    // room of 3 holds no unit and Get refuses at once.
    const std::vector<Block> got = drain(m, 6);
    ASSERT_EQ(16u, got.size());
    for (const Block& b : got)
        EXPECT_EQ(4u, b.bytes.size());
    m.SetAdr(0);
    EXPECT_TRUE(drain(m, 3).empty());
    uint32_t adr;
    int len = 256;
    EXPECT_FALSE(m.Get(&adr, nullptr, &len));
}

TEST(MemSim, SetAgainReplacesTheBuffer)
{
    MemSim m;
    m.Set(0, 7, false);
    put(m, 0, {1, 2, 3, 4});
    m.Set(0x40, 0x4F, true);
    EXPECT_EQ(0x40u, m.Start());
    EXPECT_EQ(32u, m.Size());
    // Zero shows that the four bytes put into the first image did not survive the second Set.
    EXPECT_EQ(0, m.Num());
    m.Set(10, 9, false); // end before start: no buffer
    EXPECT_EQ(nullptr, m.Data());
    EXPECT_EQ(0u, m.PrfSum());
}

// Random images with erased gaps: the blocks put the image back together
// exactly, every non-erased unit exactly once.
TEST(MemSim, BlocksRebuildTheImage)
{
    for (bool word : {false, true}) {
        for (uint32_t seed : {1u, 7u, 1234u}) {
            const uint32_t start = word ? 0x3E8000 : 0x1D000000;
            const uint32_t units = 0x3000;
            MemSim m;
            m.Set(start, start + units - 1, word);
            const HexFiles::SparseImage img = HexFiles::random_image(start, units, word, seed, 40);
            for (const auto& run : img.Runs()) {
                const size_t us = word ? 2 : 1;
                for (size_t off = 0; off < run.second.size(); off += 256) {
                    const size_t n = std::min<size_t>(256, run.second.size() - off);
                    // The run's position counts in bytes, so it is halved for a word-addressed
                    // image.
                    m.Add(static_cast<uint32_t>((run.first + off) / us), run.second.data() + off,
                          static_cast<uint16_t>(n));
                }
            }
            ASSERT_NE(nullptr, m.Data());
            // The expected bytes are copied from the image itself, so this test compares Get with
            // the buffer; where Add puts bytes is checked by the cases above.
            const std::vector<uint8_t> want(m.Data(), m.Data() + m.Size());
            std::vector<uint8_t> rebuilt(m.Size(), 0xFF);
            m.SetAdr(0);
            const uint32_t unit = word ? 8 : 4;
            for (const Block& b : drain(m)) {
                // Back from address units to a byte offset, which must fall on a unit boundary
                // counted from the start of the image.
                const uint64_t off = static_cast<uint64_t>(b.adr - start) * (word ? 2 : 1);
                ASSERT_EQ(0u, off % unit);
                ASSERT_EQ(0u, b.bytes.size() % unit);
                ASSERT_LE(off + b.bytes.size(), rebuilt.size());
                for (size_t i = 0; i < b.bytes.size(); ++i) {
                    // A position not yet filled still holds the initial 0xFF, so anything else
                    // means that an earlier block already wrote there.
                    ASSERT_EQ(0xFF, rebuilt[off + i]) << "delivered twice";
                    rebuilt[off + i] = b.bytes[i];
                }
            }
            // Skipped gaps stay 0xFF in the rebuilt copy, so a programmed unit that was left out
            // or misplaced shows as a difference.
            EXPECT_EQ(want, rebuilt) << "word " << word << " seed " << seed;
            EXPECT_EQ(HexFiles::programmed_bytes(want), m.Num());
            EXPECT_EQ(HexFiles::image_sum(want), m.PrfSum());
        }
    }
}

} // namespace
