// The hex digit kernels against the plain one-character-at-a-time decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "HexDigits.h"

namespace {

// The array holds 22 characters and the terminating zero, so sizeof is 23. Whoever picks an index
// from it must stop at 21.
const char KDigits[] = "0123456789abcdefABCDEF";

TEST(HexDigitReference, DecodesKnownPairs)
{
    struct Case {
        const char* text;
        bool ok;
        unsigned char byte;
    };
    // The junk characters sit right at the edges of the digit ranges: '/' and ':' around '0' to
    // '9', '@' and 'G' around the capitals, '`' and 'g' around the small letters. The \x80 string
    // is split because a hex escape would otherwise swallow the '0' after it.
    const Case cases[] = {
        {"00", true, 0x00},
        {"09", true, 0x09},
        {"0A", true, 0x0A},
        {"0a", true, 0x0A},
        {"Ff", true, 0xFF},
        {"7e", true, 0x7E},
        {"G0", false, 0},
        {"0g", false, 0},
        {"/0", false, 0},
        {":0", false, 0},
        {"0@", false, 0},
        {" 1", false, 0},
        {"`a", false, 0},
        {"\x80"
         "0",
         false, 0},
    };
    for (const Case& c : cases) {
        unsigned char out = 0;
        const bool ok =
            hex_decode_reference(reinterpret_cast<const unsigned char*>(c.text), 1, &out);
        EXPECT_EQ(c.ok, ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.byte, out) << c.text;
        }
    }
}

TEST(HexDigitKernels, PairTableMatchesReferenceForEveryPair)
{
    for (unsigned i = 0; i < 65536; ++i) {
        // The first character is the high half of i, so i = 0x3041 stands for the text "0A".
        const unsigned char p[2] = {static_cast<unsigned char>(i >> 8),
                                    static_cast<unsigned char>(i & 0xFF)};
        unsigned char byte = 0;
        const bool ok = hex_decode_reference(p, 1, &byte);
        const unsigned e = hex_pair(p);
        // Non-digits keep the value the historic digit rule gives them: the
        // line check reports the line, but decodes it all the same.
        ASSERT_EQ(byte, e & 0xFFu) << "pair " << std::hex << i;
        // Bit 0x100 of the table entry marks a pair with a junk character, beside the value in the
        // low 8 bits. For "0A" the entry is 0x0A with the bit clear.
        ASSERT_EQ(!ok, (e & 0x100u) != 0) << "pair " << std::hex << i;
    }
}

TEST(HexDigitKernels, CharTableMatchesDigitRule)
{
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        EXPECT_EQ(hex_digit_value(c), HexChars.value[i]) << i;
        EXPECT_EQ(is_hex_digit(c), (HexChars.nibble[i] & 0x100) == 0) << i;
        // The full value of a junk character need not fit into 8 bits, so the two tables are
        // compared in their low byte.
        EXPECT_EQ(hex_digit_value(c) & 0xFF, HexChars.nibble[i] & 0xFF) << i;
    }
}

// A window of n random digits, both letter cases mixed.
std::string random_digits(std::mt19937& rng, size_t n)
{
    // Both bounds are inclusive: 23 - 2 = 21 is the last real digit, and 22 would pick the
    // terminating zero.
    std::uniform_int_distribution<size_t> pick(0, sizeof KDigits - 2);
    std::string s(n, '0');
    for (char& c : s)
        c = KDigits[pick(rng)];
    return s;
}

// One kernel of the decoding tiers, as the test drives it: decodes 2 * bytes
// characters to out; false when it refused them.
struct Tier {
    const char* name;
    size_t bytes;
    bool (*decode)(const unsigned char* p, unsigned char* out, unsigned* sum);
};

// GoogleTest looks for this name.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const Tier& t, std::ostream* os)
{
    *os << t.name;
}

bool decode8(const unsigned char* p, unsigned char* out, unsigned* sum)
{
    uint32_t v;
    // Leaving here keeps out and sum untouched, which the test demands of a refused window.
    if (!hex_decode8(p, &v))
        return false;
    // The first byte lowest: storing v writes them in order on this machine.
    for (int k = 0; k < 4; ++k) {
        // For "01234567" v is 0x67452301, so k = 0 stores 0x01 and k = 3 stores 0x67.
        out[k] = static_cast<unsigned char>(v >> (8 * k));
        *sum += out[k];
    }
    return true;
}

bool decode16(const unsigned char* p, unsigned char* out, unsigned* sum)
{
    return hex_decode16(p, out, sum);
}

class HexDigitTiers : public ::testing::TestWithParam<Tier> { };

TEST_P(HexDigitTiers, AgreeWithReference)
{
    const Tier tier = GetParam();
    const size_t chars = 2 * tier.bytes;
    unsigned char probe[16];
    unsigned probeSum = 0;
    // These 16 characters are valid digits for either window size, so a refusal here can only mean
    // that the kernel is absent, not that it found junk.
    if (!tier.decode(reinterpret_cast<const unsigned char*>("0123456789abcdef"), probe, &probeSum))
        GTEST_SKIP() << tier.name << " is not built for this processor";

    std::mt19937 rng(20261215);
    // An ASSERT inside this lambda returns from the lambda alone; the loops below go on with their
    // next window.
    auto check = [&](const std::string& window, const std::string& what) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(window.data());
        unsigned char want[8] = {};
        const bool ok = hex_decode_reference(p, tier.bytes, want);
        unsigned char got[8];
        std::memset(got, 0xA5, sizeof got);
        // The sum starts at 7 rather than 0, so a kernel that sets the sum instead of adding to it
        // is caught.
        unsigned sum = 7;
        const bool decoded = tier.decode(p, got, &sum);
        ASSERT_EQ(ok, decoded) << tier.name << " " << what;
        if (!ok) {
            // Refused: nothing stored, nothing added.
            EXPECT_EQ(7u, sum) << tier.name << " " << what;
            for (size_t k = 0; k < tier.bytes; ++k)
                ASSERT_EQ(0xA5, got[k]) << tier.name << " " << what;
            return;
        }
        unsigned wantSum = 7;
        for (size_t k = 0; k < tier.bytes; ++k) {
            ASSERT_EQ(want[k], got[k]) << tier.name << " " << what << " byte " << k;
            wantSum += want[k];
        }
        EXPECT_EQ(wantSum, sum) << tier.name << " " << what;
    };

    // Every character value at every position of an otherwise valid window.
    for (size_t at = 0; at < chars; ++at) {
        for (int c = 0; c < 256; ++c) {
            std::string w = random_digits(rng, chars);
            w[at] = static_cast<char>(c);
            check(w, "char " + std::to_string(c) + " at " + std::to_string(at));
        }
    }
    // Windows of digits only, and with two non-digits.
    std::uniform_int_distribution<size_t> pos(0, chars - 1);
    std::uniform_int_distribution<int> any(0, 255);
    for (int i = 0; i < 20000; ++i) {
        std::string w = random_digits(rng, chars);
        // A quarter of the windows get two random characters. They may fall on one position or
        // happen to be digits, so the reference decides whether the window is valid.
        if (i % 4 == 3) {
            w[pos(rng)] = static_cast<char>(any(rng));
            w[pos(rng)] = static_cast<char>(any(rng));
        }
        check(w, "window " + w);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, HexDigitTiers,
                         ::testing::Values(Tier{"8-digit", 4, decode8},
                                           Tier{"16-digit", 8, decode16}),
                         [](const ::testing::TestParamInfo<Tier>& info) {
                             // Test names may hold letters, digits and underscores, so the '-' in
                             // the tier's own name rules it out here.
                             return std::string(info.param.bytes == 4 ? "EightDigits"
                                                                      : "SixteenDigits");
                         });

} // namespace
