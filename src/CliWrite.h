// `zq_update write FILE`: every destination system of an update file into
// the device, as the Update button does, with retries, the identity guards,
// a dry run and the run record. A station writes each unit through the same
// pieces.
#ifndef CLIWRITE_H
#define CLIWRITE_H

#include <list>
#include <string>

#include "CliExit.h"
#include "CliLoad.h"
#include "CliTarget.h"
#include "RunRecord.h"
#include "UpdateRun.h"

class CliReporter;
class CliSession;
struct CliRunCounts;
struct CliIo;
namespace CLI {
class App;
}

// How a write goes (write and station).
struct CliWriteOptions {
    std::string file;
    CliTarget target;
    bool json = false;
    bool quiet = false;
    bool verbose = false; // the time of each phase on standard error
    std::string logPath;
    int retries = 0;
    std::string expectSha256; // lower case; empty: any file
    bool expectHw = false;
    unsigned hw = 0;
    bool expectBtl = false;
    unsigned btl = 0;
    bool dryRun = false;
};

CLI::App* cli_write_setup(CLI::App& app, CliWriteOptions& o);
CliExit cli_write_run(const CliIo& io, const CliWriteOptions& o);

// The options that write and station share, as each command adds them.
void cli_write_file_option(CLI::App& command, CliWriteOptions& o);
void cli_write_log_option(CLI::App& command, CliWriteOptions& o);
void cli_write_guard_options(CLI::App& command, CliWriteOptions& o);

// How a run is reported: its outcome and what the summary adds (why there
// was no connection, which device it was).
struct CliWriteEnd {
    CliOutcome outcome = CliOutcome::Failed;
    std::string detail;
};
// The run's outcome in the command line's terms. `stopped`: a stop was
// asked for (a connection that failed then was the user's doing);
// `noConnection` and `wrongDevice`: what the connection and the guards said.
CliWriteEnd cli_write_end(UpdateRunOutcome outcome, bool stopped, const std::string& noConnection,
                          const std::string& wrongDevice);
// Each system of the run written, failed or never started, the latter named
// "(k/n) MODEL" with why the run ended before them.
CliRunCounts cli_run_counts(const UpdateRunResult& run, const std::list<DestSystem*>& systems);

// Whether the device that identified itself is the one expected; `why`
// names what differs.
bool cli_expected_device(const CliWriteOptions& o, unsigned btl, unsigned hw, std::string* why);

struct CliWriteResult {
    CliOutcome outcome = CliOutcome::Failed;
    UpdateRunResult run{UpdateRunOutcome::Busy, 0, {}, {}};
};

// The reporter of one write on the command's streams.
CliReporter cli_write_reporter(const CliIo& io, const CliWriteOptions& o);
// What write and station do before the device is touched: the record file
// is checked, the file hashed (against --expect-sha256) and loaded, the
// record's fields filled and the connection chosen. False when the command
// ends here, with its exit status in `refused`.
bool cli_write_prepare(CliReporter& report, const CliWriteOptions& o, CliLoadedFile& file,
                       UpdateRunRecord& record, CliExit& refused);
// One write of the loaded file; a station's unit when the record names one.
CliWriteResult cli_write_once(CliSession& session, const CliIo& io, const CliWriteOptions& o,
                              const CliLoadedFile& file, const UpdateRunRecord& record);

#endif
