#include "IntelHex.h"

#include <cstring>

namespace {

// Digit value of every character, signed comparison as the line format's
// historic readers did: up to '9' counts from '0', up to 'F' from 'A', anything
// else from 'a'. Non-digits get a value too; the line check rejects them
// separately, so their value only matters for ToInt's own callers.
int DigitValue(char c) {
    const signed char s = static_cast<signed char>(c);
    if (s <= '9') return s - '0';
    if (s <= 'F') return s - 'A' + 10;
    return s - 'a' + 10;
}

struct HexTables {
    int value[256];
    bool isHex[256];
    HexTables() {
        for (int i = 0; i < 256; ++i) {
            const char c = static_cast<char>(i);
            value[i] = DigitValue(c);
            isHex[i] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        }
    }
};

const HexTables& Tables() {
    static const HexTables t;
    return t;
}

inline unsigned char U8(char c) { return static_cast<unsigned char>(c); }

// Printable in the C locale's sense, independent of whatever locale the GUI
// toolkit may have set: trailing characters outside this range are line-end
// noise (CR, LF, tab, ...) and are not part of the record.
inline bool Printable(char c) { return U8(c) >= 0x20 && U8(c) <= 0x7E; }

}  // namespace

// ---------------------------------------------------------------- IntelHex

IntelHex::IntelHex() : result(0), lineLength(0), byteCount(0), address(0), recordType(0) {
    std::memcpy(digits, "0123456789abcdef", sizeof digits);
    std::memset(data, 0, sizeof data);
}

IntelHex::~IntelHex() {}

int IntelHex::ToInt(char c) { return Tables().value[U8(c)]; }

int IntelHex::GetHexbyte(const char* p) {
    const HexTables& t = Tables();
    return t.value[U8(p[0])] * 16 + t.value[U8(p[1])];
}

unsigned short IntelHex::GetHex(const char* p, int n, uint8_t* sum) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
        const unsigned b = static_cast<unsigned>(GetHexbyte(p + 2 * i)) & 0xFFu;
        v = ((v << 8) | b) & 0xFFFFu;
        if (sum) *sum = static_cast<uint8_t>(*sum + b);
    }
    return static_cast<unsigned short>(v);
}

uint32_t IntelHex::MergeHex(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

int IntelHex::CheckLine(const char* line, size_t n) {
    if (line[0] != ':') return result = -1;
    while (n > 0 && !Printable(line[n - 1])) --n;
    lineLength = static_cast<uint8_t>(n > 255 ? 255 : n);
    // Shortest record: ':' count(2) address(4) type(2) checksum(2).
    if (n < 11) {
        if (n >= 3) byteCount = static_cast<uint8_t>(GetHex(line + 1, 1));
        return result = -2;
    }
    const HexTables& t = Tables();
    uint8_t sum = 0;
    byteCount = static_cast<uint8_t>(GetHex(line + 1, 1, &sum));
    if (n != 2u * byteCount + 11u) return result = -2;
    address = GetHex(line + 3, 2, &sum);
    recordType = static_cast<uint8_t>(GetHex(line + 7, 1, &sum));
    if (recordType > 5) return result = -3;
    const char* p = line + 9;
    for (unsigned i = 0; i < byteCount; ++i, p += 2) {
        const unsigned b = static_cast<unsigned>(t.value[U8(p[0])] * 16 + t.value[U8(p[1])]);
        data[i] = static_cast<unsigned char>(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    sum = static_cast<uint8_t>(sum + static_cast<unsigned>(GetHexbyte(p)));
    // A character that is no hex digit makes the line corrupt even when the
    // sum happens to come out right.
    bool allHex = true;
    for (size_t i = 1; i < n; ++i) allHex &= t.isHex[U8(line[i])];
    if (sum != 0 || !allHex) return result = -4;
    return result = 0;
}

int IntelHex::PrfLine(const char* line) {
    if (!line) return result = -1;
    return CheckLine(line, std::strlen(line));
}

bool IntelHex::ReadPiece(FILE* stream, char* buf, size_t* n, bool* nul, bool* eol) {
    // A non-zero fill shows where fgets wrote: after an embedded NUL it goes
    // on to the line end and writes its own terminator further back.
    std::memset(buf, 0x01, kReadLimit);
    if (!std::fgets(buf, kReadLimit, stream)) return false;
    const size_t len = std::strlen(buf);
    *n = len;
    *eol = len > 0 && buf[len - 1] == '\n';
    *nul = false;
    if (!*eol && len + 1 < static_cast<size_t>(kReadLimit))
        *nul = std::memchr(buf + len + 1, 0, kReadLimit - len - 1) != nullptr;
    if (*nul) *eol = std::memchr(buf, '\n', kReadLimit) != nullptr;
    return true;
}

int IntelHex::CheckPiece(const char* buf, size_t n, bool nul) {
    if (nul) {
        // Check what precedes the NUL for the fields, then refuse the piece
        // as one whose length does not match its contents.
        if (CheckLine(buf, n) != -1) result = -2;
        return result;
    }
    return CheckLine(buf, n);
}

int IntelHex::PrfFile(FILE* stream, int* err) {
    if (!stream) return 0;
    char buf[kReadLimit];
    size_t n;
    bool nul, eol;
    int lineNo = 0;
    bool atLineStart = true;
    while (ReadPiece(stream, buf, &n, &nul, &eol)) {
        if (atLineStart) ++lineNo;
        atLineStart = eol;
        const int code = CheckPiece(buf, n, nul);
        if (code != 0) {
            if (err) *err = code;
            return lineNo;
        }
    }
    return 0;
}

void IntelHex::Swap(unsigned char* p, unsigned short n) {
    for (unsigned i = 0; i + 1 < n; i += 2) {
        const unsigned char t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

int IntelHex::SrcAdr(FILE* stream, uint32_t adr, uint8_t* len, unsigned char* out, bool word) {
    fpos_t pos;
    if (!stream || std::fgetpos(stream, &pos) != 0) return -1;
    char buf[kReadLimit];
    size_t n;
    bool nul, eol;
    uint32_t upper = 0;
    int k = 0;
    bool found = false;
    uint64_t recStart = 0;
    while (ReadPiece(stream, buf, &n, &nul, &eol)) {
        ++k;
        const int code = CheckPiece(buf, n, nul);
        if (code == -3) continue;
        if (code != 0) break;
        if (recordType == 4) {
            if (byteCount != 2) break;  // malformed: the upper address is unknown
            upper = (static_cast<uint32_t>(data[0]) << 8) | data[1];
            continue;
        }
        if (recordType == 1) break;
        if (recordType != 0) continue;
        recStart = (static_cast<uint64_t>(upper) << 16) + address;
        const uint64_t units = word ? byteCount / 2u : byteCount;
        if (recStart <= adr && adr < recStart + units) {
            found = true;
            break;
        }
    }
    if (found) {
        if (len && out) {
            const size_t off = static_cast<size_t>(adr - recStart) * (word ? 2u : 1u);
            size_t copied = 0;
            while (copied < *len && off + copied < byteCount) {
                out[copied] = data[off + copied];
                ++copied;
            }
            *len = static_cast<uint8_t>(copied);
            if (word) Swap(out, static_cast<unsigned short>(copied));
        }
        std::fsetpos(stream, &pos);
        return k;
    }
    std::fsetpos(stream, &pos);
    if (len) *len = 0;
    return -1;
}

int IntelHex::SrcW(FILE* stream, uint32_t adr, uint32_t* out, bool word) {
    unsigned char b[4];
    uint8_t n = 4;
    const int r = SrcAdr(stream, adr, &n, b, word);
    if (r == -1 || n < 4) return -1;
    if (out) *out = MergeHex(b, 4);
    return r;
}

int IntelHex::SrcW(FILE* stream, uint32_t adr, uint16_t* out, bool word) {
    unsigned char b[2];
    uint8_t n = 2;
    const int r = SrcAdr(stream, adr, &n, b, word);
    if (r == -1 || n < 2) return -1;
    if (out) *out = static_cast<uint16_t>(MergeHex(b, 2));
    return r;
}

std::string IntelHex::HexToString(uint64_t value, int n) {
    std::string s;
    if (n <= 0) return s;
    s.reserve(2 * static_cast<size_t>(n));
    for (int i = n - 1; i >= 0; --i) {
        const unsigned b = i < 8 ? static_cast<unsigned>((value >> (8 * i)) & 0xFF) : 0u;
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string IntelHex::CreateLine(uint8_t type, uint16_t adr, const unsigned char* data_,
                                 int len) {
    if (!data_ && len != 0) return std::string();
    const char* text = reinterpret_cast<const char*>(data_);
    size_t textLen = 0;
    unsigned count;
    if (len >= 0) {
        if (len > 255) return std::string();
        count = static_cast<unsigned>(len);
    } else {
        textLen = std::strlen(text);
        if (textLen > 510) return std::string();
        count = static_cast<unsigned>(textLen / 2);
    }
    std::string line = ":" + HexToString(count, 1) + HexToString(adr, 2) + HexToString(type, 1);
    if (len >= 0) {
        for (int i = 0; i < len; ++i) line += HexToString(data_[i], 1);
    } else {
        line.append(text, textLen);
    }
    uint8_t sum = 0;
    for (unsigned i = 0; i < count + 4; ++i) GetHex(line.c_str() + 1 + 2 * i, 1, &sum);
    line += HexToString(static_cast<uint8_t>(0x100u - sum), 1);
    return line;
}

// ---------------------------------------------------------------- IntelHexDecode

IntelHexDecode::IntelHexDecode() : adrCurrent(0), stream(nullptr) {}

IntelHexDecode::IntelHexDecode(FILE* s) : adrCurrent(0), stream(s) {}

IntelHexDecode::~IntelHexDecode() {}

void IntelHexDecode::AssingFile(FILE* s) { stream = s; }

int IntelHexDecode::Read(uint32_t* adr, unsigned char* buf, int* len, bool word) {
    if (!stream) return 1;
    if (!adr || !buf || !len) return -1;
    const size_t room = *len > 0 ? static_cast<size_t>(*len) : 0;
    size_t filled = 0;
    uint32_t low = 0;      // address field of the block's first record
    uint32_t next = 0;     // address unit right after the last record taken
    char line[kReadLimit];
    size_t n;
    bool nul, eol;
    bool full = false;
    for (;;) {
        const long pos = std::ftell(stream);
        if (pos < 0) return -1;
        if (!ReadPiece(stream, line, &n, &nul, &eol)) {
            if (filled > 0) break;
            return 1;
        }
        // Lines that fail the check are refused like records of a kind the
        // reader does not take: the file may have changed since it was checked.
        bool refuse = CheckPiece(line, n, nul) != 0;
        bool endBlock = false;
        if (!refuse) {
            switch (recordType) {
            case 0: {
                if (byteCount == 0) break;  // carries nothing
                // A word-addressed record of an odd byte count would shift
                // every following byte of the block by one.
                if (word && (byteCount & 1u)) {
                    refuse = true;
                    break;
                }
                const uint32_t units = word ? byteCount / 2u : byteCount;
                if (filled == 0) {
                    if (byteCount > room) {
                        refuse = true;
                        break;
                    }
                    low = address;
                } else if (address != next || byteCount > room - filled) {
                    endBlock = true;
                    break;
                }
                std::memcpy(buf + filled, data, byteCount);
                if (word) Swap(buf + filled, byteCount);
                filled += byteCount;
                next = static_cast<uint32_t>(address) + units;
                full = filled == room;
                break;
            }
            case 1:
                if (filled > 0) endBlock = true;
                else return 1;
                break;
            case 4:
                if (filled > 0) endBlock = true;
                else if (byteCount != 2) refuse = true;
                else adrCurrent = (static_cast<uint32_t>(data[0]) << 24) |
                                  (static_cast<uint32_t>(data[1]) << 16);
                break;
            case 5:
                if (filled > 0) endBlock = true;
                break;
            default:
                refuse = true;
                break;
            }
        }
        if (refuse) {
            std::fseek(stream, pos, SEEK_SET);
            return -1;
        }
        if (endBlock) {
            std::fseek(stream, pos, SEEK_SET);
            break;
        }
        if (full) break;
    }
    adrCurrent = (adrCurrent & 0xFFFF0000u) | (low & 0xFFFFu);
    *adr = adrCurrent;
    *len = static_cast<int>(filled);
    return 0;
}
