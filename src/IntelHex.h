// Intel HEX line codec (check, address search, writer) and the record reader
// that hands a section's data records out as contiguous blocks.
//
// Streams are owned by the caller, opened for reading in binary mode. Lines
// are read in pieces of at most 254 characters; a longer text line is checked
// piece by piece and fails. A piece that holds a NUL byte fails the check with
// -2: the characters behind the NUL would otherwise be silently ignored.
#ifndef INTELHEX_H
#define INTELHEX_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class HexLines;

class IntelHex {
public:
    IntelHex();
    ~IntelHex();

    // Digit value of a character; any character has one (see IntelHex.cpp).
    int ToInt(char c);
    int GetHexbyte(const char* p);
    unsigned short GetHex(const char* p, int n, uint8_t* sum = nullptr);
    static uint32_t MergeHex(const unsigned char* p, int n);

    // 0 valid, -1 no ':' at the start, -2 length does not match the byte
    // count, -3 record type above 5, -4 checksum wrong or a character that is
    // not a hex digit.
    int PrfLine(const char* line);
    // 0 when every line from the current position to the end is valid,
    // otherwise the 1-based number of the first failing line (its code to *err).
    int PrfFile(FILE* stream, int* err = nullptr);
    // The same check; when it passes, the lines are kept in *keep for the
    // systems read from the stream afterwards (see HexLines). Without keep it
    // is the check above.
    int PrfFile(FILE* stream, int* err, HexLines* keep);

    static void Swap(unsigned char* p, unsigned short n);

    // Searches the section from the current position for the data record
    // that holds adr; the stream position is restored. -1 when not found.
    int SrcAdr(FILE* stream, uint32_t adr, uint8_t* len, unsigned char* out, bool word);
    int SrcW(FILE* stream, uint32_t adr, uint32_t* out, bool word);
    int SrcW(FILE* stream, uint32_t adr, uint16_t* out, bool word);

    std::string HexToString(uint64_t value, int n);
    // One record line without line end; empty when the data cannot form one
    // record (more than 255 bytes, or no data pointer).
    std::string CreateLine(uint8_t type, uint16_t adr, const unsigned char* data, int len);

    // Fields of the last line check, in this order.
    char digits[17];
    int32_t result;
    uint8_t lineLength; // saturates at 255 for longer lines
    uint8_t byteCount;
    uint16_t address;
    uint8_t recordType;
    unsigned char data[255];

    // Checks one piece of at most 254 characters as read from the stream
    // (not zero-terminated, may hold NUL bytes). A piece with a NUL byte fails
    // with -2 unless what precedes the NUL lacks the ':'. Stores the code like
    // PrfLine.
    int CheckRaw(const char* text, size_t len);
    // The same, with the record's data bytes decoded to out (room for 255)
    // instead of to data.
    int CheckRaw(const char* text, size_t len, unsigned char* out);

protected:
    // Room for one read: 254 characters and the terminating zero.
    enum { kReadLimit = 255 };
    // PrfLine on a line of known length (no terminator needed), the data
    // bytes decoded to out.
    int CheckLine(const char* line, size_t n, unsigned char* out);
};

// One piece of a stream as the readers see it: its check result and, when
// that is 0, the record's fields.
struct HexRecord {
    int code;
    uint8_t type;
    uint8_t count;
    uint16_t address;
    const unsigned char* data;
};

// One piece of text as the line check saw it.
struct HexLine {
    uint16_t address;
    uint8_t count;
    uint8_t type;
    int8_t code;
    uint8_t length; // of the piece of text, at most 254
};

// Every line of a stream that passed IntelHex::PrfFile, kept so that the
// systems read from the stream afterwards take their sections from it instead
// of reading and decoding the text again. It stands for the stream's text as
// checked: whoever keeps it keeps the stream open and unchanged while it is
// used.
class HexLines {
public:
    HexLines();
    // Whether a check passed and kept its lines.
    bool Valid() const { return valid; }
    void Clear();

private:
    friend class IntelHex;
    friend class HexSection;

    // A line at which sections end, with the data bytes and text up to and
    // including it.
    struct Stop {
        size_t line;
        size_t bytesAfter;
        uint64_t textAfter;
    };

    // Room for n more elements, left uninitialised: the bulk of a file is
    // written once and read once. Throws std::bad_alloc.
    template <class T> struct Store {
        std::unique_ptr<T[]> at;
        size_t used = 0;
        size_t capacity = 0;
        T* Room(size_t n);
        void Reserve(size_t n);
        void Reset();
    };

    Store<HexLine> lines;
    Store<unsigned char> bytes;
    std::vector<Stop> stops;
    FILE* stream;
    long base; // stream offset of the first line
    bool valid;
};

// The lines of one section, checked and decoded in a single pass and kept, so
// that identifying a system and loading it read the text once instead of once
// per identification search and once more for the data.
class HexSection {
public:
    HexSection();
    HexSection(const HexSection&) = delete;
    HexSection& operator=(const HexSection&) = delete;

    // Reads from the stream's position up to the line at which an address
    // search stops (end-of-file record, a line failing the check, an
    // extended linear address record without its two bytes) or the end of the
    // stream, then puts the stream back. False, keeping nothing, when the
    // position cannot be taken or the memory cannot be had.
    bool Load(FILE* stream);
    // The same section taken from the lines a file check kept, without
    // reading the stream: its position only tells where the section starts.
    // False, keeping nothing, when the lines are not those of this stream or
    // no line of them starts there.
    bool Take(const HexLines& file, FILE* stream);

    // A word to look up, as IntelHex::SrcW of 4 or 2 bytes would on the stream.
    struct Word {
        uint32_t adr;
        bool word;      // word addressing
        uint8_t bytes;  // 4 or 2
        bool found;     // out
        uint32_t value; // out, when found
    };
    // Looks all of them up in one walk over the lines.
    void Find(Word* words, size_t n) const;

    // A position among the lines, for a reader that walks them.
    struct Cursor {
        size_t line = 0;
        size_t byte = 0;   // into the kept data bytes
        uint64_t text = 0; // stream offset from where Load started
    };
    // The line at the cursor, which moves on; false after the last line.
    bool Next(Cursor* c, HexRecord* r) const;
    // Puts the stream at the cursor's line.
    bool Seek(const Cursor& c) const;

private:
    void Forget();

    // The section's lines and the data of those that passed the check: in
    // the vectors below after Load, in a HexLines after Take.
    const HexLine* lines;
    size_t count;
    const unsigned char* bytes;
    std::vector<HexLine> ownLines;
    std::vector<unsigned char> ownBytes;
    FILE* stream;
    long base;
};

class IntelHexDecode : public IntelHex {
public:
    IntelHexDecode();
    explicit IntelHexDecode(FILE* stream);
    ~IntelHexDecode();

    void AssingFile(FILE* stream);
    // 0 block delivered, 1 end of section (or no stream), -1 record not
    // accepted (the stream is left at its line).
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

private:
    const HexSection* section;
    HexSection::Cursor cursor;
};

#endif
