// An Intel HEX stream's text in the pieces the line check works on.
#ifndef HEXLINESOURCE_H
#define HEXLINESOURCE_H

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "HexDigits.h"
#include "HexLineCheck.h"
#include "HexRecord.h"

// Hands out a stream's text in the pieces that fgets with a limit of 255
// gives (at most 254 characters, ending after a line feed) and keeps count of
// the bytes handed out, so that the stream can be put after or before the
// last piece. Scan mode reads the stream in large chunks, for the checks and
// searches that run through a whole section (the file is read many times
// over while its systems are identified); Lines mode reads piece by piece and
// leaves the stream right after each piece. A stream whose position cannot
// be taken is read in Lines mode and cannot go back. Over text in memory
// the pieces are handed out where they stand, without a copy, and Settle
// moves the text's position.
class LineSource {
public:
    enum Mode { Scan, Lines };

    LineSource(FILE* f, Mode mode);
    explicit LineSource(HexText* text);

    // False at the end of the stream (nothing read). text is not
    // zero-terminated and may hold NUL bytes; n is its length.
    bool Next(const char** text, size_t* n, bool* eol)
    {
        if (!chunked)
            return NextLine(text, n, eol);
        if (len - pos < Piece && !end)
            Refill();
        if (pos == len)
            return false;
        const size_t avail = len - pos < Piece ? len - pos : Piece;
        const char* t = buf + pos;
        const char* lf = static_cast<const char*>(std::memchr(t, '\n', avail));
        *n = lf ? static_cast<size_t>(lf - t) + 1 : avail;
        *eol = lf != nullptr;
        *text = t;
        last = pos;
        pos += *n;
        return true;
    }

    // The next piece, checked with hex, the record's data bytes decoded to out
    // (room for 255): its code to *code. A piece that is a whole valid record
    // line ended by LF or CR LF is found from its byte count, without a search
    // for the line end (Scan mode); any other piece is cut and checked as Next
    // and CheckRaw do, with the same result.
    bool NextChecked(HexLineCheck& hex, const char** text, size_t* n, bool* eol, int* code,
                     unsigned char* out)
    {
        if (chunked) {
            if (len - pos < Piece && !end)
                Refill();
            const size_t avail = len - pos < Piece ? len - pos : Piece;
            const char* t = buf + pos;
            if (avail >= 12 && t[0] == ':') {
                const unsigned count = hex_pair(reinterpret_cast<const unsigned char*>(t) + 1);
                const size_t lineEnd = 2u * count + 11u; // beyond 255 when not hex
                size_t piece = 0;
                if (lineEnd < avail && t[lineEnd] == '\n')
                    piece = lineEnd + 1;
                else if (lineEnd + 1 < avail && t[lineEnd] == '\r' && t[lineEnd + 1] == '\n')
                    piece = lineEnd + 2;
                // Valid, the line holds no LF before its end: the piece is
                // the one Next would cut.
                if (piece > 0 &&
                    hex.CheckRaw(t, piece, out) == static_cast<int>(HexLineResult::Ok)) {
                    last = pos;
                    pos += piece;
                    *text = t;
                    *n = piece;
                    *eol = true;
                    *code = static_cast<int>(HexLineResult::Ok);
                    return true;
                }
            }
        }
        if (!Next(text, n, eol))
            return false;
        *code = hex.CheckRaw(*text, *n, out);
        return true;
    }

    // The next piece as a record, checked with hex (its fields and data stay
    // there); *length is the piece's length. False at the end.
    bool NextRecord(HexLineCheck& hex, HexRecord* rec, uint8_t* length)
    {
        const char* text;
        size_t n;
        bool eol;
        if (!NextChecked(hex, &text, &n, &eol, &rec->code, hex.data))
            return false;
        rec->type = hex.recordType;
        rec->count = hex.byteCount;
        rec->address = hex.address;
        rec->data = hex.data;
        *length = static_cast<uint8_t>(n);
        return true;
    }

    // Puts the stream right after the last piece handed out, or with
    // beforeLast at its start. False when the stream cannot be positioned.
    bool Settle(bool beforeLast);

    bool CanGoBack() const { return memText != nullptr || base >= 0; }

private:
    static const size_t Piece = 254;

    bool NextLine(const char** text, size_t* n, bool* eol);
    void Refill();

    FILE* stream;
    HexText* memText = nullptr;
    long base; // stream offset of the first byte counted below
    bool chunked;
    bool end = false;
    size_t len = 0;  // Scan: bytes in buf
    size_t pos = 0;  // offset (from base) after the last piece
    size_t last = 0; // offset (from base) of the last piece
    // The text read: own, or the memory text's bytes.
    const char* buf;
    char own[16384];
};

// How many bytes the stream holds from base on, to reserve room for what
// they can decode to before reading them (growing step by step would copy
// the kept lines over and over): to *rest, 0 when none or too many to
// reserve at once; *known false (and *rest 0) when the end cannot be found.
// False when the stream cannot be put back at base.
bool stream_rest(FILE* f, long base, long* rest, bool* known);

#endif
