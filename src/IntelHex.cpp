#include "IntelHex.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Digit value of every character, signed comparison as the line format's
// historic readers did: up to '9' counts from '0', up to 'F' from 'A', anything
// else from 'a'. Non-digits get a value too; the line check rejects them
// separately, so their value only matters for ToInt's own callers.
constexpr int DigitValue(char c)
{
    const signed char s = static_cast<signed char>(c);
    return s <= '9' ? s - '0' : s <= 'F' ? s - 'A' + 10 : s - 'a' + 10;
}

constexpr bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

struct HexTables {
    int value[256];
    // Low 8 bits: the digit value modulo 256, which is all a byte needs;
    // bit 8: not a hex digit.
    uint16_t nibble[256];
    constexpr HexTables() : value(), nibble()
    {
        for (int i = 0; i < 256; ++i) {
            const char c = static_cast<char>(i);
            value[i] = DigitValue(c);
            nibble[i] = static_cast<uint16_t>((DigitValue(c) & 0xFF) | (IsHexDigit(c) ? 0 : 0x100));
        }
    }
};

constexpr HexTables kHex{};

// Two characters at once: the byte they spell (low 8 bits) and bit 8 when
// either is not a hex digit. Indexed by first character * 256 + second.
struct PairTable {
    uint16_t v[65536];
    constexpr PairTable() : v()
    {
        for (int i = 0; i < 65536; ++i)
            v[i] = static_cast<uint16_t>(
                (((kHex.nibble[i >> 8] << 4) + kHex.nibble[i & 0xFF]) & 0xFF) |
                ((kHex.nibble[i >> 8] | kHex.nibble[i & 0xFF]) & 0x100));
    }
};

constexpr PairTable kPairs{};

// Four bytes from eight hex digits at once, the first byte lowest in *out
// (so that storing *out writes them in order); false, and nothing decoded,
// when any of the characters is not a hex digit. Lines are long runs of
// digits: this is where loading spends its time.
inline bool HexQuad(const unsigned char* p, uint32_t* out)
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
inline bool HexOct(const unsigned char* p, unsigned char* out, unsigned* sum)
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

inline unsigned char U8(char c)
{
    return static_cast<unsigned char>(c);
}

// Copies a record's bytes, exchanging each pair under word addressing. Short
// fixed-size copies: a general memcpy of a few dozen bytes costs more than the
// record took to parse.
inline void CopyHexRecord(unsigned char* dst, const unsigned char* src, size_t n, bool word)
{
    size_t i = 0;
    if (word) {
        for (; i + 1 < n; i += 2) {
            dst[i] = src[i + 1];
            dst[i + 1] = src[i];
        }
    } else {
        for (; i + 8 <= n; i += 8)
            std::memcpy(dst + i, src + i, 8);
    }
    for (; i < n; ++i)
        dst[i] = src[i];
}

// Printable in the C locale's sense, independent of whatever locale the GUI
// toolkit may have set: trailing characters outside this range are line-end
// noise (CR, LF, tab, ...) and are not part of the record.
inline bool Printable(char c)
{
    return U8(c) >= 0x20 && U8(c) <= 0x7E;
}

// Hands out a stream's text in the pieces that fgets with a limit of 255
// gives (at most 254 characters, ending after a line feed) and keeps count of
// the bytes handed out, so that the stream can be put after or before the
// last piece. Scan mode reads the stream in large chunks, for the checks and
// searches that run through a whole section (the file is read many times
// over while its systems are identified); Lines mode reads piece by piece and
// leaves the stream right after each piece. A stream whose position cannot
// be taken is read in Lines mode and cannot go back.
class LineSource {
public:
    enum Mode { Scan, Lines };

    LineSource(FILE* f, Mode mode) : f_(f)
    {
        base_ = std::ftell(f);
        chunked_ = mode == Scan && base_ >= 0;
        // No NUL in the buffer before a line is read (see Next).
        if (!chunked_)
            std::memset(buf_, 0x01, kPiece + 1);
    }

    // False at the end of the stream (nothing read). text is not
    // zero-terminated and may hold NUL bytes; n is its length.
    bool Next(const char** text, size_t* n, bool* eol)
    {
        size_t len;
        const char* t;
        if (chunked_) {
            if (len_ - pos_ < kPiece && !end_)
                Refill();
            if (pos_ == len_)
                return false;
            const size_t avail = len_ - pos_ < kPiece ? len_ - pos_ : kPiece;
            t = buf_ + pos_;
            const char* lf = static_cast<const char*>(std::memchr(t, '\n', avail));
            len = lf ? static_cast<size_t>(lf - t) + 1 : avail;
            *eol = lf != nullptr;
            last_ = pos_;
            pos_ += len;
        } else {
            if (!std::fgets(buf_, kPiece + 1, f_))
                return false;
            t = buf_;
            len = std::strlen(buf_);
            *eol = len > 0 && buf_[len - 1] == '\n';
            if (!*eol && len < kPiece) {
                // After an embedded NUL fgets goes on to the line end and
                // writes its terminator further on, where the buffer held none.
                const char* z =
                    static_cast<const char*>(std::memchr(buf_ + len + 1, 0, kPiece - len));
                if (z) {
                    *eol = std::memchr(buf_, '\n', static_cast<size_t>(z - buf_)) != nullptr;
                    len = static_cast<size_t>(z - buf_);
                }
            }
            last_ = pos_;
            pos_ += len;
        }
        *n = len;
        *text = t;
        if (!chunked_) {
            // Restore the NUL-free buffer for the next read.
            if (len == std::strlen(buf_))
                buf_[len] = 0x01;
            else
                std::memset(buf_, 0x01, kPiece + 1);
        }
        return true;
    }

    // The next piece, checked with hex: its code to *code. A piece that is a
    // whole valid record line ended by LF or CR LF is found from its byte
    // count, without a search for the line end (Scan mode); any other piece
    // is cut and checked as Next and CheckRaw do, with the same result.
    bool NextChecked(IntelHex& hex, const char** text, size_t* n, bool* eol, int* code)
    {
        return NextChecked(hex, text, n, eol, code, hex.data);
    }

    // The same, with the record's data bytes decoded to out (room for 255).
    bool NextChecked(IntelHex& hex, const char** text, size_t* n, bool* eol, int* code,
                     unsigned char* out)
    {
        if (chunked_) {
            if (len_ - pos_ < kPiece && !end_)
                Refill();
            const size_t avail = len_ - pos_ < kPiece ? len_ - pos_ : kPiece;
            const char* t = buf_ + pos_;
            if (avail >= 12 && t[0] == ':') {
                const unsigned count = kPairs.v[(U8(t[1]) << 8) | U8(t[2])];
                const size_t end = 2u * count + 11u; // beyond 255 when not hex
                size_t piece = 0;
                if (end < avail && t[end] == '\n')
                    piece = end + 1;
                else if (end + 1 < avail && t[end] == '\r' && t[end + 1] == '\n')
                    piece = end + 2;
                // Valid, the line holds no LF before its end: the piece is
                // the one Next would cut.
                if (piece > 0 && hex.CheckRaw(t, piece, out) == 0) {
                    last_ = pos_;
                    pos_ += piece;
                    *text = t;
                    *n = piece;
                    *eol = true;
                    *code = 0;
                    return true;
                }
            }
        }
        if (!Next(text, n, eol))
            return false;
        *code = hex.CheckRaw(*text, *n, out);
        return true;
    }

    // Puts the stream right after the last piece handed out, or with
    // beforeLast at its start. False when the stream cannot be positioned.
    bool Settle(bool beforeLast)
    {
        if (!chunked_ && !beforeLast)
            return true;
        if (base_ < 0)
            return false;
        const long target = base_ + static_cast<long>(beforeLast ? last_ : pos_);
        return std::fseek(f_, target, SEEK_SET) == 0;
    }

    bool CanGoBack() const { return base_ >= 0; }

private:
    static const size_t kPiece = 254;

    void Refill()
    {
        if (pos_ > 0) {
            std::memmove(buf_, buf_ + pos_, len_ - pos_);
            base_ += static_cast<long>(pos_);
            len_ -= pos_;
            last_ = 0;
            pos_ = 0;
        }
        while (len_ < kPiece && !end_) {
            const size_t got = std::fread(buf_ + len_, 1, sizeof buf_ - len_, f_);
            len_ += got;
            if (got == 0)
                end_ = true;
        }
    }

    FILE* f_;
    long base_; // stream offset of the first byte counted below
    bool chunked_;
    bool end_ = false;
    size_t len_ = 0;  // Scan: bytes in buf_
    size_t pos_ = 0;  // offset (from base_) after the last piece
    size_t last_ = 0; // offset (from base_) of the last piece
    char buf_[16384];
};

} // namespace

namespace {

// Reads the next piece of the stream and checks it. False at the end.
bool NextRecord(IntelHex& hex, LineSource& src, HexRecord* rec)
{
    const char* text;
    size_t n;
    bool eol;
    if (!src.NextChecked(hex, &text, &n, &eol, &rec->code))
        return false;
    rec->type = hex.recordType;
    rec->count = hex.byteCount;
    rec->address = hex.address;
    rec->data = hex.data;
    return true;
}

enum class Seek {
    Skip, // no data record: search on
    Stop, // the search ends here, not found
    Data, // a data record
};

// What a line means to an address search; an extended linear address record
// sets *upper.
Seek SearchStep(const HexRecord& r, uint32_t* upper)
{
    if (r.code == -3)
        return Seek::Skip;
    if (r.code != 0)
        return Seek::Stop;
    switch (r.type) {
    case 0:
        return Seek::Data;
    case 1:
        return Seek::Stop;
    case 4:
        if (r.count != 2)
            return Seek::Stop; // malformed: the upper address is unknown
        *upper = (static_cast<uint32_t>(r.data[0]) << 8) | r.data[1];
        return Seek::Skip;
    default:
        return Seek::Skip;
    }
}

// Whether the data record holds adr; *recStart is where it starts.
bool Covers(const HexRecord& r, uint32_t upper, uint32_t adr, bool word, uint64_t* recStart)
{
    *recStart = (static_cast<uint64_t>(upper) << 16) + r.address;
    const uint64_t units = word ? r.count / 2u : r.count;
    return *recStart <= adr && adr < *recStart + units;
}

// Copies up to want bytes of the record from adr on; returns the number
// copied (at least one). Under word addressing the caller exchanges the pairs.
size_t TakeBytes(const HexRecord& r, uint64_t recStart, uint32_t adr, bool word, size_t want,
                 unsigned char* out)
{
    const size_t off = static_cast<size_t>(adr - recStart) * (word ? 2u : 1u);
    size_t copied = 0;
    while (copied < want && off + copied < r.count) {
        out[copied] = r.data[off + copied];
        ++copied;
    }
    return copied;
}

} // namespace

// ---------------------------------------------------------------- IntelHex

IntelHex::IntelHex() : result(0), lineLength(0), byteCount(0), address(0), recordType(0)
{
    std::memcpy(digits, "0123456789abcdef", sizeof digits);
    std::memset(data, 0, sizeof data);
}

IntelHex::~IntelHex() { }

int IntelHex::ToInt(char c)
{
    return kHex.value[U8(c)];
}

int IntelHex::GetHexbyte(const char* p)
{
    return kHex.value[U8(p[0])] * 16 + kHex.value[U8(p[1])];
}

unsigned short IntelHex::GetHex(const char* p, int n, uint8_t* sum)
{
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
        const unsigned b = static_cast<unsigned>(GetHexbyte(p + 2 * i)) & 0xFFu;
        v = ((v << 8) | b) & 0xFFFFu;
        if (sum)
            *sum = static_cast<uint8_t>(*sum + b);
    }
    return static_cast<unsigned short>(v);
}

uint32_t IntelHex::MergeHex(const unsigned char* p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

int IntelHex::CheckLine(const char* line, size_t n, unsigned char* out)
{
    if (n == 0 || line[0] != ':')
        return result = -1;
    while (n > 0 && !Printable(line[n - 1]))
        --n;
    lineLength = static_cast<uint8_t>(n > 255 ? 255 : n);
    // Shortest record: ':' count(2) address(4) type(2) checksum(2).
    if (n < 11) {
        if (n >= 3)
            byteCount = static_cast<uint8_t>(GetHexbyte(line + 1));
        return result = -2;
    }
    const uint16_t* t = kPairs.v;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(line) + 1;
    unsigned bad = 0;
    unsigned sum = 0;
    auto next = [&]() {
        const unsigned e = t[(static_cast<unsigned>(p[0]) << 8) | p[1]];
        p += 2;
        bad |= e;
        const unsigned b = e & 0xFFu;
        sum += b;
        return b;
    };
    uint32_t head;
    if (HexQuad(p, &head)) {
        // Count, address and type in one go, checked in the same order.
        p += 8;
        byteCount = static_cast<uint8_t>(head);
        if (n != 2u * byteCount + 11u)
            return result = -2;
        address = static_cast<uint16_t>((head & 0xFF00u) | ((head >> 16) & 0xFFu));
        recordType = static_cast<uint8_t>(head >> 24);
        const uint32_t halves = (head & 0x00FF00FFu) + ((head >> 8) & 0x00FF00FFu);
        sum = (halves & 0xFFFFu) + (halves >> 16);
    } else {
        byteCount = static_cast<uint8_t>(next());
        if (n != 2u * byteCount + 11u)
            return result = -2;
        const unsigned hi = next();
        address = static_cast<uint16_t>((hi << 8) | next());
        recordType = static_cast<uint8_t>(next());
    }
    if (recordType > 5)
        return result = -3;
    const unsigned count = byteCount;
    unsigned i = 0;
    while (i + 8 <= count && HexOct(p, out + i, &sum)) {
        p += 16;
        i += 8;
    }
    for (uint32_t four; i + 4 <= count; i += 4) {
        if (!HexQuad(p, &four)) {
            // Not all hex digits: the table's values, and the line is bad.
            for (unsigned k = 0; k < 4; ++k)
                out[i + k] = static_cast<unsigned char>(next());
            continue;
        }
        p += 8;
        std::memcpy(out + i, &four, 4);
        const uint32_t halves = (four & 0x00FF00FFu) + ((four >> 8) & 0x00FF00FFu);
        sum += (halves & 0xFFFFu) + (halves >> 16);
    }
    for (; i < count; ++i)
        out[i] = static_cast<unsigned char>(next());
    next(); // checksum
    // A character that is no hex digit makes the line corrupt even when the
    // sum happens to come out right.
    if ((sum & 0xFFu) != 0 || (bad & 0x100u) != 0)
        return result = -4;
    return result = 0;
}

int IntelHex::PrfLine(const char* line)
{
    if (!line)
        return result = -1;
    return CheckLine(line, std::strlen(line), data);
}

int IntelHex::CheckRaw(const char* text, size_t len)
{
    return CheckRaw(text, len, data);
}

int IntelHex::CheckRaw(const char* text, size_t len, unsigned char* out)
{
    // A valid line holds no NUL up to its last printable character; only the
    // line end behind it needs a look. Anything else is checked again below
    // the way a zero-terminated line would be.
    const int code = CheckLine(text, len, out);
    if (code == 0 && !std::memchr(text + lineLength, 0, len - lineLength))
        return 0;
    const char* z = static_cast<const char*>(std::memchr(text, 0, len));
    if (!z)
        return code;
    // Check what precedes the NUL for the fields, then refuse the piece as
    // one whose length does not match its contents.
    if (CheckLine(text, static_cast<size_t>(z - text), out) != -1)
        result = -2;
    return result;
}

int IntelHex::PrfFile(FILE* stream, int* err)
{
    if (!stream)
        return 0;
    LineSource src(stream, LineSource::Scan);
    const char* text;
    size_t n;
    bool eol;
    int lineNo = 0;
    bool atLineStart = true;
    int code;
    while (src.NextChecked(*this, &text, &n, &eol, &code)) {
        if (atLineStart)
            ++lineNo;
        atLineStart = eol;
        if (code != 0) {
            if (err)
                *err = code;
            src.Settle(false);
            return lineNo;
        }
    }
    src.Settle(false);
    return 0;
}

void IntelHex::Swap(unsigned char* p, unsigned short n)
{
    for (unsigned i = 0; i + 1 < n; i += 2) {
        const unsigned char t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

int IntelHex::SrcAdr(FILE* stream, uint32_t adr, uint8_t* len, unsigned char* out, bool word)
{
    fpos_t pos;
    if (!stream || std::fgetpos(stream, &pos) != 0)
        return -1;
    LineSource src(stream, LineSource::Scan);
    HexRecord rec;
    uint32_t upper = 0;
    int k = 0;
    while (NextRecord(*this, src, &rec)) {
        ++k;
        const Seek step = SearchStep(rec, &upper);
        if (step == Seek::Stop)
            break;
        uint64_t recStart;
        if (step == Seek::Data && Covers(rec, upper, adr, word, &recStart)) {
            if (len && out) {
                *len = static_cast<uint8_t>(TakeBytes(rec, recStart, adr, word, *len, out));
                if (word)
                    Swap(out, *len);
            }
            std::fsetpos(stream, &pos);
            return k;
        }
    }
    std::fsetpos(stream, &pos);
    if (len)
        *len = 0;
    return -1;
}

namespace {

// A word of sizeof(T) bytes at adr, first byte highest; -1 when the record
// that holds adr ends before the word does.
template <typename T> int SearchWord(IntelHex& hex, FILE* stream, uint32_t adr, T* out, bool word)
{
    unsigned char b[sizeof(T)];
    uint8_t n = sizeof(T);
    const int r = hex.SrcAdr(stream, adr, &n, b, word);
    if (r == -1 || n < sizeof(T))
        return -1;
    if (out)
        *out = static_cast<T>(hex.MergeHex(b, sizeof(T)));
    return r;
}

// How many bytes the stream holds from base on, to reserve room for what
// they can decode to before reading them (growing step by step would copy
// the kept lines over and over): 0 when none, or too many to reserve at
// once; -1 when the end cannot be found. False when the stream cannot be put
// back at base.
bool StreamRest(FILE* f, long base, long* rest)
{
    *rest = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long end = std::ftell(f);
        *rest = end > base ? end - base : 0;
        if (*rest > (64L << 20))
            *rest = 0;
    }
    return std::fseek(f, base, SEEK_SET) == 0;
}

} // namespace

int IntelHex::SrcW(FILE* stream, uint32_t adr, uint32_t* out, bool word)
{
    return SearchWord(*this, stream, adr, out, word);
}

int IntelHex::SrcW(FILE* stream, uint32_t adr, uint16_t* out, bool word)
{
    return SearchWord(*this, stream, adr, out, word);
}

std::string IntelHex::HexToString(uint64_t value, int n)
{
    std::string s;
    if (n <= 0)
        return s;
    s.reserve(2 * static_cast<size_t>(n));
    for (int i = n - 1; i >= 0; --i) {
        const unsigned b = i < 8 ? static_cast<unsigned>((value >> (8 * i)) & 0xFF) : 0u;
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string IntelHex::CreateLine(uint8_t type, uint16_t adr, const unsigned char* data_, int len)
{
    if (!data_ && len != 0)
        return std::string();
    const char* text = reinterpret_cast<const char*>(data_);
    size_t textLen = 0;
    unsigned count;
    if (len >= 0) {
        if (len > 255)
            return std::string();
        count = static_cast<unsigned>(len);
    } else {
        textLen = std::strlen(text);
        if (textLen > 510)
            return std::string();
        count = static_cast<unsigned>(textLen / 2);
    }
    std::string line = ":" + HexToString(count, 1) + HexToString(adr, 2) + HexToString(type, 1);
    if (len >= 0) {
        for (int i = 0; i < len; ++i)
            line += HexToString(data_[i], 1);
    } else {
        line.append(text, textLen);
    }
    uint8_t sum = 0;
    for (unsigned i = 0; i < count + 4; ++i)
        GetHex(line.c_str() + 1 + 2 * i, 1, &sum);
    line += HexToString(static_cast<uint8_t>(0x100u - sum), 1);
    return line;
}

int IntelHex::PrfFile(FILE* stream, int* err, HexLines* keep)
{
    if (!keep)
        return PrfFile(stream, err);
    keep->Clear();
    const long base = stream ? std::ftell(stream) : -1;
    if (base < 0)
        return PrfFile(stream, err);
    try {
        // Room for the most the rest of the stream can hold (a line of 11
        // characters or more, two characters a data byte), as HexSection
        // reserves it; what stays unused is never touched.
        long rest;
        if (!StreamRest(stream, base, &rest))
            return 0; // the stream cannot be read from where the check starts
        if (rest < 0)
            return PrfFile(stream, err);
        if (rest > 0) {
            keep->lines.Reserve(static_cast<size_t>(rest) / 11 + 1);
            keep->bytes.Reserve(static_cast<size_t>(rest) / 2 + 255);
        }
        keep->stream = stream;
        keep->base = base;
        LineSource src(stream, LineSource::Scan);
        const char* text;
        size_t n;
        bool eol;
        int lineNo = 0;
        bool atLineStart = true;
        int code;
        uint64_t textAt = 0;
        uint32_t upper = 0;
        unsigned char* out = keep->bytes.Room(255);
        while (src.NextChecked(*this, &text, &n, &eol, &code, out)) {
            if (atLineStart)
                ++lineNo;
            atLineStart = eol;
            if (code != 0) {
                keep->Clear();
                // The fields as the plain check leaves them.
                CheckRaw(text, n);
                if (err)
                    *err = code;
                src.Settle(false);
                return lineNo;
            }
            HexLine* line = keep->lines.Room(1);
            line->address = address;
            line->count = byteCount;
            line->type = recordType;
            line->code = 0;
            line->length = static_cast<uint8_t>(n);
            ++keep->lines.used;
            keep->bytes.used += byteCount;
            textAt += n;
            if (recordType != 0) {
                const HexRecord rec{0, recordType, byteCount, address, out};
                if (SearchStep(rec, &upper) == Seek::Stop)
                    keep->stops.push_back(
                        HexLines::Stop{keep->lines.used - 1, keep->bytes.used, textAt});
            }
            out = keep->bytes.Room(255);
        }
        src.Settle(false);
        // The fields of the last line check, data included, as the plain
        // check leaves them.
        if (keep->lines.used > 0)
            std::memcpy(data, keep->bytes.at.get() + keep->bytes.used - byteCount, byteCount);
        keep->valid = true;
        return 0;
    } catch (const std::bad_alloc&) {
        keep->Clear();
    }
    return std::fseek(stream, base, SEEK_SET) == 0 ? PrfFile(stream, err) : 0;
}

// ---------------------------------------------------------------- HexLines

HexLines::HexLines() : stream(nullptr), base(-1), valid(false) { }

void HexLines::Clear()
{
    lines.Reset();
    bytes.Reset();
    stops.clear();
    stream = nullptr;
    base = -1;
    valid = false;
}

template <class T> void HexLines::Store<T>::Reserve(size_t n)
{
    if (n <= capacity)
        return;
    std::unique_ptr<T[]> more(new T[n]);
    if (used > 0)
        std::memcpy(more.get(), at.get(), used * sizeof(T));
    at = std::move(more);
    capacity = n;
}

template <class T> T* HexLines::Store<T>::Room(size_t n)
{
    if (capacity - used < n)
        Reserve(std::max(2 * capacity, used + n + 65536 / sizeof(T)));
    return at.get() + used;
}

template <class T> void HexLines::Store<T>::Reset()
{
    at.reset();
    used = 0;
    capacity = 0;
}

// ---------------------------------------------------------------- HexSection

HexSection::HexSection() : lines(nullptr), count(0), bytes(nullptr), stream(nullptr), base(-1) { }

void HexSection::Forget()
{
    lines = nullptr;
    count = 0;
    bytes = nullptr;
    ownLines.clear();
    ownBytes.clear();
    ownLines.shrink_to_fit();
    ownBytes.shrink_to_fit();
}

bool HexSection::Take(const HexLines& file, FILE* f)
{
    Forget();
    stream = f;
    base = f ? std::ftell(f) : -1;
    if (base < 0 || !file.valid || f != file.stream || base < file.base)
        return false;
    const uint64_t at = static_cast<uint64_t>(base - file.base);
    // A section starts at the stream's first line or after the line that
    // ended the one before; any other start is looked for line by line.
    size_t line = 0;
    size_t byte = 0;
    if (at > 0) {
        auto s = std::lower_bound(
            file.stops.begin(), file.stops.end(), at,
            [](const HexLines::Stop& x, uint64_t text) { return x.textAfter < text; });
        if (s != file.stops.end() && s->textAfter == at) {
            line = s->line + 1;
            byte = s->bytesAfter;
        } else {
            uint64_t text = 0;
            while (text < at && line < file.lines.used) {
                text += file.lines.at[line].length;
                byte += file.lines.at[line].count;
                ++line;
            }
            if (text != at)
                return false;
        }
    }
    auto end = std::lower_bound(file.stops.begin(), file.stops.end(), line,
                                [](const HexLines::Stop& x, size_t l) { return x.line < l; });
    const size_t last = end != file.stops.end() ? end->line + 1 : file.lines.used;
    lines = file.lines.at.get() + line;
    count = last - line;
    bytes = file.bytes.at.get() + byte;
    return true;
}

bool HexSection::Load(FILE* f)
{
    Forget();
    stream = f;
    base = f ? std::ftell(f) : -1;
    if (base < 0)
        return false;
    IntelHex hex;
    HexRecord rec;
    uint32_t upper = 0;
    bool ok = true;
    try {
        // Room for the most the rest of the stream can hold (a line of 11
        // characters or more, two characters a data byte); what stays unused
        // is never touched.
        long rest;
        if (!StreamRest(f, base, &rest))
            return false;
        if (rest > 0) {
            ownLines.reserve(static_cast<size_t>(rest) / 11 + 1);
            ownBytes.reserve(static_cast<size_t>(rest) / 2 + 1);
        }
        LineSource src(f, LineSource::Scan);
        const char* text;
        size_t n;
        bool eol;
        // Kept up to the line where every search stops: the reader never
        // goes past it either, as it refuses every line that ends a search
        // except an end-of-file record, at which it ends.
        while (src.NextChecked(hex, &text, &n, &eol, &rec.code)) {
            rec.type = hex.recordType;
            rec.count = hex.byteCount;
            rec.address = hex.address;
            rec.data = hex.data;
            ownLines.push_back(HexLine{rec.address, rec.count, rec.type,
                                       static_cast<int8_t>(rec.code), static_cast<uint8_t>(n)});
            if (rec.code == 0)
                ownBytes.insert(ownBytes.end(), hex.data, hex.data + hex.byteCount);
            if (SearchStep(rec, &upper) == Seek::Stop)
                break;
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) {
        Forget();
    } else {
        lines = ownLines.data();
        count = ownLines.size();
        bytes = ownBytes.data();
    }
    return std::fseek(f, base, SEEK_SET) == 0 && ok;
}

bool HexSection::Next(Cursor* c, HexRecord* r) const
{
    if (c->line >= count)
        return false;
    const HexLine& l = lines[c->line];
    r->code = l.code;
    r->type = l.type;
    r->count = l.count;
    r->address = l.address;
    r->data = bytes + c->byte;
    ++c->line;
    if (l.code == 0)
        c->byte += l.count;
    c->text += l.length;
    return true;
}

bool HexSection::Seek(const Cursor& c) const
{
    return stream && base >= 0 &&
        std::fseek(stream, base + static_cast<long>(c.text), SEEK_SET) == 0;
}

void HexSection::Find(Word* words, size_t n) const
{
    for (size_t i = 0; i < n; ++i)
        words[i].found = false;
    // A record starts in its upper address's 64 Ki units and runs at most 255
    // units on: only the words of that and the next 64 Ki can lie in it. The
    // candidates are chosen again whenever the upper address changes, so
    // that most records are passed over without a look at any word.
    std::vector<size_t> pending(n);
    for (size_t i = 0; i < n; ++i)
        pending[i] = i;
    std::vector<size_t> candidates;
    candidates.reserve(n);
    uint32_t chosenFor = 0;
    bool chosen = false;
    Cursor c;
    HexRecord r;
    uint32_t upper = 0;
    while (!pending.empty() && Next(&c, &r)) {
        const ::Seek step = SearchStep(r, &upper);
        if (step == ::Seek::Stop)
            break;
        if (step != ::Seek::Data)
            continue;
        if (!chosen || chosenFor != upper) {
            candidates.clear();
            for (size_t i : pending) {
                const uint32_t hi = words[i].adr >> 16;
                if (hi == upper || hi == upper + 1)
                    candidates.push_back(i);
            }
            chosen = true;
            chosenFor = upper;
        }
        if (candidates.empty()) {
            // No word lies under this upper address: pass over the data
            // records up to the next record of another kind, the only one
            // that can change it or end the search.
            while (c.line < count && lines[c.line].code == 0 && lines[c.line].type == 0) {
                c.byte += lines[c.line].count;
                c.text += lines[c.line].length;
                ++c.line;
            }
            continue;
        }
        for (size_t k = 0; k < candidates.size();) {
            const size_t i = candidates[k];
            uint64_t recStart;
            if (!Covers(r, upper, words[i].adr, words[i].word, &recStart)) {
                ++k;
                continue;
            }
            // Only the one record that holds the address counts, even when
            // it holds too few of the word's bytes.
            candidates.erase(candidates.begin() + static_cast<long>(k));
            pending.erase(std::find(pending.begin(), pending.end(), i));
            unsigned char b[4];
            const size_t want = words[i].bytes < 4u ? words[i].bytes : 4u;
            const size_t got = TakeBytes(r, recStart, words[i].adr, words[i].word, want, b);
            if (got < want)
                continue;
            if (words[i].word)
                IntelHex::Swap(b, static_cast<unsigned short>(want));
            words[i].found = true;
            words[i].value = IntelHex::MergeHex(b, static_cast<int>(got));
        }
    }
}

// ---------------------------------------------------------------- IntelHexDecode

IntelHexDecode::IntelHexDecode() : adrCurrent(0), stream(nullptr), section(nullptr) { }

IntelHexDecode::IntelHexDecode(FILE* s) : adrCurrent(0), stream(s), section(nullptr) { }

IntelHexDecode::~IntelHexDecode() { }

void IntelHexDecode::AssingFile(FILE* s)
{
    stream = s;
}

void IntelHexDecode::UseSection(const HexSection* s)
{
    section = s;
    cursor = HexSection::Cursor();
}

namespace {

// The block being gathered by one call of the reader.
struct Block {
    unsigned char* buf;
    size_t room;
    bool word;
    size_t filled = 0;
    uint32_t low = 0;  // address field of the block's first record
    uint32_t next = 0; // address unit right after the last record taken
};

enum class Step {
    Taken,      // the record is in the block (or carried nothing); read on
    Full,       // the record was taken and filled the block: deliver it
    EndBlock,   // the record belongs to the next block: deliver, read it again
    EndSection, // end of the section, nothing gathered
    Refuse,     // a record the reader does not accept
};

// What a record does to the block; an extended linear address record sets the
// upper half of *adrCurrent.
Step Apply(const HexRecord& r, Block& b, uint32_t* adrCurrent)
{
    // Lines that fail the check are refused like records of a kind the
    // reader does not take: the file may have changed since it was checked.
    if (r.code != 0)
        return Step::Refuse;
    switch (r.type) {
    case 0: {
        if (r.count == 0)
            return Step::Taken; // carries nothing
        // A word-addressed record of an odd byte count would shift every
        // following byte by one.
        if (b.word && (r.count & 1u))
            return Step::Refuse;
        const uint32_t units = b.word ? r.count / 2u : r.count;
        if (b.filled == 0) {
            if (r.count > b.room)
                return Step::Refuse;
            b.low = r.address;
        } else if (r.address != b.next || r.count > b.room - b.filled) {
            return Step::EndBlock;
        }
        CopyHexRecord(b.buf + b.filled, r.data, r.count, b.word);
        b.filled += r.count;
        b.next = static_cast<uint32_t>(r.address) + units;
        return b.filled == b.room ? Step::Full : Step::Taken;
    }
    case 1:
        return b.filled > 0 ? Step::EndBlock : Step::EndSection;
    case 4:
        if (b.filled > 0)
            return Step::EndBlock;
        if (r.count != 2)
            return Step::Refuse;
        *adrCurrent =
            (static_cast<uint32_t>(r.data[0]) << 24) | (static_cast<uint32_t>(r.data[1]) << 16);
        return Step::Taken;
    case 5:
        return b.filled > 0 ? Step::EndBlock : Step::Taken;
    default:
        return Step::Refuse;
    }
}

// Pieces of the stream, read line by line so that the stream needs moving
// only when a line has to be read again by the next call.
struct StreamRecords {
    IntelHex& hex;
    LineSource src;
    bool Next(HexRecord* r) { return NextRecord(hex, src, r); }
    void Settle(bool beforeLast) { src.Settle(beforeLast); }
};

// The lines of a loaded section; the cursor survives between calls.
struct SectionRecords {
    const HexSection& section;
    HexSection::Cursor& cursor;
    HexSection::Cursor last;
    bool Next(HexRecord* r)
    {
        last = cursor;
        return section.Next(&cursor, r);
    }
    void Settle(bool beforeLast)
    {
        if (beforeLast)
            cursor = last;
    }
};

// One call of the reader: gathers a block from the records; 0 a block, 1 the
// end of the section, -1 a refused record.
template <class Source> int Gather(Source& src, Block& b, uint32_t* adrCurrent)
{
    for (;;) {
        HexRecord rec;
        if (!src.Next(&rec)) {
            src.Settle(false);
            return b.filled > 0 ? 0 : 1;
        }
        switch (Apply(rec, b, adrCurrent)) {
        case Step::Taken:
            break;
        case Step::Full:
            src.Settle(false);
            return 0;
        case Step::EndBlock:
            src.Settle(true);
            return 0;
        case Step::EndSection:
            src.Settle(false);
            return 1;
        case Step::Refuse:
            src.Settle(true);
            return -1;
        }
    }
}

} // namespace

bool IntelHexDecode::ReadRecords(bool word, Place place, void* to)
{
    if (!stream || !section || !place)
        return false;
    // Every record up to the end of the section must be one the reader takes
    // (see Apply): a refusal leaves a partly gathered block undelivered, which
    // only reading block by block reproduces.
    HexSection::Cursor c = cursor;
    HexRecord r;
    bool ended = false;
    while (!ended && section->Next(&c, &r)) {
        if (r.code != 0)
            return false;
        switch (r.type) {
        case 0:
            if (word && (r.count & 1u))
                return false;
            break;
        case 1:
            ended = true;
            break;
        case 4:
            if (r.count != 2)
                return false;
            break;
        case 5:
            break;
        default:
            return false;
        }
    }
    uint32_t upper = adrCurrent & 0xFFFF0000u;
    while (section->Next(&cursor, &r)) {
        if (r.type == 1)
            break;
        if (r.type == 0 && r.count > 0)
            place(to, upper | r.address, r.data, r.count);
        else if (r.type == 4)
            upper =
                (static_cast<uint32_t>(r.data[0]) << 24) | (static_cast<uint32_t>(r.data[1]) << 16);
    }
    adrCurrent = upper | (adrCurrent & 0xFFFFu);
    section->Seek(cursor);
    return true;
}

int IntelHexDecode::Read(uint32_t* adr, unsigned char* buf, int* len, bool word)
{
    if (!stream)
        return 1;
    if (!adr || !buf || !len)
        return -1;
    Block b{buf, *len > 0 ? static_cast<size_t>(*len) : 0, word};
    int r;
    if (section) {
        SectionRecords src{*section, cursor, cursor};
        r = Gather(src, b, &adrCurrent);
        // Where the reader reading the text would have left the stream.
        if (r != 0)
            section->Seek(cursor);
    } else {
        StreamRecords src{*this, LineSource(stream, LineSource::Lines)};
        if (!src.src.CanGoBack())
            return -1;
        r = Gather(src, b, &adrCurrent);
    }
    if (r != 0)
        return r;
    adrCurrent = (adrCurrent & 0xFFFF0000u) | (b.low & 0xFFFFu);
    *adr = adrCurrent;
    *len = static_cast<int>(b.filled);
    return 0;
}
