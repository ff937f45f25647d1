// Intel HEX line codec (check, address search, writer) and the record reader
// that hands a section's data records out as contiguous blocks.
//
// Streams are owned by the caller, opened for reading in binary mode. Lines
// are read in pieces of at most 254 characters; a longer text line is checked
// piece by piece and fails. A piece that holds a NUL byte fails the check as
// BadLength: the characters behind the NUL would otherwise be silently ignored.
#ifndef INTELHEX_H
#define INTELHEX_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "HexLineCheck.h"
#include "HexRecord.h"

class HexLines;
class HexSection;
class LineSource;

// The line check's fields (result, lineLength, byteCount, address,
// recordType, data) are those of the last line checked.
class IntelHex : public HexLineCheck {
public:
    IntelHex();
    ~IntelHex();

    // Digit value of a character; any character has one (see IntelHex.cpp).
    int ToInt(char c);
    int GetHexbyte(const char* p);
    unsigned short GetHex(const char* p, int n, uint8_t* sum = nullptr);
    static uint32_t MergeHex(const unsigned char* p, int n);

    using LineResult = HexLineResult;
    // A LineResult value.
    int PrfLine(const char* line);
    // 0 when every line from the current position to the end is valid,
    // otherwise the 1-based number of the first failing line (its LineResult
    // to *err). With keep, the lines of a stream that passes are kept there
    // for the systems read from it afterwards (see HexLines).
    int PrfFile(FILE* stream, int* err = nullptr, HexLines* keep = nullptr);
    // The same over text in memory, from its position; the position is left
    // where the check stopped.
    int PrfText(HexText* text, int* err = nullptr, HexLines* keep = nullptr);

    static void Swap(unsigned char* p, unsigned short n);

    // Searches the section from the current position for the data record
    // that holds adr; the stream position is restored. -1 when not found.
    int SrcAdr(FILE* stream, uint32_t adr, uint8_t* len, unsigned char* out, bool word);
    int SrcW(FILE* stream, uint32_t adr, uint32_t* out, bool word);
    int SrcW(FILE* stream, uint32_t adr, uint16_t* out, bool word);
    // All the words looked up as SrcW would, in one reading of the section;
    // the stream position is restored. Nothing is found when it cannot be
    // taken.
    void SrcWords(FILE* stream, HexWord* words, size_t n);
    void SrcWords(HexText* text, HexWord* words, size_t n);

    std::string HexToString(uint64_t value, int n);
    // One record line without line end; empty when the data cannot form one
    // record (more than 255 bytes, or no data pointer).
    std::string CreateLine(uint8_t type, uint16_t adr, const unsigned char* payload, int len);

    // The writer's digits.
    char digits[17];

private:
    // The file check of the source's pieces; keep, when given, is filled as
    // the lines pass. Throws std::bad_alloc from keep only.
    int CheckLines(LineSource& src, int* err, HexLines* keep);
};

class IntelHexDecode : public IntelHex {
public:
    IntelHexDecode();
    explicit IntelHexDecode(FILE* stream);
    // Reads the text in memory instead of a stream, moving its position.
    explicit IntelHexDecode(HexText* text);
    ~IntelHexDecode();

    void AssingFile(FILE* stream);
    // Block: a block delivered; End: end of section (or no stream);
    // Refused: a record not accepted (the stream is left at its line).
    using ReadResult = HexReadResult;
    // A ReadResult value.
    int Read(uint32_t* adr, unsigned char* buf, int* len, bool word);
    // Takes the records from a section loaded from the reader's stream at
    // the reader's starting position instead of reading the text again. The
    // blocks and results are the same; the stream is put after the section
    // or at a refused line as without it, but is not moved after a block.
    void UseSection(const HexSection* section);
    // With a section in use, when reading the rest of it block by block
    // (each time with room for at least 255 bytes) would end at its end
    // without a refused record: hands each data record that carries bytes to
    // place, with the address of its first unit and its bytes as they stand
    // in the text, in the order of the text, and puts the stream where the
    // last Read would leave it. The bytes end up where the blocks would put
    // them. Otherwise false, and nothing is placed or moved.
    typedef void (*Place)(void* to, uint32_t adr, const unsigned char* data, unsigned count);
    bool ReadRecords(bool word, Place place, void* to);

    uint32_t adrCurrent;
    FILE* stream;
    HexText* text; // instead of stream when set

private:
    const HexSection* section;
    HexCursor cursor;
};

#endif
