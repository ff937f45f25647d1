/*
 * Builds the lookup tables for hex decoding and holds the plain reference loop. The pair table is
 * computed from the character table, so both treat non-digits alike.
 */
#include "HexDigits.h"

namespace {

constexpr HexCharTable make_char_table()
{
    HexCharTable t{};
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        t.value[i] = hex_digit_value(c);
        t.nibble[i] =
            static_cast<uint16_t>((hex_digit_value(c) & 0xFF) | (is_hex_digit(c) ? 0 : 0x100));
    }
    return t;
}

constexpr HexCharTable CharTable = make_char_table();

constexpr HexPairTable make_pair_table()
{
    HexPairTable t{};
    // Adding rather than OR-ing matches the reference loop for non-digits, whose values may exceed
    // 15: "G1" gives 0x1F00 + 1, cut to 0x01, and the flag makes it 0x101.
    for (int i = 0; i < 65536; ++i)
        t.v[i] = static_cast<uint16_t>(
            (((CharTable.nibble[i >> 8] << 4) + CharTable.nibble[i & 0xFF]) & 0xFF) |
            ((CharTable.nibble[i >> 8] | CharTable.nibble[i & 0xFF]) & 0x100));
    return t;
}

} // namespace

// Built by the compiler: no start-up work and nothing to initialise in order.
constexpr HexCharTable HexChars = CharTable;
constexpr HexPairTable HexPairs = make_pair_table();

bool hex_decode_reference(const unsigned char* p, size_t n, unsigned char* out)
{
    bool ok = true;
    for (size_t i = 0; i < n; ++i) {
        const char hi = static_cast<char>(p[2 * i]);
        const char lo = static_cast<char>(p[2 * i + 1]);
        // Once false it stays false, yet the loop still writes every byte.
        ok = ok && is_hex_digit(hi) && is_hex_digit(lo);
        out[i] = static_cast<unsigned char>(hex_digit_value(hi) * 16 + hex_digit_value(lo));
    }
    return ok;
}
