// zq_update report: what record files and gathered events say about each
// device. A table of small record sets first (decisions only), then the
// command on real files: its three forms, unreadable files and bad usage.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Capture.h"
#include "CliInProcess.h"
#include "CliApp.h"
#include "CliRecordReport.h"
#include "HexFiles.h"
#include "ScratchDir.h"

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
         0},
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
          {a + " unit 3", "KLV/BRK", "successful", 1}},
         2,
         1,
         0,
         {},
         1},
        // Nothing recorded at all is no success.
        {"NoRecord", {{"empty.log", chatter(a)}}, {}, 0, 0, 0, {}, 1},
    };
}

class RecordReport : public testing::TestWithParam<Case> { };

TEST_P(RecordReport, LatestResultPerDeviceAndSystem)
{
    const Case& c = GetParam();
    RecordInput input;
    for (const auto& f : c.files)
        record_read_text(f.second, f.first, input);
    const RecordSummary s = record_summarise(input);

    std::vector<Want> got;
    for (const DeviceStatus& d : s.devices) {
        if (d.systems.empty())
            got.push_back({d.name, "", d.lastRun.result, 0});
        for (const SystemStatus& sys : d.systems)
            got.push_back({d.name, sys.latest.system, sys.latest.result, sys.attempts});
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
    EXPECT_EQ(s.invalid, c.invalid);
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
              "connection,system,result,sw,time,attempts,run\n"
              "10.0.0.1,KLV/BRK,successful,12,2026-12-15T09:00:00+01:00,1,r1\n"
              "10.0.0.2,KLV/BRK,end error,12,2026-12-15T09:05:00+01:00,2,r2\n");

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

} // namespace
