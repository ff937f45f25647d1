// zq_update report: what a set of run-record files says about each device.
// It reads the window's ZQS_Update.log, files of `write --log` and gathered
// `write --json` output alike: record lines and `system_end` events count,
// every other event is passed over, and a line that is no JSON record is
// named (file:line) and counted without ending the report.
//
// A device is the station that reached it, its connection and its unit (the
// unit's id; a unit without a usable id is a device of its own run). Its
// verdict is its latest run's: updated only when every system of that run was
// confirmed. Lines that say which system of how many they are ("number",
// "count") show a run cut short; lines of earlier versions lack them, and
// such a run is judged by the systems it has lines for. A run's "started"
// line (RunRecord.h) makes it the device's latest run from its start: one
// killed before any system ended is incomplete, a failure, never hidden
// behind the run before it.
//
// The lines are read one by one and only each device's latest run is kept:
// memory grows with the devices, not with the files.
//
// The decisions are plain functions over text, so that they can be tried
// without files; cli_record_report is the command around them.
#ifndef CLIRECORDREPORT_H
#define CLIRECORDREPORT_H

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

// One system's end (or a run's end before any system) as a record says it.
struct RecordEntry {
    std::string connection;
    std::string station; // the host that ran it; empty in earlier records
    std::string system;  // empty: the run reached no system ("no connection", ...)
    std::string result;
    int code = 0;
    bool hasSw = false;
    long long sw = 0;
    std::string time;
    long long instant = 0; // seconds since 1970 (UTC) of `time`
    bool hasInstant = false;
    std::string run;       // empty in records written before runs had an id
    long long attempt = 0; // 0: not given
    long long number = 0;  // the system's place in its run; 0: not given
    long long count = 0;   // the systems of its run; 0: not given
    std::string file;
    long long unit = 0; // a station's unit number; 0: none
    std::string unitId; // its id, when valid
    std::string where;  // "file:line"
};

// How the report names an entry's device: the connection, the unit if any,
// and the station if known ("10.0.0.1 SN42 on bench-2").
std::string record_device_name(const RecordEntry& entry);
// The unit part of that name: "SN42", "unit 3 of run 5c1e2a3b", or empty.
std::string record_unit_name(const RecordEntry& entry);

enum class RecordLineKind : int {
    Entry,   // a record line or a system_end event
    Ignored, // an empty line or another event
    Invalid  // not JSON, or JSON that is no record
};

// Reads one line; for an Invalid one, `why` says what is wrong with it.
RecordLineKind record_parse_line(const std::string& line, RecordEntry& entry, std::string* why);

// "2026-12-15T09:12:03+01:00" (or "...Z") as seconds since 1970 in UTC; false
// for anything else.
bool record_time_instant(const std::string& time, long long& instant);

struct SystemStatus {
    RecordEntry latest;
    int attempts = 1; // attempts of the latest run at this system
    // The distinct ends seen of this system in its run (the system_end event
    // and the record line of one attempt are one end; a writer that left the
    // attempt out still counts each end), and the highest attempt number.
    std::vector<std::string> ends; // the first RecordEndsKept of them
    long long endCount = 0;
    long long highestAttempt = 0;
};
constexpr size_t RecordEndsKept = 16;

enum class DeviceState : int { Updated, Failed, NotReached };

struct DeviceStatus {
    std::string name; // record_device_name
    std::string station;
    std::string connection;
    std::string unit; // record_unit_name
    DeviceState state = DeviceState::NotReached;
    // Its latest run: the systems it has lines for (by number, else in the
    // order first met), the systems it should have (0: not known), and its
    // latest line without a system.
    std::string run;
    long long runInstant = 0;
    std::vector<SystemStatus> systems;
    long long count = 0;
    RecordEntry lastRun;
    bool hasLastRun = false;
    // Its latest run has its "started" line (written before its first
    // Start): that run is the device's latest state even without a system
    // line, and every system of its count without a line is missing.
    bool started = false;
    std::vector<long long> missing; // numbers of systems without a line
};

// Lines that are no record: how many, and where the first of them are.
struct RecordInvalid {
    long long count = 0;
    std::vector<std::string> where; // "file:line", at most RecordInvalidListed
    std::vector<std::string> why;   // beside each: what is wrong with it
};
constexpr size_t RecordInvalidListed = 100;

// The devices met so far, each with its latest run; entries are added one by
// one in the order read.
struct RecordTally {
    std::vector<DeviceStatus> devices; // in the order first met
    std::map<std::string, size_t> index;
    RecordInvalid invalid;
    // The report's present, in seconds since 1970 (UTC): this computer's
    // clock when the tally was made.
    long long now = static_cast<long long>(std::time(nullptr));
};
// A line timed later than the present by more than this is invalid: its
// device's state would be pinned to it (the latest time decides) until the
// clocks caught up. The slack leaves room for stations whose clocks drift.
constexpr long long RecordFutureSlackSeconds = 10 * 60;

void record_add(RecordTally& tally, const RecordEntry& entry);
void record_add_invalid(RecordTally& tally, const std::string& where, const std::string& why);
// Adds the line at `where` ("file:line"); one timed in the future (see
// RecordFutureSlackSeconds) is counted invalid.
void record_take_line(RecordTally& tally, const std::string& line, const std::string& where);
// Adds the lines of `text`, read from the file `name`. A line longer than
// RecordLineLimit is refused without being kept.
void record_read_text(const std::string& text, const std::string& name, RecordTally& tally);
constexpr size_t RecordLineLimit = 1 << 20;

struct RecordSummary {
    std::vector<DeviceStatus> devices; // in the order first met
    int updated = 0;
    int failed = 0;
    int notReached = 0;
    RecordInvalid invalid;
};

// Each device's verdict from its latest run: the latest time, then the
// higher attempt, then the one read last.
RecordSummary record_summarise(RecordTally tally);

// "updated", "failed", "not reached"
const char* device_state_name(DeviceState state);

// Printable forms of a field: control bytes (and the C1 controls) as \xHH
// or \u00HH, for the terminal; CSV quoting, with a cell that a spreadsheet
// would take for a formula made plain text.
std::string record_printable(const std::string& text);
std::string record_csv_field(const std::string& text);
// Columns a UTF-8 text takes on a terminal (wide characters 2, combining
// marks 0); and the text cut to at most `columns`, ending in "…" when cut.
size_t record_display_width(const std::string& text);
std::string record_ellipsize(const std::string& text, size_t columns);
// The widest a table cell gets; the whole text is in the CSV and JSON forms.
constexpr size_t RecordCellColumns = 40;

std::string record_report_text(const RecordSummary& summary);
std::string record_report_csv(const RecordSummary& summary);
std::string record_report_json(const RecordSummary& summary);

// 0 when there are devices, every one is updated and every line was read as
// a record or passed over; else 1.
int record_report_exit(const RecordSummary& summary);

// The command: reads `files` line by line, prints the report in `format`
// ("text", "csv", "json") on `out`, names invalid lines and unreadable files
// on `err`. Returns the exit status: as record_report_exit, 2 when a file
// cannot be read.
int cli_record_report(const std::vector<std::string>& files, const std::string& format, FILE* out,
                      FILE* err);

#endif
