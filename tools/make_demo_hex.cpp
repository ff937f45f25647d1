// Writes a demo update file of two destination systems, for trying the
// program against the simulated device without real firmware:
//   section 1: "KLV/BRK"    byte addressing, flash 0x1D000000..0x1D0FFFFF
//   section 2: "KLV/XS (3)" word addressing, flash 0x200000..0x27C000 (words)
// The data is pseudo-random but shaped like firmware (code-like runs, erased
// gaps, 0xFF bytes inside data), all produced here with the program's own
// Intel HEX writer. After writing, the file is read back through the
// program's own loader and each system is listed.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DestSystem.h"
#include "IntelHex.h"

namespace {

struct Chunk {
    uint32_t address; // in the model's address units
    std::vector<unsigned char> bytes;
};

struct Section {
    bool word; // word addressing: one address unit = 2 bytes
    std::vector<Chunk> chunks;
};

// Small deterministic generator, so one seed always gives the same file.
struct Lcg {
    uint32_t state;
    explicit Lcg(uint32_t seed) : state(seed ? seed : 1u) { }
    uint32_t Next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// Firmware-like bytes: mostly varied, with the odd 0xFF and 0x00 inside,
// short zero runs, and now and then a whole erased stretch so the update
// cuts its blocks there.
std::vector<unsigned char> firmware(Lcg& rng, size_t n)
{
    std::vector<unsigned char> v(n);
    size_t i = 0;
    while (i < n) {
        uint32_t r = rng.Next();
        uint32_t kind = r % 97;
        if (kind == 0 && i + 64 <= n) {
            for (int k = 0; k < 64; k++)
                v[i++] = 0xFF; // erased gap inside a region
        } else if (kind < 4) {
            for (int k = 0; k < 8 && i < n; k++)
                v[i++] = 0x00;
        } else if (kind < 7) {
            v[i++] = 0xFF;
        } else {
            v[i++] = static_cast<unsigned char>(r >> 4);
        }
    }
    return v;
}

void put32(std::vector<unsigned char>& v, size_t at, uint32_t value)
{
    v[at] = static_cast<unsigned char>(value);
    v[at + 1] = static_cast<unsigned char>(value >> 8);
    v[at + 2] = static_cast<unsigned char>(value >> 16);
    v[at + 3] = static_cast<unsigned char>(value >> 24);
}

std::vector<Section> make_sections(uint32_t seed)
{
    Lcg rng(seed);
    std::vector<Section> sections;

    // Byte-addressed model: identification word 0x5001 at 0x1D0FFFF0,
    // software version (low 16 bits of a 32-bit word) at 0x1D0FEFF4.
    Section brk;
    brk.word = false;
    brk.chunks.push_back({0x1D000000, firmware(rng, 0x3000)});
    brk.chunks.push_back({0x1D008000, firmware(rng, 0x1234)});
    brk.chunks.push_back({0x1D040000, firmware(rng, 0x0800)});
    std::vector<unsigned char> version = firmware(rng, 16);
    put32(version, 4, 12);
    brk.chunks.push_back({0x1D0FEFF0, version});
    std::vector<unsigned char> ident(16, 0xFF);
    put32(ident, 0, 0x5001);
    brk.chunks.push_back({0x1D0FFFF0, ident});
    sections.push_back(brk);

    // Word-addressed model: identification and version word 11 at word
    // address 0x27FFFA, held high byte first in the file. It lies above the
    // flash range and so is not part of the image.
    Section xs;
    xs.word = true;
    xs.chunks.push_back({0x200000, firmware(rng, 0x2000)}); // 0x1000 words
    xs.chunks.push_back({0x20FF00, firmware(rng, 0x0A00)}); // runs over a 64K-word boundary
    xs.chunks.push_back({0x260000, firmware(rng, 0x0130)});
    std::vector<unsigned char> xsIdent(16, 0xFF);
    xsIdent[4] = 0x0B; // word 0x27FFFA = offset 2 words = 4 bytes, low byte first here
    xsIdent[5] = 0x00;
    xs.chunks.push_back({0x27FFF8, xsIdent});
    sections.push_back(xs);
    return sections;
}

// Records of at most 16 bytes that never cross a 64K boundary of address
// units, an extended linear address record whenever the upper 16 bits change,
// and the section's end-of-file record.
std::string section_text(const Section& s)
{
    IntelHex hex;
    std::string out;
    const uint32_t unit = s.word ? 2 : 1;
    bool haveUpper = false;
    uint32_t upper = 0;
    for (const Chunk& c : s.chunks) {
        size_t off = 0;
        while (off < c.bytes.size()) {
            uint32_t adr = c.address + static_cast<uint32_t>(off / unit);
            size_t n = c.bytes.size() - off;
            if (n > 16)
                n = 16;
            uint32_t unitsToBoundary = 0x10000 - (adr & 0xFFFF);
            if (n > unitsToBoundary * unit)
                n = unitsToBoundary * unit;
            bool erased = true;
            for (size_t k = off; k < off + n; k++)
                erased = erased && c.bytes[k] == 0xFF;
            if (erased) {
                // Erased flash needs no record.
                off += n;
                continue;
            }
            if (!haveUpper || (adr >> 16) != upper) {
                upper = adr >> 16;
                haveUpper = true;
                unsigned char ela[2] = {static_cast<unsigned char>(upper >> 8),
                                        static_cast<unsigned char>(upper)};
                out += hex.CreateLine(4, 0, ela, 2) + "\n";
            }
            std::vector<unsigned char> rec(c.bytes.begin() + static_cast<long>(off),
                                           c.bytes.begin() + static_cast<long>(off + n));
            if (s.word) {
                // The file holds each word high byte first.
                for (size_t k = 0; k + 1 < rec.size(); k += 2) {
                    unsigned char t = rec[k];
                    rec[k] = rec[k + 1];
                    rec[k + 1] = t;
                }
            }
            out += hex.CreateLine(0, static_cast<uint16_t>(adr & 0xFFFF), rec.data(),
                                  static_cast<int>(rec.size())) +
                "\n";
            off += n;
        }
    }
    unsigned char none = 0;
    out += hex.CreateLine(1, 0, &none, 0) + "\n";
    return out;
}

void usage(FILE* to)
{
    fputs("usage: make_demo_hex [--seed N] PATH\n"
          "\n"
          "Writes a demo update file of two destination systems to PATH:\n"
          "  KLV/BRK V12    byte addressing, flash 0x1D000000..0x1D0FFFFF\n"
          "  KLV/XS (3) V11 word addressing, flash 0x200000..0x27C000 (words)\n"
          "with pseudo-random firmware-like data and erased gaps, then reads it\n"
          "back and lists each system with its programmed bytes and checksum.\n"
          "\n"
          "  --seed N   seed of the data generator (default 1); the same seed\n"
          "             always gives the same file\n"
          "  --help     this text\n",
          to);
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t seed = 1;
    const char* path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        } else if (!strcmp(argv[i], "--seed")) {
            if (i + 1 >= argc) {
                fputs("make_demo_hex: --seed needs a number\n", stderr);
                return 2;
            }
            char* end = nullptr;
            errno = 0;
            unsigned long v = strtoul(argv[++i], &end, 0);
            if (errno || !end || *end || end == argv[i] || v > 0xFFFFFFFFul) {
                fprintf(stderr, "make_demo_hex: bad seed '%s'\n", argv[i]);
                return 2;
            }
            seed = static_cast<uint32_t>(v);
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "make_demo_hex: unknown option '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        } else if (path) {
            fputs("make_demo_hex: only one path\n", stderr);
            return 2;
        } else {
            path = argv[i];
        }
    }
    if (!path) {
        usage(stderr);
        return 2;
    }

    std::string text;
    for (const Section& s : make_sections(seed))
        text += section_text(s);

    FILE* f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "make_demo_hex: %s: %s\n", path, strerror(errno));
        return 1;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (fclose(f) == 0) && ok;
    if (!ok) {
        fprintf(stderr, "make_demo_hex: %s: write failed\n", path);
        return 1;
    }

    // Read it back the way the program loads an update file.
    f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "make_demo_hex: %s: %s\n", path, strerror(errno));
        return 1;
    }
    IntelHex check;
    int systems = 0;
    if (check.PrfFile(f) != 0) {
        fprintf(stderr, "make_demo_hex: %s: the written file does not pass the line check\n", path);
    } else {
        rewind(f);
        for (;;) {
            DestSystem sys;
            if (sys.Read(f) != 0)
                break;
            systems++;
            printf("%s: %d programmed bytes, checksum 0x%08x\n", sys.Id(true).c_str(), sys.Num(),
                   static_cast<unsigned>(sys.PrfSum()));
        }
    }
    fclose(f);
    if (systems != 2) {
        fprintf(stderr, "make_demo_hex: %s: read back %d systems instead of 2\n", path, systems);
        return 1;
    }
    printf("wrote %s\n", path);
    return 0;
}
