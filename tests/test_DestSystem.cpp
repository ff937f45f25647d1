// Destination systems: model recognition from the identification words,
// loading of a section into the memory image, and the whole loading path over
// damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "DestSystem.h"
#include "HexLines.h"
#include "IntelHex.h"
#include "HexFiles.h"
#include "SystemList.h"

using HexFiles::Model;
using HexFiles::model_by_name;
using HexFiles::record;
using HexFiles::SparseImage;
using HexFiles::TempFile;

namespace {

// Copies the loaded bytes so they can still be compared after the DestSystem is gone. A system
// without an image gives an empty vector, since Data() is null then and no range may be built on
// it.
std::vector<uint8_t> image_of(DestSystem& d)
{
    if (!d.Data())
        return {};
    return std::vector<uint8_t>(d.Data(), d.Data() + d.Size());
}

// GoogleTest takes letters, digits and underscores in a parameter name, and each name in a suite
// must be unique. "KLV/XS (1)" becomes "KLV_XS__1_", so the digit still tells the XS models apart.
std::string test_name(std::string n)
{
    // The cast matters because isalnum is undefined for a negative char value.
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

// ---------------------------------------------------------------- every model

class EveryModel : public ::testing::TestWithParam<size_t> { };

// Builds a section for one model, reads it back and compares every result with what the HexFiles
// helpers predict from the same model, version and image. The update blocks are then walked to
// their end, and a second Read checks where the first one stopped.
TEST_P(EveryModel, RecognisedAndLoaded)
{
    const Model& m = HexFiles::models()[GetParam()];
    // Vary the file's form from model to model.
    HexFiles::HexOptions o;
    // The divisors differ so that the options combine differently over indices 0 to 8: index 1 has
    // 32-byte records with CR LF, index 2 has lower case, and index 3 has 32-byte records with a
    // start address record.
    o.recordBytes = GetParam() % 2 ? 32 : 16;
    o.crlf = GetParam() % 3 == 1;
    o.upperCase = GetParam() % 4 != 2;
    o.startLinear = GetParam() % 5 == 3;
    const uint16_t sw = 0x1234;
    // Data at the start of the range, across its first 64 Ki-unit boundary
    // where it has one, and the range's last units plus some beyond.
    SparseImage img = HexFiles::random_image(m.flashStart, 0x300, m.word, 11 + GetParam(), 60);
    // Runs() yields byte addresses but Put takes address units, which are two bytes wide on word
    // models, hence the division.
    auto merge = [&](const SparseImage& more) {
        for (const auto& r : more.Runs())
            img.Put(static_cast<uint32_t>(r.first / (m.word ? 2 : 1)), r.second);
    };
    // Gives the first multiple of 0x10000 above the start, even if the start is itself one:
    // 0x1D000000 leads to 0x1D010000. The data put there begins 0x40 units below it, so the
    // extended address has to change in the middle.
    const uint32_t boundary = (m.flashStart | 0xFFFF) + 1;
    if (boundary < m.flashEnd)
        merge(HexFiles::random_image(boundary - 0x40, 0x80, m.word, 5, 80));
    // Begins 0x20 units before the end of the range and runs past it. The part beyond must not
    // show up in the image or enlarge it.
    merge(HexFiles::random_image(m.flashEnd - 0x20, 0x40, m.word, 9, 100));

    TempFile f(HexFiles::section_text(m, sw, img, o));
    FILE* s = f.Open();
    ASSERT_NE(nullptr, s);
    DestSystem d;
    ASSERT_EQ(0, d.Read(s)) << m.name;
    // The reported version is not the written one for every model; KLV/XS (3), for example,
    // reports its probe word instead.
    const uint16_t wantSw = HexFiles::reported_sw_version(m, sw);
    EXPECT_EQ(m.name, d.Id(false));
    EXPECT_EQ(std::string(m.name) + " V" + std::to_string(wantSw), d.Id(true));
    EXPECT_EQ(m.probeValue, d.HwVersion());
    EXPECT_EQ(wantSw, d.SwVersion());
    EXPECT_EQ(m.flashStart, d.FlashStart());
    EXPECT_EQ(m.flashEnd, d.FlashEnd());
    EXPECT_EQ(m.word, d.AdrMod());
    EXPECT_FALSE(d.IsFixSpeed());
    // The expectation covers the whole range, gaps included, so the size, the programmed byte
    // count and the sum below can all be derived from it.
    const std::vector<uint8_t> want = HexFiles::expected_flash(m, sw, img);
    EXPECT_EQ(m.flashStart, d.Start());
    ASSERT_EQ(want.size(), d.Size());
    EXPECT_TRUE(want == image_of(d)) << m.name << ": image differs";
    EXPECT_EQ(HexFiles::programmed_bytes(want), d.Num());
    EXPECT_EQ(HexFiles::image_sum(want), d.PrfSum());
    // The blocks the update takes out, from the start of the range.
    d.SetAdr(0);
    size_t blocks = 0;
    for (const HexFiles::Block& b : HexFiles::expected_blocks(m, want)) {
        uint32_t adr = 0;
        unsigned char buf[256];
        // Get takes the buffer's capacity in len and returns the block's length in it, so len has
        // to be set to 256 again before each call.
        int len = 256;
        ASSERT_TRUE(d.Get(&adr, buf, &len)) << "block " << blocks;
        EXPECT_EQ(b.adr, adr) << "block " << blocks;
        // Must be an ASSERT: the comparison below reads as many bytes from buf as the expected
        // block holds, which is within bounds only once the lengths agree.
        ASSERT_EQ(b.bytes.size(), static_cast<size_t>(len)) << "block " << blocks;
        EXPECT_TRUE(std::equal(b.bytes.begin(), b.bytes.end(), buf)) << "block " << blocks;
        ++blocks;
    }
    uint32_t adr;
    unsigned char buf[256];
    int len = 256;
    // With the expected blocks used up, Get must report the end; otherwise surplus blocks would go
    // unnoticed by the loop above.
    EXPECT_FALSE(d.Get(&adr, buf, &len)) << "more blocks than expected after " << blocks;
    // The file ends here: a further system is not recognised.
    DestSystem next;
    // This works on the same FILE as the first Read, so it also shows that the whole section was
    // consumed, its end included.
    EXPECT_EQ(-3, next.Read(s));
    EXPECT_EQ("", next.Id(true));
}

// The upper bound is exclusive and written out by hand. A model added to models() is tested here
// only after the 9 is raised.
INSTANTIATE_TEST_SUITE_P(Models, EveryModel, ::testing::Range<size_t>(0, 9),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                             return test_name(HexFiles::models()[i.param].name);
                         });

// ---------------------------------------------------------------- near misses

std::vector<uint8_t> le32(uint32_t v)
{
    // Low byte first: 0x7000 gives 00 70 00 00. The casts are required because narrowing inside
    // braces does not compile.
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// One file text and the outcome expected from it. The text is a function, so it is built when its
// test runs and not when the cases are registered.
struct IdCase {
    const char* what;
    std::function<std::string()> text;
    // 0 means recognised and loaded, -3 not recognised, and -2 recognised but refused while
    // loading. Name, hw and sw are compared for 0 alone.
    int code;         // of Read
    std::string name; // Id(false) when recognised
    uint16_t hw, sw;
};

class Identification : public ::testing::TestWithParam<IdCase> { };

// Runs recognition by itself through Chk and then the full Read on a fresh object, both from the
// start of the same file.
TEST_P(Identification, Result)
{
    const IdCase& c = GetParam();
    TempFile f(c.text());
    FILE* s = f.Open();
    ASSERT_NE(nullptr, s);
    DestSystem d;
    // Chk answers for recognition alone, so a section that Read refuses with -2 still counts as
    // true here.
    EXPECT_EQ(c.code != -3, d.Chk(s)) << c.what;
    // Chk must put the file position back, because the Read below relies on starting at the
    // beginning.
    EXPECT_EQ(0, std::ftell(s)) << c.what;
    DestSystem e;
    EXPECT_EQ(c.code, e.Read(s)) << c.what;
    if (c.code == -3) {
        // An unrecognised section is not consumed either, and it leaves no image behind.
        EXPECT_EQ(0, std::ftell(s)) << c.what;
        EXPECT_EQ(nullptr, e.Data());
    }
    if (c.code != 0)
        return;
    EXPECT_EQ(c.name, e.Id(false)) << c.what;
    EXPECT_EQ(c.hw, e.HwVersion()) << c.what;
    EXPECT_EQ(c.sw, e.SwVersion()) << c.what;
}

// Builds a section without a model, so the identification words have to be among the puts.
// Addresses are in units, later puts overwrite earlier ones, and each address in splits forces a
// new record to begin there.
std::string raw(bool word, const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& puts,
                const std::vector<uint32_t>& splits = {})
{
    SparseImage img(word);
    for (const auto& p : puts)
        img.Put(p.first, p.second);
    return HexFiles::raw_section_text(img, HexFiles::HexOptions(), splits);
}

INSTANTIATE_TEST_SUITE_P(
    Words, Identification,
    ::testing::Values(
        IdCase{"first probe word 0x00007000",
               [] {
                   // No version word is given, and the version is then reported as 0.
                   return raw(false, {{0x1D1FEFF4, le32(0x7000)}});
               },
               0, "QUA/KM/RTE", 0x7000, 0},
        IdCase{"first probe word with 1 in its high half, second probe present",
               [] {
                   // All 32 bits are compared, so a matching low half of 0x7000 is not enough. A
                   // first probe word that is present with a wrong value also ends the search: the
                   // 4 at the second address would otherwise give KLV/ACQ.
                   return raw(false, {{0x1D1FEFF4, le32(0x00017000)}, {0x1D1FFFF0, le32(4)}});
               },
               -3, "", 0, 0},
        IdCase{"second probe without first probe word",
               [] {
                   // The 77 lies in the four bytes just below the first probe address. It neither
                   // counts as that probe nor appears as a version.
                   return raw(false, {{0x1D1FFFF0, le32(4)}, {0x1D1FEFF0, le32(77)}});
               },
               0, "KLV/ACQ", 4, 0},
        IdCase{"first probe word split over two records",
               [] {
                   // The split puts 00 70 in one record and 00 00 in the next. A probe word counts
                   // only when a single record holds it whole, so nothing is found here.
                   return raw(false, {{0x1D1FEFF4, le32(0x7000)}}, {0x1D1FEFF6});
               },
               -3, "", 0, 0},
        IdCase{"split first probe word, second probe decides",
               [] {
                   // The zeros cover 0x1D1FEFF0 to 0x1D1FF00F and the probe word is put over them.
                   // Being split, it is treated as absent and not as a wrong value, so the search
                   // moves on to the second probe.
                   return raw(false,
                              {{0x1D1FEFF0, std::vector<uint8_t>(32, 0)},
                               {0x1D1FEFF4, le32(0x7000)},
                               {0x1D1FFFF0, le32(4)}},
                              {0x1D1FEFF6});
               },
               0, "KLV/ACQ", 4, 0},
        IdCase{"third probe with version",
               [] {
                   // Only the low 16 bits of the version word are reported: 0xABCD0102 gives
                   // 0x0102.
                   return raw(false, {{0x1D0FFFF0, le32(0x5001)}, {0x1D0FEFF4, le32(0xABCD0102)}});
               },
               0, "KLV/BRK", 0x5001, 0x0102},
        IdCase{
            "GRD stays GRD with software version 1",
            [] { return HexFiles::section_text(model_by_name("KLV/GRD"), 1, SparseImage(true)); },
            0, "KLV/GRD", 0, 1},
        IdCase{"MOTR",
               [] {
                   // MOTR differs from GRD by probe value 1 instead of 0, which is why the GRD
                   // case above uses version 1. The 300 here does not fit in one byte, so both
                   // bytes of the version word have to be read.
                   return HexFiles::section_text(model_by_name("KLV/MOTR"), 300, SparseImage(true));
               },
               0, "KLV/MOTR", 1, 300},
        IdCase{"XS (1) stays XS (1) with software version 10",
               [] {
                   // Version 10 equals the probe value of XS (2), so mistaking the version word
                   // for the probe would change the model.
                   return HexFiles::section_text(model_by_name("KLV/XS (1)"), 10,
                                                 SparseImage(true));
               },
               0, "KLV/XS (1)", 9, 10},
        IdCase{"XS (2) without version word",
               [] {
                   // The address counts 16-bit words, and the bytes 0A 00 form the value 10.
                   return raw(true, {{0xBFFED, {10, 0}}});
               },
               0, "KLV/XS (2)", 10, 0},
        IdCase{"XS (3) reports its probe word as version",
               [] {
                   // The single word 11 has to come back as both hardware and software version.
                   return raw(true, {{0x27FFFA, {11, 0}}});
               },
               0, "KLV/XS (3)", 11, 11},
        IdCase{"fourth probe present with an unknown value decides",
               [] {
                   // The 2 matches no model, and the search stops there although 0xBFFED holds 9,
                   // the value XS (1) is recognised by.
                   return raw(true, {{0x3E9FFD, {2, 0}}, {0xBFFED, {9, 0}}});
               },
               -3, "", 0, 0},
        IdCase{"WN (1) from the file bytes 03 00 and 2A 00",
               [] {
                   // Written record by record to pin the byte order in the file. The type 4 record
                   // sets the upper address half to 0x0800, so 2A 00 at 0x08004000 is version 42
                   // and 03 00 at 0x08004002 is probe value 3.
                   return record(4, 0, {0x08, 0x00}) + "\n" +
                       record(0, 0x4000, {0x2A, 0x00, 0x03, 0x00}) + "\n:00000001FF\n";
               },
               0, "WN (1)", 3, 42},
        IdCase{"WN (1) with its version word split off",
               [] {
                   // The split leaves 2A alone in the first record and 00 03 00 in the second. The
                   // probe word is still whole, so the model is recognised, while the divided
                   // version word reads as 0.
                   return raw(false, {{0x08004000, {0x2A, 0x00, 0x03, 0x00}}}, {0x08004001});
               },
               0, "WN (1)", 3, 0},
        IdCase{"probe word after the end-of-file record",
               [] {
                   // The search ends at the end-of-file record and does not look into the section
                   // behind it.
                   return ":00000001FF\n" + raw(false, {{0x1D1FEFF4, le32(0x7000)}});
               },
               -3, "", 0, 0},
        IdCase{"nothing", [] { return std::string(); }, -3, "", 0, 0},
        IdCase{
            "recognised section with a segment address record",
            [] {
                // The probe word is found despite the type 2 record, so recognition succeeds;
                // loading then refuses that record type, which gives -2 and not -3.
                return record(2, 0, {0x10, 0x00}) + "\n" + raw(false, {{0x1D1FEFF4, le32(0x7000)}});
            },
            -2, "", 0, 0}),
    [](const ::testing::TestParamInfo<IdCase>& i) { return test_name(i.param.what); });

TEST(DestSystemId, Texts)
{
    TempFile f(HexFiles::section_text(model_by_name("KLV/GRD"), 12, SparseImage(true)));
    DestSystem d;
    // Before a Read both forms are empty, so no lone " V0" appears for an unloaded system.
    EXPECT_EQ("", d.Id(true));
    EXPECT_EQ("", d.Id(false));
    ASSERT_EQ(0, d.Read(f.Open()));
    EXPECT_EQ("KLV/GRD V12", d.Id(true));
    EXPECT_EQ("KLV/GRD", d.Id(false));
}

TEST(DestSystemLoad, DataAcrossTheFirstProbeWordOfALaterModel)
{
    // The second model's range covers the first model's identification word;
    // the generator keeps that word split so the data still loads.
    const Model& acq = model_by_name("KLV/ACQ");
    SparseImage img(false);
    // Fills 0x1D1FEF00 to 0x1D1FF0FF, which includes the four bytes of the first probe word at
    // 0x1D1FEFF4.
    img.Put(0x1D1FEF00, std::vector<uint8_t>(0x200, 0x3C));
    TempFile f(HexFiles::section_text(acq, 0, img));
    DestSystem d;
    ASSERT_EQ(0, d.Read(f.Open()));
    EXPECT_EQ("KLV/ACQ", d.Id(false));
    EXPECT_TRUE(HexFiles::expected_flash(acq, 0, img) == image_of(d));
    // Looks at the second byte of that probe word, at offset 0x1FEFF5 in the image, to show that
    // the data there arrived unchanged.
    EXPECT_EQ(0x3C, d.Data()[0x1D1FEFF5 - 0x1D000000]);
}

// Byte, word and byte models follow one another in one file. Each Read has to stop exactly where
// the next section begins, as the loop does not reposition the file.
TEST(DestSystemLoad, SeveralSections)
{
    const Model& qua = model_by_name("QUA/KM/RTE");
    const Model& xs = model_by_name("KLV/XS (1)");
    const Model& wn = model_by_name("WN (1)");
    std::vector<HexFiles::Section> sections = {
        {&qua, 5, HexFiles::random_image(qua.flashStart, 0x200, false, 1)},
        {&xs, 6, HexFiles::random_image(xs.flashStart + 0x100, 0x100, true, 2)},
        {&wn, 7, HexFiles::random_image(wn.flashStart + 0x10, 0x200, false, 3)}};
    HexFiles::HexOptions o;
    o.crlf = true;
    TempFile f(HexFiles::update_file_text(sections, o));
    FILE* s = f.Open();
    for (const auto& sec : sections) {
        DestSystem d;
        ASSERT_EQ(0, d.Read(s)) << sec.model->name;
        EXPECT_EQ(sec.model->name, d.Id(false));
        EXPECT_EQ(sec.sw, d.SwVersion());
        EXPECT_TRUE(HexFiles::expected_flash(*sec.model, sec.sw, sec.image) == image_of(d))
            << sec.model->name;
    }
    DestSystem last;
    // Taken before the failing Read, which must leave the position as it found it.
    const long end = std::ftell(s);
    EXPECT_EQ(-3, last.Read(s));
    EXPECT_EQ(end, std::ftell(s));
}

// ---------------------------------------------------------------- damaged files

struct BadFile {
    const char* file;
    // Passing the file check does not imply that a system loads: segment_record.hex passes and
    // yields none. Hence the separate list of expected systems, in file order.
    bool passesCheck;
    std::vector<std::string> systems;
};

// What reading one system after another leaves, to compare the systems read
// from the lines the file check kept with those read from the text.
struct Loaded {
    int r;
    // Position after the Read. Comparing it shows that reading from kept lines moves the file on
    // just as reading the text does.
    long pos;
    std::string id;
    uint16_t hw;
    std::vector<uint8_t> image;
    bool operator==(const Loaded& o) const
    {
        return r == o.r && pos == o.pos && id == o.id && hw == o.hw && image == o.image;
    }
};

// Reads systems from the start until one fails and keeps the failing result as the last entry, so
// both the return code and the final position are compared too. A null checked selects reading
// from the text.
std::vector<Loaded> read_all(FILE* f, const HexLines* checked)
{
    std::vector<Loaded> out;
    std::rewind(f);
    // The limit ends the loop even if Read kept returning 0 without moving on.
    for (int n = 0; n < 16; ++n) {
        DestSystem d;
        const int r = checked ? d.Read(f, checked) : d.Read(f);
        out.push_back({r, std::ftell(f), d.Id(true), d.HwVersion(), image_of(d)});
        if (r != 0)
            break;
    }
    return out;
}

// Checks the file while keeping its lines, then loads all systems once from the text and once from
// those lines, and requires identical results. Both passes rewind the file themselves.
void expect_same_from_kept_lines(FILE* f, const std::string& what)
{
    std::rewind(f);
    HexLines checked;
    IntelHex hex;
    const bool passes = hex.PrfFile(f, nullptr, &checked) == 0;
    // Lines may be kept exactly when the check passes; a partial set after a failure would be
    // wrong.
    EXPECT_EQ(passes, checked.Valid()) << what;
    // A failed check keeps no lines, and Read(f, &checked) then reads the
    // text as Read(f) does: there would be nothing to compare.
    if (!checked.Valid())
        return;
    const std::vector<Loaded> fromText = read_all(f, nullptr);
    EXPECT_TRUE(read_all(f, &checked) == fromText) << what;
}

class DamagedFiles : public ::testing::TestWithParam<BadFile> { };

// Loads each file through SystemList first, as a whole, and then reads it directly to compare the
// text with the kept lines.
TEST_P(DamagedFiles, RefusedOrLoadedAsFarAsValid)
{
    const BadFile& c = GetParam();
    const std::string path = std::string(ZQ_TEST_DATA_DIR) + "/hex/" + c.file;
    SystemList l;
    int err = 0;
    const int prf = l.LoadFile(path, &err);
    EXPECT_EQ(c.passesCheck, prf == 0) << c.file << " (code " << err << ")";
    std::vector<std::string> names;
    for (DestSystem* d : l.list)
        names.push_back(d->Id(false));
    EXPECT_EQ(c.systems, names) << c.file;

    // Binary mode keeps CR LF pairs and file positions exact on platforms that translate line ends
    // in text mode.
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f) << path;
    expect_same_from_kept_lines(f, c.file);
    std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFiles,
    ::testing::Values(
        BadFile{"binary_junk.hex", false, {}}, BadFile{"junk_after_colon.hex", false, {}},
        BadFile{"empty.hex", true, {}}, BadFile{"eof_only.hex", true, {}},
        BadFile{"long_line.hex", false, {}}, BadFile{"claims_255_holds_4.hex", false, {}},
        BadFile{"claims_255_line_254.hex", false, {}}, BadFile{"truncated.hex", false, {}},
        BadFile{"nul_instead_of_eol.hex", false, {}}, BadFile{"nul_bytes_at_end.hex", false, {}},
        BadFile{"crlf_121_bytes.hex", false, {}}, BadFile{"type6_record.hex", false, {}},
        BadFile{"trailing_empty_line.hex", false, {}}, BadFile{"segment_record.hex", true, {}},
        BadFile{"start_segment_record.hex", true, {}},
        BadFile{"short_extended_address.hex", true, {}}, BadFile{"word_odd_count.hex", true, {}},
        BadFile{"unknown_model.hex", true, {}}, BadFile{"unknown_probe_value.hex", true, {}},
        BadFile{"outside_range.hex", true, {"QUA/KM/RTE"}},
        BadFile{"no_final_eof.hex", true, {"QUA/KM/RTE"}},
        BadFile{"two_sections_lower.hex", true, {"QUA/KM/RTE", "KLV/GRD"}},
        // The first section loads, but a file read only in part is refused.
        BadFile{"second_section_refused.hex", true, {}}),
    [](const ::testing::TestParamInfo<BadFile>& i) {
        // Cuts off the extension, since a dot is not allowed in a test name.
        std::string n = i.param.file;
        return n.substr(0, n.find('.'));
    });

TEST(KeptLinesSections, EveryKindOfSectionAsFromTheText)
{
    const Model& qua = model_by_name("QUA/KM/RTE");
    const Model& xs = model_by_name("KLV/XS (1)");
    const Model& grd = model_by_name("KLV/GRD");
    const Model& wn = model_by_name("WN (1)");
    std::vector<HexFiles::Section> sections = {
        {&qua, 5, HexFiles::random_image(qua.flashStart, 0x300, false, 1)},
        {&xs, 6, HexFiles::random_image(xs.flashStart + 0x100, 0x100, true, 2)},
        {&grd, 1, HexFiles::random_image(grd.flashStart, 0x180, true, 4)},
        {&wn, 7, HexFiles::random_image(wn.flashStart + 0x10, 0x200, false, 3)}};
    // The line ending changes the length of every line and with it the file positions compared
    // after each section.
    for (bool crlf : {false, true}) {
        HexFiles::HexOptions o;
        o.crlf = crlf;
        TempFile f(HexFiles::update_file_text(sections, o));
        FILE* s = f.Open();
        ASSERT_NE(nullptr, s);
        expect_same_from_kept_lines(s, crlf ? "CR LF" : "LF");
    }
}

TEST(DamagedFilesImage, OnlyDataInsideTheRangeIsKept)
{
    SystemList l;
    l.LoadFile(std::string(ZQ_TEST_DATA_DIR) + "/hex/outside_range.hex");
    ASSERT_EQ(1u, l.list.size());
    DestSystem& d = *l.list.front();
    // Asserted first because the checks below index the image directly.
    ASSERT_EQ(0x1FFF01u, d.Size());
    // 64 bytes 00..3F at the start, whose first 8 the block reaching in from
    // below (bytes 8..15 of it) has overwritten.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(8 + i, d.Data()[i]) << i;
    for (int i = 8; i < 64; ++i)
        EXPECT_EQ(i, d.Data()[i]) << i;
    // Offset 0x1FFF00 is the last one in the image; data reaching past the end is still kept up to
    // and including it.
    EXPECT_EQ(0xAA, d.Data()[d.Size() - 1]);
    std::vector<uint8_t> img = image_of(d);
    EXPECT_EQ(HexFiles::programmed_bytes(img), d.Num());
    int outside = 0;
    // 0x55 and 0x66 mark the data outside the range, so neither may occur anywhere in the image.
    // Counting them gives one failure message instead of one per byte.
    for (uint8_t b : img)
        outside += b == 0x55 || b == 0x66;
    EXPECT_EQ(0, outside);
}

} // namespace
