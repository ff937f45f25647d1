/*
 * Builds hex update files for the tests and works out from the same input what the flash should
 * hold. A Section ties a row of the model table to a software version and a SparseImage, whose
 * runs are keyed by byte address even when the model counts in words. section_text and
 * expected_flash both pass the image through planted, which writes the version and identification
 * words, so both start from the same bytes. expected_blocks, image_sum and programmed_bytes then
 * work on the flat flash.
 */
#include "HexFiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace HexFiles {

// The tests' own copy of the device model table. The program has its own
// (src/DestSystem.cpp) and so has the simulated device
// (tools/zq_device_sim/SimModels.cpp); none is taken from another, on purpose:
// a wrong value in the program's table then makes the files written here load
// otherwise than the tests expect, instead of being agreed with.
const std::vector<Model>& models()
{
    // Keep the rows in rising order of probe, with rows of the same probe together and alike in
    // probe address, width and addressing: layout_for stops at the first row not below its model's
    // probe and reads one row per number.
    const bool words = true, bytes = false;
    // clang-format off
    static const std::vector<Model> rows = {
      //                     identification word             software version word   flash range
      // name          probe address     bits units  value   has    address     bits first       last        units
        {"QUA/KM/RTE", 1,    0x1D1FEFF4, 32,  bytes, 0x7000, true,  0x1D1FEFF0, 32,  0x1D000000, 0x1D1FFF00, bytes},
        {"KLV/ACQ",    2,    0x1D1FFFF0, 32,  bytes, 4,      false, 0,          32,  0x1D000000, 0x1D1FFFFF, bytes},
        {"KLV/BRK",    3,    0x1D0FFFF0, 32,  bytes, 0x5001, true,  0x1D0FEFF4, 32,  0x1D000000, 0x1D0FFFFF, bytes},
        {"KLV/GRD",    4,    0x3E9FFD,   16,  words, 0,      true,  0x3E9FFC,   16,  0x3E8000,   0x3F6000,   words},
        {"KLV/MOTR",   4,    0x3E9FFD,   16,  words, 1,      true,  0x3E9FFC,   16,  0x3E8000,   0x3F6000,   words},
        {"KLV/XS (1)", 5,    0xBFFED,    16,  words, 9,      true,  0x3E9FFC,   16,  0x82000,    0xC0000,    words},
        {"KLV/XS (2)", 5,    0xBFFED,    16,  words, 10,     true,  0x3E9FFC,   16,  0x82000,    0xC0000,    words},
        {"KLV/XS (3)", 6,    0x27FFFA,   16,  words, 11,     true,  0x27FFFA,   16,  0x200000,   0x27C000,   words},
        {"WN (1)",     7,    0x08004002, 16,  bytes, 3,      true,  0x08004000, 16,  0x08004000, 0x081FFF00, bytes},
    };
    // clang-format on
    return rows;
}

// Throws for an unknown name. The reference points into the static table, so a Section can keep
// its address.
const Model& model_by_name(const std::string& name)
{
    for (const Model& m : models())
        if (name == m.name)
            return m;
    throw std::out_of_range("no model named " + name);
}

uint32_t flash_bytes(const Model& m)
{
    return (m.flashEnd - m.flashStart + 1) * (m.word ? 2u : 1u);
}

uint16_t reported_sw_version(const Model& m, uint16_t sw)
{
    if (!m.hasVersion)
        return 0;
    // KLV/XS (3) has version and identification in one word, where planted leaves the
    // identification, so the result is 11 whatever sw is.
    if (m.versionAdr == m.probeAdr)
        return static_cast<uint16_t>(m.probeValue);
    return sw;
}

// ---------------------------------------------------------------- SparseImage

void SparseImage::Put(uint32_t adr, const std::vector<uint8_t>& bytes)
{
    Put(adr, bytes.data(), bytes.size());
}

void SparseImage::Put(uint32_t adr, const uint8_t* bytes, size_t n)
{
    if (word_ && (n % 2) != 0)
        throw std::invalid_argument("word-addressed image: odd byte count");
    if (n == 0)
        return;
    const uint64_t us = word_ ? 2 : 1;
    const uint64_t b = static_cast<uint64_t>(adr) * us;
    const uint64_t e = b + n;

    // Collect every run that overlaps or touches [b, e) and merge them.
    uint64_t lo = b, hi = e;
    // Only the last run starting at or before b can reach b from the left. With 4 bytes at 0x10 in
    // a byte image, writing 2 at 0x14 touches their end and gives one run from 0x10 to 0x16.
    auto it = runs_.upper_bound(b);
    if (it != runs_.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.size() >= b)
            it = prev;
    }
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> merged;
    while (it != runs_.end() && it->first <= e) {
        lo = std::min(lo, it->first);
        hi = std::max<uint64_t>(hi, it->first + it->second.size());
        merged.emplace_back(it->first, std::move(it->second));
        it = runs_.erase(it);
    }
    std::vector<uint8_t> run(static_cast<size_t>(hi - lo), 0xFF);
    for (auto& r : merged)
        std::copy(r.second.begin(), r.second.end(), run.begin() + (r.first - lo));
    std::copy(bytes, bytes + n, run.begin() + (b - lo));
    runs_.emplace(lo, std::move(run));
}

// Cuts the range out of the runs it meets. In a word image Erase(0x100, 1) clears bytes 0x200 and
// 0x201, so a run from 0x1F0 to 0x210 leaves 0x1F0 to 0x200 and 0x202 to 0x210.
void SparseImage::Erase(uint32_t adr, uint32_t units)
{
    const uint64_t us = word_ ? 2 : 1;
    const uint64_t b = static_cast<uint64_t>(adr) * us;
    const uint64_t e = b + static_cast<uint64_t>(units) * us;
    // A left remainder has the key of the run it was cut from, and emplace does nothing while that
    // key exists, so the pieces wait until the old runs are gone.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> keep;
    for (auto it = runs_.begin(); it != runs_.end();) {
        const uint64_t rb = it->first, re = rb + it->second.size();
        if (re <= b || rb >= e) {
            ++it;
            continue;
        }
        if (rb < b)
            keep.emplace_back(
                rb, std::vector<uint8_t>(it->second.begin(), it->second.begin() + (b - rb)));
        if (re > e)
            keep.emplace_back(
                e, std::vector<uint8_t>(it->second.begin() + (e - rb), it->second.end()));
        it = runs_.erase(it);
    }
    for (auto& k : keep)
        runs_.emplace(k.first, std::move(k.second));
}

// ---------------------------------------------------------------- records

std::string record(uint8_t type, uint16_t adr, const std::vector<uint8_t>& data, bool upperCase)
{
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    s.reserve(11 + 2 * data.size());
    unsigned sum = 0;
    auto put = [&](uint8_t b) {
        s += digits[b >> 4];
        s += digits[b & 15];
        sum += b;
    };
    s += ':';
    put(static_cast<uint8_t>(data.size()));
    put(static_cast<uint8_t>(adr >> 8));
    put(static_cast<uint8_t>(adr & 0xFF));
    put(type);
    for (uint8_t b : data)
        put(b);
    // Makes all bytes of the record add up to 0 modulo 256. The end record has sum 1 and gets
    // 0xFF, giving :00000001FF; the outer mask turns 0x100 into 0.
    put(static_cast<uint8_t>((0x100 - (sum & 0xFF)) & 0xFF));
    return s;
}

// Positions count the image's own units, as the addresses in the text do. A record ends at the
// nearest of the run's end, the next multiple of the record size, the next 64K boundary and the
// next split; keepTogether may then move that end.
std::string raw_section_text(const SparseImage& img, const HexOptions& o,
                             const std::vector<uint32_t>& splitAt,
                             const std::vector<std::pair<uint32_t, uint32_t>>& keepTogether)
{
    const uint64_t us = img.Word() ? 2 : 1;
    if (o.recordBytes < 1 || o.recordBytes > 255 || (o.recordBytes % us) != 0)
        throw std::invalid_argument("bad record size");
    const uint64_t ru = static_cast<uint64_t>(o.recordBytes) / us;
    const char* eol = o.crlf ? "\r\n" : "\n";
    std::vector<uint64_t> splits(splitAt.begin(), splitAt.end());
    std::sort(splits.begin(), splits.end());

    std::string out;
    // The text starts out at upper address 0, so data below 0x10000 gets no type 4 record.
    uint64_t upper = 0;
    auto line = [&](const std::string& s) {
        out += s;
        out += eol;
    };
    auto ela = [&](uint64_t u) {
        line(record(4, 0, {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)}, o.upperCase));
        upper = u;
    };

    for (const auto& run : img.Runs()) {
        const uint64_t a0 = run.first / us;
        const uint64_t aEnd = a0 + run.second.size() / us;
        uint64_t p = a0;
        while (p < aEnd) {
            uint64_t e = std::min(aEnd, (p / ru + 1) * ru);
            e = std::min(e, ((p >> 16) + 1) << 16);
            auto sp = std::upper_bound(splits.begin(), splits.end(), p);
            if (sp != splits.end())
                e = std::min(e, *sp);
            // Keeps a record's end out of these ranges. With 7-byte records, one from 0x0E would
            // end at 0x15, inside a range from 0x14 to 0x18: it ends at 0x14 instead, and the next
            // runs on to 0x18, limited only by the run's end and the 64K boundary.
            for (const auto& k : keepTogether) {
                const uint64_t ka = k.first, kb = k.second;
                if (ka < e && e < kb) {
                    if (ka > p)
                        e = ka;
                    else
                        e = std::min({kb, aEnd, ((p >> 16) + 1) << 16});
                }
            }
            if ((p >> 16) != upper)
                ela(p >> 16);
            const size_t off = static_cast<size_t>((p - a0) * us);
            const size_t n = static_cast<size_t>((e - p) * us);
            std::vector<uint8_t> data(run.second.begin() + off, run.second.begin() + off + n);
            // The image holds a word low byte first, the record high byte first: 0x1234 lies in
            // the image as 34 12 and is written as 1234.
            if (us == 2)
                for (size_t i = 0; i + 1 < data.size(); i += 2)
                    std::swap(data[i], data[i + 1]);
            line(record(0, static_cast<uint16_t>(p & 0xFFFF), data, o.upperCase));
            p = e;
        }
    }
    if (o.startLinear)
        line(record(5, 0, {0x00, 0x00, 0x00, 0x00}, o.upperCase));
    line(record(1, 0, {}, o.upperCase));
    return out;
}

// ---------------------------------------------------------------- planting

namespace {

uint32_t unit_count(int bits, bool word)
{
    return static_cast<uint32_t>(bits / 8) / (word ? 2u : 1u);
}

std::vector<uint8_t> little_endian(uint32_t v, int bits)
{
    std::vector<uint8_t> b;
    for (int i = 0; i < bits / 8; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

struct Layout {
    std::vector<uint32_t> splits;
    std::vector<std::pair<uint32_t, uint32_t>> keeps;
    std::vector<std::pair<uint32_t, uint32_t>> erase; // address, units
};

// Keeps the model's own words whole within a record, and breaks up or removes the identification
// words of lower-numbered probes with the same addressing.
Layout layout_for(const Model& m)
{
    Layout l;
    l.keeps.emplace_back(m.probeAdr, m.probeAdr + unit_count(m.probeBits, m.probeWord));
    if (m.hasVersion)
        l.keeps.emplace_back(m.versionAdr, m.versionAdr + unit_count(m.versionBits, m.word));
    int lastProbe = 0;
    for (const Model& p : models()) {
        if (p.probe >= m.probe)
            break;
        if (p.probe == lastProbe)
            continue;
        lastProbe = p.probe;
        if (p.probeWord != m.word)
            continue; // other addressing: ranges do not meet
        const uint32_t units = unit_count(p.probeBits, p.probeWord);
        // For KLV/ACQ the word of probe 1 at 0x1D1FEFF4 has 4 units, so the split goes at
        // 0x1D1FEFF6. For KLV/XS (1) the word of probe 4 is a single unit that no record end can
        // divide, so it is erased.
        if (units >= 2)
            l.splits.push_back(p.probeAdr + units / 2);
        else
            l.erase.emplace_back(p.probeAdr, units);
    }
    return l;
}

} // namespace

SparseImage planted(const Model& m, uint16_t sw, const SparseImage& img)
{
    if (img.Word() != m.word)
        throw std::invalid_argument("image addressing does not match the model");
    SparseImage out = img;
    // Erasing comes first, so that the model's own version and identification words are written
    // last and stand whatever the image held there.
    for (const auto& e : layout_for(m).erase)
        out.Erase(e.first, e.second);
    if (m.hasVersion && m.versionAdr != m.probeAdr)
        out.Put(m.versionAdr, little_endian(sw, m.versionBits));
    out.Put(m.probeAdr, little_endian(m.probeValue, m.probeBits));
    return out;
}

std::string section_text(const Model& m, uint16_t sw, const SparseImage& img, const HexOptions& o)
{
    const Layout l = layout_for(m);
    return raw_section_text(planted(m, sw, img), o, l.splits, l.keeps);
}

std::vector<uint8_t> expected_flash(const Model& m, uint16_t sw, const SparseImage& img)
{
    const uint64_t us = m.word ? 2 : 1;
    std::vector<uint8_t> flash(flash_bytes(m), 0xFF);
    const uint64_t lo = static_cast<uint64_t>(m.flashStart) * us;
    const uint64_t hi = lo + flash.size();
    const SparseImage withVersion = planted(m, sw, img);
    for (const auto& r : withVersion.Runs()) {
        const uint64_t rb = r.first, re = rb + r.second.size();
        // Clips each run to the flash range; one wholly outside gives b >= e and copies nothing.
        // The version word of KLV/XS (1) at 0x3E9FFC lies beyond its last flash address 0xC0000,
        // so it is in the text but not here.
        const uint64_t b = std::max(rb, lo), e = std::min(re, hi);
        for (uint64_t i = b; i < e; ++i)
            flash[static_cast<size_t>(i - lo)] = r.second[i - rb];
    }
    return flash;
}

std::vector<uint8_t> expected_flash(const Section& s)
{
    return expected_flash(*s.model, s.sw, s.image);
}

// Adds up 32-bit words, low byte first, and returns the complement. Eight bytes of 0xFF sum to
// 0xFFFFFFFE and give 1. Bytes after the last whole word do not count.
uint32_t image_sum(const std::vector<uint8_t>& flash)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= flash.size(); i += 4)
        sum += static_cast<uint32_t>(flash[i]) | (static_cast<uint32_t>(flash[i + 1]) << 8) |
            (static_cast<uint32_t>(flash[i + 2]) << 16) |
            (static_cast<uint32_t>(flash[i + 3]) << 24);
    return ~sum;
}

int programmed_bytes(const std::vector<uint8_t>& flash)
{
    return static_cast<int>(
        std::count_if(flash.begin(), flash.end(), [](uint8_t b) { return b != 0xFF; }));
}

// Walks the flash in units of 4 bytes, or 8 with word addressing. A block starts at a unit that is
// not all 0xFF and grows until an erased unit, the last whole unit or room bytes; room for less
// than one unit gives no blocks.
std::vector<Block> expected_blocks(const Model& m, const std::vector<uint8_t>& flash, int room)
{
    const size_t unit = m.word ? 8 : 4;
    const size_t maxUnits = room > 0 ? static_cast<size_t>(room) / unit : 0;
    std::vector<Block> out;
    auto erased = [&](size_t u) {
        for (size_t i = 0; i < unit; ++i)
            if (flash[u * unit + i] != 0xFF)
                return false;
        return true;
    };
    const size_t units = flash.size() / unit;
    size_t u = 0;
    while (maxUnits > 0 && u < units) {
        if (erased(u)) {
            ++u;
            continue;
        }
        size_t v = u + 1;
        while (v < units && v - u < maxUnits && !erased(v))
            ++v;
        Block b;
        // Offsets are in bytes, but a word model's addresses count words: for KLV/MOTR unit 3
        // starts at byte 24, address 0x3E8000 + 12 = 0x3E800C.
        b.adr = m.flashStart + static_cast<uint32_t>(u * unit / (m.word ? 2 : 1));
        b.bytes.assign(flash.begin() + u * unit, flash.begin() + v * unit);
        out.push_back(std::move(b));
        u = v;
    }
    return out;
}

std::string update_file_text(const std::vector<Section>& sections, const HexOptions& o)
{
    std::string out;
    for (const Section& s : sections)
        out += section_text(*s.model, s.sw, s.image, o);
    return out;
}

SparseImage random_image(uint32_t start, uint32_t units, bool word, uint32_t seed, int fillPercent)
{
    // xorshift never leaves 0, so seed 0 is replaced. Equal arguments give equal images.
    uint32_t x = seed ? seed : 0x9E3779B9u;
    auto rnd = [&]() { // xorshift32
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    fillPercent = std::max(1, std::min(100, fillPercent));
    SparseImage img(word);
    const size_t us = word ? 2 : 1;
    uint64_t p = start;
    const uint64_t end = static_cast<uint64_t>(start) + units;
    while (p < end) {
        uint64_t run = 1 + rnd() % 96;
        run = std::min(run, end - p);
        std::vector<uint8_t> bytes(static_cast<size_t>(run) * us);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rnd());
        img.Put(static_cast<uint32_t>(p), bytes);
        p += run;
        if (fillPercent < 100) {
            // At 25 percent a run of 40 units gives meanGap 120 and a gap of 1 to 240 units. At
            // 100 percent there is no gap, and Put joins the runs into one.
            const uint64_t meanGap = (run * (100 - fillPercent)) / fillPercent;
            p += 1 + (meanGap ? rnd() % (2 * meanGap) : 0);
        }
    }
    return img;
}

TempFile::TempFile(const std::string& text, const std::string& stem) : path_(temp_path(stem))
{
    ok_ = write_text(path_, text);
}

TempFile::~TempFile()
{
    // Close first: Windows does not normally remove a file that is still open.
    if (stream_)
        std::fclose(stream_);
    std::remove(path_.c_str());
}

// Each call closes the stream of the call before, making that pointer invalid, and reads from the
// start again. The TempFile owns the stream, so the caller must not close it.
FILE* TempFile::Open()
{
    if (stream_)
        std::fclose(stream_);
    stream_ = std::fopen(path_.c_str(), "rb");
    return stream_;
}

bool write_update_file(const std::string& path, const std::vector<Section>& sections,
                       const HexOptions& o)
{
    return write_text(path, update_file_text(sections, o));
}

bool write_text(const std::string& path, const std::string& text)
{
    // Binary mode keeps the line ends as given, also on Windows.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that it runs even after a short write; its failure counts, as
    // buffered data may be written only then.
    return (std::fclose(f) == 0) && ok;
}

std::string read_text(const std::string& path)
{
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// Leaves a "\r" on its line. A last line without "\n" counts, an empty rest does not: "a\n\nb"
// gives three lines, "a\n" one.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> v;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            v.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        v.push_back(cur);
    return v;
}

// Makes a name only, not the file. The counter tells calls within one process apart, from several
// threads too.
std::string temp_path(const std::string& stem, const std::string& ext)
{
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    return (dir /
            (stem + "_" + std::to_string(salt) + "_" + std::to_string(t) + "_" +
             std::to_string(counter++) + ext))
        .string();
}

Section random_section(const std::string& model, uint16_t sw, uint32_t units, uint32_t seed,
                       int fillPercent)
{
    const Model& m = model_by_name(model);
    return Section{&m, sw, random_image(m.flashStart, units, m.word, seed, fillPercent)};
}

// A word model needs an even number of bytes, otherwise Put throws.
Section section_with(const std::string& model, uint16_t sw, const std::vector<uint8_t>& bytes)
{
    const Model& m = model_by_name(model);
    SparseImage img(m.word);
    img.Put(m.flashStart, bytes);
    return Section{&m, sw, img};
}

// Shows the reported version, not sw itself: KLV/ACQ has no version word and gives "KLV/ACQ V0"
// for any sw.
std::string version_text(const std::string& model, uint16_t sw)
{
    const Model& m = model_by_name(model);
    return std::string(m.name) + " V" + std::to_string(reported_sw_version(m, sw));
}

} // namespace HexFiles
