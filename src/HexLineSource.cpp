#include "HexLineSource.h"

LineSource::LineSource(FILE* f, Mode mode) : stream(f), buf(own)
{
    base = std::ftell(f);
    chunked = mode == Scan && base >= 0;
    // No NUL in the buffer before a line is read (see NextLine).
    if (!chunked)
        std::memset(own, 0x01, Piece + 1);
}

// The whole text is at hand: one chunk that never needs refilling.
LineSource::LineSource(HexText* t)
    : stream(nullptr), memText(t), base(0), chunked(true), end(true), len(t->size),
      pos(t->pos <= t->size ? t->pos : t->size), last(pos), buf(t->data)
{ }

bool LineSource::NextLine(const char** text, size_t* n, bool* eol)
{
    char* buf = own;
    if (!std::fgets(buf, Piece + 1, stream))
        return false;
    size_t got = std::strlen(buf);
    *eol = got > 0 && buf[got - 1] == '\n';
    if (!*eol && got < Piece) {
        // After an embedded NUL fgets goes on to the line end and writes its
        // terminator further on, where the buffer held none.
        const char* z = static_cast<const char*>(std::memchr(buf + got + 1, 0, Piece - got));
        if (z) {
            *eol = std::memchr(buf, '\n', static_cast<size_t>(z - buf)) != nullptr;
            got = static_cast<size_t>(z - buf);
        }
    }
    last = pos;
    pos += got;
    *n = got;
    *text = buf;
    // Restore the NUL-free buffer for the next read.
    if (got == std::strlen(buf))
        buf[got] = 0x01;
    else
        std::memset(buf, 0x01, Piece + 1);
    return true;
}

bool LineSource::Settle(bool beforeLast)
{
    if (memText != nullptr) {
        memText->pos = beforeLast ? last : pos;
        return true;
    }
    if (!chunked && !beforeLast)
        return true;
    if (base < 0)
        return false;
    const long target = base + static_cast<long>(beforeLast ? last : pos);
    return std::fseek(stream, target, SEEK_SET) == 0;
}

void LineSource::Refill()
{
    if (pos > 0) {
        std::memmove(own, own + pos, len - pos);
        base += static_cast<long>(pos);
        len -= pos;
        last = 0;
        pos = 0;
    }
    while (len < Piece && !end) {
        const size_t got = std::fread(own + len, 1, sizeof own - len, stream);
        len += got;
        if (got == 0)
            end = true;
    }
}

bool stream_rest(FILE* f, long base, long* rest, bool* known)
{
    *rest = 0;
    *known = std::fseek(f, 0, SEEK_END) == 0;
    if (*known) {
        const long end = std::ftell(f);
        *rest = end > base ? end - base : 0;
        if (*rest > (64L << 20))
            *rest = 0;
    }
    return std::fseek(f, base, SEEK_SET) == 0;
}
