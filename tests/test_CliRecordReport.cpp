// zq_update report (CliRecordReport): what record files and gathered events
// say about each device. A table of small record sets first (decisions only),
// then hostile lines, the printable forms, and the command on real files: its
// three forms, unreadable files and bad usage.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliInProcess.h"
#include "CliRecordReport.h"
#include "HexFiles.h"
#include "ScratchDir.h"
#include "SimProcess.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

const char* const T1 = "2026-12-15T09:00:00+01:00";
const char* const T2 = "2026-12-15T09:05:00+01:00";

// A record line of one system's end (the fields of the run record, with the
// later run fields only when given), or the same as a system_end event.
std::string ended(const std::string& connection, const std::string& system,
                  const std::string& result, const std::string& time, const std::string& run = "",
                  int attempt = 0, bool event = false)
{
    Json j;
    if (event)
        j["event"] = "system_end";
    j["time"] = time;
    j["file"] = "/fw/fw.hex";
    j["connection"] = connection;
    j["system"] = system;
    j["sw"] = 12;
    j["result"] = result;
    j["code"] = result == "successful" ? 0 : -4;
    if (!run.empty()) {
        j["tool"] = "1.0.0";
        j["run"] = run;
        if (attempt > 0)
            j["attempt"] = attempt;
    }
    return j.dump() + "\n";
}

// `line` (one JSON line) with `fields` set.
std::string with(const std::string& line, const Json& fields)
{
    Json j = Json::parse(line);
    for (auto it = fields.begin(); it != fields.end(); ++it)
        j[it.key()] = it.value();
    return j.dump() + "\n";
}

// System `number` of `count` of a run, from the station `station`.
std::string numbered(const std::string& connection, const std::string& system, int number,
                     int count, const std::string& result, const std::string& run,
                     const std::string& station = "bench-1", const char* time = T1)
{
    return with(ended(connection, system, result, time, run, 1),
                {{"number", number}, {"count", count}, {"station", station}});
}

// A run's line without a system ("no connection", "wrong device", ...).
std::string run_line(const std::string& connection, const std::string& result,
                     const std::string& run, const char* time = T2)
{
    return Json{{"time", time},
                {"file", "/fw/fw.hex"},
                {"connection", connection},
                {"result", result},
                {"code", 0},
                {"run", run},
                {"station", "bench-1"}}
               .dump() +
        "\n";
}

// A run's first line, written when it began to write `count` systems.
std::string started(const std::string& connection, int count, const std::string& run,
                    const char* time = T2)
{
    return Json{{"time", time},         {"file", "/fw/fw.hex"}, {"connection", connection},
                {"result", "started"},  {"count", count},       {"tool", "1.0.0"},
                {"sha256", "9f86d081"}, {"run", run},           {"attempt", 1},
                {"station", "bench-1"}}
               .dump() +
        "\n";
}

std::string no_connection(const std::string& connection, const std::string& time)
{
    return Json{{"time", time},
                {"file", "/fw/fw.hex"},
                {"connection", connection},
                {"result", "no connection"},
                {"code", -3}}
               .dump() +
        "\n";
}

std::string unit_line(const std::string& connection, const std::string& unitId, int unit,
                      const std::string& result)
{
    Json j = Json::parse(ended(connection, "KLV/BRK", result, T1, "r" + std::to_string(unit), 1));
    j["unit"] = unit;
    j["unit_id"] = unitId;
    return j.dump() + "\n";
}

// The other events of a --json write, which the report passes over.
std::string chatter(const std::string& connection)
{
    return Json{{"event", "connect"}, {"connection", connection}}.dump() + "\n" +
        Json{{"event", "progress"}, {"system", "KLV/BRK"}, {"percent", 50}}.dump() + "\n" +
        Json{{"event", "end"}, {"connection", connection}, {"result", "ok"}}.dump() + "\n";
}

struct Want {
    std::string connection, system, result;
    int attempts;
};

struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; // name, text
    std::vector<Want> rows;
    int updated, failed, notReached;
    std::vector<std::string> invalid;
    int exit;
};

// The present of the report in these tests: after every time they record.
const char* const Now = "2026-12-15T11:00:00Z";

RecordSummary summarise(const std::vector<std::pair<std::string, std::string>>& files)
{
    RecordTally tally;
    EXPECT_TRUE(record_time_instant(Now, tally.now));
    for (const auto& f : files)
        record_read_text(f.second, f.first, tally);
    return record_summarise(std::move(tally));
}

std::vector<Case> cases()
{
    const std::string a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3";
    return {
        // A gathered --json output and the --log file of the same run: each
        // end once, not twice; the other events do not count.
        {"MixedFiles",
         {{"logs/a.jsonl",
           chatter(a) + ended(a, "KLV/BRK", "successful", T1, "r1", 1, true) +
               ended(a, "KLV/ACQ", "successful", T1, "r1", 1, true)},
          {"a.log",
           ended(a, "KLV/BRK", "successful", T1, "r1", 1) +
               ended(a, "KLV/ACQ", "successful", T1, "r1", 1)},
          {"logs/b.jsonl", chatter(b) + ended(b, "KLV/BRK", "successful", T2, "r2", 1, true)}},
         {{a, "KLV/BRK", "successful", 1},
          {a, "KLV/ACQ", "successful", 1},
          {b, "KLV/BRK", "successful", 1}},
         2,
         0,
         0,
         {},
         0},
        // The window's record, written before runs had an id: a device that
        // failed and was written again later is updated; one whose second
        // system failed last is not.
        {"WindowLog",
         {{"ZQS_Update.log",
           ended(a, "KLV/BRK", "end error", T1) + ended(b, "KLV/BRK", "successful", T1) +
               ended(b, "KLV/ACQ", "error", T1) + ended(a, "KLV/BRK", "successful", T2)}},
         {{a, "KLV/BRK", "successful", 1},
          {b, "KLV/BRK", "successful", 1},
          {b, "KLV/ACQ", "error", 1}},
         1,
         1,
         0,
         {},
         1},
        // Lines that are no record are named and counted, never fatal; an
        // empty line and a Windows line end are fine.
        {"InvalidLine",
         {{"x.log",
           ended(a, "KLV/BRK", "successful", T1) + "{\"time\":\"2026-12\n" + "[1,2]\n" + "\n" +
               "{\"connection\":\"10.0.0.1\"}\r\n"}},
         {{a, "KLV/BRK", "successful", 1}},
         1,
         0,
         0,
         {"x.log:2", "x.log:3", "x.log:5"},
         // A line that cannot be read may have been a failure.
         1},
        // A line timed in the future is named and decides nothing: the
        // device's state is its latest line in the present. A clock a few
        // minutes ahead is no future.
        {"FutureTime",
         {{"f.log",
           ended(a, "KLV/BRK", "successful", "9999-12-31T23:59:59Z", "r1", 1) +
               ended(a, "KLV/BRK", "end error", T2, "r2", 1) +
               ended(b, "KLV/BRK", "successful", "2026-12-15T11:05:00Z", "r3", 1)}},
         {{a, "KLV/BRK", "end error", 1}, {b, "KLV/BRK", "successful", 1}},
         1,
         1,
         0,
         {"f.log:1"},
         1},
        // Retries of one run: the last attempt is the result, their number
        // the attempts; whatever the order the files are read in.
        {"Retried",
         {{"late.log", ended(a, "KLV/BRK", "successful", T2, "r1", 2)},
          {"early.log",
           ended(a, "KLV/BRK", "end error", T1, "r1", 1) +
               ended(a, "KLV/ACQ", "successful", T2, "r1", 1)}},
         {{a, "KLV/BRK", "successful", 2}, {a, "KLV/ACQ", "successful", 1}},
         1,
         0,
         0,
         {},
         0},
        // A device that never answered, beside one that did.
        {"NeverReached",
         {{"r.log",
           no_connection(c, T1) + ended(a, "KLV/BRK", "successful", T1) + no_connection(c, T2)}},
         {{c, "", "no connection", 0}, {a, "KLV/BRK", "successful", 1}},
         1,
         0,
         1,
         {},
         1},
        // Latest by the moment, not by the text: 09:30 UTC is after 10:00
        // at +01:00. A later run that failed makes the device failed.
        {"LatestByInstant",
         {{"new.log", ended(a, "KLV/BRK", "end error", "2026-12-15T09:30:00Z", "r2", 1)},
          {"old.log", ended(a, "KLV/BRK", "successful", "2026-12-15T10:00:00+01:00", "r1", 1)}},
         {{a, "KLV/BRK", "end error", 1}},
         0,
         1,
         0,
         {},
         1},
        // A production station writes unit after unit behind one
        // connection: each unit is a device (by its id, else its number).
        {"StationUnits",
         {{"station.log",
           unit_line(a, "SN1", 1, "end error") + unit_line(a, "SN2", 2, "successful") +
               unit_line(a, "", 3, "successful")}},
         {{a + " SN1", "KLV/BRK", "end error", 1},
          {a + " SN2", "KLV/BRK", "successful", 1},
          {a + " unit 3 of run r3", "KLV/BRK", "successful", 1}},
         2,
         1,
         0,
         {},
         1},
        // Nothing recorded at all is no success.
        {"NoRecord", {{"empty.log", chatter(a)}}, {}, 0, 0, 0, {}, 1},
        // A run killed after its first system of two: the second is missing,
        // and the device is not updated. The event and the line of the one
        // system count once.
        {"RunCutShort",
         {{"a.jsonl",
           with(numbered(a, "KLV/BRK", 1, 2, "successful", "r1"), {{"event", "system_end"}})},
          {"a.log", numbered(a, "KLV/BRK", 1, 2, "successful", "r1")}},
         {{a + " on bench-1", "KLV/BRK", "successful", 1},
          {a + " on bench-1", "system 2 of 2", "not recorded", 0}},
         0,
         1,
         0,
         {},
         1},
        // A run's first line is no result of its own: a run that began and
        // ended whole is a success; one that began and left no system line
        // (killed during its first system) is the device's latest state,
        // incomplete, never the whole run before it.
        {"StartedAndWhole",
         {{"a.log",
           started(a, 2, "r1", T1) + numbered(a, "KLV/BRK", 1, 2, "successful", "r1") +
               numbered(a, "KLV/ACQ", 2, 2, "successful", "r1")}},
         {{a + " on bench-1", "KLV/BRK", "successful", 1},
          {a + " on bench-1", "KLV/ACQ", "successful", 1}},
         1,
         0,
         0,
         {},
         0},
        {"StartedAndKilled",
         {{"a.log",
           started(a, 2, "r1", T1) + numbered(a, "KLV/BRK", 1, 2, "successful", "r1") +
               numbered(a, "KLV/ACQ", 2, 2, "successful", "r1") + started(a, 2, "r2", T2)}},
         {{a + " on bench-1", "", "", 0},
          {a + " on bench-1", "system 1 of 2", "not recorded", 0},
          {a + " on bench-1", "system 2 of 2", "not recorded", 0}},
         0,
         1,
         0,
         {},
         1},
        // Both systems confirmed; a later run decides over an earlier one.
        {"LatestRunComplete",
         {{"a.log",
           numbered(a, "KLV/BRK", 1, 1, "end error", "r1") +
               numbered(a, "KLV/ACQ", 2, 2, "successful", "r2", "bench-1", T2) +
               numbered(a, "KLV/BRK", 1, 2, "successful", "r2", "bench-1", T2)}},
         {{a + " on bench-1", "KLV/BRK", "successful", 1},
          {a + " on bench-1", "KLV/ACQ", "successful", 1}},
         1,
         0,
         0,
         {},
         0},
        // The same address behind two stations is two devices.
        {"SameAddressTwoStations",
         {{"line1.jsonl", numbered(a, "KLV/BRK", 1, 1, "successful", "r1", "line1")},
          {"line2.jsonl", numbered(a, "KLV/BRK", 1, 1, "end error", "r2", "line2")}},
         {{a + " on line1", "KLV/BRK", "successful", 1},
          {a + " on line2", "KLV/BRK", "end error", 1}},
         1,
         1,
         0,
         {},
         1},
        // Unit numbers start again in every station run: a unit without an
        // id is a device of its own run; one whose id lost its bytes (U+FFFD)
        // as well.
        {"UnitsWithoutIdByRun",
         {{"s.log",
           with(numbered(a, "KLV/BRK", 1, 1, "end error", "r1"), {{"unit", 1}}) +
               with(numbered(a, "KLV/BRK", 1, 1, "successful", "r2", "bench-1", T2),
                    {{"unit", 1}}) +
               with(numbered(a, "KLV/BRK", 1, 1, "end error", "r3"),
                    {{"unit", 2}, {"unit_id", "\xEF\xBF\xBD\xEF\xBF\xBD"}}) +
               with(numbered(a, "KLV/BRK", 1, 1, "successful", "r4", "bench-1", T2),
                    {{"unit", 2}, {"unit_id", "\xEF\xBF\xBD\xEF\xBF\xBD"}})}},
         {{a + " unit 1 of run r1 on bench-1", "KLV/BRK", "end error", 1},
          {a + " unit 1 of run r2 on bench-1", "KLV/BRK", "successful", 1},
          {a + " unit 2 of run r3 on bench-1", "KLV/BRK", "end error", 1},
          {a + " unit 2 of run r4 on bench-1", "KLV/BRK", "successful", 1}},
         2,
         2,
         0,
         {},
         1},
        // A device that was reached and refused, or a connect stopped by the
        // user, is a failure; only one never touched is "not reached".
        {"RefusedAndStopped",
         {{"r.log",
           run_line(a, "wrong device", "r1") + run_line(b, "interrupted", "r2") +
               run_line(c, "no connection", "r3")}},
         {{a + " on bench-1", "", "wrong device", 0},
          {b + " on bench-1", "", "interrupted", 0},
          {c + " on bench-1", "", "no connection", 0}},
         0,
         2,
         1,
         {},
         1},
        // A retry whose connection could not be opened again: the run's line
        // without a system fails the device even if its system line was lost.
        {"LinkLostInRun",
         {{"r.log",
           numbered(a, "KLV/BRK", 1, 1, "successful", "r1") +
               run_line(a, "no connection", "r1", T1)}},
         {{a + " on bench-1", "KLV/BRK", "successful", 1}},
         0,
         1,
         0,
         {},
         1},
    };
}

class RecordReport : public testing::TestWithParam<Case> { };

TEST_P(RecordReport, LatestResultPerDeviceAndSystem)
{
    const Case& c = GetParam();
    const RecordSummary s = summarise(c.files);

    std::vector<Want> got;
    for (const DeviceStatus& d : s.devices) {
        if (d.systems.empty())
            got.push_back({d.name, "", d.lastRun.result, 0});
        for (const SystemStatus& sys : d.systems)
            got.push_back({d.name, sys.latest.system, sys.latest.result, sys.attempts});
        for (long long n : d.missing)
            got.push_back({d.name, "system " + std::to_string(n) + " of " + std::to_string(d.count),
                           "not recorded", 0});
    }
    ASSERT_EQ(got.size(), c.rows.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].connection, c.rows[i].connection);
        EXPECT_EQ(got[i].system, c.rows[i].system);
        EXPECT_EQ(got[i].result, c.rows[i].result);
        EXPECT_EQ(got[i].attempts, c.rows[i].attempts);
    }
    EXPECT_EQ(s.updated, c.updated);
    EXPECT_EQ(s.failed, c.failed);
    EXPECT_EQ(s.notReached, c.notReached);
    EXPECT_EQ(s.invalid.where, c.invalid);
    EXPECT_EQ(record_report_exit(s), c.exit);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordReport, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(RecordTime, OffsetsAndMalformedTimes)
{
    long long t = 0;
    ASSERT_TRUE(record_time_instant("1970-01-01T01:00:00+01:00", t));
    EXPECT_EQ(t, 0);
    ASSERT_TRUE(record_time_instant("2026-12-15T09:12:03-05:30", t));
    EXPECT_EQ(t, 1797325923LL + 5 * 3600 + 1800);
    ASSERT_TRUE(record_time_instant("2026-12-15T09:12:03Z", t));
    EXPECT_EQ(t, 1797325923LL);
    for (const char* bad : {"", "2026-12-15", "2026-12-15 09:12:03+01:00", "2026-13-15T09:12:03Z",
                            "2026-12-15T09:12:03+0100", "2026-12-15T09:12:03"})
        EXPECT_FALSE(record_time_instant(bad, t)) << bad;

    // A time in the future is the line's fault, said as such.
    RecordTally tally;
    ASSERT_TRUE(record_time_instant(Now, tally.now));
    record_take_line(tally, ended("10.0.0.1", "KLV/BRK", "successful", "9999-12-31T00:00:00Z"),
                     "f.log:7");
    ASSERT_EQ(tally.invalid.why.size(), 1u);
    EXPECT_NE(tally.invalid.why[0].find("its time 9999-12-31T00:00:00Z lies in the future"),
              std::string::npos)
        << tally.invalid.why[0];
    EXPECT_TRUE(tally.devices.empty());
}

// One hostile line between two devices' lines: it is refused with its
// place, it changes neither device's verdict, and every form of the report
// is still printed.
TEST(RecordReportHostile, LineIsRefusedAndTheOthersStand)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string deepObject;
    for (int i = 0; i < 100000; ++i)
        deepObject += "{\"a\":";
    deepObject += "1" + std::string(100000, '}');
    const std::string good = ended("10.0.0.1", "KLV/BRK", "successful", T1);
    // A record line with `field` holding `value` (raw JSON text).
    auto withRaw = [](const std::string& field, const std::string& value) {
        const std::pair<std::string, std::string> fields[] = {
            {"time", "\"" + std::string(T1) + "\""},
            {"file", "\"/fw/fw.hex\""},
            {"connection", "\"10.0.0.9\""},
            {"system", "\"KLV/BRK\""},
            {"result", "\"successful\""},
            {"run", "\"r9\""},
            {"unit", "1"}};
        std::string line;
        for (const auto& f : fields)
            line += (line.empty() ? "{\"" : ",\"") + f.first +
                "\":" + (f.first == field ? value : f.second);
        return line + "}";
    };
    struct Bad {
        const char* name;
        std::string line;
    } bads[] = {
        {"deep system", withRaw("system", deep)},
        {"deep time", withRaw("time", deep)},
        {"deep run", withRaw("run", deepObject)},
        {"deep file", withRaw("file", deepObject)},
        {"deep unit", withRaw("unit", deep)},
        {"deep and unclosed",
         "{\"connection\":\"x\",\"result\":\"successful\",\"z\":" + std::string(100000, '[')},
        {"deep at the top", deep},
        {"not UTF-8",
         "{\"connection\":\"10.0.0.9\",\"result\":\"successful\",\"system\":\"A\","
         "\"unit_id\":\"SN\xff\xfe\"}"},
        {"longer than the limit",
         "{\"connection\":\"10.0.0.9\",\"result\":\"successful\",\"file\":\"" +
             std::string(RecordLineLimit, 'x') + "\"}"},
        {"a list", "[1,2,3]"},
        {"a number", "42"},
    };
    for (const Bad& bad : bads) {
        SCOPED_TRACE(bad.name);
        const RecordSummary s = summarise(
            {{"h.log", good + bad.line + "\n" + ended("10.0.0.2", "KLV/BRK", "error", T1)}});
        EXPECT_EQ(s.invalid.where, std::vector<std::string>{"h.log:2"});
        EXPECT_EQ(s.invalid.count, 1);
        ASSERT_EQ(s.devices.size(), 2u);
        EXPECT_EQ(s.devices[0].state, DeviceState::Updated);
        EXPECT_EQ(s.devices[1].state, DeviceState::Failed);
        EXPECT_NE(record_report_text(s).find("2 devices: 1 updated, 1 failed, 0 not reached; "
                                             "1 invalid line\n"),
                  std::string::npos);
        EXPECT_EQ(record_report_csv(s).find("10.0.0.9"), std::string::npos);
        EXPECT_TRUE(nlohmann::json::accept(record_report_json(s)));
    }
}

// Control bytes in any printed field never reach the output raw, and a NUL
// cuts nothing: the rows after it, the totals and the failed list are all
// there. CSV quotes line ends and takes no cell for a formula.
TEST(RecordReportHostile, ControlBytesAndFormulas)
{
    // NUL, ESC, BEL, the C1 CSI and NEL, a right-to-left override, CR.
    const std::string nasty = std::string("SN\0X", 4) + "\x1b]0;title\x07" + "\xc2\x9b" + "2J" +
        "\xc2\x85" + "\xe2\x80\xae" + "1NS\r";
    const std::string text = with(ended("10.0.0.1", "KLV/BRK", "end error", T1, "r1", 1),
                                  {{"unit", 1}, {"unit_id", nasty}}) +
        with(ended("10.0.0.2", "=HYPERLINK(\"x\")", "successful", T1, "r2", 1),
             {{"station", "@cmd"}, {"unit", 2}, {"unit_id", "-2+3"}}) +
        ended("10.0.0.3", "KLV/BRK", "successful", T1, "r3", 1);
    const RecordSummary s = summarise({{"c.log", text}});
    ASSERT_EQ(s.devices.size(), 3u);

    const std::string table = record_report_text(s);
    for (char c : table)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
    const char* const raw[] = {"\xc2\x9b", "\xc2\x85", "\xe2\x80\xae"};
    for (const char* r : raw)
        EXPECT_EQ(table.find(r), std::string::npos) << "a C1 or direction control, raw";
    EXPECT_NE(table.find("SN\\x00X\\x1B]0;title\\x07\\u009B2J\\u0085\\u202E1NS\\x0D"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("3 devices: 2 updated, 1 failed, 0 not reached\n"), std::string::npos);
    EXPECT_NE(table.find("failed: 10.0.0.1 SN\\x00X"), std::string::npos) << table;

    const std::string csv = record_report_csv(s);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\0'), 0);
    EXPECT_NE(csv.find("\"10.0.0.1 SN\\x00X\\x1B]0;title\\x07\\u009B2J\\u0085\\u202E1NS\r\""),
              std::string::npos)
        << csv;
    for (const char* r : raw)
        EXPECT_EQ(csv.find(r), std::string::npos) << "a C1 or direction control, raw";
    EXPECT_NE(csv.find("\"'@cmd\","), std::string::npos) << csv;
    EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"x\"\")\","), std::string::npos) << csv;
    // The line count: a header and three rows; the CR stays inside its quotes.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);

    const std::string json = record_report_json(s);
    for (const char* r : raw)
        EXPECT_EQ(json.find(r), std::string::npos) << "a C1 or direction control, raw";
    EXPECT_NE(json.find("\\u009B2J\\u0085\\u202E1NS"), std::string::npos) << json;
    const nlohmann::json j = nlohmann::json::parse(json);
    EXPECT_EQ(j["devices"][0]["unit_id"], nasty) << "JSON keeps the id as it is, escaped";
}

TEST(RecordReportPrintable, CsvFields)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a\rb", "\"a\rb\""},
        {"=1+1", "\"'=1+1\""},
        {"+1", "\"'+1\""},
        {"-1", "\"'-1\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {std::string("a\0b", 3), "a\\x00b"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(record_csv_field(c.first), c.second) << c.first;
}

// Widths count what a terminal shows: one column per character, two for a
// wide one, none for a combining mark; a long cell is cut with "…".
TEST(RecordReportPrintable, DisplayWidthAndEllipsis)
{
    const std::pair<std::string, size_t> widths[] = {
        {"abc", 3}, {"Z\xC3\xBCrich", 6}, {"\xE8\xA8\xAD\xE5\x82\x99", 4}, {"e\xCC\x81", 1},
        {"", 0},    {"\xff", 1},
    };
    for (const auto& w : widths)
        EXPECT_EQ(record_display_width(w.first), w.second) << w.first;
    EXPECT_EQ(record_ellipsize("abcdef", 6), "abcdef");
    EXPECT_EQ(record_ellipsize("abcdefg", 6), "abcde\xE2\x80\xA6");
    // A wide character that would not fit whole is left out.
    EXPECT_EQ(record_ellipsize("ab\xE8\xA8\xAD\xE5\x82\x99", 4), "ab\xE2\x80\xA6");
}

// Non-ASCII ids keep the table's columns straight, and one long id is cut
// instead of widening every row.
TEST(RecordReportPrintable, TableColumnsByDisplayWidth)
{
    const std::string wide = "\xE8\xA8\xAD\xE5\x82\x99-1"; // 6 columns
    const std::string accented = "Z\xC3\xBCrich-1";        // 8 columns
    const std::string longId = std::string(300, 'L');
    std::string text;
    int unit = 0;
    for (const std::string& id : {wide, accented, std::string("plain-1"), longId})
        text += with(ended("10.0.0.1", "KLV/BRK", "successful", T1, "r1", 1),
                     {{"unit", ++unit}, {"unit_id", id}});
    const std::string table = record_report_text(summarise({{"w.log", text}}));
    const std::vector<std::string> lines = HexFiles::lines(table);
    ASSERT_GE(lines.size(), 5u) << table;
    // The SYSTEM column starts at the same display column in every row.
    auto columnOf = [](const std::string& line, const std::string& what) {
        return record_display_width(line.substr(0, line.find(what)));
    };
    const size_t at = columnOf(lines[0], "SYSTEM");
    for (size_t i = 1; i <= 4; ++i)
        EXPECT_EQ(columnOf(lines[i], "KLV/BRK"), at) << lines[i];
    // STATION ("-" under its heading), then DEVICE at most the cap wide.
    EXPECT_EQ(at, 7 + 2 + RecordCellColumns + 2) << "the long id widened the table";
    EXPECT_NE(lines[4].find(std::string(RecordCellColumns - 1 - 9, 'L') + "\xE2\x80\xA6"),
              std::string::npos)
        << lines[4];
}

// The command on files: its three forms say the same, a file it cannot read
// is named and makes the status 2, and the report still appears.
class RecordReportCommand : public testing::Test {
protected:
    ScratchDir dir{"zq_record_report"};
    std::string good, failed;

    void SetUp() override
    {
        good = dir.File("good.jsonl");
        failed = dir.File("failed.log");
        HexFiles::write_text(good,
                             chatter("10.0.0.1") +
                                 ended("10.0.0.1", "KLV/BRK", "successful", T1, "r1", 1, true));
        HexFiles::write_text(failed,
                             ended("10.0.0.2", "KLV/BRK", "end error", T1, "r2", 1) +
                                 ended("10.0.0.2", "KLV/BRK", "end error", T2, "r2", 2) +
                                 "not json\n");
    }

    using Result = CliInProcessResult;
    Result Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "report");
        return cli_in_process(std::move(args));
    }
};

TEST_F(RecordReportCommand, TextNamesTheFailedDeviceAndTheInvalidLine)
{
    const Result r = Run({good, failed});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2 devices: 1 updated, 1 failed, 0 not reached; 1 invalid line\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("failed: 10.0.0.2 (KLV/BRK end error)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(failed + ":3: not a record line"), std::string::npos) << r.err;
}

TEST_F(RecordReportCommand, CsvAndJsonHoldTheSameRows)
{
    Result r = Run({good, failed, "--format", "csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "station,connection,system,result,sw,time,attempts,run\n"
              ",10.0.0.1,KLV/BRK,successful,12,2026-12-15T09:00:00+01:00,1,r1\n"
              ",10.0.0.2,KLV/BRK,end error,12,2026-12-15T09:05:00+01:00,2,r2\n");

    r = Run({good, failed, "--format", "json"});
    EXPECT_EQ(r.status, 1);
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["updated"], 1);
    EXPECT_EQ(j["failed"], 1);
    EXPECT_EQ(j["not_reached"], 0);
    EXPECT_EQ(j["invalid"], nlohmann::json::array({failed + ":3"}));
    ASSERT_EQ(j["devices"].size(), 2u);
    EXPECT_EQ(j["devices"][1]["state"], "failed");
    EXPECT_EQ(j["devices"][1]["systems"][0]["attempts"], 2);
    EXPECT_EQ(j["devices"][1]["systems"][0]["where"], failed + ":2");
}

TEST_F(RecordReportCommand, UnreadableFileAndBadUsage)
{
    Result r = Run({good, dir.File("missing.log")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot read the record " + dir.File("missing.log")), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("1 device: 1 updated"), std::string::npos) << r.out;

    r = Run({dir.Path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;

    EXPECT_EQ(Run({good, "--format", "xml"}).status, 2);
    EXPECT_EQ(Run({}).status, 2);
    EXPECT_EQ(Run({good}).status, 0);
}

TEST_F(RecordReportCommand, DeepLineNamedByPlace)
{
    const std::string deep = dir.File("deep.log");
    HexFiles::write_text(deep,
                         ended("10.0.0.1", "KLV/BRK", "successful", T1) +
                             "{\"connection\":\"x\",\"result\":\"successful\",\"system\":" +
                             std::string(100000, '[') + std::string(100000, ']') + "}\n");
    const Result r = Run({deep});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(deep + ":2: not a record line: nested deeper than"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("1 device: 1 updated, 0 failed, 0 not reached; 1 invalid line\n"),
              std::string::npos)
        << r.out;
}

#ifdef ZQ_DEVICE_SIM
// Starts `zq_update write` of `file` into `log` and kills it (SIGKILL, as a
// power loss) as soon as the log holds `lines` lines; false when it never did.
bool write_killed_at(const std::string& connection, const std::string& file, const std::string& log,
                     long lines)
{
    const std::vector<std::string> args{ZQ_UPDATE_CLI, "write",   file,    "--lan",
                                        connection,    "--quiet", "--log", log};
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    bool reached = false;
    for (int i = 0; i < 3000 && !reached; ++i) {
        const std::string text = read_all(log);
        reached = std::count(text.begin(), text.end(), '\n') >= lines;
        if (!reached)
            usleep(10000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return reached;
}

// A write killed (power loss, SIGKILL) leaves the lines it wrote: its first
// line when it began, and one per system that ended. The report calls the
// device failed and the run incomplete, also when the device's previous run
// was a whole success: a re-write killed during its first system is the
// device's latest state, not the run before it.
TEST_F(RecordReportCommand, RunKilledDuringItsSystems)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, update_mode_args({}));
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    HexFiles::TempFile file(
        HexFiles::update_file_text({HexFiles::random_section("KLV/BRK", 4, 0x400, 1),
                                    HexFiles::random_section("KLV/XS (3)", 0, 0x40, 2)}),
        "zq_killed");
    struct Case {
        const char* name;
        bool writtenBefore; // a whole run first (3 lines: the start, 2 systems)
        long killAt;        // lines in the log when the kill lands
        const char* incomplete;
    } cases[] = {
        {"after its first system", false, 2, "(incomplete: 1 of 2 systems recorded)"},
        {"re-write during its first system", true, 4, "(incomplete: 0 of 2 systems recorded)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir.File(std::string("killed ") + c.name + ".log");
        if (c.writtenBefore) {
            const Result whole = cli_in_process(
                {"write", file.Path(), "--lan", sim.Connection(), "--quiet", "--log", log});
            ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
        }
        ASSERT_TRUE(write_killed_at(sim.Connection(), file.Path(), log, c.killAt)) << read_all(log);
        const std::string written = read_all(log);
        ASSERT_EQ(std::count(written.begin(), written.end(), '\n'), c.killAt) << written;

        const Result r = Run({log});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("1 device: 0 updated, 1 failed, 0 not reached\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(c.incomplete), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("system 2 of 2"), std::string::npos) << r.out;
    }
}
#endif

} // namespace
