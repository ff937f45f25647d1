#include "CliStation.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "RunRecord.h"

using nlohmann::ordered_json;

namespace {

// How often a waiting station looks for the device (and for Ctrl+C).
const unsigned PollMs = 200;

std::string fixed1(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

void put_line(FILE* f, const std::string& text)
{
    fprintf(f, "%s\n", text.c_str());
    fflush(f);
}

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

const char* station_unit_word(CliOutcome outcome)
{
    switch (outcome) {
    case CliOutcome::Ok:
        return "ok";
    case CliOutcome::NoConnection:
        return "no connection";
    case CliOutcome::Interrupted:
        return "interrupted";
    case CliOutcome::Failed:
    case CliOutcome::WrongDevice:
    case CliOutcome::DryRun:
        break;
    }
    return "failed";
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
            fixed1(r.seconds) + " s";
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

int station_run(const StationSetup& setup, const StationHooks& hooks)
{
    StationTotals totals;
    double firstStart = -1;
    bool interrupted = false;
    bool lineStopped = false;
    auto stopWanted = [&hooks] { return hooks.stopRequested && hooks.stopRequested(); };

    for (int unit = 1; setup.units <= 0 || unit <= setup.units; unit++) {
        if (stopWanted())
            break;
        std::string id;
        if (setup.next == StationNext::Lines) {
            if (setup.prompt && !setup.json) {
                fprintf(hooks.out, "Scan or press Enter for unit %d (Ctrl+D ends)\n", unit);
                fflush(hooks.out);
            }
            std::string line;
            if (hooks.readLine(line) <= 0)
                break;
            id = station_trim(line);
        } else {
            if (!setup.json) {
                fprintf(hooks.out, "waiting for unit %d ...\n", unit);
                fflush(hooks.out);
            }
            if (!station_wait_present(hooks))
                break;
            id = std::to_string(unit);
        }

        const double start = hooks.clock();
        if (firstStart < 0)
            firstStart = start;
        const StationUnitResult r = hooks.writeUnit(unit, id);
        station_count(totals, r.outcome);
        const double elapsed = hooks.clock() - firstStart;
        if (setup.json) {
            ordered_json j;
            j["event"] = "unit_end";
            j["unit"] = unit;
            j["unit_id"] = id;
            j["result"] = station_unit_word(r.outcome);
            put_line(hooks.out, json_one_line(j));
        } else {
            put_line(hooks.out, station_verdict_text(unit, id, r, setup.colour));
            put_line(hooks.out, station_totals_text(totals, elapsed));
        }
        if (r.outcome == CliOutcome::Interrupted) {
            interrupted = true;
            break;
        }
        if (setup.maxFailures > 0 && totals.failedInRow >= setup.maxFailures) {
            lineStopped = true;
            put_line(hooks.err,
                     "zq_update: line stopped: " + std::to_string(totals.failedInRow) +
                         " failed units in a row (--max-failures " +
                         std::to_string(setup.maxFailures) + "); check the fixture and the file");
            break;
        }
        const bool last = setup.units > 0 && unit >= setup.units;
        if (setup.next == StationNext::Reconnect && !last) {
            if (!setup.json) {
                fprintf(hooks.out, "remove unit %d\n", unit);
                fflush(hooks.out);
            }
            if (!station_wait_gone(hooks, setup.goneSeconds))
                break;
        }
    }

    const double elapsed = firstStart < 0 ? 0 : hooks.clock() - firstStart;
    if (setup.json) {
        ordered_json j;
        j["event"] = "station_end";
        j["units"] = totals.units;
        j["passed"] = totals.passed;
        j["failed"] = totals.failed;
        put_line(hooks.out, json_one_line(j));
    } else {
        put_line(hooks.out, "station ended: " + station_totals_text(totals, elapsed));
    }
    if (interrupted)
        return static_cast<int>(CliExit::Interrupted);
    return static_cast<int>(totals.failed > 0 || lineStopped ? CliExit::Failed : CliExit::Ok);
}
