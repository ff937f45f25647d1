#include "DestSystem.h"

#include "HexLines.h"
#include "HexSection.h"
#include "IntelHex.h"

namespace {

// The device models, in the order their identification words are probed;
// rows of the same probe share the word and differ in its value, which is the
// hardware version. The software version word is read with the model's
// address units; a 16-bit word is read low byte first in byte units, high
// byte first in word units. Addresses and the flash range (last unit
// included) count in the units shown: bytes or 16-bit words.
//
// Two more copies of this table exist, each written on its own on purpose:
// the tests' (tests/support/HexFiles.cpp, which writes the update files the
// tests load) and the simulated device's (tools/zq_device_sim/SimModels.cpp,
// which takes the flash range from a Start frame's hardware version). A wrong
// value in a shared table would be wrong everywhere and every test would agree
// with it; kept apart, it shows up as a file not recognised as the tests
// expect or an update the device refuses.
struct ModelRow {
    int probe;
    uint32_t probeAdr;
    bool probe32;      // 32-bit word, else 16-bit
    bool probeWordAdr; // the probe is read in word units
    uint32_t value;
    const char* name;
    bool hasVersion;
    uint32_t versionAdr;
    bool version32;
    uint32_t flashStart;
    uint32_t flashEnd;
    bool wordAdr;
};

const bool W32 = true, W16 = false;
const bool Words = true, Bytes = false;

// clang-format off
const ModelRow Models[] = {
  //       identification word                           software version word   flash range
  // probe address     bits units  value   name          has    address     bits first       last        units
    {1,    0x1D1FEFF4, W32, Bytes, 0x7000, "QUA/KM/RTE", true,  0x1D1FEFF0, W32, 0x1D000000, 0x1D1FFF00, Bytes},
    // KLV/ACQ keeps no software version where the program could find it.
    {2,    0x1D1FFFF0, W32, Bytes, 4,      "KLV/ACQ",    false, 0,          W16, 0x1D000000, 0x1D1FFFFF, Bytes},
    {3,    0x1D0FFFF0, W32, Bytes, 0x5001, "KLV/BRK",    true,  0x1D0FEFF4, W32, 0x1D000000, 0x1D0FFFFF, Bytes},
    {4,    0x3E9FFD,   W16, Words, 0,      "KLV/GRD",    true,  0x3E9FFC,   W16, 0x3E8000,   0x3F6000,   Words},
    {4,    0x3E9FFD,   W16, Words, 1,      "KLV/MOTR",   true,  0x3E9FFC,   W16, 0x3E8000,   0x3F6000,   Words},
    {5,    0xBFFED,    W16, Words, 9,      "KLV/XS (1)", true,  0x3E9FFC,   W16, 0x82000,    0xC0000,    Words},
    {5,    0xBFFED,    W16, Words, 10,     "KLV/XS (2)", true,  0x3E9FFC,   W16, 0x82000,    0xC0000,    Words},
    {6,    0x27FFFA,   W16, Words, 11,     "KLV/XS (3)", true,  0x27FFFA,   W16, 0x200000,   0x27C000,   Words},
    {7,    0x08004002, W16, Bytes, 3,      "WN (1)",     true,  0x08004000, W16, 0x08004000, 0x081FFF00, Bytes},
};
// clang-format on

const size_t ModelCount = sizeof Models / sizeof Models[0];

// Every word identification may read: each row's probe word, then its
// version word (looked up, never used, for rows without one).
const size_t WordCount = 2 * ModelCount;

// Looks the words up in one walk over the section's lines, or over the
// stream's text when the section could not be kept.
void find_model_words(FILE* stream, HexText* text, const HexSection* section, HexWord* words)
{
    for (size_t i = 0; i < ModelCount; ++i) {
        const ModelRow& row = Models[i];
        words[2 * i] = {row.probeAdr, row.probeWordAdr, static_cast<uint8_t>(row.probe32 ? 4 : 2),
                        false, 0};
        words[2 * i + 1] = {row.versionAdr, row.wordAdr,
                            static_cast<uint8_t>(row.version32 ? 4 : 2), false, 0};
    }
    if (section)
        section->Find(words, WordCount);
    else if (text)
        IntelHex().SrcWords(text, words, WordCount);
    else
        IntelHex().SrcWords(stream, words, WordCount);
}

} // namespace

uint64_t dest_models_flash_bytes()
{
    uint64_t total = 0;
    for (const ModelRow& row : Models)
        total += (uint64_t{row.flashEnd} - row.flashStart + 1) * (row.wordAdr ? 2u : 1u);
    return total;
}

DestSystem::DestSystem()
    : hwVersion(0), swVersion(0), flashStart(0), flashEnd(0), adrMode(false), fixSpeed(false),
      identified(false)
{ }

DestSystem::~DestSystem() { }

bool DestSystem::Chk(FILE* stream)
{
    HexSection section;
    return Identify(stream, nullptr, section.Load(stream) ? &section : nullptr);
}

bool DestSystem::Identify(FILE* stream, HexText* text, const HexSection* section)
{
    identified = false;
    if (!stream && !text)
        return false;
    HexWord words[WordCount];
    find_model_words(stream, text, section, words);
    for (size_t i = 0; i < ModelCount;) {
        const ModelRow& probe = Models[i];
        size_t next = i;
        while (next < ModelCount && Models[next].probe == probe.probe)
            ++next;
        if (!words[2 * i].found) {
            i = next;
            continue;
        }
        const uint32_t value = words[2 * i].value;
        // The first probe word present decides, whether its value is known or not.
        for (size_t r = i; r < next; ++r) {
            const ModelRow& row = Models[r];
            if (row.value != value)
                continue;
            const HexWord& version = words[2 * r + 1];
            name = row.name;
            hwVersion = static_cast<uint16_t>(value);
            swVersion = static_cast<uint16_t>(row.hasVersion && version.found ? version.value : 0);
            flashStart = row.flashStart;
            flashEnd = row.flashEnd;
            adrMode = row.wordAdr;
            identified = true;
            return true;
        }
        return false;
    }
    return false;
}

int DestSystem::Read(FILE* stream)
{
    return Read(stream, nullptr);
}

int DestSystem::Read(FILE* stream, const HexLines* checked)
{
    // The section's text is read once, if the file check has not already
    // kept it; identification and loading both work on what was kept of it.
    // Without it they read the text itself.
    HexSection section;
    const bool kept = (checked && section.Take(*checked, stream)) || section.Load(stream);
    if (!Identify(stream, nullptr, kept ? &section : nullptr))
        return static_cast<int>(ReadResult::NoModel);
    IntelHexDecode reader(stream);
    return Fill(reader, kept ? &section : nullptr);
}

int DestSystem::Read(HexText* text, const HexLines* checked)
{
    HexSection section;
    const bool kept = (checked && section.Take(*checked, text)) || section.Load(text);
    if (!Identify(nullptr, text, kept ? &section : nullptr))
        return static_cast<int>(ReadResult::NoModel);
    IntelHexDecode reader(text);
    return Fill(reader, kept ? &section : nullptr);
}

int DestSystem::Fill(IntelHexDecode& reader, const HexSection* section)
{
    Set(flashStart, flashEnd, adrMode);
    // Without its image the system would load "successfully" and send
    // nothing; and this is not the end of the file, so not NoModel either.
    if (!Data())
        return static_cast<int>(ReadResult::NoImage);
    if (section) {
        reader.UseSection(section);
        // Record by record straight into the image when the reader would take
        // every record anyway: the same bytes without gathering blocks.
        if (reader.ReadRecords(adrMode, &DestSystem::PlaceRecord, this))
            return static_cast<int>(ReadResult::Loaded);
    }
    unsigned char block[256];
    for (;;) {
        uint32_t adr = 0;
        int len = sizeof block;
        const int r = reader.Read(&adr, block, &len, adrMode);
        if (r == static_cast<int>(IntelHexDecode::ReadResult::End))
            return static_cast<int>(ReadResult::Loaded);
        if (r != static_cast<int>(IntelHexDecode::ReadResult::Block))
            return static_cast<int>(ReadResult::BadRecord);
        Add(adr, block, static_cast<uint16_t>(len));
    }
}

void DestSystem::PlaceRecord(void* self, uint32_t adr, const unsigned char* data, unsigned count)
{
    DestSystem* d = static_cast<DestSystem*>(self);
    if (!d->adrMode) {
        d->Add(adr, data, static_cast<uint16_t>(count));
        return;
    }
    // Word records hold each word high byte first; the image low byte first.
    unsigned char swapped[256];
    for (unsigned i = 0; i + 1 < count; i += 2) {
        swapped[i] = data[i + 1];
        swapped[i + 1] = data[i];
    }
    d->Add(adr, swapped, static_cast<uint16_t>(count & ~1u));
}

std::string DestSystem::Id(bool withVersion)
{
    if (!identified)
        return std::string();
    if (!withVersion)
        return name;
    return name + " V" + std::to_string(swVersion);
}

uint32_t DestSystem::FlashStart()
{
    return flashStart;
}
uint32_t DestSystem::FlashEnd()
{
    return flashEnd;
}
bool DestSystem::AdrMod()
{
    return adrMode;
}
uint16_t DestSystem::HwVersion()
{
    return hwVersion;
}
uint16_t DestSystem::SwVersion()
{
    return swVersion;
}
bool DestSystem::IsFixSpeed()
{
    return fixSpeed;
}
