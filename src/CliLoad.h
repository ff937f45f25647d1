// Loading an update file for a command, as the File button does: the
// systems it holds (owned for the length of the command), each system as the
// command line describes it, and what a file that does not load, or may be
// cut off, tells the user.
#ifndef CLILOAD_H
#define CLILOAD_H

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "CliExit.h"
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

// Owns the systems of the loaded file for the length of a command.
struct CliLoadedFile {
    std::list<DestSystem*> systems;
    CliLoadedFile() = default;
    CliLoadedFile(const CliLoadedFile&) = delete;
    CliLoadedFile& operator=(const CliLoadedFile&) = delete;
    ~CliLoadedFile();
};

// Loads the file; false when it does not load (`load` says why). A file that
// loaded but may be cut off gives its warning, else the warning is empty.
bool cli_load_file(const std::string& path, CliLoadedFile& file, UpdLoad& load,
                   std::string& warning);
CliSystemInfo cli_system_info(DestSystem& system);
std::vector<CliSystemInfo> cli_system_infos(const std::list<DestSystem*>& systems);

// Says that the file does not load: the reason on standard error, and with
// `json` its document on standard output. Returns the exit status for it.
CliExit cli_load_failed(FILE* out, FILE* err, const std::string& path, const UpdLoad& load,
                        bool json);
// Says the warning about a file that loaded; with `json` its event too.
void cli_load_warning(FILE* out, FILE* err, const std::string& path, const std::string& warning,
                      bool json);

// {"event":"warning","file":PATH,"warning":TEXT}
std::string cli_warning_json(const std::string& path, const std::string& warning);
// {"file":PATH,"error":TEXT,...} for a file that does not load.
std::string cli_load_failure_json(const std::string& path, const UpdLoad& load);

#endif
