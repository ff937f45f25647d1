#include "HexSection.h"

#include <algorithm>
#include <new>

#include "HexLineSource.h"
#include "HexLineCheck.h"
#include "HexLines.h"

HexSection::HexSection()
    : lines(nullptr), count(0), bytes(nullptr), stream(nullptr), text(nullptr), base(-1)
{ }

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
    text = nullptr;
    base = f ? std::ftell(f) : -1;
    return TakeAt(file, f);
}

bool HexSection::Take(const HexLines& file, HexText* t)
{
    Forget();
    stream = nullptr;
    text = t;
    base = t && t->pos <= t->size ? static_cast<long>(t->pos) : -1;
    return TakeAt(file, t ? t->data : nullptr);
}

bool HexSection::TakeAt(const HexLines& file, const void* source)
{
    if (base < 0 || !file.valid || source != file.source || base < file.base)
        return false;
    const uint64_t at = static_cast<uint64_t>(base - file.base);
    // A section starts at the stream's first line or after the line that
    // ended the one before; any other start is looked for line by line.
    size_t line = 0;
    size_t byte = 0;
    if (at > 0) {
        auto s = std::lower_bound(
            file.stops.begin(), file.stops.end(), at,
            [](const HexLines::Stop& x, uint64_t textAt) { return x.textAfter < textAt; });
        if (s != file.stops.end() && s->textAfter == at) {
            line = s->line + 1;
            byte = s->bytesAfter;
        } else {
            uint64_t passed = 0;
            while (passed < at && line < file.lines.used) {
                passed += file.lines.at[line].length;
                byte += file.lines.at[line].count;
                ++line;
            }
            if (passed != at)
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
    text = nullptr;
    base = f ? std::ftell(f) : -1;
    if (base < 0)
        return false;
    long rest;
    bool known;
    if (!stream_rest(f, base, &rest, &known))
        return false;
    bool ok;
    {
        LineSource src(f, LineSource::Scan);
        ok = Keep(src, rest);
    }
    return std::fseek(f, base, SEEK_SET) == 0 && ok;
}

bool HexSection::Load(HexText* t)
{
    Forget();
    stream = nullptr;
    text = t;
    base = t && t->pos <= t->size ? static_cast<long>(t->pos) : -1;
    if (base < 0)
        return false;
    // The source hands out without settling: the position stays.
    LineSource src(t);
    const size_t rest = t->size - t->pos;
    return Keep(src, rest > (size_t{64} << 20) ? 0 : static_cast<long>(rest));
}

bool HexSection::Keep(LineSource& src, long rest)
{
    HexLineCheck hex;
    HexRecord rec;
    uint32_t upper = 0;
    try {
        // Room for the most the rest of the stream can hold (a line of 11
        // characters or more, two characters a data byte); what stays unused
        // is never touched.
        if (rest > 0) {
            ownLines.reserve(static_cast<size_t>(rest) / 11 + 1);
            ownBytes.reserve(static_cast<size_t>(rest) / 2 + 1);
        }
        uint8_t length;
        // Kept up to the line where every search stops: the reader never
        // goes past it either, as it refuses every line that ends a search
        // except an end-of-file record, at which it ends.
        while (src.NextRecord(hex, &rec, &length)) {
            ownLines.push_back(
                HexLine{rec.address, rec.count, rec.type, static_cast<int8_t>(rec.code), length});
            if (rec.code == static_cast<int>(HexLineResult::Ok))
                ownBytes.insert(ownBytes.end(), rec.data, rec.data + rec.count);
            if (search_step(rec, &upper) == SearchStep::Stop)
                break;
        }
    } catch (const std::bad_alloc&) {
        Forget();
        return false;
    }
    lines = ownLines.data();
    count = ownLines.size();
    bytes = ownBytes.data();
    return true;
}

bool HexSection::Seek(const Cursor& c) const
{
    if (base < 0)
        return false;
    if (text) {
        text->pos = static_cast<size_t>(base) + static_cast<size_t>(c.text);
        return true;
    }
    return stream && std::fseek(stream, base + static_cast<long>(c.text), SEEK_SET) == 0;
}

void HexSection::Find(Word* words, size_t n) const
{
    Cursor c;
    find_words([this, &c](HexRecord* r) { return Next(&c, r); }, [this, &c] { PassData(&c); },
               words, n);
}
