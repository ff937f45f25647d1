// `zq_update report RECORD...`: the command around the run records'
// summary (CliRecordReport).
#ifndef CLIREPORTCMD_H
#define CLIREPORTCMD_H

#include <string>
#include <vector>

#include "CliExit.h"

struct CliIo;
namespace CLI {
class App;
}

struct CliReportOptions {
    std::vector<std::string> records;
    std::string format = "text";
};

CLI::App* cli_report_setup(CLI::App& app, CliReportOptions& o);
CliExit cli_report_run(const CliIo& io, const CliReportOptions& o);

#endif
