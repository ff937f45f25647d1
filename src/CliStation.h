// `zq_update station`: a test station that writes unit after unit with one
// command. The loop decides what starts the next unit, what the line shows
// and when it stops; writing a unit, reading a line and asking whether a
// device is there are handed in, so every decision runs without a device.
#ifndef CLISTATION_H
#define CLISTATION_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "CliExit.h"
#include "CliStationId.h"
#include "CliWrite.h"

struct CliIo;
namespace CLI {
class App;
}

// What starts the next unit.
enum class StationNext : int {
    Lines,    // a line on standard input (a barcode scanner, Enter); its text is the unit's id
    Reconnect // a device that appears; no id: the unit is its number within its run
};

// A system that failed, and how ("end error").
struct StationFailure {
    std::string system;
    std::string result;
};

// How one unit's write ended, as the verdict shows it.
struct StationUnitResult {
    CliOutcome outcome = CliOutcome::Failed;
    int systems = 0;                      // systems the file holds
    double seconds = 0;                   // of the write, from connecting to the reset
    std::vector<StationFailure> failures; // every failed system, in the file's order
    std::string result;                   // what went wrong before any system ("no connection")
    // Every system of the file was written and ended well: a stop that came
    // after that (while the device was reset) left a written unit.
    bool systemsWritten = false;
    // The unit's line of the run record could not be written.
    bool recordLost = false;
};

struct StationTotals {
    int units = 0;
    int passed = 0;
    int failed = 0;
    // Units whose device the write never reached: failures like `failed`
    // (exit status, --max-failures), counted apart as the report counts them.
    int notReached = 0;
    int failedInRow = 0;
    int refused = 0; // scans refused: not an id, or an id that passed already
};

// How a verdict looks: plain text, or a band over the terminal's whole width
// in inverse video (green or red, or without colour when NO_COLOR is set).
enum class StationStyle { Plain, Inverse, Colour };

// "PASS unit 12 (SN0042) 2 systems 13.7 s" / "FAIL unit 13 (SN0043) KLV/BRK end
// error; KLV/MOT verify error".
std::string station_verdict_text(int unit, const std::string& id, const StationUnitResult& r);
// The verdict as the operator sees it: `text` padded to `width` columns and
// shown inverse (a band readable from across the fixture), or as it is.
std::string station_verdict_line(const std::string& text, bool pass, StationStyle style, int width);
// How a unit counts: ok, failed, no connection or interrupted (a wrong
// device is a failed unit); its word is cli_unit_word's ("not reached" for no
// connection, as the report says).
CliOutcome station_unit_outcome(CliOutcome outcome);
// Counts a unit that ended.
void station_count(StationTotals& totals, CliOutcome outcome);
// A rate over fewer units or a shorter time says nothing about the line.
const int StationRateMinUnits = 5;
const double StationRateMinSeconds = 300;
// "3 units: 2 passed, 1 failed" (", 1 not reached" when one was); with
// ", 410 units/h" (over `seconds` since
// the first unit began) from StationRateMinUnits units and
// StationRateMinSeconds on; "; 1 scan refused" when one was.
std::string station_totals_text(const StationTotals& totals, double seconds);

// What the station is given.
struct StationSetup {
    StationNext next = StationNext::Lines;
    double goneSeconds = 3;
    int units = 0;       // 0: no limit
    int maxFailures = 0; // failed units in a row that stop the line; 0: no limit
    bool json = false;
    StationStyle style = StationStyle::Plain;
    int width = 80;           // of the terminal, for the verdict's band
    bool prompt = false;      // standard input is a terminal: ask for each unit
    bool allowRepeat = false; // an id that passed in this run may be written again
};

// The station's only printer: the prompts, each unit's verdict and the
// running totals (or the unit_end events with --json), the line stopped,
// and the totals at the end.
class StationReport {
public:
    StationReport(FILE* out, FILE* err, const StationSetup& setup)
        : out_(out), err_(err), setup_(setup)
    { }
    // Lines mode, standard input a terminal: the operator is asked.
    void AskForUnit(int unit);
    // Reconnect mode: waiting for the device, and asking for it to go.
    void WaitingFor(int unit);
    void RemoveUnit(int unit);
    // `seconds`: since the first unit began.
    void UnitEnded(int unit, const std::string& id, const StationUnitResult& r,
                   const StationTotals& totals, double seconds);
    void LineStopped(int failedInRow, int maxFailures);
    void Ended(const StationTotals& totals, double seconds);
    // A scanned line that is not taken as a unit id.
    void NotAnId(const std::string& line, const std::string& why);
    void AlreadyPassed(const std::string& id, int unit);
    // A line typed or scanned while unit `unit` was being written, dropped.
    void Discarded(const std::string& line, int unit);
    // The line that ends a scan `begun` while unit `unit` was written (the
    // start dropped with that unit), dropped as well.
    void RestOfScan(const std::string& line, const std::string& begun, int unit);

private:
    FILE* out_;
    FILE* err_;
    StationSetup setup_;
};

struct StationHooks {
    FILE* out = stdout;
    FILE* err = stderr;
    // Reads the next line: 1 read, 0 end of input, -1 stopped.
    std::function<int(std::string& line)> readLine;
    // Lines mode on a terminal: takes what was typed or scanned since the
    // last read and drops it: its lines, each with its "\n", the last one
    // maybe without (a scan still being typed, whose rest the station drops
    // too). Unset: a pipe or a file, whose lines are all taken in order.
    std::function<std::vector<std::string>()> takePending;
    // True while the device answers (reconnect): a connection is accepted or
    // the port opens.
    std::function<bool()> present;
    // Writes one unit, as `write` does.
    std::function<StationUnitResult(int unit, const std::string& id)> writeUnit;
    // The user asked to stop (Ctrl+C).
    std::function<bool()> stopRequested;
    // Seconds of a monotonic clock, and a pause in milliseconds.
    std::function<double()> clock;
    std::function<void(unsigned ms)> sleep;
};

// Waits until `present` answers true (true), or a stop request (false).
bool station_wait_present(const StationHooks& hooks);
// Waits until `present` has answered false for `seconds` in a row (true), or
// a stop request (false). A device that comes back sooner (it restarts after
// its reset) starts the count again.
bool station_wait_gone(const StationHooks& hooks, double seconds);

// The loop; returns the exit status: Ok every unit passed, Failed a unit
// failed, a scan was refused or the line stopped after --max-failures,
// RecordLost every unit passed but a record line was lost, Interrupted
// stopped during a unit.
CliExit station_run(const StationSetup& setup, const StationHooks& hooks);

// `zq_update station FILE`: the command around the loop.
struct CliStationOptions {
    CliWriteOptions write; // file, connection, guards, --json, --log
    std::string next = "lines";
    double goneSeconds = -1; // -1: not given (3 s in reconnect mode)
    bool allowRepeat = false;
    int units = 0;
    int maxFailures = 0;
};
CLI::App* cli_station_setup(CLI::App& app, CliStationOptions& o);
CliExit cli_station_run(const CliIo& io, const CliStationOptions& o);

#endif
