// zq_update on a production line: the station's decisions without a device
// (verdicts, totals, the wait for a unit to go), then `station`, `--retries`,
// the guards and the dry run against the simulated device, in-process and as
// the built program (standard input a pipe; in reconnect mode a device that
// comes and goes).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Capture.h"
#include "CliInProcess.h"
#include "CliApp.h"
#include "CliArgs.h"
#include "CliRecordReport.h"
#include "CliStation.h"
#include "ConnectManager.h"
#include "FileHash.h"
#include "HexFiles.h"
#include "HybridClock.h"
#include "JsonLines.h"
#include "ProgramRun.h"
#include "ScratchDir.h"
#include "SimProcess.h"
#include "SkipWithoutSim.h"

using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// Decisions without a device

TEST(StationText, VerdictsAndTotals)
{
    StationUnitResult pass;
    pass.outcome = CliOutcome::Ok;
    pass.systems = 2;
    pass.seconds = 13.74;
    StationUnitResult endError;
    endError.outcome = CliOutcome::Failed;
    endError.failures = {{"KLV/BRK", "end error"}};
    StationUnitResult twoFailed;
    twoFailed.outcome = CliOutcome::Failed;
    twoFailed.failures = {{"KLV/BRK", "end error"}, {"KLV/MOT", "no answer"}};
    StationUnitResult none;
    none.outcome = CliOutcome::NoConnection;
    none.result = "not reached";

    struct Case {
        int unit;
        const char* id;
        const StationUnitResult& r;
        const char* text;
    } cases[] = {
        {12, "SN0042", pass, "PASS unit 12 (SN0042) 2 systems 13.7 s"},
        {13, "SN0043", endError, "FAIL unit 13 (SN0043) KLV/BRK end error"},
        {14, "SN0044", twoFailed, "FAIL unit 14 (SN0044) KLV/BRK end error; KLV/MOT no answer"},
        {3, "", none, "FAIL unit 3 not reached"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(station_verdict_text(c.unit, c.id, c.r), c.text);

    // On a terminal the verdict is a band over the whole width; plain text
    // elsewhere; NO_COLOR keeps the band without its colour.
    struct Look {
        bool pass;
        StationStyle style;
        int width;
        std::string line;
    } looks[] = {
        {true, StationStyle::Plain, 20, "PASS unit 1"},
        {true, StationStyle::Colour, 20, "\033[1;7;32m PASS unit 1        \033[0m"},
        {false, StationStyle::Colour, 20, "\033[1;7;31m PASS unit 1        \033[0m"},
        {false, StationStyle::Inverse, 20, "\033[1;7m PASS unit 1        \033[0m"},
        {true, StationStyle::Colour, 5, "\033[1;7;32m PASS unit 1\033[0m"},
    };
    for (const Look& l : looks)
        EXPECT_EQ(station_verdict_line("PASS unit 1", l.pass, l.style, l.width), l.line);

    StationTotals t;
    for (CliOutcome o : {CliOutcome::Ok, CliOutcome::Failed, CliOutcome::NoConnection})
        station_count(t, o);
    EXPECT_EQ(t.failedInRow, 2);
    station_count(t, CliOutcome::Ok);
    EXPECT_EQ(t.failedInRow, 0);

    // A rate only from 5 units and 5 minutes on: one unit that failed to
    // connect in 0.3 s is no rate of the line.
    StationTotals one;
    station_count(one, CliOutcome::NoConnection);
    StationTotals five;
    for (int i = 0; i < 5; i++)
        station_count(five, CliOutcome::Ok);
    StationTotals four;
    for (int i = 0; i < 4; i++)
        station_count(four, CliOutcome::Ok);
    StationTotals refused = five;
    refused.refused = 2;
    struct Tally {
        const StationTotals& t;
        double seconds;
        const char* text;
    } tallies[] = {
        {one, 0.3, "1 unit: 0 passed, 0 failed, 1 not reached"},
        {four, 3600, "4 units: 4 passed, 0 failed"},
        {five, 299, "5 units: 5 passed, 0 failed"},
        {five, 300, "5 units: 5 passed, 0 failed, 60 units/h"},
        {refused, 10, "5 units: 5 passed, 0 failed; 2 scans refused"},
    };
    for (const Tally& c : tallies)
        EXPECT_EQ(station_totals_text(c.t, c.seconds), c.text);
}

// A scanned line is outside input: taken only as printable UTF-8 of at most
// 64 characters, and named only escaped.
TEST(StationId, ReadsAndRefuses)
{
    struct Case {
        std::string line;
        bool ok;
        std::string id;
        const char* why; // part of the reason
    } cases[] = {
        {"  SN0042\r\n", true, "SN0042", ""},
        {"\n", true, "", ""},
        {"Prüfling-7 µ", true, "Prüfling-7 µ", ""},
        {std::string(64, 'A'), true, std::string(64, 'A'), ""},
        {std::string(32, 'A') + std::string(16, '\xC3'), false, "", "UTF-8"},
        {std::string(65, 'A'), false, "", "65 characters"},
        {std::string(1 << 20, '7'), false, "", "more than the 64"},
        {"\x1b]0;owned\x07\x1b[41mSN1", false, "", "control"},
        {"SN\tA", false, "", "control"},
        {"SN\x7f", false, "", "control"},
        {"SN\xc2\x9b"
         "31m",
         false, "", "control"}, // C1 CSI
        {"SN\xc2\x85"
         "1",
         false, "", "control"}, // C1 NEL
        {"SN\xe2\x80\xae"
         "1NS",
         false, "", "direction"}, // right-to-left override
        {"SN\xe2\x81\xa6"
         "1",
         false, "", "direction"},                   // left-to-right isolate
        {"SN\xe2\x80\x8f", false, "", "direction"}, // right-to-left mark
        {"SN\xc0\xaf", false, "", "UTF-8"},         // overlong
        {"SN\xed\xa0\x80", false, "", "UTF-8"},     // surrogate
        {"SN\xe2\x82", false, "", "UTF-8"},         // cut short
        {"SN\xff", false, "", "UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(station_escape_id(c.line));
        std::string id = "stale", why;
        EXPECT_EQ(station_read_id(c.line, id, &why), c.ok);
        EXPECT_EQ(id, c.id);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    EXPECT_EQ(station_escape_id("\x1b]0;t\x07\"\\"), "\"\\x1B]0;t\\x07\\\"\\\\\"");
    EXPECT_EQ(station_escape_id(std::string(40, 'a')),
              "\"" + std::string(32, 'a') + "\"... (40 bytes)");
}

// A station loop on a scripted line: units written by a stand-in, a device
// whose presence follows a script, a clock that the pauses advance.
struct Line {
    std::deque<std::string> input;
    std::vector<CliOutcome> outcomes; // of units 1, 2, ...; Ok beyond
    std::vector<std::string> written; // ids
    double now = 0;
    std::vector<bool> presence; // per look; the last one holds
    size_t looks = 0;
    int stopAfterUnits = -1; // a stop request once this many units are written
    // Typed or scanned while unit N (the key) was written; dropped by the
    // station on a terminal, read in order otherwise.
    std::map<int, std::vector<std::string>> typedDuring;
    bool terminal = false;
    std::vector<std::string> pending;
    bool systemsWritten = false; // every unit's systems were all written
    std::set<int> recordLost;    // units whose record line was not written
    Capture out, err;

    StationHooks Hooks()
    {
        StationHooks h;
        h.out = out.Stream();
        h.err = err.Stream();
        h.readLine = [this](std::string& line) {
            if (input.empty())
                return 0;
            line = input.front();
            input.pop_front();
            return 1;
        };
        h.present = [this] {
            const bool p = presence.empty() ? true : presence[std::min(looks, presence.size() - 1)];
            looks++;
            return p;
        };
        if (terminal)
            h.takePending = [this] {
                std::vector<std::string> p;
                p.swap(pending);
                return p;
            };
        h.writeUnit = [this](int unit, const std::string& id) {
            for (const std::string& l : typedDuring[unit]) {
                if (terminal)
                    pending.push_back(l);
                else
                    input.push_back(l);
            }
            written.push_back(id);
            StationUnitResult r;
            r.outcome =
                static_cast<size_t>(unit) <= outcomes.size() ? outcomes[unit - 1] : CliOutcome::Ok;
            r.systems = 1;
            r.systemsWritten = systemsWritten;
            r.recordLost = recordLost.count(unit) > 0;
            now += 10;
            return r;
        };
        h.stopRequested = [this] {
            return stopAfterUnits >= 0 && static_cast<int>(written.size()) >= stopAfterUnits;
        };
        h.clock = [this] { return now; };
        h.sleep = [this](unsigned ms) { now += ms / 1000.0; };
        return h;
    }
};

TEST(StationLoop, EndsAndExitStatuses)
{
    struct Case {
        const char* name;
        std::deque<std::string> input;
        std::vector<CliOutcome> outcomes;
        int units;
        int maxFailures;
        int stopAfter;
        int status;
        std::vector<std::string> written;
        const char* last; // the last line of the output
        std::set<int> recordLost = {};
    } cases[] = {
        {"end of input",
         {"SN1\n", " SN2 \n", "\n"},
         {},
         0,
         0,
         -1,
         0,
         {"SN1", "SN2", ""},
         "station ended: 3 units: 3 passed, 0 failed"},
        {"a failed unit",
         {"a", "b", "c"},
         {CliOutcome::Ok, CliOutcome::Failed},
         0,
         0,
         -1,
         1,
         {"a", "b", "c"},
         "station ended: 3 units: 2 passed, 1 failed"},
        {"--units",
         {"a", "b", "c"},
         {},
         2,
         0,
         -1,
         0,
         {"a", "b"},
         "station ended: 2 units: 2 passed, 0 failed"},
        {"--max-failures",
         {"a", "b", "c", "d", "e"},
         {CliOutcome::Failed, CliOutcome::Ok, CliOutcome::Failed, CliOutcome::NoConnection},
         0,
         2,
         -1,
         1,
         {"a", "b", "c", "d"},
         "station ended: 4 units: 1 passed, 2 failed, 1 not reached"},
        {"Ctrl+C between units",
         {"a", "b", "c"},
         {},
         0,
         0,
         1,
         0,
         {"a"},
         "station ended: 1 unit: 1 passed, 0 failed"},
        {"Ctrl+C during a unit",
         {"a", "b"},
         {CliOutcome::Interrupted},
         0,
         0,
         -1,
         130,
         {"a"},
         "station ended: 1 unit: 0 passed, 1 failed"},
        {"no input", {}, {}, 0, 0, -1, 0, {}, "station ended: no unit written"},
        // Every unit passed but the record misses one: not a plain success.
        {"a record line lost",
         {"a", "b"},
         {},
         0,
         0,
         -1,
         5,
         {"a", "b"},
         "station ended: 2 units: 2 passed, 0 failed",
         {2}},
        {"a record line lost and a unit failed",
         {"a", "b"},
         {CliOutcome::Failed},
         0,
         0,
         -1,
         1,
         {"a", "b"},
         "station ended: 2 units: 1 passed, 1 failed",
         {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        line.input = c.input;
        line.outcomes = c.outcomes;
        line.stopAfterUnits = c.stopAfter;
        line.recordLost = c.recordLost;
        StationSetup setup;
        setup.units = c.units;
        setup.maxFailures = c.maxFailures;
        EXPECT_EQ(static_cast<int>(station_run(setup, line.Hooks())), c.status);
        EXPECT_EQ(line.written, c.written);
        const std::vector<std::string> out = HexFiles::lines(line.out.Text());
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), c.last);
        EXPECT_EQ(line.err.Text().find("line stopped") != std::string::npos, c.maxFailures > 0);
    }
}

// The operator scans the next label while unit 1 is still written. On a
// terminal that scan is dropped and named (the unit it names was not in the
// fixture); a program feeding the station has its lines taken in order.
TEST(StationLoop, AScanDuringAUnitDoesNotStartTheNext)
{
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        Line line;
        line.terminal = terminal;
        line.input = {"SN1\n"};
        line.typedDuring[1] = {"SN2\n", "\x1b[31mX\n"};
        StationSetup setup;
        setup.prompt = terminal;
        EXPECT_EQ(static_cast<int>(station_run(setup, line.Hooks())), terminal ? 0 : 1);
        if (terminal) {
            EXPECT_EQ(line.written, std::vector<std::string>{"SN1"});
            EXPECT_NE(line.err.Text().find("scan \"SN2\" ignored: made while unit 1 was being "
                                           "written"),
                      std::string::npos)
                << line.err.Text();
            EXPECT_NE(line.err.Text().find("scan it again"), std::string::npos);
            EXPECT_NE(line.err.Text().find("\"\\x1B[31mX\""), std::string::npos);
        } else {
            // The second line is no id: refused, so the exit status tells.
            EXPECT_EQ(line.written, (std::vector<std::string>{"SN1", "SN2"}));
        }
        EXPECT_EQ(line.err.Text().find('\x1b'), std::string::npos);
        // The verdict is the unit's last line, after the running totals.
        const std::vector<std::string> out = HexFiles::lines(line.out.Text());
        const auto verdict = std::find_if(out.begin(), out.end(), [](const std::string& l) {
            return l.rfind("PASS unit 1", 0) == 0;
        });
        ASSERT_NE(verdict, out.end());
        EXPECT_EQ((verdict - 1)->rfind("1 unit: 1 passed", 0), 0u);
    }
}

// A scan cut by the verdict, its start typed during the unit and its rest
// after, is no unit: both parts are dropped and named, whichever way the cut
// falls; the next whole scan starts the next unit.
TEST(StationLoop, AScanSplitByTheVerdictIsDroppedWhole)
{
    struct Case {
        const char* begun;
        const char* rest;
        const char* named;
    } cases[] = {
        {"SN00", "44\n", "scan \"44\" ignored: it ends the scan \"SN00\" begun while unit 1"},
        {"SN0044", "\n", "Enter ignored: it ends the scan \"SN0044\" begun while unit 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.begun);
        Line line;
        line.terminal = true;
        line.input = {"SN1\n", c.rest, "SN3\n"};
        line.typedDuring[1] = {"SN2\n", c.begun};
        StationSetup setup;
        setup.prompt = true;
        EXPECT_EQ(static_cast<int>(station_run(setup, line.Hooks())), 0) << line.err.Text();
        EXPECT_EQ(line.written, (std::vector<std::string>{"SN1", "SN3"}));
        EXPECT_NE(line.err.Text().find(c.named), std::string::npos) << line.err.Text();
        EXPECT_NE(line.out.Text().find("PASS unit 2 (SN3)"), std::string::npos) << line.out.Text();
    }
}

// An id that passed is not written twice unless the operator says so; one
// that failed may be scanned again after a fix; refused lines are no units.
TEST(StationLoop, RepeatedAndRefusedIds)
{
    struct Case {
        const char* name;
        bool allowRepeat;
        std::vector<std::string> written;
        int status;
        const char* err;
        const char* last;
    } cases[] = {
        {"refused",
         false,
         {"A", "B", "B", "C"},
         1,
         "unit id \"A\" already passed in this run, not written again as unit 4",
         "station ended: 4 units: 3 passed, 1 failed; 2 scans refused"},
        {"--allow-repeat",
         true,
         {"A", "B", "B", "A", "C"},
         1,
         "scan \"\\x1B]0;t\\x07\" refused, nothing written: it holds control characters",
         "station ended: 5 units: 4 passed, 1 failed; 1 scan refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        line.input = {"A", "B", "B", "A", "\x1b]0;t\x07", "C"};
        line.outcomes = {CliOutcome::Ok, CliOutcome::Failed};
        StationSetup setup;
        setup.allowRepeat = c.allowRepeat;
        EXPECT_EQ(static_cast<int>(station_run(setup, line.Hooks())), c.status);
        EXPECT_EQ(line.written, c.written);
        EXPECT_NE(line.err.Text().find(c.err), std::string::npos) << line.err.Text();
        EXPECT_EQ(line.err.Text().find('\x1b'), std::string::npos);
        EXPECT_EQ(HexFiles::lines(line.out.Text()).back(), c.last);
    }
}

// A stop (Ctrl+C, SIGTERM, SIGHUP) that came once every system was written
// ends the station as between units; one in the middle of a write is 130.
TEST(StationLoop, AStopAfterTheLastSystemEndsAsBetweenUnits)
{
    for (bool written : {true, false}) {
        Line line;
        line.input = {"A", "B"};
        line.outcomes = {CliOutcome::Interrupted};
        line.systemsWritten = written;
        EXPECT_EQ(static_cast<int>(station_run(StationSetup(), line.Hooks())), written ? 0 : 130);
        EXPECT_EQ(line.written, std::vector<std::string>{"A"});
        EXPECT_EQ(HexFiles::lines(line.out.Text()).back(),
                  written ? "station ended: 1 unit: 1 passed, 0 failed"
                          : "station ended: 1 unit: 0 passed, 1 failed");
    }
}

// A unit whose device was not reached is "not reached", as the report says
// it, and fails the station.
TEST(StationLoop, JsonEvents)
{
    Line line;
    line.input = {"SN1", "SN2"};
    line.outcomes = {CliOutcome::NoConnection};
    StationSetup setup;
    setup.json = true;
    EXPECT_EQ(static_cast<int>(station_run(setup, line.Hooks())), 1);
    EXPECT_EQ(
        json_lines(line.out.Text()),
        (std::vector<json>{
            json::parse(R"({"event":"unit_end","unit":1,"unit_id":"SN1","result":"not reached"})"),
            json::parse(R"({"event":"unit_end","unit":2,"unit_id":"SN2","result":"ok"})"),
            json::parse(
                R"({"event":"station_end","units":2,"passed":1,"failed":0,"not_reached":1})")}));
}

// Reconnect mode: a unit is written once per appearance. The device that
// answers again within the gone time (it restarts after its reset) is the
// same unit; only one away for the whole time makes room for the next.
TEST(StationLoop, ReconnectWritesOncePerAppearance)
{
    Line line;
    // Each look is 0.2 s apart. Unit 1 is there at once; after its write it
    // restarts (away 1 s), stays, then leaves for good; unit 2 appears.
    std::vector<bool> p{true};
    auto add = [&p](bool v, int n) { p.insert(p.end(), static_cast<size_t>(n), v); };
    add(false, 5); // the restart: 1 s
    add(true, 10);
    add(false, 12); // removed: 2.4 s
    add(true, 1);
    line.presence = p;
    StationSetup setup;
    setup.next = StationNext::Reconnect;
    setup.goneSeconds = 2;
    setup.units = 2;
    EXPECT_EQ(static_cast<int>(station_run(setup, line.Hooks())), 0);
    // No label: each unit is its number within its run, never an id that
    // the next station run would repeat.
    EXPECT_EQ(line.written, (std::vector<std::string>{"", ""}));
    // Unit 2 came only after the device had been away the whole 2 s.
    EXPECT_GE(line.looks, 1u + 5 + 10 + 11);

    // Away only for less than the gone time, over and over: never a second
    // write; Ctrl+C ends the wait.
    Line flicker;
    for (int i = 0; i < 50; i++)
        flicker.presence.insert(flicker.presence.end(), {true, false, false, false});
    flicker.presence.push_back(true);
    StationHooks h = flicker.Hooks();
    h.stopRequested = [&flicker] { return flicker.looks > 150; };
    EXPECT_EQ(static_cast<int>(station_run(setup, h)), 0);
    EXPECT_EQ(flicker.written, std::vector<std::string>{""});
}

TEST(CliGuards, Words)
{
    struct Case {
        const char* text;
        bool ok;
        unsigned value;
    } cases[] = {{"32771", true, 32771}, {"0x8003", true, 0x8003}, {"0XFFFF", true, 0xFFFF},
                 {"65536", false, 0},    {"0x10000", false, 0},    {"0x", false, 0},
                 {"", false, 0},         {"12a", false, 0},        {"-1", false, 0}};
    for (const Case& c : cases) {
        unsigned v = 0;
        EXPECT_EQ(cli_parse_word(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    std::string lower;
    EXPECT_TRUE(cli_parse_sha256(std::string(63, 'A') + "f", lower));
    EXPECT_EQ(lower, std::string(63, 'a') + "f");
    EXPECT_FALSE(cli_parse_sha256(std::string(63, 'a'), lower));
    EXPECT_FALSE(cli_parse_sha256(std::string(63, 'a') + "g", lower));
}

TEST(RunId, DiffersBetweenCalls)
{
    const std::string a = random_hex(16), b = random_hex(16);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

#ifdef ZQ_DEVICE_SIM

// ---------------------------------------------------------------------------
// Against the simulated device, in-process

using Result = ProgramResult;

std::string update_file(const std::string& model, uint32_t units, uint32_t seed)
{
    return HexFiles::update_file_text({HexFiles::random_section(model, 4, units, seed)});
}

// One command line in this process; `lines` is what standard input gives a
// station.
Result run_in_process(std::vector<std::string> args, std::deque<std::string> lines = {})
{
    const CliInProcessResult r = cli_in_process(std::move(args), [&lines](CliIo& io, Capture&) {
        io.readLine = [&lines](std::string& line) {
            if (lines.empty())
                return 0;
            line = lines.front();
            lines.pop_front();
            return 1;
        };
    });
    return {r.status, r.out, r.err};
}

std::vector<json> records(const std::string& path)
{
    return json_lines(HexFiles::read_text(path));
}

class StationSim : public ::testing::Test {
protected:
    HybridClock clock;
    ScratchDir dir{"zq_station"};
    std::unique_ptr<SimProcess> sim;
    std::string file;

    void SetUp() override
    {
        file = dir.File("fw.hex");
        ASSERT_TRUE(HexFiles::write_text(file, update_file("KLV/BRK", 0x400, 21)));
    }
    void TearDown() override { ConnectManager.Close(); }
    void Start(std::vector<std::string> args, SimTransport t = SimTransport::Tcp)
    {
        sim.reset(new SimProcess(ZQ_DEVICE_SIM, t, update_mode_args(args)));
        ASSERT_TRUE(sim->Ok()) << sim->Error();
    }
    std::vector<std::string> Cmd(const char* command, std::vector<std::string> extra = {})
    {
        std::vector<std::string> a{command, file,
                                   sim->Transport() == SimTransport::Tcp ? "--lan" : "--serial",
                                   sim->Connection()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

// Three units, the second refused at its End: its verdict, the totals, exit
// 1, and a record line per unit with its id; with --retries 1 the same line
// ends with every unit written, the refused attempt on record as well.
TEST_F(StationSim, LinesModeWithAndWithoutRetry)
{
    for (int retries : {0, 1}) {
        SCOPED_TRACE("retries " + std::to_string(retries));
        Start({"--refuse-end", "--fault-sessions", "2"});
        const std::string log = dir.File("line" + std::to_string(retries) + ".log");
        Result r =
            run_in_process(Cmd("station", {"--log", log, "--retries", std::to_string(retries)}),
                           {"SN0041\n", "SN0042\n", "SN0043\n"});
        EXPECT_EQ(r.status, retries ? 0 : 1) << r.out << r.err;
        const std::vector<std::string> out = HexFiles::lines(r.out);
        std::vector<std::string> verdicts;
        for (const std::string& l : out)
            if (l.rfind("PASS", 0) == 0 || l.rfind("FAIL", 0) == 0)
                verdicts.push_back(l.substr(0, l.find(')') + 1) +
                                   (l.find("end error") != std::string::npos ? " end error" : ""));
        EXPECT_EQ(verdicts,
                  (std::vector<std::string>{"PASS unit 1 (SN0041)",
                                            retries ? "PASS unit 2 (SN0042)"
                                                    : "FAIL unit 2 (SN0042) end error",
                                            "PASS unit 3 (SN0043)"}));
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().rfind(retries ? "station ended: 3 units: 3 passed, 0 failed"
                                           : "station ended: 3 units: 2 passed, 1 failed",
                                   0),
                  0u)
            << out.back();
        // Three units in seconds: no rate worth showing.
        EXPECT_EQ(r.out.find("units/h"), std::string::npos);

        // Each unit's run begins with its "started" line, before its Start.
        std::vector<json> rec;
        std::vector<int> starts;
        for (const json& j : records(log)) {
            if (j.value("result", "") == "started") {
                starts.push_back(j.value("unit", 0));
                EXPECT_EQ(j.value("count", 0), 1) << j;
            } else {
                if (starts.empty() || starts.back() != j.value("unit", 0))
                    ADD_FAILURE() << "no start line before " << j;
                rec.push_back(j);
            }
        }
        EXPECT_EQ(starts, (std::vector<int>{1, 2, 3}));
        std::vector<std::string> got;
        std::string sha, host;
        for (const json& j : rec) {
            got.push_back(std::to_string(j.value("unit", 0)) + " " + j.value("unit_id", "") + " " +
                          std::to_string(j.value("attempt", 0)) + " " + j.value("result", ""));
            EXPECT_EQ(j.value("tool", ""), ZQ_VERSION);
            EXPECT_EQ(j.value("run", "").size(), 32u);
            sha = j.value("sha256", "");
            host = j.value("station", "");
        }
        std::vector<std::string> want{"1 SN0041 1 successful", "2 SN0042 1 end error",
                                      "3 SN0043 1 successful"};
        if (retries)
            want.insert(want.begin() + 2, "2 SN0042 2 successful");
        EXPECT_EQ(got, want);
        std::string fileSha, error;
        ASSERT_TRUE(sha256_file(file, &fileSha, &error)) << error;
        EXPECT_EQ(sha, fileSha);
        EXPECT_FALSE(host.empty());
        // A unit's attempts share their run; units do not.
        if (retries) {
            ASSERT_EQ(rec.size(), 4u);
            EXPECT_EQ(rec[1]["run"], rec[2]["run"]);
            EXPECT_NE(rec[0]["run"], rec[1]["run"]);
        }
        sim->Stop();
    }
}

TEST_F(StationSim, MaxFailuresStopsTheLine)
{
    Start({"--refuse-end"});
    Result r = run_in_process(Cmd("station", {"--max-failures", "2", "--json"}),
                              {"a\n", "b\n", "c\n", "d\n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line stopped: 2 failed units in a row"), std::string::npos) << r.err;
    EXPECT_EQ(sim->Events("session-end").size(), 2u);
    // Every event names its unit; the station's own close the line.
    const std::vector<json> ev = json_lines(r.out);
    ASSERT_FALSE(ev.empty());
    std::vector<json> units;
    for (const json& e : ev) {
        if (e["event"] == "station_end")
            continue;
        EXPECT_TRUE(e.contains("unit") && e.contains("unit_id")) << e;
        if (e["event"] == "unit_end")
            units.push_back(e);
    }
    EXPECT_EQ(
        units,
        (std::vector<json>{
            json::parse(R"({"event":"unit_end","unit":1,"unit_id":"a","result":"failed"})"),
            json::parse(R"({"event":"unit_end","unit":2,"unit_id":"b","result":"failed"})")}));
    EXPECT_EQ(
        ev.back(),
        json::parse(R"({"event":"station_end","units":2,"passed":0,"failed":2,"not_reached":0})"));
}

// Units that passed while their record lines were lost: each is said at its
// unit, and the station does not end as a plain success.
TEST_F(StationSim, RecordLostIsNoPlainSuccess)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    Start({});
    Result r = run_in_process(Cmd("station", {"-q", "--log", "/dev/full"}), {"a\n", "b\n"});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_NE(r.out.find("station ended: 2 units: 2 passed, 0 failed"), std::string::npos) << r.out;
    size_t lost = 0;
    for (size_t at = r.err.find("the run record was not written"); at != std::string::npos;
         at = r.err.find("the run record was not written", at + 1))
        lost++;
    EXPECT_EQ(lost, 2u) << r.err;
}

// A retry after the link was lost opens it again first: over the
// pseudo-terminal the device drops the line after block 2 of its first
// session.
TEST_F(StationSim, RetryReconnectsAfterALostLink)
{
    Start({"--close-after", "2", "--fault-sessions", "1"}, SimTransport::Pty);
    // The program must notice the lost line, not the silence before it: its
    // waits run at a tenth of real time, so a device slowed down by a busy
    // machine still drops the line within the wait for block 3.
    HybridClock::SetScale(0.1);
    Result r = run_in_process(Cmd("write", {"--retries", "2", "--json"}));
    HybridClock::SetScale(1.0);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> ends;
    for (const json& e : json_lines(r.out))
        if (e["event"] == "system_end")
            ends.push_back(e["result"].get<std::string>() + " " + e["attempt"].dump());
        else if (e["event"] == "system_start" || e["event"] == "progress") {
            EXPECT_TRUE(e.contains("attempt")) << e;
        }
    EXPECT_EQ(ends, (std::vector<std::string>{"error 1", "successful 2"}));
    EXPECT_EQ(sim->Events("pty-reopen").size(), 1u);
}

// A unit whose device was still off does not cost the units after it their
// connection: unit 1 finds nobody at the address, unit 2 the device started
// meanwhile, and is written.
TEST_F(StationSim, AUnitAfterAFailedConnectionConnects)
{
    const std::string address = SimProcess::NextLoopbackAddress();
    std::deque<std::string> lines{"SN1\n", "SN2\n"};
    bool started = true;
    const CliInProcessResult r =
        cli_in_process({"station", file, "--lan", address, "--json"}, [&](CliIo& io, Capture&) {
            io.readLine = [&](std::string& line) {
                if (lines.empty())
                    return 0;
                if (lines.size() == 1) {
                    sim.reset(new SimProcess(ZQ_DEVICE_SIM, SimTransport::Tcp, update_mode_args({}),
                                             address));
                    started = sim->Ok();
                }
                line = lines.front();
                lines.pop_front();
                return 1;
            };
        });
    ASSERT_TRUE(started) << sim->Error();
    std::vector<std::string> units;
    for (const json& e : json_lines(r.out))
        if (e["event"] == "unit_end")
            units.push_back(e["unit_id"].get<std::string>() + " " + e["result"].get<std::string>());
    EXPECT_EQ(units, (std::vector<std::string>{"SN1 not reached", "SN2 ok"})) << r.out << r.err;
    EXPECT_EQ(sim->Events("session-end").size(), 1u);
    EXPECT_EQ(r.status, 1);
}

// Reconnect mode across station runs: unit 1 of a later run is another
// device than unit 1 of an earlier one, so a failed unit stays failed in the
// report of the record they share.
TEST_F(StationSim, ReconnectUnitsOfTwoRunsAreTwoDevices)
{
    const std::string address = SimProcess::NextLoopbackAddress();
    const std::string log = dir.File("reconnect.log");
    for (bool refuse : {true, false}) {
        sim.reset(new SimProcess(ZQ_DEVICE_SIM, SimTransport::Tcp,
                                 update_mode_args(refuse ? std::vector<std::string>{"--refuse-end"}
                                                         : std::vector<std::string>{}),
                                 address));
        ASSERT_TRUE(sim->Ok()) << sim->Error();
        const Result r = run_in_process({"station", file, "--lan", address, "--next", "reconnect",
                                         "--units", "1", "--log", log});
        EXPECT_EQ(r.status, refuse ? 1 : 0) << r.out << r.err;
        sim->Stop();
    }
    Capture out, err;
    EXPECT_EQ(cli_record_report({log}, "text", out.Stream(), err.Stream()), 1) << out.Text();
    EXPECT_NE(out.Text().find("2 devices: 1 updated, 1 failed, 0 not reached"), std::string::npos)
        << out.Text();
}

// The guards and the dry run: what the device saw, and the exit status.
TEST_F(StationSim, GuardsAndDryRun)
{
    Start({"--hw-word", "0x0003", "--btl-version", "7"});
    std::string sha, error;
    ASSERT_TRUE(sha256_file(file, &sha, &error)) << error;
    std::string otherSha = sha;
    otherSha[0] = otherSha[0] == '0' ? '1' : '0';

    struct Case {
        const char* name;
        std::vector<std::string> extra;
        int status;
        bool connects; // the device saw a connection
        bool starts;   // ... and a Start
        const char* says;
    } cases[] = {
        {"wrong hash", {"--expect-sha256", otherSha}, 2, false, false, "SHA-256 is "},
        {"wrong hardware word",
         {"--expect-hw", "0x0004"},
         4,
         true,
         false,
         "hardware word 0x0003, expected 0x0004"},
        {"wrong boot loader", {"--expect-btl", "8"}, 4, true, false, "boot loader V7, expected V8"},
        {"dry run",
         {"--dry-run", "--expect-hw", "3", "--expect-sha256", sha},
         0,
         true,
         false,
         "KLV/BRK V4: "},
        {"all as expected",
         {"--expect-hw", "0x3", "--expect-btl", "0x7", "--expect-sha256", sha},
         0,
         true,
         true,
         "ok: 1 of 1 system written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t connects = sim->Events("connect").size();
        const size_t starts = sim->Events("session-open").size();
        const size_t resets = sim->Events("reset").size();
        const size_t disconnects = sim->Events("disconnect").size();
        Result r = run_in_process(Cmd("write", c.extra));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        // The device logs a moment after the program is done with it.
        const auto t0 = std::chrono::steady_clock::now();
        while (c.connects && sim->Events("disconnect").size() <= disconnects &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(sim->Events("connect").size() > connects, c.connects);
        EXPECT_EQ(sim->Events("session-open").size() > starts, c.starts);
        // Whatever it found, a device that was opened is left reset.
        EXPECT_EQ(sim->Events("reset").size() > resets, c.connects);
    }
    // The dry run's plan names the device and the estimate.
    Result plan = run_in_process(Cmd("write", {"--dry-run"}));
    EXPECT_NE(plan.out.find("dry run: device at " + sim->Connection() +
                            ": boot loader V7, hardware word 0x0003"),
              std::string::npos)
        << plan.out;
    EXPECT_NE(plan.out.find("estimated time on this link: 0:0"), std::string::npos) << plan.out;
}

// Another device at a station is a failed unit, and the station's help says
// so: the exit status its --expect-hw and --expect-btl name is the one it
// ends with.
TEST_F(StationSim, WrongDeviceEndsAsTheHelpSays)
{
    Start({"--hw-word", "0x0003", "--btl-version", "7"});
    const Result help = run_in_process({"station", "--help"});
    ASSERT_EQ(help.status, 0);
    const std::pair<std::string, std::string> guards[] = {{"--expect-hw", "0x0004"},
                                                          {"--expect-btl", "8"}};
    for (const auto& g : guards) {
        SCOPED_TRACE(g.first);
        // The option's description, over its wrapped lines.
        const size_t at = help.out.find("\n  " + g.first + " ");
        ASSERT_NE(at, std::string::npos) << help.out;
        const size_t end = help.out.find("\n  -", at + 1);
        const std::string said = help.out.substr(at, end - at);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(said, m, std::regex(R"(exit\s+(\d+))"))) << said;

        Result r = run_in_process(Cmd("station", {g.first, g.second}), {"SN1\n"});
        EXPECT_EQ(r.status, std::stoi(m[1])) << said << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("FAIL unit 1 (SN1)"), std::string::npos) << r.out;
    }
}

#if defined(ZQ_UPDATE_CLI)

// ---------------------------------------------------------------------------
// The built program


// Scanned lines on a pipe, JSON out: every event of a unit names it.
TEST_F(StationSim, ProgramReadsUnitsFromAPipe)
{
    Start({"--refuse-end", "--fault-sessions", "2"});
    ProgramSetup input;
    input.input = "SN1\nSN2\n  SN3  \n";
    ProgramRun p(ZQ_UPDATE_CLI, Cmd("station", {"--json"}), input);
    Result r = p.Wait(60);
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> units;
    for (const json& e : json_lines(r.out)) {
        if (e["event"] == "unit_end")
            units.push_back(e["unit_id"].get<std::string>() + " " + e["result"].get<std::string>());
        else if (e["event"] != "station_end") {
            EXPECT_TRUE(e.contains("unit")) << e;
        }
    }
    EXPECT_EQ(units, (std::vector<std::string>{"SN1 ok", "SN2 failed", "SN3 ok"}));
}

// No operator: the device comes and goes three times and is written once
// each time, also when it refuses connections for a second right after its
// reset (it restarts). The two ways are tests of their own, so that they run
// beside each other: each waits on the device in real time.
void appear_three_times(const std::string& file, bool restarts)
{
    const std::string address = SimProcess::NextLoopbackAddress();
    std::vector<std::string> args{"--boot-starts", "0"};
    if (restarts)
        args.insert(args.end(), {"--reset-down", "1000"});
    ProgramRun p(ZQ_UPDATE_CLI,
                 {"station", file, "--lan", address, "--next", "reconnect", "--gone", "1.5",
                  "--units", "3"});
    for (int appearance = 1; appearance <= 3; appearance++) {
        SimProcess device(ZQ_DEVICE_SIM, SimTransport::Tcp, args, address);
        ASSERT_TRUE(device.Ok()) << device.Error();
        ASSERT_TRUE(device.WaitForEvent("reset", "", 20)) << "unit " << appearance;
        if (restarts) {
            ASSERT_TRUE(device.WaitForEvent("up", "", 5));
        }
        // Present a while longer: a station that took the restart for
        // a new unit would start writing it again.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(device.Events("session-open").size(), 1u) << "unit " << appearance;
        EXPECT_EQ(device.Events("session-end").size(), 1u) << "unit " << appearance;
        device.Stop();
        // Removed; the next one comes after the station's gone time.
        if (appearance < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    }
    Result r = p.Wait(30);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("station ended: 3 units: 3 passed, 0 failed"), std::string::npos) << r.out;
}

TEST_F(StationSim, ReconnectModeWritesEachAppearanceOnce)
{
    appear_three_times(file, false);
}

TEST_F(StationSim, ReconnectModeWritesEachAppearanceOnceThroughARestart)
{
    appear_three_times(file, true);
}

// The built station with a terminal as its standard input: a scan still
// without its Enter when unit 1's verdict comes is dropped, and so is its
// rest typed after the verdict; the next whole scan is unit 2.
TEST_F(StationSim, TerminalScanCutByTheVerdictIsDroppedWhole)
{
    Start({});
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string out = dir.File("station.out"), err = dir.File("station.err");
    const std::vector<std::string> args{ZQ_UPDATE_CLI,     "station", file, "--lan",
                                        sim->Connection(), "--units", "2"};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The terminal is the program's own, as in a shell.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        close(master);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    auto type = [master](const std::string& text) {
        EXPECT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    // Until `path` holds `text`, at most 30 s.
    auto shows = [](const std::string& path, const std::string& text) {
        for (int i = 0; i < 3000; ++i) {
            if (read_all(path).find(text) != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    };
    type("SN1\n");
    EXPECT_TRUE(sim->WaitForEvent("session-open", "", 20));
    type("SN00");
    EXPECT_TRUE(shows(out, "PASS unit 1 (SN1)")) << read_all(out);
    // The start is dropped with unit 1 before its rest comes.
    EXPECT_TRUE(shows(err, "scan \"SN00\" ignored")) << read_all(err);
    type("44\n");
    EXPECT_TRUE(shows(err, "scan \"44\" ignored: it ends the scan \"SN00\"")) << read_all(err);
    type("SN3\n");
    EXPECT_TRUE(shows(out, "station ended")) << read_all(out);
    int status = -1;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_all(err);
    EXPECT_NE(read_all(out).find("PASS unit 2 (SN3)"), std::string::npos) << read_all(out);
    EXPECT_EQ(read_all(out).find("(44)"), std::string::npos) << read_all(out);
}

#endif // ZQ_UPDATE_CLI

#else
ZQ_SKIPPED_WITHOUT_SIM(StationSim)
#endif // ZQ_DEVICE_SIM

} // namespace
