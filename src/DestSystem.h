// One destination system (device model) of an update file: recognised from
// identification words at fixed addresses, and its own memory image.
#ifndef DESTSYSTEM_H
#define DESTSYSTEM_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "MemSim.h"

class HexLines;
class HexSection;
class IntelHexDecode;
struct HexText;

class DestSystem : public MemSim {
public:
    DestSystem();
    ~DestSystem();

    // Recognises the model of the section at the stream's position; the
    // position is unchanged afterwards.
    bool Chk(FILE* stream);
    // NoImage: the model was recognised, but there is no memory for its image.
    enum class ReadResult : int { Loaded = 0, BadRecord = -2, NoModel = -3, NoImage = -4 };
    // A ReadResult value.
    int Read(FILE* stream);
    // The same, the section taken from the lines that the file check of this
    // stream kept (read from the stream when they are not those of it).
    int Read(FILE* stream, const HexLines* checked);
    // The same over text in memory from its position, which is moved as
    // the stream would be.
    int Read(HexText* text, const HexLines* checked);
    std::string Id(bool withVersion);
    uint32_t FlashStart();
    uint32_t FlashEnd();
    bool AdrMod();
    uint16_t HwVersion();
    uint16_t SwVersion();
    bool IsFixSpeed();

private:
    // Chk on the section kept from the stream, or on the stream's (or the
    // text's) lines when section is null.
    bool Identify(FILE* stream, HexText* text, const HexSection* section);
    // Builds the image from the reader, from the section when it was kept.
    int Fill(IntelHexDecode& reader, const HexSection* section);
    static void PlaceRecord(void* self, uint32_t adr, const unsigned char* data, unsigned count);

    uint16_t hwVersion;
    uint16_t swVersion;
    uint32_t flashStart;
    uint32_t flashEnd;
    bool adrMode;
    bool fixSpeed;
    std::string name;
    bool identified;
};

// The flash of every model the table knows, in bytes (a word-addressed
// model's words count two each): what the largest update file can carry.
uint64_t dest_models_flash_bytes();

#endif
