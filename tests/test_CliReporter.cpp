// The report of a write in its three forms, and the progress bar's pieces,
// driven step by step with a clock of the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Capture.h"
#include "CliPlan.h"
#include "CliProgress.h"
#include "CliReporter.h"
#include "JsonLines.h"
#include "RunRecord.h"

namespace {

double fakeNow = 0;
double fake_clock()
{
    return fakeNow;
}

CliSystemInfo brk()
{
    CliSystemInfo s;
    s.name = "KLV/BRK";
    s.sw = 4;
    s.hw = 0x5001;
    s.flashStart = 0x1D000000;
    s.flashEnd = 0x1D0FFFFF;
    s.bytes = 1000;
    s.blocks = 5;
    s.checksum = 0x12345678;
    return s;
}

UpdateSystemResult ended(const std::string& result, int code)
{
    UpdateSystemResult e;
    e.name = "KLV/BRK";
    e.result = result;
    e.code = code;
    e.blocks = 5;
    e.sw = 4;
    e.bytes = 1000;
    e.checksum = 0x12345678;
    e.seconds = 1.25;
    e.time = "2026-12-15T09:12:03+01:00";
    return e;
}

// A run's systems: `count` in the file, so many written and failed, the
// rest not tried (named "(k/n) KLV/XS (3)") for `why`.
CliRunCounts counts(int count, int written, int failed, const std::string& why = "")
{
    CliRunCounts c;
    c.count = count;
    c.written = written;
    c.failed = failed;
    for (int k = written + failed + 1; k <= count; k++)
        c.notTried.push_back("(" + std::to_string(k) + "/" + std::to_string(count) +
                             ") KLV/XS (3)");
    c.notTriedWhy = why;
    return c;
}

nlohmann::ordered_json record_of(const UpdateSystemResult& e)
{
    UpdateRunRecord where;
    where.file = "fw.hex";
    where.connection = "10.0.0.2";
    return run_record_json(where, e);
}

} // namespace

// A dry run that needed the boot requests resets the device, so the write it
// plans needs them again: the estimate counts them, and the plan says so.
TEST(ZqUpdateReport, DryRunEstimateCountsTheBootRequests)
{
    CliSystemInfo one;
    one.name = "KLV/BRK";
    one.blocks = 4;
    for (const bool lan : {true, false}) {
        SCOPED_TRACE(lan ? "lan" : "serial");
        const double ready = cli_estimate_seconds({one}, lan);
        const double booting = cli_estimate_seconds({one}, lan, 20);
        EXPECT_GE(booting - ready, 20 * 0.5) << "each request waits 500 ms";
        EXPECT_LT(booting - ready, 20 * 0.6);
    }
    const std::string plain = cli_plan_text("dev", 256, 1, {one}, 1.0);
    EXPECT_EQ(plain.find("boot requests"), std::string::npos) << plain;
    const std::string booted = cli_plan_text("dev", 256, 1, {one}, 11.0, 20);
    EXPECT_NE(booted.find("estimated time on this link: 0:11 (with the 20 boot requests"),
              std::string::npos)
        << booted;
}

TEST(ZqUpdateReport, BarPieces)
{
    struct Rate {
        double bps;
        const char* text;
    } rates[] = {{0, "0 B/s"}, {812.7, "812 B/s"}, {11230, "11.2 kB/s"}, {1.5e6, "1.5 MB/s"}};
    for (const Rate& r : rates)
        EXPECT_EQ(cli_rate_text(r.bps), r.text);
    struct Dur {
        double s;
        const char* text;
    } durs[] = {{0, "0:00"}, {6.2, "0:07"}, {754, "12:34"}, {3723, "1:02:03"}, {-5, "0:00"}};
    for (const Dur& d : durs)
        EXPECT_EQ(cli_duration_text(d.s), d.text);

    const std::string line = cli_progress_line("KLV/BRK", 50, 3, 6, 2048, 4, 80);
    EXPECT_EQ(line.rfind("KLV/BRK [", 0), 0u) << line;
    EXPECT_NE(line.find(" 50%  3/6 blocks  2.0 kB/s  0:04 left"), std::string::npos) << line;
    const size_t open = line.find('['), close = line.find(']');
    const std::string bar = line.substr(open + 1, close - open - 1);
    EXPECT_EQ(std::count(bar.begin(), bar.end(), '#'), (long)bar.size() / 2) << bar;
    EXPECT_LT(line.size(), 80u);
    // Never past the terminal's edge, never past 100.
    EXPECT_LE(cli_progress_line(std::string(200, 'x'), 150, 9, 9, 1, 1, 40).size(), 39u);
    EXPECT_NE(cli_progress_line("x", 150, 9, 9, 0, 0, 80).find("100%"), std::string::npos);
    // The bar keeps its length as the figures appear.
    EXPECT_EQ(cli_progress_line("x", 10, 1, 100, 0, 0, 80).find(']'),
              cli_progress_line("x", 10, 1, 100, 99999, 9999, 80).find(']'));
}

// The three forms of the report for one system whose blocks carry erased
// bytes: the bytes sent pass the programmed-byte count.
class ZqUpdateReporter : public ::testing::Test {
protected:
    Capture out, err;
    void SetUp() override { fakeNow = 100; }

    // 40 blocks, up to 1100 bytes sent of 1000 programmed (the blocks carry
    // erased bytes too): the percentage counts blocks.
    void Walk(CliReporter& r)
    {
        const int steps = 40;
        const uint64_t size = 1000, end = 1100;
        CliSystemInfo s = brk();
        s.blocks = steps;
        r.SystemStart(1, 1, s);
        for (int i = 1; i <= steps; i++) {
            fakeNow += 0.01;
            r.Progress(1, end * static_cast<uint64_t>(i) / static_cast<uint64_t>(steps), size,
                       static_cast<uint32_t>(i));
        }
        r.SystemEnd(1, 1, ended("successful", 0), record_of(ended("successful", 0)));
        r.End(CliOutcome::Ok, counts(1, 1, 0));
    }
};

TEST_F(ZqUpdateReporter, JsonEventsRiseToAHundredAndNoFurther)
{
    CliReporter r(out.Stream(), err.Stream(), CliReporter::Mode::Json, false, 80, fake_clock);
    Walk(r);
    // Every line an object, each ending in a line feed.
    std::vector<nlohmann::json> events = strict_json_lines(out.Text());
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front()["event"], "system_start");
    EXPECT_EQ(events.front()["system"], "KLV/BRK");
    EXPECT_EQ(events.front()["blocks_total"], 40);
    int last = -1, hundreds = 0;
    for (size_t i = 1; i + 2 < events.size(); i++) {
        ASSERT_EQ(events[i]["event"], "progress") << events[i];
        EXPECT_EQ(events[i]["system"], "KLV/BRK");
        const int p = events[i]["percent"];
        EXPECT_GT(p, last) << "a progress event without a change";
        EXPECT_LE(p, 100);
        hundreds += p == 100;
        last = p;
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(hundreds, 1);
    // The system's end carries the fields of its run record line.
    const nlohmann::json& end = events[events.size() - 2];
    EXPECT_EQ(end["event"], "system_end");
    EXPECT_EQ(end["number"], 1);
    const nlohmann::json record =
        nlohmann::json::parse(json_one_line(record_of(ended("successful", 0))));
    for (auto it = record.begin(); it != record.end(); ++it)
        EXPECT_EQ(end[it.key()], it.value()) << it.key();
    EXPECT_EQ(
        events.back(),
        nlohmann::json::parse(
            R"({"event":"end","result":"ok","written":1,"failed":0,"not_tried":0,"count":1})"));
    EXPECT_EQ(err.Text(), "");
}

TEST_F(ZqUpdateReporter, PlainLineAtEveryTenth)
{
    CliReporter r(out.Stream(), err.Stream(), CliReporter::Mode::Plain, false, 80, fake_clock);
    Walk(r);
    std::vector<std::string> lines = out.Lines();
    std::vector<std::string> want{"KLV/BRK V4: start, 1000 bytes in 40 blocks"};
    for (int p = 10; p <= 100; p += 10)
        want.push_back("KLV/BRK: " + std::to_string(p) + "%");
    want.push_back("KLV/BRK: successful, 5 blocks, 1000 bytes, 1.2 s");
    want.push_back("ok: 1 of 1 system written and confirmed");
    EXPECT_EQ(lines, want);
    EXPECT_EQ(out.Text().find('\r'), std::string::npos);
}

TEST_F(ZqUpdateReporter, PlainSkipsTenthsItJumpsOver)
{
    CliReporter r(out.Stream(), err.Stream(), CliReporter::Mode::Plain, false, 80, fake_clock);
    CliSystemInfo s = brk();
    s.blocks = 100;
    r.SystemStart(1, 1, s);
    r.Progress(1, 350, 1000, 35);
    r.Progress(1, 360, 1000, 36);
    r.Progress(1, 1000, 1000, 100);
    std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "KLV/BRK: 30%");
    EXPECT_EQ(lines[2], "KLV/BRK: 100%");
}

TEST_F(ZqUpdateReporter, TerminalRedrawsInPlaceAtMostTenTimesASecond)
{
    CliReporter r(out.Stream(), err.Stream(), CliReporter::Mode::Terminal, false, 60, fake_clock);
    r.SystemStart(1, 2, brk());
    // 1000 blocks within two seconds.
    for (int i = 1; i <= 1000; i++) {
        fakeNow += 0.002;
        r.Progress(1, static_cast<uint64_t>(i), 1000, static_cast<uint32_t>(i));
    }
    const std::string drawn = out.Text();
    const long draws = std::count(drawn.begin(), drawn.end(), '\r');
    EXPECT_LE(draws, 1 + 21) << "the start line and at most ten a second";
    EXPECT_GE(draws, 10);
    EXPECT_EQ(drawn.find('\n'), std::string::npos) << "the bar must stay on its line";
    EXPECT_NE(drawn.find("(1/2) KLV/BRK ["), std::string::npos);
    // Every drawn line fits the terminal.
    size_t from = 0;
    while ((from = drawn.find('\r', from)) != std::string::npos) {
        size_t next = drawn.find('\r', from + 1);
        EXPECT_LE((next == std::string::npos ? drawn.size() : next) - from - 1, 59u);
        from++;
    }

    r.SystemEnd(1, 2, ended("successful", 0), record_of(ended("successful", 0)));
    r.End(CliOutcome::Failed, counts(2, 1, 1));
    const std::string all = out.Text();
    const std::string tail = all.substr(drawn.size());
    // The bar is wiped, then result and summary stand on lines of their own.
    EXPECT_EQ(tail.rfind("\r" + std::string(59, ' ') + "\r(1/2) KLV/BRK: successful", 0), 0u)
        << tail;
    EXPECT_NE(tail.find("\nfailed: 1 of 2 systems written, 1 failed\n"), std::string::npos) << tail;
}

// Time left is that of the whole run: the blocks of this system and of the
// systems still to come, at the pace of this one.
TEST_F(ZqUpdateReporter, TimeLeftCoversTheWholeRun)
{
    struct Case {
        uint64_t runBlocks; // 0: not told
        int number;         // the system in progress, of 2 (5 blocks each)
        const char* left;
    } cases[] = {
        {10, 1, "200 B/s  0:08 left"}, // 3 of this system and 5 of the next at a block a second
        {10, 2, "200 B/s  0:03 left"}, // the last system
        {0, 1, "200 B/s  0:03 left"},  // the run untold: this system's
    };
    for (const Case& c : cases) {
        Capture o, e;
        CliReporter r(o.Stream(), e.Stream(), CliReporter::Mode::Terminal, false, 100, fake_clock);
        r.SetRunBlocks(c.runBlocks);
        for (int n = 1; n <= c.number; n++)
            r.SystemStart(n, 2, brk());
        r.Progress(c.number, 100, 1000, 1);
        fakeNow += 1.0;
        r.Progress(c.number, 300, 1000, 2); // 200 bytes and one block a second
        EXPECT_NE(o.Text().find(c.left), std::string::npos) << o.Text();
    }
}

// The percentage counts blocks and reaches 100 only with the last one.
TEST_F(ZqUpdateReporter, HundredPercentOnlyAtTheLastBlock)
{
    CliSystemInfo s = brk();
    s.blocks = 122;
    CliReporter r(out.Stream(), err.Stream(), CliReporter::Mode::Terminal, false, 100, fake_clock);
    r.SystemStart(1, 1, s);
    fakeNow += 0.2;
    r.Progress(1, 1000, 1000, 121); // every programmed byte sent, one block to go
    EXPECT_NE(out.Text().find(" 99%  121/122 blocks"), std::string::npos) << out.Text();
    EXPECT_EQ(out.Text().find("100%"), std::string::npos) << out.Text();
    fakeNow += 0.2;
    r.Progress(1, 1000, 1000, 122);
    EXPECT_NE(out.Text().find("100%  122/122 blocks"), std::string::npos) << out.Text();
}

// A bar left on the line by a failed system, a stop or a core line on the
// same terminal is wiped before the next line is written.
TEST_F(ZqUpdateReporter, BarIsClearedBeforeTheNextLine)
{
    const std::string wipe = "\r" + std::string(79, ' ') + "\r";
    struct Case {
        const char* name;
        std::function<void(CliReporter&)> after;
        const char* outNext; // what follows the wipe on out ("" nothing)
        const char* errText;
    } cases[] = {
        {"system failed",
         [](CliReporter& r) {
             r.SystemEnd(1, 1, ended("error", -2), record_of(ended("error", -2)));
         },
         "KLV/BRK: error after 5 blocks", ""},
        {"stopped",
         [](CliReporter& r) {
             UpdateSystemResult e = ended("interrupted", -7);
             e.status = UpdateSystemStatus::Interrupted;
             r.SystemEnd(1, 1, e, record_of(e));
         },
         "KLV/BRK: interrupted after 5 blocks, no End sent", ""},
        {"interrupted run", [](CliReporter& r) { r.End(CliOutcome::Interrupted, counts(1, 0, 1)); },
         "", "interrupted: "},
        {"core line", [](CliReporter& r) { r.ErrWritten(); }, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture o, e;
        CliReporter r(o.Stream(), e.Stream(), CliReporter::Mode::Terminal, false, 80, fake_clock);
        r.SetErrShared(true);
        r.SystemStart(1, 1, brk());
        fakeNow += 0.2;
        r.Progress(1, 500, 1000, 2);
        c.after(r);
        const std::string t = o.Text();
        const size_t bar = t.rfind("KLV/BRK [");
        ASSERT_NE(bar, std::string::npos) << t;
        const size_t cleared = t.find(wipe, bar);
        ASSERT_NE(cleared, std::string::npos) << "the bar stays: " << t;
        EXPECT_EQ(t.compare(cleared + wipe.size(), strlen(c.outNext), c.outNext), 0) << t;
        EXPECT_EQ(e.Text().rfind(c.errText, 0), 0u) << e.Text();
    }
}

// On a narrow terminal the figures go and the bar shrinks: every word that
// is shown is whole, and the line stays within the terminal.
TEST(ZqUpdateReport, NarrowTerminalShrinksTheBar)
{
    const std::string label = "(1/2) KLV/XS (3)";
    const std::string full = cli_progress_line(label, 42, 51, 122, 11230, 754, 200);
    const auto words = [](const std::string& line) {
        std::vector<std::string> w;
        size_t from = 0;
        while (from < line.size()) {
            size_t to = line.find(' ', from);
            if (to == std::string::npos)
                to = line.size();
            // The bar's own characters differ with its length.
            if (to > from && line[from] != '[' && line.find(']', from) >= to)
                w.push_back(line.substr(from, to - from));
            from = to + 1;
        }
        return w;
    };
    const std::vector<std::string> all = words(full);
    struct Case {
        int width;
        bool bar;
        const char* has; // "" when nothing particular
    } cases[] = {
        {100, true, "51/122 blocks  11.2 kB/s  12:34 left"},
        {60, true, " 42%  12:34 left"},
        {40, true, " 42%"},
        {30, true, " 42%"},
        {20, false, " 42%"},
        {8, false, " 42%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const std::string line = cli_progress_line(label, 42, 51, 122, 11230, 754, c.width);
        EXPECT_LE(static_cast<int>(line.size()), c.width - 1) << line;
        EXPECT_EQ(line.find('[') != std::string::npos, c.bar) << line;
        EXPECT_NE(line.find(c.has), std::string::npos) << line;
        for (const std::string& w : words(line))
            EXPECT_NE(std::find(all.begin(), all.end(), w), all.end())
                << "\"" << w << "\" cut in: " << line;
    }

    // The status lines before the first system take their shorter forms.
    Capture o, e;
    CliReporter r(o.Stream(), e.Stream(), CliReporter::Mode::Terminal, false, 20, fake_clock);
    r.Connecting("192.168.100.200");
    r.BootRound(7, 20);
    const std::string t = o.Text();
    EXPECT_NE(t.find("\rconnecting ..."), std::string::npos) << t;
    EXPECT_NE(t.find("\rupdate mode 7/20"), std::string::npos) << t;
}

TEST_F(ZqUpdateReporter, DotsWhileTheDeviceStarts)
{
    CliReporter r(out.Stream(), err.Stream(), CliReporter::Mode::Terminal, false, 80, fake_clock);
    r.SystemStart(1, 1, brk());
    for (int i = 0; i < 3; i++) {
        fakeNow += 2.1;
        r.Dot();
    }
    EXPECT_NE(out.Text().find("KLV/BRK: starting..."), std::string::npos) << out.Text();
}

TEST_F(ZqUpdateReporter, QuietKeepsOnlyResultsAndSummary)
{
    for (CliReporter::Mode m :
         {CliReporter::Mode::Terminal, CliReporter::Mode::Plain, CliReporter::Mode::Json}) {
        Capture o, e;
        CliReporter r(o.Stream(), e.Stream(), m, true, 80, fake_clock);
        Walk(r);
        const std::string t = o.Text();
        EXPECT_EQ(t.find('%'), std::string::npos) << t;
        EXPECT_EQ(t.find("progress"), std::string::npos) << t;
        EXPECT_EQ(t.find('['), std::string::npos) << t;
        EXPECT_NE(t.find("successful"), std::string::npos) << t;
    }
}

TEST_F(ZqUpdateReporter, NoConnectionAndInterruptionAreToldOnStandardError)
{
    struct Case {
        CliReporter::Mode mode;
        CliOutcome outcome;
        const char* errText;
        const char* outText;
    } cases[] = {
        {CliReporter::Mode::Plain, CliOutcome::NoConnection,
         "no connection: LAN 10.0.0.2: Device not found! (status -1)\n", ""},
        {CliReporter::Mode::Plain, CliOutcome::Interrupted,
         "interrupted: stopped between two frames, no End sent, device reset\n", ""},
        {CliReporter::Mode::Json, CliOutcome::Interrupted,
         "interrupted: stopped between two frames, no End sent, device reset\n",
         "{\"event\":\"end\",\"result\":\"interrupted\",\"written\":0,\"failed\":0,"
         "\"not_tried\":2,\"count\":2}\n"},
        {CliReporter::Mode::Json, CliOutcome::NoConnection,
         "no connection: LAN 10.0.0.2: Device not found! (status -1)\n",
         "{\"event\":\"end\",\"result\":\"no connection\",\"written\":0,\"failed\":0,"
         "\"not_tried\":2,\"count\":2,"
         "\"reason\":\"LAN 10.0.0.2: Device not found! (status -1)\"}\n"},
        {CliReporter::Mode::Plain, CliOutcome::Failed, "",
         "failed: 0 of 2 systems written, 2 failed\n"},
    };
    for (const Case& c : cases) {
        Capture o, e;
        CliReporter r(o.Stream(), e.Stream(), c.mode, false, 80, fake_clock);
        r.End(c.outcome, counts(2, 0, c.outcome == CliOutcome::Failed ? 2 : 0),
              c.outcome == CliOutcome::NoConnection ? "LAN 10.0.0.2: Device not found! (status -1)"
                                                    : "");
        EXPECT_EQ(e.Text(), c.errText);
        EXPECT_EQ(o.Text(), c.outText);
    }
}

// A retry leaves its line at every verbosity, a retry's connection that
// reached no device says why (not under -q), and the summary counts every
// system as written, failed or not tried, naming those never tried.
TEST_F(ZqUpdateReporter, RetriesAndTheSystemsNeverTried)
{
    const std::string retry = "retrying system 1: attempt 2 of 3\n";
    const std::string noDevice =
        "retrying system 1: attempt 2 found no device: LAN 10.0.0.2: connection refused\n";
    const std::string summary = "failed: 0 of 3 systems written, 1 failed, 2 not tried: (2/3) "
                                "KLV/XS (3), (3/3) KLV/XS (3) (the device stopped answering)\n";
    struct Case {
        const char* name;
        CliReporter::Mode mode;
        bool quiet;
        std::string out;
    } cases[] = {
        {"plain", CliReporter::Mode::Plain, false, retry + noDevice + summary},
        {"quiet", CliReporter::Mode::Plain, true, retry + summary},
        {"json", CliReporter::Mode::Json, true,
         "{\"event\":\"retry\",\"number\":1,\"attempt\":2}\n"
         "{\"event\":\"reconnect_failed\",\"number\":1,\"attempt\":2,\"reason\":\"LAN 10.0.0.2: "
         "connection refused\"}\n"
         "{\"event\":\"end\",\"result\":\"failed\",\"written\":0,\"failed\":1,\"not_tried\":2,"
         "\"count\":3,\"reason\":\"not tried: the device stopped answering\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture o, e;
        CliReporter r(o.Stream(), e.Stream(), c.mode, c.quiet, 80, fake_clock);
        r.Retry(1, 2, 3);
        r.ReconnectFailed(1, 2, "LAN 10.0.0.2: connection refused");
        r.End(CliOutcome::Failed, counts(3, 0, 1, "the device stopped answering"));
        EXPECT_EQ(o.Text(), c.out);
        EXPECT_EQ(e.Text(), "");
    }

    // A stopped run names what it never came to, on standard error.
    Capture o, e;
    CliReporter r(o.Stream(), e.Stream(), CliReporter::Mode::Plain, false, 80, fake_clock);
    r.End(CliOutcome::Interrupted, counts(2, 0, 1, "the write was stopped"));
    EXPECT_EQ(e.Text(),
              "interrupted: stopped between two frames, no End sent, device reset; 1 "
              "not tried: (2/2) KLV/XS (3)\n");
}
