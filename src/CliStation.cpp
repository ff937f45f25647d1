#include "CliStation.h"

#include <cmath>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include "CliApp.h"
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

} // namespace

std::string station_trim(const std::string& line)
{
    const char* blanks = " \t\r\n";
    const size_t from = line.find_first_not_of(blanks);
    if (from == std::string::npos)
        return std::string();
    const size_t to = line.find_last_not_of(blanks);
    return line.substr(from, to - from + 1);
}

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

std::string station_verdict_text(int unit, const std::string& id, const StationUnitResult& r,
                                 bool colour)
{
    const bool pass = r.outcome == CliOutcome::Ok;
    std::string word = pass ? "PASS" : r.outcome == CliOutcome::Interrupted ? "STOP" : "FAIL";
    if (colour)
        word = (pass ? "\033[1;32m" : "\033[1;31m") + word + "\033[0m";
    std::string t = word + " unit " + std::to_string(unit);
    if (!id.empty())
        t += " (" + id + ")";
    if (pass) {
        t += " " + std::to_string(r.systems) + (r.systems == 1 ? " system " : " systems ") +
            cli_fixed1(r.seconds) + " s";
    } else {
        if (!r.failed.empty())
            t += " " + r.failed;
        if (!r.result.empty())
            t += " " + r.result;
    }
    return t;
}

void station_count(StationTotals& totals, CliOutcome outcome)
{
    totals.units++;
    if (outcome == CliOutcome::Ok) {
        totals.passed++;
        totals.failedInRow = 0;
    } else {
        totals.failed++;
        totals.failedInRow++;
    }
}

std::string station_totals_text(const StationTotals& totals, double seconds)
{
    std::string t = std::to_string(totals.units) + (totals.units == 1 ? " unit: " : " units: ") +
        std::to_string(totals.passed) + " passed, " + std::to_string(totals.failed) + " failed";
    if (seconds > 0 && totals.units > 0)
        t += ", " +
            std::to_string(static_cast<long>(std::lround(totals.units * 3600.0 / seconds))) +
            " units/h";
    return t;
}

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
        if (goneSince >= 0 && now - goneSince >= seconds)
            return true;
        hooks.sleep(PollMs);
    }
}

void StationReport::AskForUnit(int unit)
{
    if (!json_)
        cli_print_line(out_,
                       "Scan or press Enter for unit " + std::to_string(unit) + " (Ctrl+D ends)");
}

void StationReport::WaitingFor(int unit)
{
    if (!json_)
        cli_print_line(out_, "waiting for unit " + std::to_string(unit) + " ...");
}

void StationReport::RemoveUnit(int unit)
{
    if (!json_)
        cli_print_line(out_, "remove unit " + std::to_string(unit));
}

void StationReport::UnitEnded(int unit, const std::string& id, const StationUnitResult& r,
                              const StationTotals& totals, double seconds)
{
    if (json_) {
        ordered_json j;
        j["event"] = "unit_end";
        j["unit"] = unit;
        j["unit_id"] = id;
        j["result"] = cli_outcome_word(station_unit_outcome(r.outcome));
        cli_print_line(out_, json_one_line(j));
        return;
    }
    cli_print_line(out_, station_verdict_text(unit, id, r, colour_));
    cli_print_line(out_, station_totals_text(totals, seconds));
}

void StationReport::LineStopped(int failedInRow, int maxFailures)
{
    cli_print_line(err_,
                   "zq_update: line stopped: " + std::to_string(failedInRow) +
                       " failed units in a row (--max-failures " + std::to_string(maxFailures) +
                       "); check the fixture and the file");
}

void StationReport::Ended(const StationTotals& totals, double seconds)
{
    if (json_) {
        ordered_json j;
        j["event"] = "station_end";
        j["units"] = totals.units;
        j["passed"] = totals.passed;
        j["failed"] = totals.failed;
        cli_print_line(out_, json_one_line(j));
        return;
    }
    cli_print_line(out_, "station ended: " + station_totals_text(totals, seconds));
}

namespace {

// What starts unit `unit`: a scanned line (its text is the id) or a device
// that appears (its number is the id). False: the station ends here.
bool next_unit(const StationSetup& setup, const StationHooks& hooks, StationReport& report,
               int unit, std::string& id)
{
    if (setup.next == StationNext::Lines) {
        if (setup.prompt)
            report.AskForUnit(unit);
        std::string line;
        if (hooks.readLine(line) <= 0)
            return false;
        id = station_trim(line);
        return true;
    }
    report.WaitingFor(unit);
    if (!station_wait_present(hooks))
        return false;
    id = std::to_string(unit);
    return true;
}

} // namespace

CliExit station_run(const StationSetup& setup, const StationHooks& hooks)
{
    StationReport report(hooks.out, hooks.err, setup.json, setup.colour);
    StationTotals totals;
    double firstStart = -1;
    bool interrupted = false;
    bool lineStopped = false;
    for (int unit = 1; setup.units <= 0 || unit <= setup.units; unit++) {
        std::string id;
        if ((hooks.stopRequested && hooks.stopRequested()) ||
            !next_unit(setup, hooks, report, unit, id))
            break;
        const double start = hooks.clock();
        if (firstStart < 0)
            firstStart = start;
        const StationUnitResult r = hooks.writeUnit(unit, id);
        station_count(totals, r.outcome);
        report.UnitEnded(unit, id, r, totals, hooks.clock() - firstStart);
        if (r.outcome == CliOutcome::Interrupted) {
            interrupted = true;
            break;
        }
        if (setup.maxFailures > 0 && totals.failedInRow >= setup.maxFailures) {
            lineStopped = true;
            report.LineStopped(totals.failedInRow, setup.maxFailures);
            break;
        }
        const bool last = setup.units > 0 && unit >= setup.units;
        if (setup.next == StationNext::Reconnect && !last) {
            report.RemoveUnit(unit);
            if (!station_wait_gone(hooks, setup.goneSeconds))
                break;
        }
    }
    report.Ended(totals, firstStart < 0 ? 0 : hooks.clock() - firstStart);
    if (interrupted)
        return CliExit::Interrupted;
    return totals.failed > 0 || lineStopped ? CliExit::Failed : CliExit::Ok;
}

// ---------------------------------------------------------------------------
// The command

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
    station
        ->add_option("--gone", o.goneSeconds,
                     "reconnect: seconds the device must stay away before the next unit "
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
    cli_write_guard_options(*station, o.write);
    station->add_flag("--json", o.write.json,
                      "JSON Lines: the events of write, each with unit and unit_id, a unit_end "
                      "after every unit and a station_end at the end");
    cli_write_log_option(*station, o.write);
    cli_help_footer(
        *station,
        std::string(cli_lan_note()) +
            "\n\nCtrl+C between units ends the station with its totals; Ctrl+D (end of "
            "input) ends it in lines mode. A unit that cannot be reached, or is the wrong "
            "device, counts as failed. NO_COLOR set: no colours.",
        {CliExit::Ok, CliExit::Failed, CliExit::Usage, CliExit::Interrupted},
        {"zq_update station fw.hex --lan 192.168.1.8 --log line3.log",
         "zq_update station fw.hex --serial /dev/ttyUSB0 --next reconnect --gone 5"});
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
    while (fgets(buf, sizeof buf, io.in)) {
        line += buf;
        if (!line.empty() && line.back() == '\n')
            return 1;
    }
    return line.empty() ? 0 : 1;
}

// Whether the device answers: looked up at every probe, as a name may move
// to another address while the station waits.
bool present(const CliIo& io, CliTarget& target)
{
    if (!target.IsLan())
        return SerialPort::Present(target.serial);
    unsigned char ip[4];
    if (!cli_resolve_target(io, target, ip))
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
    for (const UpdateSystemResult& s : w.run.systems)
        if (s.status != UpdateSystemStatus::Successful &&
            s.status != UpdateSystemStatus::Interrupted) {
            r.failed = s.name;
            r.result = s.result;
            break;
        }
    if (r.failed.empty() && w.outcome != CliOutcome::Ok)
        r.result = cli_outcome_word(w.outcome);
    return r;
}

StationSetup station_setup(const CliIo& io, const CliStationOptions& o)
{
    StationSetup setup;
    setup.next = o.next == "reconnect" ? StationNext::Reconnect : StationNext::Lines;
    setup.goneSeconds = o.goneSeconds;
    setup.units = o.units;
    setup.maxFailures = o.maxFailures;
    setup.json = o.write.json;
    setup.colour = io.terminal && getenv("NO_COLOR") == nullptr;
    setup.prompt = io.inTerminal;
    return setup;
}

} // namespace

CliExit cli_station_run(const CliIo& io, const CliStationOptions& o)
{
    CliSession session(io, CliVerbosity::Normal);
    CliReporter report = cli_write_reporter(io, o.write);
    UpdateRunRecord record;
    CliLoadedFile file;
    CliExit refused;
    if (!cli_write_prepare(report, o.write, file, record, refused))
        return refused;
    record.station = sys_host_name();

    // Ctrl+C is a stop request for as long as the station runs: between units
    // it ends the station with its totals, during one it stops that write.
    if (io.catchInterrupt)
        io.catchInterrupt(true);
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
    hooks.present = [&io, &target] { return present(io, target); };
    hooks.writeUnit = [&](int unit, const std::string& id) {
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
