/*
 * Runs one write after another on units put in turn into a test fixture, and shows a verdict and
 * running totals for each. cli_station_run checks the options, prepares the file once and wraps
 * terminal, clock, device probe and write in StationHooks. station_run then loops over those hooks
 * alone: it gets a start from next_unit, writes, counts, reports, and drops input made meanwhile.
 * The totals, the set of passed ids and the split scan live in that loop and are handed to the
 * helpers. StationReport turns the events into text or JSON lines, and the totals decide the exit
 * status.
 */
#include "CliStation.h"

#include <cmath>
#include <cstdlib>
#include <set>

#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include "CliIo.h"
#include "CliHelp.h"
#include "CliReporter.h"
#include "CliSession.h"
#include "CliText.h"
#include "FileHash.h"
#include "LanPort.h"
#include "SerialPort.h"
#include "SysHost.h"
#include "SysTime.h"
#include "RunRecord.h"

using nlohmann::ordered_json;

namespace {

// How often a waiting station looks for the device (and for Ctrl+C).
const unsigned PollMs = 200;

// "; 2 scans refused", or nothing when every scan was taken.
std::string refused_text(int refused)
{
    // Singular for exactly one: 1 gives "; 1 scan refused", 2 gives "; 2 scans refused". The
    // leading separator is part of the text, so callers append it without testing the count.
    if (refused <= 0)
        return std::string();
    return "; " + std::to_string(refused) + (refused == 1 ? " scan refused" : " scans refused");
}

} // namespace

// Narrows a write's outcome to the four a unit can end with. A wrong device and a dry run become
// Failed. The switch has no default, so a compiler that warns on unhandled enumerators points here
// when an outcome is added; until it is listed, such a value also ends as Failed.
CliOutcome station_unit_outcome(CliOutcome outcome)
{
    switch (outcome) {
    case CliOutcome::Ok:
    case CliOutcome::NoConnection:
    case CliOutcome::Interrupted:
        return outcome;
    case CliOutcome::Failed:
    case CliOutcome::WrongDevice:
    case CliOutcome::DryRun:
        break;
    }
    return CliOutcome::Failed;
}

// Builds the verdict without colour or padding, e.g. "FAIL unit 4 (A17) boot time-out; main no
// answer" for two failed systems. A pass returns early with the system count and the time;
// otherwise the failures are listed, and r.result stands in only when there are none.
std::string station_verdict_text(int unit, const std::string& id, const StationUnitResult& r)
{
    const bool pass = r.outcome == CliOutcome::Ok;
    std::string t = pass ? "PASS" : r.outcome == CliOutcome::Interrupted ? "STOP" : "FAIL";
    t += " unit " + std::to_string(unit);
    if (!id.empty())
        t += " (" + id + ")";
    if (pass)
        return t + " " + std::to_string(r.systems) + (r.systems == 1 ? " system " : " systems ") +
            cli_fixed1(r.seconds) + " s";
    const char* sep = " ";
    for (const StationFailure& f : r.failures) {
        // The separator starts as a space after the unit and turns into "; " once the first
        // failure is written, so nothing trails the last one.
        t += sep + f.system + " " + f.result;
        sep = "; ";
    }
    if (r.failures.empty() && !r.result.empty())
        t += " " + r.result;
    return t;
}

// Pads the text to the terminal's width so that the whole row is coloured. The padding is done
// before the escape codes are added, as those take bytes but no columns. With width 80 and a text
// of 30 bytes, the band is 31 with its leading space and gets 49 more. A longer text is left
// uncut.
std::string station_verdict_line(const std::string& text, bool pass, StationStyle style, int width)
{
    if (style == StationStyle::Plain)
        return text;
    std::string band = " " + text;
    if (width > 0 && band.size() < static_cast<size_t>(width))
        band.append(static_cast<size_t>(width) - band.size(), ' ');
    // Reverse video is used in both styles; Colour adds green for a pass or red for the rest. The
    // closing reset keeps the attributes from running on into the next line.
    const char* on = style == StationStyle::Inverse ? "\033[1;7m"
        : pass                                      ? "\033[1;7;32m"
                                                    : "\033[1;7;31m";
    return on + band + "\033[0m";
}

// Keeps units equal to passed plus failed plus notReached. Refused scans are counted by
// station_run instead, since no unit was started. An interrupted unit lands in failed, and a unit
// that was not reached lengthens the row of failures just as a failed one does; only a pass sets
// the row back to 0.
void station_count(StationTotals& totals, CliOutcome outcome)
{
    totals.units++;
    if (outcome == CliOutcome::Ok) {
        totals.passed++;
        totals.failedInRow = 0;
        return;
    }
    if (outcome == CliOutcome::NoConnection)
        totals.notReached++;
    else
        totals.failed++;
    totals.failedInRow++;
}

std::string station_totals_text(const StationTotals& totals, double seconds)
{
    std::string t = std::to_string(totals.units) + (totals.units == 1 ? " unit: " : " units: ") +
        std::to_string(totals.passed) + " passed, " + std::to_string(totals.failed) + " failed";
    if (totals.notReached > 0)
        t += ", " + std::to_string(totals.notReached) + " not reached";
    // The rate is left out until both minimums are met, since a few units or seconds would give a
    // wild figure; that also keeps a zero time out of the division as long as
    // StationRateMinSeconds is above 0. 12 units in 600 s give 12 * 3600 / 600 = 72 units/h,
    // counting failed units too.
    if (totals.units >= StationRateMinUnits && seconds >= StationRateMinSeconds)
        t += ", " +
            std::to_string(static_cast<long>(std::lround(totals.units * 3600.0 / seconds))) +
            " units/h";
    return t + refused_text(totals.refused);
}

// Returns true once the device answers and false on a stop. The stop is looked at before each
// probe, so a pending stop wins over a device that is already there.
bool station_wait_present(const StationHooks& hooks)
{
    for (;;) {
        if (hooks.stopRequested && hooks.stopRequested())
            return false;
        if (hooks.present())
            return true;
        hooks.sleep(PollMs);
    }
}

// Waits until the device has been away for `seconds` without a break. One probe that finds it
// again starts the count anew, so a brief drop-out, such as a reset, does not pass for a removed
// unit. Returns false on a stop.
bool station_wait_gone(const StationHooks& hooks, double seconds)
{
    double goneSince = -1;
    for (;;) {
        if (hooks.stopRequested && hooks.stopRequested())
            return false;
        const bool there = hooks.present();
        const double now = hooks.clock();
        if (there)
            goneSince = -1;
        else if (goneSince < 0)
            goneSince = now;
        // With 3 seconds and a first miss at 10.0, the wait ends at the first probe from 13.0 on.
        // If a probe at 12.0 finds the device, goneSince goes back to -1 and the 3 seconds start
        // over at the next miss. With 0 seconds the first miss is enough.
        if (goneSince >= 0 && now - goneSince >= seconds)
            return true;
        hooks.sleep(PollMs);
    }
}

void StationReport::AskForUnit(int unit)
{
    if (!setup_.json)
        cli_print_line(out_,
                       "Scan or press Enter for unit " + std::to_string(unit) + " (Ctrl+D ends)");
}

void StationReport::WaitingFor(int unit)
{
    if (!setup_.json)
        cli_print_line(out_, "waiting for unit " + std::to_string(unit) + " ...");
}

void StationReport::RemoveUnit(int unit)
{
    if (!setup_.json)
        cli_print_line(out_, "remove unit " + std::to_string(unit));
}

// In JSON mode a unit gives one unit_end line and no totals; in text mode it gives the totals and
// then the verdict. The caller must have counted this unit already, as the totals shown include
// it.
void StationReport::UnitEnded(int unit, const std::string& id, const StationUnitResult& r,
                              const StationTotals& totals, double seconds)
{
    if (setup_.json) {
        ordered_json j;
        j["event"] = "unit_end";
        j["unit"] = unit;
        j["unit_id"] = id;
        j["result"] = cli_unit_word(station_unit_outcome(r.outcome));
        cli_print_line(out_, json_one_line(j));
        return;
    }
    // The verdict comes last: it is what the operator looks up to read.
    cli_print_line(out_, station_totals_text(totals, seconds));
    cli_print_line(out_,
                   station_verdict_line(station_verdict_text(unit, id, r),
                                        r.outcome == CliOutcome::Ok, setup_.style, setup_.width));
}

// Goes to the error stream, as the refusals below do, so that standard output holds nothing but
// JSON lines when setup_.json is set.
void StationReport::LineStopped(int failedInRow, int maxFailures)
{
    cli_print_line(err_,
                   "zq_update: line stopped: " + std::to_string(failedInRow) +
                       " failed units in a row (--max-failures " + std::to_string(maxFailures) +
                       "); check the fixture and the file");
}

void StationReport::Ended(const StationTotals& totals, double seconds)
{
    if (setup_.json) {
        ordered_json j;
        j["event"] = "station_end";
        j["units"] = totals.units;
        j["passed"] = totals.passed;
        j["failed"] = totals.failed;
        j["not_reached"] = totals.notReached;
        cli_print_line(out_, json_one_line(j));
        return;
    }
    // With no unit written there are no passes or failures to show, but refused scans are still
    // named because they alone make the exit status a failure.
    if (totals.units > 0) {
        cli_print_line(out_, "station ended: " + station_totals_text(totals, seconds));
        return;
    }
    cli_print_line(out_, "station ended: no unit written" + refused_text(totals.refused));
}

// The scan is trimmed and escaped before it is printed: it is a line no id could be read from, and
// control characters in it could otherwise disturb the operator's terminal.
void StationReport::NotAnId(const std::string& line, const std::string& why)
{
    cli_print_line(err_,
                   "zq_update: scan " + station_escape_id(station_trim(line)) +
                       " refused, nothing written: " + why + "; scan the unit's label again");
}

void StationReport::AlreadyPassed(const std::string& id, int unit)
{
    cli_print_line(err_,
                   "zq_update: unit id " + station_escape_id(id) +
                       " already passed in this run, not written again as unit " +
                       std::to_string(unit) +
                       "; put the next unit in the fixture and scan its label (start the "
                       "station with --allow-repeat to write an id again)");
}

void StationReport::Discarded(const std::string& line, int unit)
{
    const std::string text = station_trim(line);
    // A line that is blank after trimming is reported as a press of Enter, since there is no scan
    // text to quote.
    const std::string what =
        text.empty() ? std::string("Enter") : "scan " + station_escape_id(text);
    cli_print_line(err_,
                   "zq_update: " + what + " ignored: made while unit " + std::to_string(unit) +
                       " was being written; a unit starts only from a scan after its "
                       "verdict: put that unit in the fixture and scan it again");
}

// Names both halves of a cut scan: `line` is the end that came after the verdict, `begun` the
// start that drop_pending had already dropped. The operator can thus see that the two belong to
// one label.
void StationReport::RestOfScan(const std::string& line, const std::string& begun, int unit)
{
    const std::string text = station_trim(line);
    const std::string what =
        text.empty() ? std::string("Enter") : "scan " + station_escape_id(text);
    cli_print_line(err_,
                   "zq_update: " + what + " ignored: it ends the scan " +
                       station_escape_id(station_trim(begun)) + " begun while unit " +
                       std::to_string(unit) +
                       " was being written; put that unit in the fixture and scan it again");
}

namespace {

// Start writes the unit, Refused adds to the refused total, Dropped is passed over uncounted, and
// End leaves the station's loop.
enum class NextUnit { Start, Refused, Dropped, End };

// What starts unit `unit`: a scanned line (its text is the id) or a device
// that appears (no id: the unit is its number). Refused: the line is no id
// to write. Dropped: the line ends a scan begun during the last unit
// (`splitScan`, cleared here).
NextUnit next_unit(const StationSetup& setup, const StationHooks& hooks, StationReport& report,
                   const std::set<std::string>& passed, int unit, std::string& id,
                   std::string& splitScan)
{
    if (setup.next == StationNext::Reconnect) {
        report.WaitingFor(unit);
        if (!station_wait_present(hooks))
            return NextUnit::End;
        // No label: the unit is its number within its run. A number as its id
        // would make unit 1 of every station run one device in the report.
        id.clear();
        return NextUnit::Start;
    }
    if (setup.prompt)
        report.AskForUnit(unit);
    std::string line;
    // Zero or less from the reader ends the station, so end of input and a reader's negative
    // result are treated alike.
    if (hooks.readLine(line) <= 0)
        return NextUnit::End;
    // The rest of a scan whose start was dropped with the last unit: no id
    // of any unit, whatever it reads like.
    if (!splitScan.empty()) {
        // The unit number did not move on after the dropped half, and the half was typed during
        // the previous write, hence unit - 1: a rest that arrives while unit 5 is awaited is
        // reported against unit 4. Clearing splitScan afterwards lets the next line count as a
        // normal scan.
        report.RestOfScan(line, splitScan, unit - 1);
        splitScan.clear();
        return NextUnit::Dropped;
    }
    std::string why;
    if (!station_read_id(line, id, &why)) {
        report.NotAnId(line, why);
        return NextUnit::Refused;
    }
    // A label scanned twice is a unit about to be written twice, or the
    // previous unit still in the fixture.
    if (!setup.allowRepeat && !id.empty() && passed.count(id) > 0) {
        report.AlreadyPassed(id, unit);
        return NextUnit::Refused;
    }
    return NextUnit::Start;
}

// A unit starts only from a scan made after the previous verdict was shown:
// a label scanned during a write belongs to a unit that was not in the
// fixture yet, so what came in meanwhile is dropped, each line named.
// Returns the last line when it had no end yet (a scan cut by the verdict),
// else an empty text.
std::string drop_pending(const StationHooks& hooks, StationReport& report, int unit)
{
    // The hook is set only when standard input is a terminal. Without it nothing is dropped, so a
    // prepared list of ids from a pipe or file is worked through in order.
    if (!hooks.takePending)
        return std::string();
    const std::vector<std::string> lines = hooks.takePending();
    for (const std::string& line : lines)
        report.Discarded(line, unit);
    // The lines keep their '\n', which is how a finished scan is told from a cut one. If "A17\n"
    // and "A1" were pending, both are reported as ignored and "A1" is returned; the "8\n" that
    // follows is then taken as its rest and not as the id "8".
    if (lines.empty() || lines.back().empty() || lines.back().back() == '\n')
        return std::string();
    return lines.back();
}

// How a written unit counts: a stop that came after every system was
// written (while the device was reset) leaves a unit that passed, and the
// station ends as between units.
CliOutcome unit_outcome(const StationUnitResult& r, bool& stopped)
{
    // Noted before the outcome may be changed to Ok, because the caller must still end the station
    // after a stop that left a passed unit.
    stopped = r.outcome == CliOutcome::Interrupted;
    if (stopped && r.systemsWritten)
        return CliOutcome::Ok;
    return r.outcome;
}

} // namespace

// Runs units until the count is reached, input ends, a stop is asked for or too many fail in a
// row. Everything that touches the device, the clock or the input goes through `hooks`; out, err,
// clock and writeUnit are used unconditionally, and readLine or present and sleep according to
// setup.next.
CliExit station_run(const StationSetup& setup, const StationHooks& hooks)
{
    StationReport report(hooks.out, hooks.err, setup);
    StationTotals totals;
    std::set<std::string> passed;
    double firstStart = -1;
    bool interrupted = false;
    bool lineStopped = false;
    bool recordLost = false;
    std::string splitScan;
    // `unit` moves on only at the end of a completed pass, so a refused or dropped scan leaves the
    // same number for the next try. With --units 3 and one refused scan, units 1 to 3 are still
    // written. A limit of 0 or less means no limit.
    for (int unit = 1; setup.units <= 0 || unit <= setup.units;) {
        std::string id;
        if (hooks.stopRequested && hooks.stopRequested())
            break;
        const NextUnit next = next_unit(setup, hooks, report, passed, unit, id, splitScan);
        if (next == NextUnit::End)
            break;
        if (next == NextUnit::Dropped)
            continue;
        if (next == NextUnit::Refused) {
            totals.refused++;
            continue;
        }
        const double start = hooks.clock();
        // The station's time starts with the first write, so the wait before the first unit does
        // not lower the units per hour. The pauses between later units do count.
        if (firstStart < 0)
            firstStart = start;
        StationUnitResult r = hooks.writeUnit(unit, id);
        bool stopped = false;
        // Must come before counting and reporting: the totals, the set of passed ids and the
        // verdict all have to see a unit with every system written as passed.
        r.outcome = unit_outcome(r, stopped);
        station_count(totals, r.outcome);
        recordLost = recordLost || r.recordLost;
        // Only a passed id is remembered, so the label of a failed unit can be scanned again for
        // another try.
        if (r.outcome == CliOutcome::Ok)
            passed.insert(id);
        report.UnitEnded(unit, id, r, totals, hooks.clock() - firstStart);
        // Done after the verdict is printed, because the verdict marks the point from which a scan
        // counts for the next unit. Reconnect mode reads no lines and so has none to drop.
        if (setup.next == StationNext::Lines)
            splitScan = drop_pending(hooks, report, unit);
        // Tested before the failure limit, so that a unit stopped by the user is not also reported
        // as a stopped line. `interrupted` stays false if the unit passed, and the exit status
        // then follows from the totals.
        if (stopped) {
            interrupted = r.outcome == CliOutcome::Interrupted;
            break;
        }
        if (setup.maxFailures > 0 && totals.failedInRow >= setup.maxFailures) {
            lineStopped = true;
            report.LineStopped(totals.failedInRow, setup.maxFailures);
            break;
        }
        // After the last unit there is no next one to tell apart, so the station ends at once and
        // does not ask for the unit's removal.
        const bool last = setup.units > 0 && unit >= setup.units;
        if (setup.next == StationNext::Reconnect && !last) {
            report.RemoveUnit(unit);
            // Without this wait the unit just written would still answer and be taken for the next
            // one. A stop here falls between units and does not set `interrupted`.
            if (!station_wait_gone(hooks, setup.goneSeconds))
                break;
        }
        unit++;
    }
    report.Ended(totals, firstStart < 0 ? 0 : hooks.clock() - firstStart);
    if (interrupted)
        return CliExit::Interrupted;
    // The order sets the priority: an interrupted write first, then failures, units not reached
    // and refused scans, and a lost record only when nothing else went wrong. One refused scan
    // among ten passed units still gives Failed.
    if (totals.failed > 0 || totals.notReached > 0 || totals.refused > 0 || lineStopped)
        return CliExit::Failed;
    // Every unit passed, but the record does not say so for all of them.
    return recordLost ? CliExit::RecordLost : CliExit::Ok;
}

// ---------------------------------------------------------------------------
// The command

namespace {

// What the station's help says after its options: the scan rules, the
// verdict, the stops, and the exit statuses.
void station_help_footer(CLI::App& station)
{
    // The length limit is put in from StationIdMaxChars, so the help follows when that constant
    // changes.
    cli_help_footer(
        station,
        std::string(cli_lan_note()) +
            "\n\nLines mode, standard input a terminal: a unit starts only from a scan made "
            "after the previous unit's verdict; what is typed or scanned while a unit is "
            "written is dropped, each line named on standard error, and so is the rest of a "
            "scan begun then and ended after the verdict. Lines from a pipe or a "
            "file are all taken, in order. A unit id is printable UTF-8 of at most " +
            std::to_string(StationIdMaxChars) +
            " characters, otherwise the scan is refused; an id that passed in this run is "
            "refused unless --allow-repeat; one that failed may be scanned again. Refused "
            "scans make the exit status 1.\n\nEach unit ends with its verdict line (on a "
            "terminal a band across its width). Ctrl+C, SIGTERM or SIGHUP between units "
            "ends the station with its totals (exit 0 unless a unit failed); Ctrl+D (end "
            "of input) ends it in lines mode. A unit that cannot be reached (\"not reached\", "
            "as report says) or is the wrong device is a failure. NO_COLOR set: no colours. --gone "
            "outside reconnect "
            "mode, or -q with -v, is a usage error.",
        {CliExit::Ok, CliExit::Failed, CliExit::Usage, CliExit::RecordLost, CliExit::Interrupted},
        {"zq_update station fw.hex --lan 192.168.1.8 --log line3.log",
         "zq_update station fw.hex --serial /dev/ttyUSB0 --next reconnect --gone 5"});
}

} // namespace

// Registers the subcommand and binds its options to `o`. CLI11 keeps references to these fields
// and fills them while parsing, so `o` must outlive the parse.
CLI::App* cli_station_setup(CLI::App& app, CliStationOptions& o)
{
    CLI::App* station = app.add_subcommand(
        "station",
        "A test station: load the file once, then write unit after unit as write does, "
        "with a verdict line and running totals for each");
    cli_write_file_option(*station, o.write);
    cli_target_options(*station, o.write.target);
    station
        ->add_option("--next", o.next,
                     "What starts the next unit: lines (a line on standard input, e.g. from a "
                     "barcode scanner, is the unit's id; the default) or reconnect (a device "
                     "that answers; written once, then the station waits until it is gone)")
        ->check(CLI::IsMember({"lines", "reconnect"}))
        ->type_name("lines|reconnect");
    // The check admits no negative value, which leaves a negative goneSeconds free to mean "not
    // given"; options_fit and station_setup both rely on that.
    station
        ->add_option("--gone", o.goneSeconds,
                     "reconnect only: seconds the device must stay away before the next unit "
                     "(default 3)")
        ->check(CLI::Range(0.0, 3600.0))
        ->type_name("SECONDS");
    station->add_option("--units", o.units, "End after N units")
        ->check(CLI::Range(1, 100000000))
        ->type_name("N");
    station
        ->add_option("--max-failures", o.maxFailures,
                     "Stop the line after N failed units in a row (exit 1)")
        ->check(CLI::Range(1, 100000000))
        ->type_name("N");
    station->add_flag("--allow-repeat", o.allowRepeat,
                      "lines: write an id that already passed in this run again (without it "
                      "such a scan is refused)");
    station->add_flag("-q,--quiet", o.write.quiet,
                      "No progress while a unit is written: the prompts, the verdicts and the "
                      "totals only");
    station->add_flag("-v,--verbose", o.write.verbose,
                      "Also the device's own diagnostic lines (boot loader, end errors, "
                      "time-outs) and the time of each phase on standard error");
    cli_write_guard_options(*station, o.write);
    // Another device is one more failed unit here, not the end of the line.
    station->get_option("--expect-hw")
        ->description("Write only a unit that reports this hardware word (without the "
                      "update-mode bit); otherwise reset it untouched: the unit fails (exit 1)");
    station->get_option("--expect-btl")
        ->description("Write only a unit with this boot loader version; otherwise reset it "
                      "untouched: the unit fails (exit 1)");
    station->add_flag("--json", o.write.json,
                      "JSON Lines: the events of write, each with unit and unit_id, a unit_end "
                      "after every unit and a station_end at the end");
    cli_write_log_option(*station, o.write);
    station_help_footer(*station);
    return station;
}

namespace {

double clock_seconds()
{
    return static_cast<double>(sys_now_ns()) / 1e9;
}

// A scanned line from the entry point's reader, else a plain blocking read.
int read_line(const CliIo& io, std::string& line)
{
    if (io.readLine)
        return io.readLine(line);
    line.clear();
    char buf[512];
    // fgets hands over at most 511 characters a call, so a longer line is joined from several. One
    // of 1200 characters plus its '\n' comes in as 511, 511 and 179, and only the last piece ends
    // the loop.
    while (fgets(buf, sizeof buf, io.in)) {
        line += buf;
        if (!line.empty() && line.back() == '\n')
            return 1;
    }
    // A last line without a line end still counts as a line; the next call then finds nothing and
    // reports the end.
    return line.empty() ? 0 : 1;
}

// Whether the device answers: looked up at every probe, as a name may move
// to another address while the station waits.
bool present(const CliIo& io, const CliTarget& target)
{
    if (!target.IsLan())
        return SerialPort::Present(target.serial);
    unsigned char ip[4];
    // A name that cannot be resolved counts as no device. While the station waits for a unit it
    // just tries again, and while it waits for a removal that time counts as away.
    if (!cli_resolve_target(io, target, ip, nullptr))
        return false;
    return LanPort::Answers(cli_dotted_ipv4(ip), target.port, 500);
}

// A unit's write as its verdict shows it.
StationUnitResult unit_result(const CliWriteResult& w, int systems, double seconds)
{
    StationUnitResult r;
    r.outcome = w.outcome;
    r.systems = systems;
    r.seconds = seconds;
    int written = 0;
    // An interrupted system is neither written nor a failure: it is left out of the verdict's
    // list, but it keeps `written` below the number of systems in the file.
    for (const UpdateSystemResult& s : w.run.systems) {
        if (s.status == UpdateSystemStatus::Successful)
            written++;
        else if (s.status != UpdateSystemStatus::Interrupted)
            r.failures.push_back({s.name, s.result});
    }
    // For a file of 3 systems this needs 3 successes; a stop after that still counts as a pass in
    // unit_outcome, while a stop after 2 does not. The test for more than 0 keeps 0 == 0 from
    // passing as a written unit.
    r.systemsWritten = systems > 0 && written == systems;
    r.recordLost = !w.run.recordError.empty();
    // Gives the verdict a word when no system is there to blame, as when the device was not
    // reached.
    if (r.failures.empty() && w.outcome != CliOutcome::Ok)
        r.result = cli_unit_word(w.outcome);
    return r;
}

StationSetup station_setup(const CliIo& io, const CliStationOptions& o)
{
    StationSetup setup;
    setup.next = o.next == "reconnect" ? StationNext::Reconnect : StationNext::Lines;
    setup.goneSeconds = o.goneSeconds < 0 ? 3 : o.goneSeconds;
    setup.units = o.units;
    setup.maxFailures = o.maxFailures;
    setup.json = o.write.json;
    setup.allowRepeat = o.allowRepeat;
    // The terminal is asked first, so that redirected output gets no escape codes. NO_COLOR counts
    // by being set, whatever its value, and takes away the colour but not the reversed band.
    setup.style = !io.terminal          ? StationStyle::Plain
        : getenv("NO_COLOR") == nullptr ? StationStyle::Colour
                                        : StationStyle::Inverse;
    setup.width = io.width > 0 ? io.width : 80;
    setup.prompt = io.inTerminal;
    return setup;
}

// Options that would do nothing, or contradict each other, are refused
// rather than silently ignored: the operator believes they work.
bool options_fit(const CliStationOptions& o, std::string* why)
{
    if (o.write.quiet && o.write.verbose) {
        *why = "-q (--quiet) and -v (--verbose) contradict each other; give one of them";
        return false;
    }
    // Zero or more means the option was given, so --gone 0 is refused in lines mode as well.
    if (o.next != "reconnect" && o.goneSeconds >= 0) {
        *why = "--gone applies to --next reconnect only; leave it out in lines mode";
        return false;
    }
    if (o.next == "reconnect" && o.allowRepeat) {
        *why = "--allow-repeat applies to lines mode only (reconnect ids never repeat)";
        return false;
    }
    return true;
}

} // namespace

CliExit cli_station_run(const CliIo& io, const CliStationOptions& o)
{
    std::string why;
    if (!options_fit(o, &why)) {
        cli_print_line(io.err, "zq_update station: " + why);
        return CliExit::Usage;
    }
    // The device's own diagnostic lines are noise beside a verdict: only with -v.
    CliSession session(io, o.write.verbose ? CliVerbosity::Verbose : CliVerbosity::Quiet);
    CliReporter report = cli_write_reporter(io, o.write);
    UpdateRunRecord record;
    CliLoadedFile file;
    CliExit refused;
    // The file is loaded and checked once, ahead of the loop. If that fails, `refused` holds the
    // exit status, and no interrupt handling has been switched on that would have to be undone.
    if (!cli_write_prepare(report, o.write, file, record, refused))
        return refused;
    record.station = sys_host_name();

    // Ctrl+C is a stop request for as long as the station runs: between units
    // it ends the station with its totals, during one it stops that write.
    if (io.catchInterrupt)
        io.catchInterrupt(true);
    // CliBusHooks switches interrupt catching on for a write and off again after it, wherever its
    // streams offer that. This copy does not, so Ctrl+C remains a stop request between units too.
    CliIo unitIo = io;
    unitIo.catchInterrupt = nullptr;
    CliTarget target = o.write.target;

    StationHooks hooks;
    hooks.out = io.out;
    hooks.err = io.err;
    hooks.stopRequested = [&io] { return io.stopRequested && io.stopRequested(); };
    hooks.clock = clock_seconds;
    hooks.sleep = [](unsigned ms) { sys_fine_sleep_ms(ms); };
    hooks.readLine = [&io](std::string& line) { return read_line(io, line); };
    // Limited to a terminal, where a line's arrival time says which unit was in the fixture. Lines
    // in a pipe are there from the start and would be lost as pending input.
    if (io.inTerminal && io.takePending)
        hooks.takePending = io.takePending;
    hooks.present = [&io, &target] { return present(io, target); };
    // The lambdas hold references to locals of this function, which is fine because station_run
    // has finished with the hooks before those locals go.
    hooks.writeUnit = [&](int unit, const std::string& id) {
        // Each unit gets its own copy of the prepared record with a fresh run id, so that its
        // number and label do not carry over to the next unit.
        UpdateRunRecord unitRecord = record;
        unitRecord.unit = unit;
        unitRecord.unitId = id;
        unitRecord.run = random_hex(16);
        const double begin = clock_seconds();
        const CliWriteResult w = cli_write_once(session, unitIo, o.write, file, unitRecord);
        return unit_result(w, static_cast<int>(file.systems.size()), clock_seconds() - begin);
    };
    const CliExit status = station_run(station_setup(io, o), hooks);
    if (io.catchInterrupt)
        io.catchInterrupt(false);
    return status;
}
