// Hex digit decoding for the line check: per-character and per-pair tables,
// and kernels that decode 8 and 16 digits at once. Every kernel answers as
// hex_decode_reference does on the same characters; that plain loop is the
// definition the faster tiers are held against.
#ifndef HEXDIGITS_H
#define HEXDIGITS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Digit value of every character, signed comparison as the line format's
// historic readers did: up to '9' counts from '0', up to 'F' from 'A', anything
// else from 'a'. Non-digits get a value too; the line check rejects them
// separately, so their value only matters for IntelHex::ToInt's own callers.
constexpr int hex_digit_value(char c)
{
    const signed char s = static_cast<signed char>(c);
    return s <= '9' ? s - '0' : s <= 'F' ? s - 'A' + 10 : s - 'a' + 10;
}

constexpr bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Decodes n bytes from 2n characters, one character at a time: the byte is
// the two digit values as hex_digit_value gives them (modulo 256). False when
// any character is not a hex digit; the bytes are written all the same.
bool hex_decode_reference(const unsigned char* p, size_t n, unsigned char* out);

struct HexCharTable {
    int value[256];
    // Low 8 bits: the digit value modulo 256, which is all a byte needs;
    // bit 8: not a hex digit.
    uint16_t nibble[256];
};

// Two characters at once: the byte they spell (low 8 bits) and bit 8 when
// either is not a hex digit. Indexed by first character * 256 + second.
struct HexPairTable {
    uint16_t v[65536];
};

extern const HexCharTable HexChars;
extern const HexPairTable HexPairs;

// The value two characters spell as the historic readers took it: first
// digit times 16 plus the second, not reduced to a byte, non-digits included.
inline int hex_byte_value(const char* p)
{
    return HexChars.value[static_cast<unsigned char>(p[0])] * 16 +
        HexChars.value[static_cast<unsigned char>(p[1])];
}

inline unsigned hex_pair(const unsigned char* p)
{
    return HexPairs.v[(static_cast<unsigned>(p[0]) << 8) | p[1]];
}

// Four bytes from eight hex digits at once, the first byte lowest in *out
// (so that storing *out writes them in order); false, and nothing decoded,
// when any of the characters is not a hex digit (or the processor is not
// little-endian). Lines are long runs of digits: this is where loading spends
// its time.
inline bool hex_decode8(const unsigned char* p, uint32_t* out)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || defined(_WIN32)
    const uint64_t ones = 0x0101010101010101ull;
    const uint64_t high = 0x80 * ones;
    uint64_t x;
    std::memcpy(&x, p, 8);
    if (x & high)
        return false;
    // With bit 7 clear in every byte the additions carry into no neighbour;
    // bit 7 of a byte of c + (0x80 - lo) is set when c >= lo.
    const uint64_t lower = x | (0x20 * ones);
    const uint64_t digit = (x + 0x50 * ones) & ~(x + 0x46 * ones);          // '0'..'9'
    const uint64_t letter = (lower + 0x1F * ones) & ~(lower + 0x19 * ones); // 'a'..'f', 'A'..'F'
    if (((digit | letter) & high) != high)
        return false;
    const uint64_t nib = (x & (0x0F * ones)) + ((x >> 6) & ones) * 9;
    const uint64_t pairs =
        ((nib & 0x00FF00FF00FF00FFull) << 4) | ((nib >> 8) & 0x00FF00FF00FF00FFull);
    uint64_t w = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFull;
    w = (w | (w >> 16)) & 0xFFFFFFFFull;
    *out = static_cast<uint32_t>(w);
    return true;
#else
    (void)p;
    (void)out;
    return false;
#endif
}

// Eight bytes from sixteen hex digits, stored to out in order, their sum
// added to *sum; false, and nothing stored, when any character is not a hex
// digit (or the processor has no 16-byte vectors).
inline bool hex_decode16(const unsigned char* p, unsigned char* out, unsigned* sum)
{
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
    // Signed comparisons: characters from 0x80 on are negative and no digit.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF)
        return false;
    const __m128i nib = _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0F)),
                                     _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Each 16-bit lane holds the high digit in its low byte.
    const __m128i bytes16 = _mm_or_si128(
        _mm_slli_epi16(_mm_and_si128(nib, _mm_set1_epi16(0x0F)), 4), _mm_srli_epi16(nib, 8));
    const __m128i packed = _mm_packus_epi16(bytes16, _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
    *sum += static_cast<unsigned>(_mm_cvtsi128_si32(_mm_sad_epu8(packed, _mm_setzero_si128())));
    return true;
#else
    (void)p;
    (void)out;
    (void)sum;
    return false;
#endif
}

#endif
