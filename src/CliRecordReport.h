// zq_update report: what a set of run-record files says about each device.
// It reads the window's ZQS_Update.log, files of `write --log` and gathered
// `write --json` output alike: record lines and `system_end` events count,
// every other event is passed over, and a line that is no JSON record is
// named (file:line) and counted without ending the report.
//
// The decisions are plain functions over text, so that they can be tried
// without files; cli_record_report is the command around them.
#ifndef CLIRECORDREPORT_H
#define CLIRECORDREPORT_H

#include <cstdio>
#include <string>
#include <vector>

// One system's end (or a run's end before any system) as a record says it.
struct RecordEntry {
    std::string connection;
    std::string system; // empty: the run reached no system ("no connection", "load failed")
    std::string result;
    int code = 0;
    bool hasSw = false;
    long long sw = 0;
    std::string time;
    long long instant = 0; // seconds since 1970 (UTC) of `time`
    bool hasInstant = false;
    std::string run;       // empty in records written before runs had an id
    long long attempt = 0; // 0: not given
    std::string file;
    // The unit a production station wrote (its id, else its number): each
    // unit behind the same connection is a device of its own.
    std::string unit;
    std::string where; // "file:line"
};

// How the report names an entry's device: the connection, and the unit if any.
std::string record_device_name(const RecordEntry& entry);

enum class RecordLineKind : int {
    Entry,   // a record line or a system_end event
    Ignored, // an empty line or another event
    Invalid  // not JSON, or JSON that is no record
};

RecordLineKind record_parse_line(const std::string& line, RecordEntry& entry);

// "2026-12-15T09:12:03+01:00" (or "...Z") as seconds since 1970 in UTC; false
// for anything else.
bool record_time_instant(const std::string& time, long long& instant);

struct RecordInput {
    std::vector<RecordEntry> entries;
    std::vector<std::string> invalid; // "file:line" of each invalid line
};

// Adds the lines of `text`, read from the file `name`, to `input`.
void record_read_text(const std::string& text, const std::string& name, RecordInput& input);

struct SystemStatus {
    RecordEntry latest;
    int attempts = 1; // attempts of the latest run at this system
};

enum class DeviceState : int { Updated, Failed, NotReached };

struct DeviceStatus {
    std::string name; // record_device_name
    std::string connection;
    std::string unit;
    DeviceState state = DeviceState::NotReached;
    std::vector<SystemStatus> systems; // in the order first met
    RecordEntry lastRun;               // the latest entry without a system (not reached)
};

struct RecordSummary {
    std::vector<DeviceStatus> devices; // in the order first met
    int updated = 0;
    int failed = 0;
    int notReached = 0;
    std::vector<std::string> invalid;
};

// Per device and system the latest entry: the latest time, then the higher
// attempt, then the one read last. An entry that appears twice (a
// system_end event and the record line of the same attempt) counts once.
RecordSummary record_summarise(const RecordInput& input);

// "updated", "failed", "not reached"
const char* device_state_name(DeviceState state);

std::string record_report_text(const RecordSummary& summary);
std::string record_report_csv(const RecordSummary& summary);
std::string record_report_json(const RecordSummary& summary);

// 0 when there are devices and every one is updated, else 1.
int record_report_exit(const RecordSummary& summary);

// The command: reads `files`, prints the report in `format` ("text", "csv",
// "json") on `out`, names invalid lines and unreadable files on `err`.
// Returns the exit status: as record_report_exit, 2 when a file cannot be read.
int cli_record_report(const std::vector<std::string>& files, const std::string& format, FILE* out,
                      FILE* err);

#endif
