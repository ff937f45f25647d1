// Loading an update file for a command, as the File button does: the
// systems it holds (owned for the length of the command), each system as the
// command line describes it, and what a file that does not load, or may be
// cut off, tells the user. Data only: the commands and the write's reporter
// print it.
#ifndef CLILOAD_H
#define CLILOAD_H

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "UpdateFile.h"

class DestSystem;

// One destination system of a loaded file, as `info` lists it and as a write
// announces it.
struct CliSystemInfo {
    std::string name; // without version
    uint16_t sw = 0;
    uint16_t hw = 0;
    uint32_t flashStart = 0;  // address units
    uint32_t flashEnd = 0;    // inclusive
    bool word = false;        // word addressing
    uint32_t bytes = 0;       // programmed bytes (not 0xFF)
    uint32_t blocks = 0;      // Block and ShortBlock frames the image needs
    uint32_t checksum = 0;    // the End frame's image checksum
    uint32_t undelivered = 0; // programmed bytes no block can carry
};

// Owns the systems of the loaded file for the length of a command, with what
// the load gave.
struct CliLoadedFile {
    std::list<DestSystem*> systems;
    UpdLoad load;
    // A file that loaded but may be cut off: what to tell the user; empty
    // otherwise.
    std::string warning;
    CliLoadedFile() = default;
    CliLoadedFile(const CliLoadedFile&) = delete;
    CliLoadedFile& operator=(const CliLoadedFile&) = delete;
    ~CliLoadedFile();
};

// Loads the file into `file`. False when it does not load, with the reason
// (the one sentence that names the file) to *why.
bool cli_load_file(const std::string& path, CliLoadedFile& file, std::string* why);
CliSystemInfo cli_system_info(DestSystem& system);
std::vector<CliSystemInfo> cli_system_infos(const std::list<DestSystem*>& systems);

// {"event":"warning","file":PATH,"warning":TEXT}
std::string cli_warning_json(const std::string& path, const std::string& warning);
// {"file":PATH,"error":TEXT,...} for a file that does not load; `reason` is
// what cli_load_file gave for it.
std::string cli_load_failure_json(const std::string& path, const UpdLoad& load,
                                  const std::string& reason);

#endif
