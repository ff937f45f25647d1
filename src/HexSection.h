// The lines of one section of an Intel HEX stream, kept after one reading of
// its text.
#ifndef HEXSECTION_H
#define HEXSECTION_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "HexRecord.h"

class HexLines;
class LineSource;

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
    // Load and Take over text in memory, from its position.
    bool Load(HexText* text);
    bool Take(const HexLines& file, HexText* text);

    using Word = HexWord;
    // Looks all of them up in one walk over the lines.
    void Find(Word* words, size_t n) const;

    // A position among the lines, for a reader that walks them.
    using Cursor = HexCursor;
    // The line at the cursor, which moves on; false after the last line.
    bool Next(Cursor* c, HexRecord* r) const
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
        if (l.code == static_cast<int>(HexLineResult::Ok))
            c->byte += l.count;
        c->text += l.length;
        return true;
    }
    // Moves the cursor over the valid data records at it.
    void PassData(Cursor* c) const
    {
        while (c->line < count && lines[c->line].code == static_cast<int>(HexLineResult::Ok) &&
               lines[c->line].type == 0) {
            c->byte += lines[c->line].count;
            c->text += lines[c->line].length;
            ++c->line;
        }
    }
    // Puts the stream (or the text's position) at the cursor's line.
    bool Seek(const Cursor& c) const;

private:
    void Forget();
    // Keeps the lines the source hands out up to where a search stops, with
    // room for what rest bytes of text can hold. False when the memory
    // cannot be had.
    bool Keep(LineSource& src, long rest);
    // Take's part common to both sources: the section at offset base.
    bool TakeAt(const HexLines& file, const void* source);

    // The section's lines and the data of those that passed the check: in
    // the vectors below after Load, in a HexLines after Take.
    const HexLine* lines;
    size_t count;
    const unsigned char* bytes;
    std::vector<HexLine> ownLines;
    std::vector<unsigned char> ownBytes;
    FILE* stream;
    HexText* text; // instead of stream when set
    long base;
};

#endif
