#include "MemSim.h"

#include <cstring>
#include <new>

MemSim::MemSim() : start(0), size(0), data(nullptr), cursor(0), word(false) { }

MemSim::~MemSim()
{
    Release();
}

void MemSim::Release()
{
    delete[] data;
    data = nullptr;
    size = 0;
    cursor = 0;
}

void MemSim::Set(uint32_t first, uint32_t end, bool wordMode)
{
    Release();
    start = first;
    word = wordMode;
    if (end < first)
        return;
    const uint64_t bytes = (static_cast<uint64_t>(end) - first + 1) * (wordMode ? 2u : 1u);
    if (bytes > UINT32_MAX)
        return;
    data = new (std::nothrow) unsigned char[static_cast<size_t>(bytes)];
    if (!data)
        return;
    size = static_cast<uint32_t>(bytes);
    std::memset(data, 0xFF, size);
}

void MemSim::Add(uint32_t adr, const unsigned char* bytes, uint16_t n)
{
    if (!data || !bytes || n == 0)
        return;
    // Byte offsets relative to the buffer, possibly negative: a block that
    // reaches into the flash range from below or runs past its end keeps the
    // part inside, data outside the range is dropped.
    const int64_t us = word ? 2 : 1;
    int64_t from = (static_cast<int64_t>(adr) - static_cast<int64_t>(start)) * us;
    int64_t to = from + n;
    const int64_t skip = from < 0 ? -from : 0;
    if (from < 0)
        from = 0;
    if (to > static_cast<int64_t>(size))
        to = size;
    if (from >= to)
        return;
    std::memcpy(data + from, bytes + skip, static_cast<size_t>(to - from));
}

void MemSim::SetAdr(uint32_t adr)
{
    const uint64_t units = word ? size / 2u : size;
    if (adr >= start && static_cast<uint64_t>(adr) <= static_cast<uint64_t>(start) + units)
        cursor = (adr - start) * (word ? 2u : 1u);
    else
        cursor = 0;
}

bool MemSim::Get(uint32_t* adr, unsigned char* buf, int* len)
{
    return word ? Get16(adr, buf, len) : Get8(adr, buf, len);
}

bool MemSim::Get8(uint32_t* adr, unsigned char* buf, int* len)
{
    return GetUnits(4, adr, buf, len);
}

bool MemSim::Get16(uint32_t* adr, unsigned char* buf, int* len)
{
    return GetUnits(8, adr, buf, len);
}

namespace {

bool erased(const unsigned char* p, uint32_t unit)
{
    if (unit == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v == 0xFFFFFFFFu;
    }
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v == ~static_cast<uint64_t>(0);
}

// All n bytes (a multiple of 8) are 0xFF.
bool all_erased(const unsigned char* p, size_t n)
{
    uint64_t all = ~static_cast<uint64_t>(0);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        all &= v;
    }
    return all == ~static_cast<uint64_t>(0);
}

// The programmed (not 0xFF) bytes of p[from, to); whole erased stretches of
// 64 bytes are passed over at once, as most of an image is erased flash.
uint32_t count_programmed(const unsigned char* p, uint32_t from, uint32_t to)
{
    uint32_t n = 0;
    uint32_t i = from;
    for (; i + 64 <= to; i += 64) {
        if (all_erased(p + i, 64))
            continue;
        for (uint32_t k = i; k < i + 64; ++k)
            n += p[k] != 0xFF;
    }
    for (; i < to; ++i)
        n += p[i] != 0xFF;
    return n;
}

} // namespace

bool MemSim::GetUnits(uint32_t unit, uint32_t* adr, unsigned char* buf, int* len)
{
    if (!data || !adr || !buf || !len || *len < 0)
        return false;
    const uint64_t room = static_cast<uint64_t>(*len);
    if (room < unit)
        return false; // not even one unit fits
    uint64_t p = cursor;
    // Erased flash is most of an image: pass over it 64 bytes (whole units
    // of 4 or 8) at a time before going unit by unit.
    while (p + 64 <= size && all_erased(data + p, 64))
        p += 64;
    while (p + unit <= size && erased(data + p, unit))
        p += unit;
    if (p + unit > size)
        return false;
    // The block never outgrows the caller's room, even when the room is not
    // a multiple of the unit.
    uint64_t q = p + unit;
    while (q + unit <= size && q - p + unit <= room && !erased(data + q, unit))
        q += unit;
    std::memcpy(buf, data + p, static_cast<size_t>(q - p));
    *adr = start + static_cast<uint32_t>(word ? p / 2 : p);
    *len = static_cast<int>(q - p);
    cursor = static_cast<uint32_t>(q);
    return true;
}

int MemSim::Num()
{
    if (!data)
        return 0;
    const uint32_t n = count_programmed(data, 0, size);
    return n > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n);
}

int MemSim::NumUndelivered()
{
    if (!data)
        return 0;
    const uint32_t unit = word ? 8u : 4u;
    return static_cast<int>(count_programmed(data, size - size % unit, size));
}

uint32_t MemSim::PrfSum()
{
    if (!data)
        return 0;
    // The sum of the little-endian 32-bit words; the image is megabytes, so
    // whole words are added where the processor stores them that way.
    uint32_t sum = 0;
    uint32_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || defined(_WIN32)
    uint32_t lanes[8] = {};
    for (; i + 32 <= size; i += 32) {
        uint32_t w[8];
        std::memcpy(w, data + i, 32);
        for (int k = 0; k < 8; ++k)
            lanes[k] += w[k];
    }
    for (uint32_t lane : lanes)
        sum += lane;
#endif
    for (; i + 4 <= size; i += 4) {
        uint32_t w = static_cast<uint32_t>(data[i]) | (static_cast<uint32_t>(data[i + 1]) << 8) |
            (static_cast<uint32_t>(data[i + 2]) << 16) | (static_cast<uint32_t>(data[i + 3]) << 24);
        sum += w;
    }
    return ~sum;
}
