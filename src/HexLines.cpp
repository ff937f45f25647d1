#include "HexLines.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "SysFile.h"

HexLines::HexLines() : source(nullptr), base(-1), textKept(0), upper(0), valid(false) { }

void HexLines::Clear()
{
    lines.Reset();
    bytes.Reset();
    stops.clear();
    source = nullptr;
    base = -1;
    textKept = 0;
    upper = 0;
    valid = false;
}

void HexLines::Begin(const void* s, long b, long rest)
{
    Clear();
    // Room for the most the rest of the stream can hold (a line of 11
    // characters or more, two characters a data byte), as HexSection
    // reserves it; what stays unused is never touched.
    if (rest > 0) {
        lines.Reserve(static_cast<size_t>(rest) / 11 + 1);
        bytes.Reserve(static_cast<size_t>(rest) / 2 + 255);
    }
    source = s;
    base = b;
}

namespace {

// Blocks from this size on are taken as large ones.
const size_t LargeBlock = size_t{512} << 10;

} // namespace

void HexStoreRelease::operator()(void* block) const
{
    if (bytes >= LargeBlock)
        sys_free_large(static_cast<char*>(block), bytes);
    else
        delete[] static_cast<char*>(block);
}

template <class T> void HexLines::Store<T>::Reserve(size_t n)
{
    if (n <= capacity)
        return;
    const size_t bytes = n * sizeof(T);
    char* block = bytes >= LargeBlock ? sys_alloc_large(bytes) : new char[bytes];
    if (block == nullptr)
        throw std::bad_alloc();
    std::unique_ptr<T[], HexStoreRelease> more(reinterpret_cast<T*>(block), HexStoreRelease{bytes});
    if (used > 0)
        std::memcpy(more.get(), at.get(), used * sizeof(T));
    at = std::move(more);
    capacity = n;
}

template <class T> void HexLines::Store<T>::Reset()
{
    at.reset();
    used = 0;
    capacity = 0;
}

template struct HexLines::Store<HexLine>;
template struct HexLines::Store<unsigned char>;
