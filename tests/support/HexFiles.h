// Test-side writer of update files: Intel HEX sections for any device model,
// with the identification and version words planted where the program looks
// for them. Written independently of the program's own codec so that tests
// built on it check the program instead of agreeing with it.
//
// Address units: under byte addressing an address counts bytes, under word
// addressing it counts 16-bit words (two bytes each). Every address in this
// API is in the model's units.
//
// Byte order: image bytes are given in MEMORY order, i.e. as the program's
// memory image holds them and as they go to the device. Under word addressing
// memory order is low byte first per word, while the file holds each word
// high byte first; the writer swaps each pair when it writes the text.
//
// Typical use:
//   const HexFiles::Model& m = HexFiles::model_by_name("KLV/GRD");
//   HexFiles::SparseImage img(m.word);
//   img.Put(m.flashStart, {0x11, 0x22, 0x33, 0x44});   // two words
//   std::string text = HexFiles::section_text(m, /*sw=*/12, img);
//   HexFiles::write_text(path, text);
//   std::vector<uint8_t> flash = HexFiles::expected_flash(m, 12, img);
//   // flash == what DestSystem/MemSim holds after loading (0xFF elsewhere)
//   HexFiles::image_sum(flash), HexFiles::programmed_bytes(flash) and
//   HexFiles::expected_blocks(m, flash) give the checksum, the byte count and
//   the blocks the update sends; UpdateFileText/WriteUpdateFile join several
//   sections into one file; TempFile holds a file for the length of a test.
#ifndef HEXFILES_H
#define HEXFILES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace HexFiles {

// One row of the tests' device model table (HexFiles.cpp, which also says
// why the program and the simulated device keep tables of their own).
struct Model {
    const char* name;
    int probe;           // 1..7; rows of the same probe share the probe word
    uint32_t probeAdr;   // address unit of the identification word
    int probeBits;       // 32 or 16
    bool probeWord;      // the probe is read with word addressing
    uint32_t probeValue; // hardware version of this row
    bool hasVersion;     // false: software version is always 0
    uint32_t versionAdr; // address unit of the software version word
    int versionBits;     // 32 or 16
    uint32_t flashStart; // first address unit of the flash range
    uint32_t flashEnd;   // last address unit, inclusive
    bool word;           // word addressing for the model's data
};

// The nine rows, in the order the program tries them.
const std::vector<Model>& models();
// Throws std::out_of_range for an unknown name.
const Model& model_by_name(const std::string& name);

// Size of the model's memory image in bytes.
uint32_t flash_bytes(const Model& m);

// Software version the program reports after loading a section written by
// SectionText(m, sw, ...): sw itself, 0 for a model without version word,
// the probe value for a model whose version word is its probe word.
uint16_t reported_sw_version(const Model& m, uint16_t sw);

// Sparse image: runs of bytes at address units, later writes win.
class SparseImage {
public:
    explicit SparseImage(bool word = false) : word_(word) { }
    bool Word() const { return word_; }

    // Bytes in memory order starting at address unit adr. Under word
    // addressing the count must be even (throws std::invalid_argument).
    void Put(uint32_t adr, const std::vector<uint8_t>& bytes);
    void Put(uint32_t adr, const uint8_t* bytes, size_t n);
    // Removes the bytes of the given address units (count in units).
    void Erase(uint32_t adr, uint32_t units);

    // Normalised runs: key = byte index (address unit x unit size),
    // non-overlapping, non-adjacent, ascending.
    const std::map<uint64_t, std::vector<uint8_t>>& Runs() const { return runs_; }

private:
    bool word_;
    std::map<uint64_t, std::vector<uint8_t>> runs_;
};

struct HexOptions {
    int recordBytes = 16;     // data bytes per record, 1..255 (even under word addressing)
    bool crlf = false;        // CR LF line ends instead of LF
    bool upperCase = true;    // hex digits A-F instead of a-f
    bool startLinear = false; // a start linear address record before the end record
};

// The image with the model's identification word (value of the row) and,
// where the model has one, its software version word planted. Bytes of the
// probe words of EARLIER probes that would be found in the section (same
// addressing) are arranged not to be found: a 32-bit or byte-addressed word is
// split across two records by SectionText (data kept); a word-addressed 16-bit
// unit cannot be split and is erased from the image.
SparseImage planted(const Model& m, uint16_t sw, const SparseImage& img);

// Text of one section: extended linear address records as needed, data
// records of at most recordBytes bytes (never crossing a 64 Ki-unit boundary,
// never splitting a planted word), the end-of-file record. Plants as Planted().
std::string section_text(const Model& m, uint16_t sw, const SparseImage& img,
                         const HexOptions& o = HexOptions());

// Text of an arbitrary image, nothing planted. splitAt: address units at
// which a record must begin (a record ends before them).
std::string raw_section_text(const SparseImage& img, const HexOptions& o = HexOptions(),
                             const std::vector<uint32_t>& splitAt = {},
                             const std::vector<std::pair<uint32_t, uint32_t>>& keepTogether = {});

// Memory image the program builds for the section: FlashBytes(m) bytes of
// 0xFF with the planted image's bytes inside the flash range placed over them.
std::vector<uint8_t> expected_flash(const Model& m, uint16_t sw, const SparseImage& img);

// The image checksum the program sends: complement of the sum of the first
// size/4 little-endian 32-bit words.
uint32_t image_sum(const std::vector<uint8_t>& flash);
// Number of bytes that are not 0xFF.
int programmed_bytes(const std::vector<uint8_t>& flash);

// The blocks the update sends for a memory image: runs of whole units (4
// bytes, 8 under word addressing) that are not all 0xFF, cut at `room`
// bytes; a tail shorter than one unit is never sent. adr is in the model's
// address units.
struct Block {
    uint32_t adr;
    std::vector<uint8_t> bytes;
};
std::vector<Block> expected_blocks(const Model& m, const std::vector<uint8_t>& flash,
                                   int room = 256);

// One line of Intel HEX (no line end), any record type, checksum computed.
std::string record(uint8_t type, uint16_t adr, const std::vector<uint8_t>& data,
                   bool upperCase = true);

// A section of a multi-section file.
struct Section {
    const Model* model;
    uint16_t sw;
    SparseImage image;
};
std::string update_file_text(const std::vector<Section>& sections,
                             const HexOptions& o = HexOptions());
// expected_flash() of one section.
std::vector<uint8_t> expected_flash(const Section& s);

// Deterministic random image inside [start, start + units): runs of random
// bytes separated by erased gaps; about fillPercent of the units programmed.
SparseImage random_image(uint32_t start, uint32_t units, bool word, uint32_t seed,
                         int fillPercent = 50);

// A section of the named model with a random image inside the first `units`
// address units of its flash range.
Section random_section(const std::string& model, uint16_t sw, uint32_t units, uint32_t seed,
                       int fillPercent = 60);

// A section of the named model holding `bytes` (memory order) at the start
// of its flash range.
Section section_with(const std::string& model, uint16_t sw, const std::vector<uint8_t>& bytes);

// What the program shows for a loaded system of the named model: "NAME Vn",
// with the software version it reports (ReportedSwVersion).
std::string version_text(const std::string& model, uint16_t sw);

// A file with the given text in the temporary directory for one test:
// written on construction, removed (with its open stream) on destruction.
class TempFile {
public:
    explicit TempFile(const std::string& text, const std::string& stem = "zq_hex");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }
    bool Ok() const { return ok_; }
    // A read stream ("rb") at the start of the file, owned by this object;
    // a second call closes the first stream. Null on failure.
    FILE* Open();

private:
    std::string path_;
    FILE* stream_ = nullptr;
    bool ok_ = false;
};

// Writes UpdateFileText(sections, o) to path. Returns false on failure.
bool write_update_file(const std::string& path, const std::vector<Section>& sections,
                       const HexOptions& o = HexOptions());

// Writes text to path in binary mode. Returns false on failure.
bool write_text(const std::string& path, const std::string& text);
// The bytes of a file as they stand; empty when it cannot be read.
std::string read_text(const std::string& path);
// The lines of a text without their line feeds; a last line without one
// counts too.
std::vector<std::string> lines(const std::string& text);
// A fresh path in the system's temporary directory (file not created).
std::string temp_path(const std::string& stem, const std::string& ext = ".hex");

} // namespace HexFiles

#endif
