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
//   bench_load dump FILE.hex...         print everything loading yields for
//              each file (check result, systems, images, block lists, the
//              record reader's blocks and word searches), to compare the
//              results of two builds line by line
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "DestSystem.h"
#include "HexLines.h"
#include "IntelHex.h"
#include "UpdateFile.h"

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

// One load as the program does it (the core's loader); returns the number of
// systems found, or the loader's failure code.
int LoadOnce(const char* path, std::string* ids, uint32_t* sum)
{
    std::list<DestSystem*> systems;
    const UpdLoad load = upd_load_file(systems, path);
    ids->clear();
    for (DestSystem* d : systems) {
        *ids += d->Id(true) + " ";
        *sum = d->PrfSum();
    }
    const int n = static_cast<int>(systems.size());
    upd_clear(systems);
    return load.result == UpdLoad::Ok || load.result == UpdLoad::NoSystem ? n : load.result;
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

uint32_t Fnv(const unsigned char* p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

void Appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void Appendf(std::string* out, const char* fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0)
        out->append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// The systems as the program loads them, with their images block by block;
// with checked, from the lines the file check kept.
std::string DumpSystems(FILE* f, const HexLines* checked)
{
    std::string out;
    std::rewind(f);
    for (int n = 0; n < 64; ++n) {
        DestSystem d;
        const int r = checked ? d.Read(f, checked) : d.Read(f);
        Appendf(&out, "system %d: read %d pos %ld id '%s' hw %u sw %u range %08X-%08X word %d\n", n,
                r, std::ftell(f), d.Id(true).c_str(), d.HwVersion(), d.SwVersion(), d.FlashStart(),
                d.FlashEnd(), d.AdrMod());
        if (r != 0)
            return out;
        Appendf(&out, "  image start %08X size %u num %d undelivered %d sum %08X hash %08X\n",
                d.Start(), d.Size(), d.Num(), d.NumUndelivered(), d.PrfSum(),
                Fnv(d.Data(), d.Size()));
        d.SetAdr(0);
        unsigned char buf[256];
        uint32_t adr = 0;
        int len = sizeof buf;
        while (d.Get(&adr, buf, &len)) {
            Appendf(&out, "  block %08X %d %08X\n", adr, len, Fnv(buf, static_cast<size_t>(len)));
            len = sizeof buf;
        }
    }
    return out;
}

// The fields a file check leaves, for comparing the check that keeps the
// lines with the plain one.
std::string CheckFields(const IntelHex& h, int r, int err, long pos)
{
    std::string out;
    Appendf(&out, "%d %d %ld %d %u %u %u %u ", r, err, pos, h.result, h.lineLength, h.byteCount,
            h.address, h.recordType);
    if (h.result == 0)
        out.append(reinterpret_cast<const char*>(h.data), h.byteCount);
    return out;
}

// The record reader on its own, a fresh reader per section as loading makes.
void DumpReader(FILE* f, bool word, int room)
{
    std::rewind(f);
    std::vector<unsigned char> buf(static_cast<size_t>(room));
    long last = -1;
    for (int section = 0; section < 64; ++section) {
        IntelHexDecode rd(f);
        int r = 0;
        for (int calls = 0; calls < 1000000 && r == 0; ++calls) {
            uint32_t adr = 0;
            int len = room;
            r = rd.Read(&adr, buf.data(), &len, word);
            std::printf("  reader word %d room %d: %d adr %08X len %d hash %08X pos %ld\n", word,
                        room, r, r == 0 ? adr : 0, r == 0 ? len : 0,
                        r == 0 ? Fnv(buf.data(), static_cast<size_t>(len)) : 0u, std::ftell(f));
        }
        if (r != 1 || std::ftell(f) == last)
            return;
        last = std::ftell(f);
    }
}

// Word searches at the identification addresses and a few others.
void DumpSearches(FILE* f)
{
    static const uint32_t kAdr[] = {0x1D1FEFF4, 0x1D1FEFF0, 0x1D1FFFF0, 0x1D0FFFF0, 0x1D0FEFF4,
                                    0x3E9FFD,   0x3E9FFC,   0xBFFED,    0x27FFFA,   0x08004002,
                                    0x08004000, 0,          1,          0x10,       0xFFFFFFFF};
    std::rewind(f);
    IntelHex hex;
    for (uint32_t a : kAdr) {
        for (int word = 0; word < 2; ++word) {
            uint32_t v32 = 0xDEADBEEF;
            uint16_t v16 = 0xBEEF;
            const int r32 = hex.SrcW(f, a, &v32, word != 0);
            const int r16 = hex.SrcW(f, a, &v16, word != 0);
            std::printf("  search %08X word %d: %d %08X %d %04X pos %ld\n", a, word, r32, v32, r16,
                        v16, std::ftell(f));
        }
    }
}

int Dump(int n, char** paths)
{
    for (int i = 0; i < n; ++i) {
        std::printf("file %s\n", paths[i]);
        FILE* f = std::fopen(paths[i], "rb");
        if (!f) {
            std::printf("  cannot open\n");
            continue;
        }
        IntelHex check;
        int err = 0;
        const int r = check.PrfFile(f, &err);
        const long pos = std::ftell(f);
        std::printf("  check %d code %d pos %ld\n", r, err, pos);
        // The check that keeps the lines, and the systems read from them,
        // must come out as the plain ones; only a difference is printed.
        std::rewind(f);
        HexLines checked;
        IntelHex keeping;
        int keptErr = 0;
        const int kr = keeping.PrfFile(f, &keptErr, &checked);
        if (CheckFields(keeping, kr, keptErr, std::ftell(f)) != CheckFields(check, r, err, pos))
            std::printf("  MISMATCH check keeping the lines: %d code %d pos %ld\n", kr, keptErr,
                        std::ftell(f));
        const std::string plain = DumpSystems(f, nullptr);
        std::fputs(plain.c_str(), stdout);
        if (checked.Valid() != (r == 0))
            std::printf("  MISMATCH lines kept %d\n", checked.Valid());
        const std::string shared = DumpSystems(f, &checked);
        if (shared != plain)
            std::printf("  MISMATCH systems from the kept lines:\n%s", shared.c_str());
        for (int word = 0; word < 2; ++word)
            DumpReader(f, word != 0, 256);
        DumpReader(f, false, 37);
        DumpSearches(f);
        std::fclose(f);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "gen") == 0)
        return Generate(argv[2], argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "load") == 0)
        return Load(argv[2], argc >= 4 ? std::max(1, std::atoi(argv[3])) : 5);
    if (argc >= 3 && std::strcmp(argv[1], "dump") == 0)
        return Dump(argc - 2, argv + 2);
    std::fprintf(stderr,
                 "usage: %s gen first|last OUT.hex | load FILE.hex [RUNS] | dump FILE.hex...\n",
                 argv[0]);
    return 2;
}
