// Independent check of the update file model: files written by srec_cat from
// a random binary image (with erased gaps) are loaded through the program's
// loading path, and the memory image must equal the original byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DestSystem.h"
#include "HexFiles.h"
#include "IntelHex.h"

namespace {

bool have_srec_cat()
{
#ifdef _WIN32
    return false;
#else
    return std::system("srec_cat -version >/dev/null 2>&1") == 0;
#endif
}

std::string hex(uint64_t v)
{
    char b[32];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
    return b;
}

bool write_bin(const std::string& path, const std::vector<uint8_t>& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

// Files of one case, removed however the test ends.
struct Scratch {
    std::string prefix = HexFiles::temp_path("zq_srec", "");
    std::vector<std::string> files;
    std::string Name(const std::string& suffix)
    {
        files.push_back(prefix + suffix);
        return files.back();
    }
    ~Scratch()
    {
        for (const auto& f : files)
            std::remove(f.c_str());
    }
};

// srec_cat's 16-bit format counts words where the update files count bytes,
// and it writes the extended address word like a data word (low byte first).
// Rewrites its lines into the update file's form; everything else (address
// mapping, record cutting, gaps, byte order of the data) stays srec_cat's.
std::string from_word_count_format(const std::string& text)
{
    IntelHex hex;
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.empty())
            continue;
        const unsigned words = static_cast<unsigned>(hex.GetHexbyte(line.c_str() + 1));
        const uint16_t adr = hex.GetHex(line.c_str() + 3, 2);
        const unsigned type = static_cast<unsigned>(hex.GetHexbyte(line.c_str() + 7));
        std::vector<uint8_t> data;
        for (unsigned i = 0; i < 2 * words; ++i)
            data.push_back(static_cast<uint8_t>(hex.GetHexbyte(line.c_str() + 9 + 2 * i)));
        if (type == 4 && data.size() == 2)
            std::swap(data[0], data[1]);
        out += HexFiles::record(static_cast<uint8_t>(type), adr, data) + "\n";
    }
    return out;
}

struct SrecCase {
    const char* model;
    int recordBytes;
    bool crlf;
    bool lower;
};

class SrecCat : public ::testing::TestWithParam<SrecCase> { };

TEST_P(SrecCat, LoadedImageEqualsTheOriginal)
{
    if (!have_srec_cat())
        GTEST_SKIP() << "srec_cat is not installed (package srecord)";
    const SrecCase& c = GetParam();
    const HexFiles::Model& m = HexFiles::model_by_name(c.model);
    const uint64_t us = m.word ? 2 : 1;
    const uint64_t base = m.flashStart * us; // byte address of the range

    // Random image over the first 192 KiB of the range (64 Ki-unit boundaries
    // in it for every model), with erased gaps aligned to 32 bytes so that
    // srec_cat's records stay aligned to the words planted.
    std::mt19937 rnd(static_cast<unsigned>(m.flashStart ^ c.recordBytes));
    std::vector<uint8_t> image(0x30000);
    // Data bytes are never 0xFF, so that the runs of 0xFF are the gaps.
    for (auto& b : image)
        b = static_cast<uint8_t>(rnd() % 255);
    for (int g = 0; g < 40; ++g) {
        const size_t at = (rnd() % (image.size() / 32)) * 32;
        const size_t len = std::min<size_t>(32 * (1 + rnd() % 64), image.size() - at);
        std::fill(image.begin() + at, image.begin() + at + len, 0xFF);
    }
    // Identification and version words (memory order, little-endian): inside
    // the image where they fall into it, otherwise a small input of their own.
    struct Piece {
        uint64_t at;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> pieces;
    auto plant = [&](uint32_t adr, int bits, uint32_t value) {
        std::vector<uint8_t> b;
        for (int i = 0; i < bits / 8; ++i)
            b.push_back(static_cast<uint8_t>(value >> (8 * i)));
        const uint64_t at = adr * us;
        if (at >= base && at + b.size() <= base + image.size())
            std::copy(b.begin(), b.end(), image.begin() + (at - base));
        else
            pieces.push_back({at, b});
    };
    const uint16_t sw = 0x0203;
    if (m.hasVersion && m.versionAdr != m.probeAdr)
        plant(m.versionAdr, m.versionBits, sw);
    plant(m.probeAdr, m.probeBits, m.probeValue);

    Scratch tmp;
    // The gaps are cut out exactly: every run of 0xFF, as data holds none.
    std::string cmd = "srec_cat " + tmp.Name(".bin") + " -binary -offset " + hex(base);
    for (size_t i = 0; i < image.size();) {
        if (image[i] != 0xFF) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < image.size() && image[j] == 0xFF)
            ++j;
        cmd += " -exclude " + hex(base + i) + " " + hex(base + j);
        i = j;
    }
    ASSERT_TRUE(write_bin(tmp.files.back(), image));
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string p = tmp.Name("_" + std::to_string(i) + ".bin");
        ASSERT_TRUE(write_bin(p, pieces[i].bytes));
        cmd += " " + p + " -binary -offset " + hex(pieces[i].at);
    }
    const std::string out = tmp.Name(".out");
    cmd += " -o " + out + (m.word ? " -Intel_HeXadecimal_16" : " -intel") +
        " -obs=" + std::to_string(c.recordBytes) + " -line-termination=nl 2>" + tmp.Name(".err");
    ASSERT_EQ(0, std::system(cmd.c_str())) << cmd << "\n" << HexFiles::read_text(tmp.files.back());

    std::string text = HexFiles::read_text(out);
    ASSERT_FALSE(text.empty());
    if (m.word)
        text = from_word_count_format(text);
    if (c.lower)
        for (char& ch : text)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (c.crlf) {
        std::string t;
        for (char ch : text)
            t += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        text = t;
    }
    const std::string hexPath = tmp.Name(".hex");
    ASSERT_TRUE(HexFiles::write_text(hexPath, text));

    FILE* f = std::fopen(hexPath.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, &std::fclose);
    IntelHex check;
    int err = 0;
    ASSERT_EQ(0, check.PrfFile(f, &err)) << "line code " << err;
    std::rewind(f);
    DestSystem d;
    ASSERT_EQ(0, d.Read(f));
    EXPECT_EQ(m.name, d.Id(false));
    EXPECT_EQ(HexFiles::reported_sw_version(m, sw), d.SwVersion());
    DestSystem none;
    EXPECT_EQ(-3, none.Read(f));

    std::vector<uint8_t> want(HexFiles::flash_bytes(m), 0xFF);
    // The image may run past the end of a small range; that part is dropped.
    std::copy(image.begin(), image.begin() + std::min(image.size(), want.size()), want.begin());
    for (const Piece& p : pieces)
        for (size_t i = 0; i < p.bytes.size(); ++i)
            if (p.at + i >= base && p.at + i < base + want.size())
                want[p.at + i - base] = p.bytes[i];
    ASSERT_EQ(want.size(), d.Size());
    size_t firstDiff = 0;
    while (firstDiff < want.size() && want[firstDiff] == d.Data()[firstDiff])
        ++firstDiff;
    EXPECT_EQ(want.size(), firstDiff) << "first difference at byte " << hex(firstDiff);
    EXPECT_EQ(HexFiles::image_sum(want), d.PrfSum());
}

INSTANTIATE_TEST_SUITE_P(
    Models, SrecCat,
    ::testing::Values(SrecCase{"QUA/KM/RTE", 16, false, false},
                      SrecCase{"QUA/KM/RTE", 32, true, true}, SrecCase{"KLV/BRK", 32, false, true},
                      SrecCase{"WN (1)", 16, true, false}, SrecCase{"KLV/GRD", 16, false, false},
                      SrecCase{"KLV/MOTR", 32, true, true}, SrecCase{"KLV/XS (1)", 32, false, true},
                      SrecCase{"KLV/XS (3)", 16, true, false}),
    [](const ::testing::TestParamInfo<SrecCase>& i) {
        std::string n = std::string(i.param.model) + "_" + std::to_string(i.param.recordBytes) +
            (i.param.crlf ? "_crlf" : "_lf") + (i.param.lower ? "_lower" : "_upper");
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

} // namespace
