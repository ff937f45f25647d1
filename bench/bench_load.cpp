// Timing of update-file loading: the file check, then one destination system
// after another, exactly as the program loads a file.
//
//   bench_load gen first|last OUT.hex   write a full-range update file
//       first: data over 0x1D000000..0x1D1FFFFF (2 MiB), recognised by the
//              first identification probe
//       last:  data over the whole range of the model of the last probe, so
//              every earlier probe reads the whole section in vain
//   bench_load load FILE.hex [RUNS]     load RUNS times (default 5), print the
//              best and the median time in milliseconds
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DestSystem.h"
#include "IntelHex.h"

namespace {

struct Gen {
    uint32_t start, end; // data range, end inclusive (bytes)
    uint32_t versionAdr, probeAdr;
    int bits; // of both words
    uint32_t version, probe;
};

std::string Line(IntelHex& hex, uint8_t type, uint16_t adr, const unsigned char* d, int n)
{
    std::string s = hex.CreateLine(type, adr, d, n);
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s + "\n";
}

int Generate(const std::string& which, const char* path)
{
    Gen g;
    if (which == "first")
        g = {0x1D000000, 0x1D1FFFFF, 0x1D1FEFF0, 0x1D1FEFF4, 32, 12, 0x7000};
    else if (which == "last")
        g = {0x08004000, 0x081FFF00, 0x08004000, 0x08004002, 16, 12, 3};
    else
        return 2;
    const size_t size = g.end - g.start + 1;
    std::vector<unsigned char> img(size);
    uint32_t x = 0x12345678;
    for (auto& b : img) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    for (int i = 0; i < g.bits / 8; ++i) {
        img[g.versionAdr - g.start + i] = static_cast<unsigned char>(g.version >> (8 * i));
        img[g.probeAdr - g.start + i] = static_cast<unsigned char>(g.probe >> (8 * i));
    }
    FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::perror(path);
        return 1;
    }
    IntelHex hex;
    std::string out;
    uint32_t upper = 0xFFFFFFFF;
    for (size_t off = 0; off < size;) {
        const uint32_t adr = g.start + static_cast<uint32_t>(off);
        if ((adr >> 16) != upper) {
            upper = adr >> 16;
            const unsigned char u[2] = {static_cast<unsigned char>(upper >> 8),
                                        static_cast<unsigned char>(upper)};
            out += Line(hex, 4, 0, u, 2);
        }
        const size_t n = std::min<size_t>({16, size - off, 0x10000 - (adr & 0xFFFF)});
        out += Line(hex, 0, static_cast<uint16_t>(adr), img.data() + off, static_cast<int>(n));
        off += n;
    }
    out += ":00000001FF\n";
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (std::fclose(f) != 0 || !ok) {
        std::perror(path);
        return 1;
    }
    std::printf("%s: %zu bytes of text, %zu data bytes\n", path, out.size(), size);
    return 0;
}

// One load as the program does it; returns the number of systems found.
int LoadOnce(const char* path, std::string* ids, uint32_t* sum)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return -1;
    IntelHex check;
    if (check.PrfFile(f) != 0) {
        std::fclose(f);
        return -3;
    }
    std::rewind(f);
    std::vector<std::unique_ptr<DestSystem>> systems;
    for (;;) {
        auto d = std::make_unique<DestSystem>();
        if (d->Read(f) != 0)
            break;
        systems.push_back(std::move(d));
    }
    std::fclose(f);
    ids->clear();
    for (auto& d : systems) {
        *ids += d->Id(true) + " ";
        *sum = d->PrfSum();
    }
    return static_cast<int>(systems.size());
}

int Load(const char* path, int runs)
{
    std::vector<double> ms;
    std::string ids;
    uint32_t sum = 0;
    int n = 0;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        n = LoadOnce(path, &ids, &sum);
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (n <= 0) {
            std::fprintf(stderr, "%s: load failed (%d)\n", path, n);
            return 1;
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("load %s: systems %d [%s] checksum %08X best %.2f ms median %.2f ms\n", path, n,
                ids.c_str(), sum, ms.front(), ms[ms.size() / 2]);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "gen") == 0)
        return Generate(argv[2], argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "load") == 0)
        return Load(argv[2], argc >= 4 ? std::max(1, std::atoi(argv[3])) : 5);
    std::fprintf(stderr, "usage: %s gen first|last OUT.hex | load FILE.hex [RUNS]\n", argv[0]);
    return 2;
}
