// `zq_update info FILE`: the destination systems of an update file.
#ifndef CLIINFO_H
#define CLIINFO_H

#include <string>
#include <vector>

#include "CliExit.h"
#include "CliLoad.h"

struct CliIo;
namespace CLI {
class App;
}

struct CliInfoOptions {
    std::string file;
    bool json = false;
};

// Adds the command to the program; its options land in `o`.
CLI::App* cli_info_setup(CLI::App& app, CliInfoOptions& o);
CliExit cli_info_run(const CliIo& io, const CliInfoOptions& o);

std::string cli_info_text(const std::string& path, const std::vector<CliSystemInfo>& systems);
// One JSON document (one line) with the file and its systems, and the
// warning about the file when there is one.
std::string cli_info_json(const std::string& path, const std::vector<CliSystemInfo>& systems,
                          const std::string& warning = std::string());

#endif
