// How a command of zq_update ends: its exit status, how a write ended, and
// the table of exit statuses that the help and the manual page show.
// CliExit stays an enum up to the program's entry, the one place that turns
// it into the process's exit code.
#ifndef CLIEXIT_H
#define CLIEXIT_H

#include <string>
#include <utility>
#include <vector>

enum class CliExit : int {
    Ok = 0,           // every system written and confirmed
    Failed = 1,       // at least one system failed
    Usage = 2,        // bad usage, or an update file that does not load
    NoConnection = 3, // the device could not be reached in update mode
    WrongDevice = 4,  // the device is not the one --expect-hw/--expect-btl name
    RecordLost = 5,   // the write succeeded, but its run record could not be written
    Interrupted = 130 // stopped on request (Ctrl+C, SIGTERM, SIGHUP, output closed)
};

// How a write ended, as the end event and the summary name it. DryRun: the
// plan was shown, nothing written (exit 0).
enum class CliOutcome : int { Ok, Failed, NoConnection, Interrupted, WrongDevice, DryRun };

CliExit cli_exit_status(CliOutcome outcome);
// The status of a write whose record (--log) lost a line: a success becomes
// RecordLost, so that a script knows the device is written but the record
// does not show it; any failure keeps its own status, which says more.
CliExit cli_exit_status(CliOutcome outcome, bool recordLost);
// "ok", "failed", "no connection", "interrupted", "wrong device", "dry run"
const char* cli_outcome_word(CliOutcome outcome);
// The word of a station's unit and of a report's device: the write's word,
// except that a device the write never reached is "not reached", so that the
// line and the report of it read alike.
const char* cli_unit_word(CliOutcome outcome);

// The exit statuses and what they mean: the one table that --help of the
// program and of each command and the manual page show. `byCommand`: the
// words of a command for which the status means something narrower.
struct CliExitStatusRow {
    CliExit status;
    const char* meaning;
    std::vector<std::pair<std::string, std::string>> byCommand; // command, its words
};
const std::vector<CliExitStatusRow>& cli_exit_status_table();
// The meaning of a status in the words of `command` (the general words when
// the command has none of its own).
std::string cli_exit_status_meaning(const CliExitStatusRow& row, const std::string& command);

#endif
