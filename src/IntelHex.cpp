/*
 * Checks, searches, builds and decodes Intel HEX records, read from a stdio stream or from text in
 * memory. Lines arrive through a LineSource, which checks each piece with the IntelHex object;
 * that object's fields then describe the last record checked. A file check can also fill a
 * HexLines, from which a HexSection takes its lines. Address searches put the stream back where it
 * was, while decoding moves on from call to call: it carries the running address and, with a
 * section, a cursor, so its calls depend on their order.
 */
#include "IntelHex.h"

#include <cstring>
#include <new>

#include "HexBlocks.h"
#include "HexDigits.h"
#include "HexLineSource.h"
#include "HexLines.h"
#include "HexSection.h"

namespace {

// The stream's records from its position, for an address search.
struct StreamWalk {
    IntelHex& hex;
    LineSource src;
    int line = 0; // 1-based number of the last piece handed out
    // Counts a piece only once it has been handed out, so a search callback finds in line the
    // number of the record it is given.
    bool Next(HexRecord* r)
    {
        uint8_t length;
        if (!src.NextRecord(hex, r, &length))
            return false;
        ++line;
        return true;
    }
};

// A word of sizeof(T) bytes at adr, first byte highest; -1 when the record
// that holds adr ends before the word does.
template <typename T> int search_word(IntelHex& hex, FILE* stream, uint32_t adr, T* out, bool word)
{
    unsigned char b[sizeof(T)];
    uint8_t n = sizeof(T);
    const int r = hex.SrcAdr(stream, adr, &n, b, word);
    // n comes back as the number of bytes copied. A word is not pieced together from two records,
    // so a short copy counts as not found.
    if (r == -1 || n < sizeof(T))
        return -1;
    if (out)
        *out = static_cast<T>(hex.MergeHex(b, sizeof(T)));
    return r;
}

} // namespace

// ---------------------------------------------------------------- IntelHex

IntelHex::IntelHex()
{
    // The size of digits decides how much is copied; it must not exceed 17, the literal's length
    // with its terminator.
    std::memcpy(digits, "0123456789abcdef", sizeof digits);
}

IntelHex::~IntelHex() { }

int IntelHex::ToInt(char c)
{
    return HexChars.value[static_cast<unsigned char>(c)];
}

int IntelHex::GetHexbyte(const char* p)
{
    return hex_byte_value(p);
}

// Reads n digit pairs, high byte first, and keeps the low 16 bits, while sum takes in every byte
// modulo 256: "1234" with n = 2 gives 0x1234 and adds 0x46.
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

// The last byte becomes the highest: {0x34, 0x12} gives 0x1234. Data from word addressing must
// have its pairs exchanged first, as SrcAdr does.
uint32_t IntelHex::MergeHex(const unsigned char* p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

int IntelHex::PrfLine(const char* line)
{
    if (!line)
        return result = static_cast<int>(LineResult::NoColon);
    return CheckLine(line, std::strlen(line), data);
}

// Returns the number of the first failing line, with its code in *err, or 0 when none fails; a
// null stream gives 0 as well. When the start position or the rest of the stream cannot be
// determined for keeping, keep stays cleared and its Valid() false.
int IntelHex::PrfFile(FILE* stream, int* err, HexLines* keep)
{
    if (keep)
        keep->Clear();
    if (!stream)
        return 0;
    const long base = keep ? std::ftell(stream) : -1;
    if (base < 0) {
        LineSource src(stream, LineSource::Scan);
        return CheckLines(src, err, nullptr);
    }
    try {
        long rest;
        bool known;
        if (!stream_rest(stream, base, &rest, &known))
            return 0; // the stream cannot be read from where the check starts
        LineSource src(stream, LineSource::Scan);
        if (!known)
            return CheckLines(src, err, nullptr);
        keep->Begin(stream, base, rest);
        return CheckLines(src, err, keep);
    } catch (const std::bad_alloc&) {
        // Memory ran out partway: the kept lines are dropped and the check starts over from base
        // without them, so that line numbers count from the same place.
        keep->Clear();
    }
    if (std::fseek(stream, base, SEEK_SET) != 0)
        return 0;
    LineSource src(stream, LineSource::Scan);
    return CheckLines(src, err, nullptr);
}

int IntelHex::PrfText(HexText* text, int* err, HexLines* keep)
{
    if (keep)
        keep->Clear();
    if (!text)
        return 0;
    const size_t base = text->pos;
    if (keep) {
        try {
            // As for a stream: room reserved up front only for a rest of a
            // size that can be had at once.
            const size_t rest = text->size - base;
            keep->Begin(text->data, static_cast<long>(base),
                        rest > (size_t{256} << 20) ? 0 : static_cast<long>(rest));
            LineSource src(text);
            return CheckLines(src, err, keep);
        } catch (const std::bad_alloc&) {
            keep->Clear();
            // The second check must start at the same byte as the first, or its line numbers would
            // differ.
            text->pos = base;
        }
    }
    LineSource src(text);
    return CheckLines(src, err, nullptr);
}

int IntelHex::CheckLines(LineSource& src, int* err, HexLines* keep)
{
    const char* text;
    size_t n;
    bool eol;
    int lineNo = 0;
    bool atLineStart = true;
    int code;
    // Kept lines are decoded straight into their store.
    unsigned char* out = keep ? keep->bytes.Room(255) : data;
    while (src.NextChecked(*this, &text, &n, &eol, &code, out)) {
        if (atLineStart)
            ++lineNo;
        atLineStart = eol;
        if (code != static_cast<int>(LineResult::Ok)) {
            if (keep) {
                // This frees the block that out points into, so out must not be used from here on.
                keep->Clear();
                // The fields as the check without keeping leaves them.
                CheckRaw(text, n);
            }
            if (err)
                *err = code;
            src.Settle(false);
            return lineNo;
        }
        if (keep) {
            keep->Keep(HexRecord{code, recordType, byteCount, address, out},
                       static_cast<uint8_t>(n));
            // Keep has moved the end of the store past this record's bytes, and making room may
            // move the whole block, so the old pointer cannot be reused. 255 is the most data one
            // record can hold.
            out = keep->bytes.Room(255);
        }
    }
    src.Settle(false);
    if (keep) {
        // The fields of the last line check, data included, as the check
        // without keeping leaves them.
        if (keep->lines.used > 0)
            std::memcpy(data, keep->bytes.at.get() + keep->bytes.used - byteCount, byteCount);
        // Set only after the last line has passed: HexSection takes nothing from lines that are
        // not valid, so a partly filled store is not used.
        keep->valid = true;
    }
    return 0;
}

void IntelHex::Swap(unsigned char* p, unsigned short n)
{
    // With an odd n the last byte stays in place: of five bytes, 0 and 1 change places, then 2 and
    // 3.
    for (unsigned i = 0; i + 1 < n; i += 2) {
        const unsigned char t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

// Returns the line number, counted from the stream's position, of the first data record holding
// adr, or -1. *len goes in as the bytes wanted and comes back as those copied, fewer when the
// record ends first and 0 when nothing is found.
int IntelHex::SrcAdr(FILE* stream, uint32_t adr, uint8_t* len, unsigned char* out, bool word)
{
    fpos_t pos;
    if (!stream || std::fgetpos(stream, &pos) != 0)
        return -1;
    StreamWalk walk{*this, LineSource(stream, LineSource::Scan)};
    const HexTarget target{adr, word};
    int found = -1;
    search_records([&walk](HexRecord* r) { return walk.Next(r); }, [] {}, &target, 1,
                   [&](size_t, const HexRecord& r, uint64_t recStart) {
                       found = walk.line;
                       if (len && out) {
                           *len = static_cast<uint8_t>(
                               record_bytes(r, recStart, adr, word, *len, out));
                           if (word)
                               Swap(out, *len);
                       }
                   });
    std::fsetpos(stream, &pos);
    if (found == -1 && len)
        *len = 0;
    return found;
}

void IntelHex::SrcWords(FILE* stream, HexWord* words, size_t n)
{
    fpos_t pos;
    if (!stream || std::fgetpos(stream, &pos) != 0) {
        // Marks every word as not found, so that the caller does not read a result left from an
        // earlier search.
        for (size_t i = 0; i < n; ++i)
            words[i].found = false;
        return;
    }
    StreamWalk walk{*this, LineSource(stream, LineSource::Scan)};
    find_words([&walk](HexRecord* r) { return walk.Next(r); }, [] {}, words, n);
    std::fsetpos(stream, &pos);
}

void IntelHex::SrcWords(HexText* text, HexWord* words, size_t n)
{
    if (!text) {
        for (size_t i = 0; i < n; ++i)
            words[i].found = false;
        return;
    }
    // The search reads without settling: the position stays where it was.
    StreamWalk walk{*this, LineSource(text)};
    find_words([&walk](HexRecord* r) { return walk.Next(r); }, [] {}, words, n);
}

int IntelHex::SrcW(FILE* stream, uint32_t adr, uint32_t* out, bool word)
{
    return search_word(*this, stream, adr, out, word);
}

int IntelHex::SrcW(FILE* stream, uint32_t adr, uint16_t* out, bool word)
{
    return search_word(*this, stream, adr, out, word);
}

// Writes the low n bytes, highest first, in lower case: 0x1234 gives "34" for n = 1 and "001234"
// for n = 3.
std::string IntelHex::HexToString(uint64_t value, int n)
{
    std::string s;
    if (n <= 0)
        return s;
    s.reserve(2 * static_cast<size_t>(n));
    for (int i = n - 1; i >= 0; --i) {
        // Bytes beyond the eighth are written as zero, since shifting a 64-bit value by 64 or more
        // is undefined.
        const unsigned b = i < 8 ? static_cast<unsigned>((value >> (8 * i)) & 0xFF) : 0u;
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// A len of 0 or more counts binary bytes; a negative one means payload is terminated text already
// in hex digits. Too much data, or a null payload with a len other than 0, gives an empty string.
// Type 0 at 0x0100 with bytes 12 34 gives ":020100001234b7", without a line end.
std::string IntelHex::CreateLine(uint8_t type, uint16_t adr, const unsigned char* payload, int len)
{
    if (!payload && len != 0)
        return std::string();
    const char* text = reinterpret_cast<const char*>(payload);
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
            line += HexToString(payload[i], 1);
    } else {
        line.append(text, textLen);
    }
    uint8_t sum = 0;
    // The four extra bytes are the count, the two address bytes and the type; the offset of 1
    // passes over the colon.
    for (unsigned i = 0; i < count + 4; ++i)
        GetHex(line.c_str() + 1 + 2 * i, 1, &sum);
    // The two's complement makes all the bytes add up to 0 modulo 256: a sum of 0x49 gives b7, and
    // a sum of 0 gives 00.
    line += HexToString(static_cast<uint8_t>(0x100u - sum), 1);
    return line;
}

// ---------------------------------------------------------------- IntelHexDecode

IntelHexDecode::IntelHexDecode() : adrCurrent(0), stream(nullptr), text(nullptr), section(nullptr)
{ }

IntelHexDecode::IntelHexDecode(FILE* s) : adrCurrent(0), stream(s), text(nullptr), section(nullptr)
{ }

IntelHexDecode::IntelHexDecode(HexText* t)
    : adrCurrent(0), stream(nullptr), text(t), section(nullptr)
{ }

IntelHexDecode::~IntelHexDecode() { }

// Only the source changes: the running address, section and cursor carry over, so a section set
// earlier stays in use until UseSection replaces it.
void IntelHexDecode::AssingFile(FILE* s)
{
    stream = s;
    text = nullptr;
}

// Starts again at the section's first line; null returns to reading the text itself. Only the
// pointer is kept, so the section must outlive its use here.
void IntelHexDecode::UseSection(const HexSection* s)
{
    section = s;
    cursor = HexCursor();
}

namespace {

// Pieces of the stream, read line by line so that the stream needs moving
// only when a line has to be read again by the next call.
struct StreamRecords {
    IntelHex& hex;
    LineSource src;
    bool Next(HexRecord* r)
    {
        uint8_t length;
        return src.NextRecord(hex, r, &length);
    }
    void Settle(bool beforeLast) { src.Settle(beforeLast); }
};

// The lines of a loaded section; the cursor survives between calls.
struct SectionRecords {
    const HexSection& section;
    HexSection::Cursor& cursor;
    HexSection::Cursor last;
    bool Next(HexRecord* r)
    {
        // Remembered before the move, so that Settle(true) can hand the same line out again on the
        // next call.
        last = cursor;
        return section.Next(&cursor, r);
    }
    void Settle(bool beforeLast)
    {
        if (beforeLast)
            cursor = last;
    }
};

} // namespace

// Hands each data record to place with its full address. The first pass walks a copy of the
// cursor, so a false result leaves cursor, address and stream untouched and the caller can still
// use Read.
bool IntelHexDecode::ReadRecords(bool word, Place place, void* to)
{
    if ((!stream && !text) || !section || !place)
        return false;
    // Every record up to the end of the section must be one the reader takes:
    // a refusal leaves a partly gathered block undelivered, which only
    // reading block by block reproduces.
    HexSection::Cursor c = cursor;
    HexRecord r;
    while (section->Next(&c, &r)) {
        if (!record_accepted(r, word))
            return false;
        if (r.type == 1)
            break;
    }
    uint32_t upper = adrCurrent & 0xFFFF0000u;
    while (section->Next(&cursor, &r)) {
        if (r.type == 1)
            break;
        // upper is already shifted into place: a type 4 record with data 08 00 makes it
        // 0x08000000, and a record at 0x0100 is then placed at 0x08000100.
        if (r.type == 0 && r.count > 0)
            place(to, upper | r.address, r.data, r.count);
        else if (r.type == 4)
            upper =
                (static_cast<uint32_t>(r.data[0]) << 24) | (static_cast<uint32_t>(r.data[1]) << 16);
    }
    // The upper half is carried into later calls, as data records there may come without a new
    // type 4 record.
    adrCurrent = upper | (adrCurrent & 0xFFFFu);
    section->Seek(cursor);
    return true;
}

// *len goes in as the room in buf and comes back as the bytes filled. adr and len are written only
// when a block is returned.
int IntelHexDecode::Read(uint32_t* adr, unsigned char* buf, int* len, bool word)
{
    if (!stream && !text)
        return static_cast<int>(ReadResult::End);
    if (!adr || !buf || !len)
        return static_cast<int>(ReadResult::Refused);
    HexBlock b{buf, *len > 0 ? static_cast<size_t>(*len) : 0, word};
    ReadResult r;
    // A section takes precedence over the text. While blocks keep coming only the cursor moves;
    // the stream catches up once reading ends or is refused.
    if (section) {
        SectionRecords src{*section, cursor, cursor};
        r = gather_block(src, b, &adrCurrent);
        // Where the reader reading the text would have left the stream.
        if (r != ReadResult::Block)
            section->Seek(cursor);
    } else if (text) {
        StreamRecords src{*this, LineSource(text)};
        r = gather_block(src, b, &adrCurrent);
    } else {
        StreamRecords src{*this, LineSource(stream, LineSource::Lines)};
        // A line that does not fit the current block must be read again by the next call, so a
        // stream that cannot go back is refused before any reading.
        if (!src.src.CanGoBack())
            return static_cast<int>(ReadResult::Refused);
        r = gather_block(src, b, &adrCurrent);
    }
    if (r != ReadResult::Block)
        return static_cast<int>(r);
    // Joins the upper half left by the records read with the block's low 16 bits: 0x08000000 and
    // 0x0120 give 0x08000120.
    adrCurrent = (adrCurrent & 0xFFFF0000u) | (b.low & 0xFFFFu);
    *adr = adrCurrent;
    *len = static_cast<int>(b.filled);
    return static_cast<int>(ReadResult::Block);
}
