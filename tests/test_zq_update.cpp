// zq_update against the simulated device, over TCP and over a
// pseudo-terminal.
//
// First in-process (zq_update_main with the program's pauses skipped): the
// exit status and the JSON events for the device faults of the fault matrix,
// and a write stopped between two frames. Then the built program itself: its
// command line, `info` on every test file, the three forms of its output
// (standard output a pipe, a pseudo-terminal, JSON lines), standard output
// that stays JSON while the core reports time-outs, Ctrl+C in the middle of
// a write followed by a write that succeeds, `probe` and `ports`.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Capture.h"
#include "CliInProcess.h"
#include "CliApp.h"
#include "ConnectManager.h"
#include "FileHash.h"
#include "HexFiles.h"
#include "HybridClock.h"
#include "JsonLines.h"
#include "ProgramRun.h"
#include "ScratchDir.h"
#include "SimProcess.h"
#include "SkipWithoutSim.h"
#include "TransportRows.h"

#ifdef ZQ_DEVICE_SIM

namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Update files

struct Sect {
    const char* model;
    uint16_t sw;
    uint32_t units;
    uint32_t seed;
};

const Sect Brk{"KLV/BRK", 4, 0x400, 11};         // byte addressing
const Sect Xs3{"KLV/XS (3)", 0, 0x200, 12};      // word addressing
const Sect Xs3Small{"KLV/XS (3)", 0, 0x100, 13}; // a few blocks only
const Sect BrkLong{"KLV/BRK", 5, 0x6000, 14};    // many blocks, for a write to stop

class UpdateFile {
public:
    explicit UpdateFile(const std::vector<Sect>& sects)
    {
        for (const Sect& s : sects)
            sections_.push_back(HexFiles::random_section(s.model, s.sw, s.units, s.seed));
        file_.reset(new HexFiles::TempFile(HexFiles::update_file_text(sections_), "zq_cli"));
    }
    const std::string& Path() const { return file_->Path(); }
    std::string Model(size_t i) const { return sections_[i].model->name; }
    std::vector<uint8_t> Flash(size_t i) const { return HexFiles::expected_flash(sections_[i]); }

private:
    std::vector<HexFiles::Section> sections_;
    std::unique_ptr<HexFiles::TempFile> file_;
};

// Every stored session the device confirmed, compared with the file.
void expect_stored(const SimProcess& sim, const UpdateFile& file, size_t section,
                   size_t sessionsBefore = 0)
{
    std::vector<SimSession> s = sim.Sessions();
    auto it = std::find_if(
        s.begin() + static_cast<long>(std::min(sessionsBefore, s.size())), s.end(),
        [&](const SimSession& x) { return x.model == file.Model(section) && x.answer == "ack"; });
    ASSERT_NE(it, s.end()) << file.Model(section) << ": no confirmed session stored";
    EXPECT_TRUE(sim_session_holds(*it, file.Flash(section)));
}

// The events of a write: percentages per system rise, never past 100, and
// reach it exactly when all blocks were acknowledged; the statuses of the
// systems in order; the end event last.
struct Events {
    std::vector<std::string> statuses;
    json end;
};

Events check_events(const std::vector<json>& ev)
{
    Events r;
    int last = -1;
    int blocks = -1;
    int round = 0;
    bool connecting = false;
    bool device = false;
    std::string current;
    // One schema: a field has the same type in every event.
    std::map<std::string, json::value_t> types;
    for (const json& e : ev) {
        for (auto it = e.begin(); it != e.end(); ++it) {
            json::value_t t = it.value().type();
            if (t == json::value_t::number_unsigned)
                t = json::value_t::number_integer;
            auto known = types.emplace(it.key(), t).first;
            EXPECT_EQ(known->second, t) << it.key() << " changes its type in " << e;
        }
        const std::string kind = e.value("event", "");
        if (kind == "connect") {
            EXPECT_FALSE(connecting) << "one connect event";
            connecting = true;
        } else if (kind == "boot") {
            // Shown while the device is asked into update mode: after the
            // connect, before the device, counting up to 20.
            EXPECT_TRUE(connecting && !device) << e;
            if (e["round"] == 1)
                round = 0; // the next probe of the connection
            EXPECT_EQ(e["round"], ++round);
            EXPECT_EQ(e["of"], 20);
        } else if (kind == "device") {
            EXPECT_TRUE(connecting) << e;
            EXPECT_EQ(e["update_mode"], true);
            EXPECT_TRUE(e["btl"].is_number() && e["hw"].is_number()) << e;
            device = true;
        } else if (kind == "system_start") {
            EXPECT_TRUE(device) << "a system starts after the device identified itself";
            current = e["system"];
            blocks = e["blocks_total"];
            last = -1;
        } else if (kind == "progress") {
            EXPECT_EQ(e["system"], current);
            const int p = e["percent"];
            EXPECT_GT(p, last) << "progress without a change";
            EXPECT_LE(p, 100);
            last = p;
        } else if (kind == "system_end") {
            EXPECT_EQ(e["system"], current);
            const std::string status = e["result"];
            r.statuses.push_back(status);
            if (status == "successful" || status == "end error") {
                EXPECT_EQ(last, 100) << status;
                EXPECT_EQ(e["blocks"], blocks) << "every block acknowledged";
            } else {
                EXPECT_LT(last, 100) << status;
                EXPECT_LT(e["blocks"].get<int>(), blocks) << status;
            }
            // The run record's fields.
            for (const char* key : {"time", "file", "connection", "system", "sw", "bytes", "blocks",
                                    "checksum", "result", "code", "seconds"})
                EXPECT_TRUE(e.contains(key)) << key << " missing in " << e;
        } else if (kind == "end") {
            r.end = e;
        } else {
            ADD_FAILURE() << "unknown event " << e;
        }
    }
    EXPECT_FALSE(ev.empty());
    if (!ev.empty()) {
        EXPECT_EQ(ev.back().value("event", ""), "end") << "the end event must come last";
    }
    return r;
}

// ---------------------------------------------------------------------------
// In-process runs

using Result = ProgramResult;

// Runs one command line of zq_update in this process. stopWhen: asked with
// the standard output so far whenever the program looks for a stop request.
Result run_in_process(std::vector<std::string> args,
                      std::function<bool(const std::string& out)> stopWhen = nullptr,
                      decltype(CliIo::resolve) resolve = nullptr)
{
    bool stopped = false;
    const CliInProcessResult r = cli_in_process(std::move(args), [&](CliIo& io, Capture& out) {
        io.resolve = resolve;
        io.stopRequested = [&stopped, &stopWhen, &out] {
            // Once asked, the request stands, as the signal's does.
            stopped = stopped || (stopWhen && stopWhen(out.Text()));
            return stopped;
        };
    });
    return {r.status, r.out, r.err};
}

// The command line of a write of `file` to the device, `extra` behind it.
std::vector<std::string> write_command(const std::string& file, const SimProcess& sim,
                                       const std::vector<std::string>& extra = {})
{
    std::vector<std::string> a{"write", file,
                               sim.Transport() == SimTransport::Tcp ? "--lan" : "--serial",
                               sim.Connection()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// ---------------------------------------------------------------------------
// The fault matrix's devices and what the program's exit says of them. The
// rows that wait out the 20-s start time-out three times are the fault
// matrix's own; their outcome, a failed system, is the same as for the
// faster failures here.

struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<Sect> file;
    int status;
    const char* result; // of the end event
    std::vector<std::string> statuses;
    // What the reason of the first failed system (or of the missing
    // connection) says.
    const char* says = "";
};

const std::vector<Row>& rows()
{
    static const std::vector<Row> r = {
        {"clean", {}, {Brk, Xs3}, 0, "ok", {"successful", "successful"}},
        {"boot_requests", {"--boot-starts", "3"}, {Brk}, 0, "ok", {"successful"}},
        {"noise",
         {"--noise", "5", "--noise-seed", "5"},
         {Brk, Xs3},
         0,
         "ok",
         {"successful", "successful"}},
        {"split", {"--split"}, {Xs3}, 0, "ok", {"successful"}},
        {"ack_delay_below", {"--ack-delay", "300"}, {Xs3Small}, 0, "ok", {"successful"}},
        {"ack_delay_beyond",
         {"--ack-delay", "700"},
         {Brk},
         1,
         "failed",
         {"error"},
         "the device did not answer block 1 within the time-out"},
        {"ack_dropped_block2",
         {"--drop-ack", "2"},
         {Brk},
         1,
         "failed",
         {"error"},
         "the device did not answer block 2 within the time-out"},
        {"block3_refused",
         {"--refuse-block", "3"},
         {Brk},
         1,
         "failed",
         {"error"},
         "the device refused block 3; check that the update file is meant for this device"},
        {"end_refused",
         {"--refuse-end"},
         {Brk},
         1,
         "failed",
         {"end error"},
         "the device rejected the image's checksum at the end"},
        {"end_refused_first_of_two",
         {"--refuse-end"},
         {Brk, Xs3},
         1,
         "failed",
         {"end error", "end error"}},
        // A link the device closed is no silence.
        {"dropped_after_block2",
         {"--close-after", "2"},
         {Brk},
         1,
         "failed",
         {"error"},
         "the device closed the connection after block 2"},
        {"silent", {"--silent"}, {Brk}, 3, "no connection", {}, "no device answered"},
        // Something answers, damaged: not "no device answered".
        {"bad_id_checksum",
         {"--bad-id-checksum"},
         {Brk},
         3,
         "no connection",
         {},
         "its identification answer arrived damaged (wrong checksum)"},
        {"never_update_mode",
         {"--never-update"},
         {Brk},
         3,
         "no connection",
         {},
         "the device answered but did not enter update mode after 20 requests"},
    };
    return r;
}

using Param = std::tuple<size_t, SimTransport>;

class ZqUpdateFaults : public ::testing::TestWithParam<Param> {
protected:
    HybridClock clock;
    void TearDown() override { ConnectManager.Close(); }
};

TEST_P(ZqUpdateFaults, ExitStatusAndEvents)
{
    const Row& row = rows()[std::get<0>(GetParam())];
    const SimTransport t = std::get<1>(GetParam());
    UpdateFile file(row.file);

    SimProcess sim(ZQ_DEVICE_SIM, t, update_mode_args(row.args));
    ASSERT_TRUE(sim.Ok()) << sim.Error();

    Result r = run_in_process(write_command(file.Path(), sim, {"--json"}));

    EXPECT_EQ(r.status, row.status) << r.err;
    Events ev = check_events(json_lines(r.out));
    EXPECT_EQ(ev.statuses, row.statuses);
    EXPECT_EQ(ev.end.value("result", ""), row.result);
    const long failed = std::count_if(row.statuses.begin(), row.statuses.end(),
                                      [](const std::string& s) { return s != "successful"; });
    EXPECT_EQ(ev.end.value("failed", -1), failed);
    if (row.status == 3) {
        EXPECT_NE(r.err.find("no connection"), std::string::npos) << r.err;
    }
    // The reason in words: on the first failed system, or on the end event.
    const std::vector<json> all = json_lines(r.out);
    std::string reason = ev.end.value("reason", "");
    for (const json& e : all)
        if (e.value("event", "") == "system_end" && e.contains("reason")) {
            reason = e["reason"];
            break;
        }
    EXPECT_NE(reason.find(row.says), std::string::npos) << reason;
    if (row.status == 0) {
        EXPECT_EQ(reason, "");
    }

    for (size_t i = 0; i < row.statuses.size(); i++) {
        if (row.statuses[i] == "successful") {
            SCOPED_TRACE(file.Model(i));
            expect_stored(sim, file, i);
        }
    }
    // Conversely, the device confirmed nothing the program called failed.
    for (const SimSession& s : sim.Sessions()) {
        if (s.answer == "ack") {
            EXPECT_NE(std::find(row.statuses.begin(), row.statuses.end(), "successful"),
                      row.statuses.end())
                << s.model;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, ZqUpdateFaults,
                         ::testing::Combine(::testing::Range<size_t>(0, rows().size()),
                                            ::testing::Values(SimTransport::Tcp,
                                                              SimTransport::Pty)),
                         transport_row_name(rows));

// Stopped while connecting, in the middle of the blocks and before the End:
// no End is sent, the device is reset and the port closed; the next write to
// the same device succeeds.
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

struct StopPoint {
    const char* name;
    std::function<bool(const std::string&)> when;
    int blocks; // blocks acknowledged when stopped, -1 none started, -2 all
};

const std::vector<StopPoint>& stop_points()
{
    static const std::vector<StopPoint> points = {
        {"connecting",
         [](const std::string& out) { return count_of(out, R"("event":"boot")") >= 2; }, -1},
        {"mid_blocks",
         [](const std::string& out) { return count_of(out, R"("event":"progress")") >= 3; }, 3},
        {"before_end",
         [](const std::string& out) { return count_of(out, R"("percent":100)") >= 1; }, -2},
    };
    return points;
}

using StopParam = std::tuple<size_t, SimTransport>;

class ZqUpdateStop : public ::testing::TestWithParam<StopParam> {
protected:
    HybridClock clock;
    void TearDown() override { ConnectManager.Close(); }
};

TEST_P(ZqUpdateStop, StopsThenWritesAgain)
{
    const StopPoint& point = stop_points()[std::get<0>(GetParam())];
    const SimTransport t = std::get<1>(GetParam());
    UpdateFile file({Brk, Xs3});
    // The device needs boot requests, so that there is a phase to stop.
    SimProcess sim(ZQ_DEVICE_SIM, t, update_mode_args({"--boot-starts", "3"}));
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::vector<std::string> cmd = write_command(file.Path(), sim, {"--json"});

    Result r = run_in_process(cmd, point.when);
    EXPECT_EQ(r.status, 130) << r.err;
    std::vector<json> ev = json_lines(r.out);
    ASSERT_GE(ev.size(), 2u);
    // The system stopped is started and not confirmed; the next one is
    // never tried.
    json end = json::parse(
        R"({"event":"end","result":"interrupted","written":0,"failed":1,"not_tried":1,"count":2})");
    if (point.blocks == -1) {
        end["failed"] = 0;
        end["not_tried"] = 2;
    }
    EXPECT_EQ(ev.back(), end);
    const long started = std::count_if(ev.begin(), ev.end(),
                                       [](const json& e) { return e["event"] == "system_start"; });
    if (point.blocks == -1) {
        EXPECT_EQ(started, 0) << r.out;
        EXPECT_NE(r.err.find("interrupted: stopped while connecting"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(started, 1) << "the second system is not started";
        const json& end = ev[ev.size() - 2];
        EXPECT_EQ(end["event"], "system_end");
        EXPECT_EQ(end["result"], "interrupted");
        if (point.blocks >= 0) {
            EXPECT_EQ(end["blocks"], point.blocks);
        } else {
            auto start = std::find_if(ev.begin(), ev.end(),
                                      [](const json& e) { return e["event"] == "system_start"; });
            EXPECT_EQ(end["blocks"], (*start)["blocks_total"]) << "every block, then no End";
        }
        EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    }

    EXPECT_TRUE(sim.WaitForEvent("reset"));
    for (const SimSession& s : sim.Sessions())
        EXPECT_NE(s.answer, "ack") << "no End may be sent";
    if (t == SimTransport::Tcp) {
        EXPECT_TRUE(sim.WaitForEvent("disconnect"));
    } else {
        EXPECT_EQ(Com.GetParameter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0)
            << "the serial port was left open";
    }

    const size_t before = sim.Sessions().size();
    Result again = run_in_process(cmd);
    EXPECT_EQ(again.status, 0) << again.err;
    expect_stored(sim, file, 0, before);
    expect_stored(sim, file, 1, before);
}

INSTANTIATE_TEST_SUITE_P(Points, ZqUpdateStop,
                         ::testing::Combine(::testing::Range<size_t>(0, stop_points().size()),
                                            ::testing::Values(SimTransport::Tcp,
                                                              SimTransport::Pty)),
                         [](const ::testing::TestParamInfo<StopParam>& i) {
                             return std::string(stop_points()[std::get<0>(i.param)].name) +
                                 (std::get<1>(i.param) == SimTransport::Tcp ? "_lan" : "_serial");
                         });

// The retries of a write: a retry whose connection reaches no device says
// why (not under -q) and the next attempt connects again; every retry
// leaves its line, -q too. The device drops the link after block 2 of its
// first session; the host's name then fails to resolve once.
class ZqUpdateRetry : public ::testing::Test {
protected:
    HybridClock clock;
    void TearDown() override { ConnectManager.Close(); }
};

TEST_F(ZqUpdateRetry, ConnectionThatFailsIsToldAndTriedAgain)
{
    UpdateFile file({Brk});
    const std::string because = "cannot resolve zq-unit.test: temporary failure in name resolution";
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::string> says, saysNot;
    } cases[] = {
        {"plain",
         {},
         {"retrying system 1: attempt 2 of 3\n",
          "retrying system 1: attempt 2 found no device: LAN zq-unit.test: " + because + "\n",
          "retrying system 1: attempt 3 of 3\n", "KLV/BRK: successful"},
         {}},
        {"quiet",
         {"-q"},
         {"retrying system 1: attempt 2 of 3\n", "retrying system 1: attempt 3 of 3\n"},
         {"found no device"}},
        {"json",
         {"--json"},
         {R"({"event":"reconnect_failed","number":1,"attempt":2,"reason":"LAN zq-unit.test: )" +
              because + "\"}",
          R"({"event":"end","result":"ok","written":1,"failed":0,"not_tried":0,"count":1})"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp,
                       update_mode_args({"--close-after", "2", "--fault-sessions", "1"}));
        ASSERT_TRUE(sim.Ok()) << sim.Error();
        int lookups = 0;
        auto resolver = [&](const std::string&, unsigned char* ip, std::string* why) {
            if (++lookups == 2) {
                *why = "temporary failure in name resolution";
                return false;
            }
            unsigned a = 0, b = 0, d = 0, e = 0;
            sscanf(sim.Address().c_str(), "%u.%u.%u.%u", &a, &b, &d, &e);
            const unsigned parts[4] = {a, b, d, e};
            for (int k = 0; k < 4; k++)
                ip[k] = static_cast<unsigned char>(parts[k]);
            return true;
        };
        std::vector<std::string> cmd{"write",        file.Path(), "--lan",
                                     "zq-unit.test", "--retries", "2"};
        cmd.insert(cmd.end(), c.extra.begin(), c.extra.end());

        Result r = run_in_process(cmd, nullptr, resolver);

        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(lookups, 3);
        for (const std::string& text : c.says)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\nin:\n" << r.out;
        for (const std::string& text : c.saysNot)
            EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\nin:\n" << r.out;
        expect_stored(sim, file, 0);
    }
}

// A LAN host name that does not resolve: no connection (status 3) with the
// resolver's reason, in the probe's document, the write's end event and on
// standard error; the name is looked up without its port. The system's
// resolver would ask this machine's DNS server, beyond loopback, so a
// stand-in answers here (the system's resolver is tried with localhost
// against the device, further down).
TEST(ZqUpdateResolve, NameThatDoesNotResolveIsNoConnection)
{
    std::vector<std::string> asked;
    auto resolver = [&](const std::string& host, unsigned char*, std::string* why) {
        asked.push_back(host);
        *why = "Name or service not known";
        return false;
    };
    const std::string because = "cannot resolve zq-none.invalid: Name or service not known";
    UpdateFile file({Brk});

    Result probe =
        run_in_process({"probe", "--lan", "zq-none.invalid", "--json"}, nullptr, resolver);
    EXPECT_EQ(probe.status, 3);
    json j = json::parse(probe.out);
    EXPECT_EQ(j["connection"], "zq-none.invalid");
    EXPECT_EQ(j["connected"], false);
    EXPECT_EQ(j["reason"], because);

    Result write = run_in_process(
        {"write", file.Path(), "--lan", "zq-none.invalid:10002", "--json"}, nullptr, resolver);
    EXPECT_EQ(write.status, 3);
    const std::vector<json> ev = json_lines(write.out);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front()["connection"], "zq-none.invalid:10002");
    EXPECT_EQ(ev.back()["result"], "no connection");
    EXPECT_NE(ev.back().value("reason", "").find(because), std::string::npos) << ev.back();

    Result plain =
        run_in_process({"write", file.Path(), "--lan", "zq-none.invalid"}, nullptr, resolver);
    EXPECT_EQ(plain.status, 3);
    EXPECT_NE(plain.err.find(because), std::string::npos) << plain.err;
    EXPECT_EQ(asked, std::vector<std::string>(3, "zq-none.invalid"));
    ConnectManager.Close();
}

// A file whose last section ends without its end-of-file record loads (a
// section ends at the end of the file as well), but it may be a copy that
// stopped short: `info` and `write` say so on standard error and in JSON.
class ZqUpdateFileWarning : public ::testing::Test {
protected:
    HybridClock clock;
    void TearDown() override { ConnectManager.Close(); }
};

TEST_F(ZqUpdateFileWarning, FileThatMayBeTruncated)
{
    const std::string brk =
        HexFiles::update_file_text({HexFiles::random_section("KLV/BRK", 4, 0x40, 1)});
    const std::string xs =
        HexFiles::update_file_text({HexFiles::random_section("KLV/XS (3)", 0, 0x40, 2)});
    const auto withoutEnd = [](std::string text) {
        const size_t eof = text.rfind(HexFiles::record(1, 0, {}));
        return eof == std::string::npos ? text : text.substr(0, eof);
    };
    struct Case {
        const char* name;
        std::string text;
        bool warns;
    } cases[] = {
        {"whole", brk + xs, false},
        {"last of two sections cut", brk + withoutEnd(xs), true},
        {"one section cut", withoutEnd(brk), true},
    };
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, update_mode_args({}));
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HexFiles::TempFile file(c.text, "zq_cli_cut");
        const std::string says = "zq_update: warning: " + file.Path() +
            " may be truncated: its last section ends without an end-of-file record";

        Result info = run_in_process({"info", file.Path()});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err.find(says) != std::string::npos, c.warns) << info.err;
        Result infoJson = run_in_process({"info", file.Path(), "--json"});
        EXPECT_EQ(json::parse(infoJson.out).contains("warning"), c.warns) << infoJson.out;

        Result w = run_in_process({"write", file.Path(), "--lan", sim.Connection(), "--json"});
        EXPECT_EQ(w.status, 0) << w.err;
        EXPECT_EQ(w.err.find(says) != std::string::npos, c.warns) << w.err;
        const std::vector<json> ev = json_lines(w.out);
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.front()["event"], c.warns ? "warning" : "connect") << w.out;
        if (c.warns) {
            EXPECT_EQ(ev.front()["file"], file.Path());
            EXPECT_NE(ev.front().value("warning", "").find("check that the file was copied"),
                      std::string::npos);
        }
        EXPECT_EQ(ev.back()["result"], "ok");
    }
}

} // namespace

#else
ZQ_SKIPPED_WITHOUT_SIM(ZqUpdateFaults)
ZQ_SKIPPED_WITHOUT_SIM(ZqUpdateStop)
ZQ_SKIPPED_WITHOUT_SIM(ZqUpdateResolve)
ZQ_SKIPPED_WITHOUT_SIM(ZqUpdateFileWarning)
#endif // ZQ_DEVICE_SIM

// ---------------------------------------------------------------------------
// The built program

#if defined(ZQ_UPDATE_CLI) && defined(ZQ_DEVICE_SIM)

namespace {

using Out = ProgramOut;

// Runs the built program with standard output a pipe or a pseudo-terminal of
// `columns` columns and standard error a pipe; `watch` sees the standard
// output read so far and may signal the program; once `closeOutWhen` says
// so, the reader of standard output goes away (as `| head` does).
Result run_program(const std::vector<std::string>& args, Out out = Out::Pipe,
                   const std::function<void(pid_t, const std::string&)>& watch = {},
                   double timeoutSeconds = 120, int columns = 100,
                   const std::function<bool(const std::string&)>& closeOutWhen = {})
{
    ProgramSetup setup;
    setup.out = out;
    setup.columns = columns;
    setup.watch = watch;
    setup.closeOutWhen = closeOutWhen;
    return run_program(ZQ_UPDATE_CLI, args, setup, timeoutSeconds);
}

using HexFiles::lines;

// The start of the list of commands (later ones come after these).
const std::string Commands = "info, ports, probe, write";

TEST(ZqUpdateProgram, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stdoutHas;
        std::string stderrHas;
    } cases[] = {
        {{"--help"}, 0, "Exit status:", ""},
        {{"write", "--help"}, 0, "Ctrl+C", ""},
        {{"info", "--help"}, 0, "--json", ""},
        {{"probe", "--help"}, 0, "--lan", ""},
        {{"ports", "--help"}, 0, "--json", ""},
        {{}, 2, "", "zq_update: a command is required; the commands are: " + Commands},
        {{"flash"}, 2, "", "zq_update: unknown command 'flash'; the commands are: " + Commands},
        {{"help", "flash"}, 2, "", "zq_update: unknown command 'flash'; the commands are: "},
        {{"--json"}, 2, "", "zq_update: a command is required; the commands are: " + Commands},
        {{"help", "write", "info"}, 2, "", "help takes one command at most"},
        {{"info"}, 2, "", "FILE is required"},
        {{"probe"}, 2, "", "--lan"},
        {{"probe", "--lan", "127.0.0.1", "--serial", "/dev/null"}, 2, "", "Exactly 1"},
        // --lan HOST[:PORT]: malformed is bad usage, before anything is looked up.
        {{"probe", "--lan", "127.0.0.256"}, 2, "", "not an IPv4 address"},
        {{"probe", "--lan", "10.0.0"}, 2, "", "not an IPv4 address"},
        {{"probe", "--lan", "127.0.0.1:0"}, 2, "", "not a TCP port (a number 1 to 65535)"},
        {{"probe", "--lan", "127.0.0.1:70000"}, 2, "", "not a TCP port"},
        {{"probe", "--lan", "localhost:x"}, 2, "", "not a TCP port"},
        {{"probe", "--lan", "localhost:"}, 2, "", "not a TCP port"},
        {{"probe", "--lan", ":10001"}, 2, "", "no host before the ':'"},
        {{"probe", "--lan", "[::1]:10001"}, 2, "", "not a TCP port"},
        {{"probe", "--lan", "dev ice"}, 2, "", "not a host name or IPv4 address"},
        {{"probe", "--lan", "-device.example"}, 2, "", "not a host name or IPv4 address"},
        {{"probe", "--lan", "device..example"}, 2, "", "not a host name or IPv4 address"},
        // A host name passes the parser: the file is the next thing checked.
        {{"write", "x.hex", "--lan", "device-17.example.:10002"}, 2, "", "cannot open x.hex"},
        {{"write", "/no/such/file.hex", "--lan", "127.0.0.1"}, 2, "", "cannot open"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Result r = run_program(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.stdoutHas), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    }
    // All five statuses are told in --help.
    Result help = run_program({"--help"});
    for (const char* status : {"0 ", "1 ", "2 ", "3 ", "130 "})
        EXPECT_NE(help.out.find(std::string("\n  ") + status), std::string::npos) << status;

    for (const char* flag : {"--version", "-V"}) {
        Result v = run_program({flag});
        EXPECT_EQ(v.status, 0);
        EXPECT_TRUE(std::regex_match(v.out, std::regex(R"(zq_update \d+\.\d+\.\d+\n)"))) << v.out;
    }
}

// The command names under "Commands:" in the program's help, "help" last.
std::vector<std::string> help_commands(const std::string& help)
{
    std::vector<std::string> names;
    const size_t at = help.find("\nCommands:\n");
    if (at == std::string::npos)
        return names;
    std::smatch m;
    const std::string list = help.substr(at + 11, help.find("\n\n", at + 11) - at - 11);
    const std::regex name(R"((^|\n)  ([a-z][a-z0-9_-]*))");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), name);
         it != std::sregex_iterator(); ++it)
        names.push_back((*it)[2]);
    return names;
}

// The lines of one section of a help, from its heading ("Examples:") to the
// next blank line.
std::vector<std::string> help_section(const std::string& help, const std::string& heading)
{
    const size_t at = help.find("\n" + heading + "\n");
    if (at == std::string::npos)
        return {};
    const size_t from = at + heading.size() + 2;
    return lines(help.substr(from, help.find("\n\n", from) - from));
}

// `zq_update help [COMMAND]` is `[COMMAND] --help`; every help fits in 80
// columns, ends with its examples, and shows the exit statuses its command
// can end with, no others.
TEST(ZqUpdateProgram, HelpOfEveryCommand)
{
    const Result top = run_program({"--help"});
    ASSERT_EQ(top.status, 0);
    EXPECT_EQ(run_program({"help"}).out, top.out);
    std::vector<std::string> commands = help_commands(top.out);
    ASSERT_GE(commands.size(), 5u) << top.out;
    EXPECT_EQ(commands.back(), "help");

    // The statuses of each command; a command not named here shows at least 0 and 2.
    const std::map<std::string, std::vector<int>> statuses = {
        {"", {0, 1, 2, 3, 4, 5, 130}},
        {"info", {0, 2}},
        {"ports", {0, 2}},
        {"probe", {0, 2, 3, 130}},
        {"write", {0, 1, 2, 3, 4, 5, 130}},
        {"station", {0, 1, 2, 5, 130}},
        {"report", {0, 1, 2}},
    };
    commands.insert(commands.begin(), "");
    for (const std::string& command : commands) {
        SCOPED_TRACE("command '" + command + "'");
        const Result help = command.empty() ? top : run_program({command, "--help"});
        EXPECT_EQ(help.status, 0);
        if (!command.empty()) {
            EXPECT_EQ(run_program({"help", command}).out, help.out);
        }
        for (const std::string& line : lines(help.out))
            EXPECT_LE(line.size(), 80u) << line;
        if (command == "help")
            continue;
        // The examples close the help, each a command line of the program.
        const std::vector<std::string> examples = help_section(help.out, "Examples:");
        ASSERT_FALSE(examples.empty()) << help.out;
        EXPECT_EQ(help.out.substr(help.out.size() - examples.back().size() - 1),
                  examples.back() + "\n");
        for (const std::string& e : examples)
            EXPECT_EQ(e.rfind("  zq_update " + command, 0), 0u) << e;

        std::vector<int> shown;
        for (const std::string& line : help_section(help.out, "Exit status:"))
            if (line.size() > 2 && line[2] != ' ')
                shown.push_back(std::stoi(line.substr(2)));
        auto own = statuses.find(command);
        if (own != statuses.end()) {
            EXPECT_EQ(shown, own->second);
        } else {
            EXPECT_TRUE(std::find(shown.begin(), shown.end(), 2) != shown.end());
        }
    }
}

#ifdef ZQ_UPDATE_MAN
// The text of a manual page without its font changes and escapes.
std::string man_text(const std::string& page)
{
    std::string t = std::regex_replace(page, std::regex(R"(\\f[BIRP]|\\,|\\/|\\&)"), "");
    return std::regex_replace(t, std::regex(R"(\\-)"), "-");
}

// The manual page holds every command's help: each option (short and long
// name) and example of each command in that command's part of the page, the
// exit statuses, and the files.
TEST(ZqUpdateProgram, ManualPageHoldsEveryCommandsHelp)
{
    std::ifstream in(ZQ_UPDATE_MAN);
    ASSERT_TRUE(in.good()) << ZQ_UPDATE_MAN << " is made by the build (help2man)";
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string page = man_text(buf.str());
    for (const char* section : {".SH COMMANDS", ".SH FILES", ".SH EXAMPLES", "Exit status:"})
        EXPECT_NE(page.find(section), std::string::npos) << section;

    const Result top = run_program({"--help"});
    const std::regex option(R"(^  (-[A-Za-z0-9], )?(--[a-z][a-z0-9-]*))");
    for (const std::string& command : help_commands(top.out)) {
        if (command == "help")
            continue;
        SCOPED_TRACE(command);
        const size_t at = page.find("\n.SS " + command + "\n");
        ASSERT_NE(at, std::string::npos) << "no part for " << command;
        const size_t end = page.find("\n.S", at + 1);
        const std::string part = page.substr(at, end - at);
        const Result help = run_program({"help", command});
        for (const std::string& line : lines(help.out)) {
            std::smatch m;
            if (std::regex_search(line, m, option)) {
                EXPECT_NE(part.find(m[2].str()), std::string::npos) << m[2];
                if (m[1].matched) {
                    EXPECT_NE(part.find(m[1].str()), std::string::npos) << m[1];
                }
            }
        }
        for (const std::string& e : help_section(help.out, "Examples:"))
            EXPECT_NE(part.find(e.substr(2) + "\n"), std::string::npos) << e;
        for (const std::string& s : help_section(help.out, "Exit status:")) {
            if (s.size() > 2 && s[2] != ' ') {
                EXPECT_NE(part.find("\n" + s.substr(2, s.find(' ', 2) - 2) + "\n"),
                          std::string::npos)
                    << s;
            }
        }
    }
}
#endif

TEST(ZqUpdateProgram, InfoOnEveryTestFile)
{
    // What each file of the test data is, in the words the user reads.
    struct Case {
        const char* file;
        const char* says; // empty: it loads
    } cases[] = {
        {"binary_junk.hex", "line 1: it does not start with ':'"},
        {"claims_255_holds_4.hex", "line 3: its length does not match its byte count"},
        {"claims_255_line_254.hex", "line 1: its length does not match its byte count"},
        {"crlf_121_bytes.hex", "line 2: "},
        {"empty.hex", "the file is empty"},
        {"eof_only.hex", "no known device model in this file"},
        {"junk_after_colon.hex", "line 1: its length does not match its byte count"},
        {"long_line.hex", "line 4: its length does not match its byte count"},
        {"no_final_eof.hex", ""},
        {"nul_bytes_at_end.hex", "line 9: it does not start with ':'"},
        {"nul_instead_of_eol.hex", "line 1: its length does not match its byte count"},
        {"outside_range.hex", ""},
        {"second_section_refused.hex", "line 11: the section for KLV/GRD holds a record that"},
        {"segment_record.hex", "line 6: the section for QUA/KM/RTE holds a record that cannot"},
        {"short_extended_address.hex", "no known device model in this file"},
        {"start_segment_record.hex", "line 6: the section for QUA/KM/RTE holds a record"},
        {"trailing_empty_line.hex", "line 9: it does not start with ':'"},
        {"truncated.hex", "line 4: its length does not match its byte count"},
        {"two_sections_lower.hex", ""},
        {"type6_record.hex", "line 6: its record type is not one of 0 to 5"},
        {"unknown_model.hex", "no known device model in this file"},
        {"unknown_probe_value.hex", "no known device model in this file"},
        {"word_odd_count.hex", "line 3: the section for KLV/GRD holds a record"},
    };
    size_t files = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = std::string(ZQ_TEST_DATA_DIR) + "/hex/" + c.file;
        Result text = run_program({"info", path});
        Result js = run_program({"info", path, "--json"});
        if (*c.says == 0) {
            EXPECT_EQ(text.status, 0) << text.err;
            EXPECT_NE(text.out.find("End checksum"), std::string::npos) << text.out;
            EXPECT_EQ(js.status, 0);
            json j = json::parse(js.out);
            EXPECT_GE(j["systems"].size(), 1u);
        } else {
            EXPECT_EQ(text.status, 2);
            EXPECT_EQ(text.out, "");
            EXPECT_NE(text.err.find(c.says), std::string::npos) << text.err;
            EXPECT_EQ(js.status, 2);
            json j = json::parse(js.out);
            EXPECT_EQ(j["event"], "load_failed");
            EXPECT_NE(j.value("reason", "").find(c.says), std::string::npos) << j;
        }
        files++;
    }
    // A file added to the test data must be added to this table.
    size_t onDisk = 0;
    if (FILE* ls = popen(("ls " + std::string(ZQ_TEST_DATA_DIR) + "/hex/*.hex").c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, ls))
            onDisk++;
        pclose(ls);
    }
    EXPECT_EQ(files, onDisk);
}

// A byte-order mark before the first record is named as such.
TEST(ZqUpdateProgram, InfoNamesAByteOrderMark)
{
    ScratchDir dir("zq_cli_bom");
    const std::string path = dir.File("bom.hex");
    ASSERT_TRUE(HexFiles::write_text(path, "\xEF\xBB\xBF:00000001FF\n"));
    Result r = run_program({"info", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(path + ": it starts with a UTF-8 byte-order mark"), std::string::npos)
        << r.err;
}

// A sparse file of `size` bytes (zeros): large without taking the disk.
int truncate_to(const std::string& path, unsigned long long size)
{
    if (!HexFiles::write_text(path, ""))
        return -1;
    return truncate(path.c_str(), static_cast<off_t>(size));
}

// The file is read through one handle into memory and parsed there: nothing
// else is opened for it, and nothing is written (no temporary copy).
TEST(ZqUpdateLoad, OneOpenOfTheFileAndNothingWritten)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    ScratchDir dir("zq_cli_strace");
    const std::string path = std::string(ZQ_TEST_DATA_DIR) + "/hex/two_sections_lower.hex";
    const std::string log = dir.File("opens.txt");
    Result r = ::run_program(
        "/usr/bin/strace",
        {"-f", "-qq", "-e", "trace=open,openat,creat", "-o", log, ZQ_UPDATE_CLI, "info", path});
    if (r.status != 0 && r.err.find("ptrace") != std::string::npos)
        GTEST_SKIP() << "strace may not trace here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    int opensOfFile = 0;
    std::istringstream calls(read_all(log));
    for (std::string call; std::getline(calls, call);) {
        if (call.find("\"" + path + "\"") != std::string::npos)
            ++opensOfFile;
        for (const char* writing : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TMPFILE", "creat("})
            EXPECT_EQ(call.find(writing), std::string::npos) << call;
    }
    EXPECT_EQ(opensOfFile, 1) << read_all(log);
}

// A /tmp that cannot be written takes nothing from loading: the file is
// loaded in a private mount namespace where /tmp is a read-only file system.
TEST(ZqUpdateLoad, LoadsWithTmpReadOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private mount namespace needs root here";
    const std::string path = std::string(ZQ_TEST_DATA_DIR) + "/hex/two_sections_lower.hex";
    ASSERT_NE(path.rfind("/tmp/", 0), 0u) << "the test file must lie outside /tmp";
    Result r = ::run_program(
        "/usr/bin/unshare",
        {"-m", "/bin/sh", "-c",
         "mount -t tmpfs -o ro,size=16k zq_ro /tmp || exit 99; touch /tmp/x 2>/dev/null && exit 98;"
         " exec \"$0\" info \"$1\"",
         ZQ_UPDATE_CLI, path});
    if (r.status == 1 || r.status == 99)
        GTEST_SKIP() << "no private mount namespace here: " << r.err;
    ASSERT_NE(r.status, 98) << "/tmp stayed writable";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 destination systems"), std::string::npos) << r.out;
}

// Files no update file can be are refused with words before they are read
// whole, also when the process may not take much memory: a file larger than
// the bound, and a large file whose first line is no record.
TEST(ZqUpdateLoad, RefusedUnreadUnderAnAddressSpaceLimit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit allows";
#endif
    ScratchDir dir("zq_cli_bound");
    const std::string huge = dir.File("huge.hex");
    const std::string junk = dir.File("junk.hex");
    ASSERT_EQ(truncate_to(huge, 1200ull << 20), 0);
    ASSERT_EQ(truncate_to(junk, 120ull << 20), 0);
    struct Case {
        std::string path;
        const char* says;
    } cases[] = {
        {huge, ": it is longer than any update file can be ("},
        {junk, ": line 1: it does not start with ':'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Result r = ::run_program(
            "/bin/sh",
            {"-c", "ulimit -v 262144 && exec \"$0\" info \"$1\"", ZQ_UPDATE_CLI, c.path});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("zq_update: " + c.path + c.says), std::string::npos) << r.err;
    }
}

// A file refused before it was read whole has no digest: the record says
// why without one, and the refusal wins over an --expect-sha256 mismatch.
TEST(ZqUpdateLoad, RefusedUnreadIsRecordedWithoutDigest)
{
    ScratchDir dir("zq_cli_unread");
    const std::string huge = dir.File("huge.hex");
    ASSERT_EQ(truncate_to(huge, 1200ull << 20), 0);
    const std::string bad = dir.File("bad.hex");
    ASSERT_TRUE(HexFiles::write_text(bad, "not a hex file\n"));
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        {huge, "longer than any update file can be"},
        {bad, "line 1: it does not start with ':'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string log = dir.File("rec.log");
        std::remove(log.c_str());
        Result r = run_program({"write", c.path, "--lan", "127.0.0.1", "--expect-sha256",
                                std::string(64, '0'), "--log", log, "--json"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("SHA-256"), std::string::npos) << r.err;
        std::vector<json> rec = strict_json_lines(read_all(log));
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0]["result"], "load failed");
        EXPECT_NE(rec[0].value("reason", "").find(c.reason), std::string::npos) << rec[0];
        EXPECT_FALSE(rec[0].contains("sha256")) << rec[0];
        std::vector<json> events = strict_json_lines(r.out);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "load_failed") << r.out;
    }
}

class ZqUpdateWrite : public ::testing::Test {
protected:
    std::unique_ptr<SimProcess> sim;
    void Start(const std::vector<std::string>& args, SimTransport t = SimTransport::Tcp)
    {
        sim.reset(new SimProcess(ZQ_DEVICE_SIM, t, update_mode_args(args)));
        ASSERT_TRUE(sim->Ok()) << sim->Error();
    }
    std::vector<std::string> Write(const UpdateFile& f, const std::vector<std::string>& extra = {})
    {
        return write_command(f.Path(), *sim, extra);
    }
};

TEST_F(ZqUpdateWrite, PlainTerminalAndJsonOutput)
{
    Start({});
    UpdateFile file({BrkLong}); // blocks of a few percent each: every tenth is met

    // Standard output a pipe: plain lines, one at every tenth.
    Result plain = run_program(Write(file));
    EXPECT_EQ(plain.status, 0) << plain.err;
    std::vector<std::string> want{"connecting to " + sim->Connection() + " ...",
                                  "device: boot loader V256, hardware word 0x0001, in update mode",
                                  "KLV/BRK V5: start, "};
    for (int p = 10; p <= 100; p += 10)
        want.push_back("KLV/BRK: " + std::to_string(p) + "%");
    want.push_back("KLV/BRK: successful, ");
    want.push_back("ok: 1 of 1 system written and confirmed to " + sim->Connection() + " from " +
                   file.Path() + " in ");
    std::vector<std::string> got = lines(plain.out);
    ASSERT_EQ(got.size(), want.size()) << plain.out;
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << got[i];
    EXPECT_EQ(plain.out.find('\r'), std::string::npos);
    // The core's own lines, with the word in its other form, only with -v.
    EXPECT_EQ(plain.err, "");
    expect_stored(*sim, file, 0);

    // A terminal: the bar redrawn in place, fitted to its 72 columns.
    size_t before = sim->Sessions().size();
    Result term = run_program(Write(file), Out::Terminal, {}, 120, 72);
    EXPECT_EQ(term.status, 0) << term.err;
    EXPECT_NE(term.out.find("\rKLV/BRK ["), std::string::npos) << term.out;
    EXPECT_NE(term.out.find("KLV/BRK: successful, "), std::string::npos) << term.out;
    EXPECT_NE(term.out.find("ok: 1 of 1 system written and confirmed"), std::string::npos);
    for (const std::string& l : lines(term.out)) {
        size_t from = 0, cr;
        while ((cr = l.find('\r', from)) != std::string::npos) {
            // The summary is a line of its own, which the terminal wraps.
            if (l.compare(from, 4, "ok: ") != 0) {
                EXPECT_LE(cr - from, 71u) << "drawn past the terminal's edge: " << l;
            }
            from = cr + 1;
        }
    }
    expect_stored(*sim, file, 0, before);

    // --json: every line an event, whatever the output is.
    before = sim->Sessions().size();
    for (Out o : {Out::Pipe, Out::Terminal}) {
        Result js = run_program(Write(file, {"--json"}), o);
        EXPECT_EQ(js.status, 0) << js.err;
        Events ev = check_events(json_lines(js.out)); // the terminal's CR dropped
        EXPECT_EQ(ev.statuses, std::vector<std::string>{"successful"});
        EXPECT_EQ(
            ev.end,
            json::parse(
                R"({"event":"end","result":"ok","written":1,"failed":0,"not_tried":0,"count":1})"));
    }
    expect_stored(*sim, file, 0, before);
}

TEST_F(ZqUpdateWrite, QuietAndLog)
{
    Start({"--refuse-end"});
    UpdateFile file({Brk, Xs3Small});
    ScratchDir dir("zq_cli_log");
    const std::string log = dir.File("ZQS_Update.log");
    Result r = run_program(Write(file, {"--quiet", "--log", log}));
    EXPECT_EQ(r.status, 1) << r.err;
    // No progress: the result lines and the summary only.
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    for (const std::string& line : {out[0], out[1]}) {
        EXPECT_TRUE(line.rfind("(1/2) KLV/BRK: end error after ", 0) == 0 ||
                    line.rfind("(2/2) KLV/XS (3): end error after ", 0) == 0)
            << line;
        EXPECT_NE(line.find(": the device rejected the image's checksum at the end; "),
                  std::string::npos)
            << line;
        EXPECT_EQ(line.substr(line.size() - 9), "(code -6)") << line;
    }
    EXPECT_EQ(out[2], "failed: 0 of 2 systems written, 2 failed");
    const std::string text = read_all(log);
    std::vector<json> rec = strict_json_lines(text);
    ASSERT_EQ(rec.size(), 3u) << text;
    // The run's start line comes first, then one line per system.
    EXPECT_EQ(rec[0]["result"], "started");
    EXPECT_EQ(rec[0]["count"], 2);
    rec.erase(rec.begin());
    EXPECT_EQ(rec[0]["system"], "KLV/BRK");
    EXPECT_EQ(rec[0]["result"], "end error");
    EXPECT_EQ(rec[0]["code"], -6);
    EXPECT_EQ(rec[0]["file"], file.Path());
    EXPECT_EQ(rec[0]["connection"], sim->Address());
    EXPECT_EQ(rec[0]["btl"], 256) << "what the device reported after the start";
    EXPECT_EQ(rec[1]["system"], "KLV/XS (3)");
}

// The record is checked before the device is touched; a file that does not
// load is recorded as well; the record names the file by its absolute path.
TEST_F(ZqUpdateWrite, RecordCheckedFirstAndLoadFailureRecorded)
{
    Start({});
    UpdateFile file({Brk});
    ScratchDir dir("zq_cli_rec");

    Result refused = run_program(Write(file, {"--log", dir.File("no/such/dir/rec.log")}));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("cannot write the record"), std::string::npos) << refused.err;
    EXPECT_TRUE(sim->Events("connect").empty()) << "the device was touched";

    const std::string log = dir.File("rec.log");
    const std::string bad = dir.File("bad.hex");
    ASSERT_TRUE(HexFiles::write_text(bad, "not a hex file\n"));
    Result r = run_program({"write", bad, "--lan", sim->Connection(), "--log", log});
    EXPECT_EQ(r.status, 2);
    std::vector<json> rec = strict_json_lines(read_all(log));
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0]["result"], "load failed");
    EXPECT_NE(rec[0].value("reason", "").find("line 1"), std::string::npos) << rec[0];
    EXPECT_EQ(rec[0]["file"].get<std::string>().front(), '/') << rec[0];
}

// --expect-hw holds for every connection of the run: after the link was lost
// and opened again, another device answering at the same address is reset
// and not written, and the run ends as a wrong device.
TEST_F(ZqUpdateWrite, ExpectedDeviceOnEveryConnection)
{
    Start({"--close-after", "1", "--fault-sessions", "1", "--next-hw-word", "0x0002"});
    UpdateFile file({Brk, Xs3Small});
    ScratchDir dir("zq_cli_swap_dev");
    const std::string log = dir.File("rec.log");
    Result r = run_program(
        Write(file, {"--retries", "1", "--expect-hw", "0x0001", "--json", "--log", log}));
    EXPECT_EQ(r.status, 4) << r.err;
    std::vector<json> events = json_lines(r.out);
    ASSERT_FALSE(events.empty());
    const json end = events.back();
    EXPECT_EQ(end.value("result", ""), "wrong device") << r.out;
    EXPECT_NE(end.value("reason", "").find("hardware word 0x0002, expected 0x0001"),
              std::string::npos)
        << end;
    std::vector<std::string> got;
    for (const json& j : strict_json_lines(read_all(log)))
        got.push_back(j["result"].get<std::string>() + " " + j["attempt"].dump());
    EXPECT_EQ(got, (std::vector<std::string>{"started 1", "error 1", "wrong device 2"}));
    // The second device took no Start: the only session is the first one's.
    for (const SimSession& s : sim->Sessions())
        EXPECT_EQ(s.number, 1) << "a session on the other device";
    EXPECT_FALSE(sim->Events("reset").empty()) << "the other device was not reset";
}

// A record that loses a line is said whatever the verbosity, in the end
// event too, and a write that succeeded ends with its own status.
TEST_F(ZqUpdateWrite, LostRecordIsNeverSilent)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    Start({});
    UpdateFile file({Xs3Small});
    for (bool asJson : {false, true}) {
        SCOPED_TRACE(asJson ? "json" : "plain");
        std::vector<std::string> extra{"-q", "--log", "/dev/full"};
        if (asJson)
            extra.push_back("--json");
        Result r = run_program(Write(file, extra));
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_NE(r.err.find("zq_update: the run record was not written (/dev/full: No space "
                             "left on device); this run is missing from it"),
                  std::string::npos)
            << r.err;
        if (!asJson)
            continue;
        std::vector<json> events = json_lines(r.out);
        ASSERT_FALSE(events.empty());
        const json end = events.back();
        EXPECT_EQ(end.value("result", ""), "ok");
        EXPECT_EQ(end.value("record", ""), "not written") << end;
        EXPECT_EQ(end.value("record_error", ""), "/dev/full: No space left on device");
    }
}

// The file pinned by --expect-sha256 is the file written: with the path
// swapped between two files all the while, a run that passed the pin wrote
// and recorded the approved file, never the other one.
TEST_F(ZqUpdateWrite, PinnedFileIsTheFileWritten)
{
    Start({});
    UpdateFile approved({Brk});
    UpdateFile other({Xs3Small});
    ScratchDir dir("zq_cli_swap_file");
    const std::string path = dir.File("fw.hex");
    const std::string a = read_all(approved.Path()), b = read_all(other.Path());
    const std::string pin = sha256_hex(a.data(), a.size());
    ASSERT_TRUE(HexFiles::write_text(path, a));
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        // Renamed over and rewritten in place, turn about.
        for (int i = 0; !done; i++) {
            const std::string next = dir.File("next.hex");
            const std::string& text = i % 2 ? a : b;
            if (i % 4 < 2) {
                HexFiles::write_text(next, text);
                rename(next.c_str(), path.c_str());
            } else {
                HexFiles::write_text(path, text);
            }
        }
    });
    const std::string log = dir.File("rec.log");
    for (int i = 0; i < 8; i++) {
        Result r = run_program(write_command(path, *sim, {"--expect-sha256", pin, "--log", log}));
        // Passed the pin and written, or refused before the device.
        EXPECT_TRUE(r.status == 0 || r.status == 2) << r.status << r.err;
    }
    done = true;
    swapper.join();
    for (const json& j : strict_json_lines(read_all(log))) {
        // A refusal records the digest of what it read; anything else ran
        // under the pin.
        if (j["result"] == "wrong file")
            continue;
        EXPECT_EQ(j["sha256"], pin) << j;
        if (j["result"] == "successful") {
            EXPECT_EQ(j["system"], "KLV/BRK") << "the other file was written: " << j;
        }
    }
    for (const SimSession& s : sim->Sessions())
        EXPECT_EQ(s.model, "KLV/BRK") << "the other file reached the device";
}

// A wait that times out is reported by the core; standard output stays the
// program's own and parses line by line.
TEST_F(ZqUpdateWrite, StandardOutputStaysJsonWhenTheCoreTimesOut)
{
    Start({"--ack-delay", "700"});
    UpdateFile file({Brk});
    Result plain = run_program(Write(file, {"--json"}));
    EXPECT_EQ(plain.err.find("Timeout "), std::string::npos) << "only with --verbose";
    Result r = run_program(Write(file, {"--json", "-v"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Timeout "), std::string::npos) << r.err;
    Events ev = check_events(json_lines(r.out));
    EXPECT_EQ(ev.statuses, std::vector<std::string>{"error"});
    EXPECT_EQ(ev.end.value("result", ""), "failed");
}

// With `2>&1` the core's diagnostic lines (boot loader, time-outs, the run's
// errors, the phases' times) and the report share one pipe: each is a whole
// line, none runs into another. They come only with -v; --quiet leaves the
// results and summary only.
TEST_F(ZqUpdateWrite, DiagnosticsAreWholeLinesOnASharedPipe)
{
    Start({"--ack-delay", "700"});
    UpdateFile file({Brk, Xs3Small});
    const std::vector<std::regex> known = {
        std::regex(R"(connecting to \S+ \.\.\.)"),
        std::regex(R"(asking the device to enter update mode .*)"),
        std::regex(R"(device: boot loader V\d+, hardware word 0x[0-9A-F]+, in update mode)"),
        std::regex(R"(Btl V\d+ \(Hw: \d+\))"),
        std::regex(R"(Timeout \d+(\.\d+)?)"),
        std::regex(R"(Update error -\d+)"),
        std::regex(R"(time: .+ \d+\.\d\d s)"),
        std::regex(R"(\(\d/2\) KLV/(BRK|XS \(3\))( V\d+: start, .*|: error after .*))"),
        std::regex(R"(failed: 0 of 2 systems written, 2 failed)"),
    };
    struct Case {
        const char* flag;
        bool diagnostics; // the core's lines
        bool times;
    } cases[] = {{"-v", true, true}, {nullptr, false, false}, {"-q", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag ? c.flag : "default");
        Result r = run_program(
            Write(file, c.flag ? std::vector<std::string>{c.flag} : std::vector<std::string>{}),
            Out::SharedPipe);
        EXPECT_EQ(r.status, 1);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n');
        for (const std::string& line : lines(r.out)) {
            EXPECT_TRUE(
                std::any_of(known.begin(), known.end(),
                            [&](const std::regex& re) { return std::regex_match(line, re); }))
                << "not a whole line of its own: \"" << line << "\"";
        }
        EXPECT_EQ(r.out.find("Btl V") != std::string::npos, c.diagnostics) << r.out;
        EXPECT_EQ(r.out.find("Update error -2") != std::string::npos, c.diagnostics) << r.out;
        EXPECT_EQ(r.out.find("\nTimeout ") != std::string::npos, c.times) << r.out;
        EXPECT_EQ(r.out.find("time: connect ") != std::string::npos, c.times) << r.out;
        EXPECT_EQ(r.out.find("time: end ") != std::string::npos, c.times) << r.out;
    }
}

// Ctrl+C, a hang-up and a reader that went away, while connecting, in the
// middle of the blocks and with the last block in flight (before End), with
// standard output a pipe (JSON) and a pseudo-terminal (status line and bar):
// the write stops, the device is reset, the port closed, the record line
// written, exit 130, and on the terminal the bar is wiped; then a write
// succeeds.
enum class StopCause { Sigint, Sighup, ClosedOutput };
enum class RunPoint { Connecting, MidBlocks, BeforeEnd };

class ZqUpdateStopProgram : public ZqUpdateWrite {
protected:
    void StopAt(Out out, const std::vector<RunPoint>& points, const std::vector<StopCause>& hows);
};

// Each point a test of its own, so that they run beside each other: every
// case waits for the device far more than it computes.
TEST_F(ZqUpdateStopProgram, JsonOnAPipeWhileConnecting)
{
    StopAt(Out::Pipe, {RunPoint::Connecting},
           {StopCause::Sigint, StopCause::Sighup, StopCause::ClosedOutput});
}

TEST_F(ZqUpdateStopProgram, JsonOnAPipeMidBlocks)
{
    StopAt(Out::Pipe, {RunPoint::MidBlocks},
           {StopCause::Sigint, StopCause::Sighup, StopCause::ClosedOutput});
}

TEST_F(ZqUpdateStopProgram, JsonOnAPipeBeforeEnd)
{
    StopAt(Out::Pipe, {RunPoint::BeforeEnd},
           {StopCause::Sigint, StopCause::Sighup, StopCause::ClosedOutput});
}

// On a terminal what differs is the drawing: the status line or bar is wiped
// at every point. How the stop came is the same path as on the pipe.
TEST_F(ZqUpdateStopProgram, StatusLineAndBarOnAPseudoTerminal)
{
    StopAt(Out::Terminal, {RunPoint::Connecting, RunPoint::MidBlocks, RunPoint::BeforeEnd},
           {StopCause::Sigint});
}

void ZqUpdateStopProgram::StopAt(Out out, const std::vector<RunPoint>& points,
                                 const std::vector<StopCause>& hows)
{
    using How = StopCause;
    using Point = RunPoint;
    const char* const howNames[] = {"Ctrl+C", "hang-up", "closed output"};
    const char* const pointNames[] = {"while connecting", "mid-blocks", "before End"};
    UpdateFile longFile({BrkLong});
    UpdateFile shortFile({Brk}); // a few blocks, each drawn: the last but one is seen
    Result info = run_program({"info", shortFile.Path(), "--json"});
    const int shortBlocks = json::parse(info.out)["systems"][0]["blocks_total"].get<int>();
    ASSERT_GE(shortBlocks, 2);
    ScratchDir dir("zq_cli_stop");
    {
        const bool asJson = out == Out::Pipe;
        for (Point point : points) {
            // What the program shows at that point.
            std::string at;
            if (point == Point::Connecting)
                at = asJson ? R"("event":"boot")" : "enter update mode, 1/";
            else if (point == Point::MidBlocks)
                at = asJson ? R"("percent":3)" : " blocks";
            else
                at = asJson ? R"("blocks":)" + std::to_string(shortBlocks - 1) + ","
                            : std::to_string(shortBlocks - 1) + "/" + std::to_string(shortBlocks) +
                        " blocks";
            for (How how : hows) {
                SCOPED_TRACE(std::string(howNames[static_cast<int>(how)]) + " " +
                             pointNames[static_cast<int>(point)] +
                             (asJson ? " (pipe, JSON)" : " (terminal)"));
                // A device that needs the boot requests gives the connecting
                // phase its length; the others skip it. Before End, slow
                // acknowledgements let the last but one block be seen.
                if (point == Point::Connecting)
                    Start({"--ack-delay", "20", "--boot-starts", "3"});
                else if (point == Point::MidBlocks)
                    Start({"--ack-delay", "20"});
                else
                    Start({"--ack-delay", "150"});
                const UpdateFile& file = point == Point::BeforeEnd ? shortFile : longFile;
                const std::string log = dir.File("record.log");
                remove(log.c_str());
                bool sent = false;
                const auto signalAt = [&](pid_t pid, const std::string& text) {
                    if (!sent && how != How::ClosedOutput && text.find(at) != std::string::npos) {
                        kill(pid, how == How::Sigint ? SIGINT : SIGHUP);
                        sent = true;
                    }
                };
                const auto closeAt = [&](const std::string& text) {
                    sent = sent || (how == How::ClosedOutput && text.find(at) != std::string::npos);
                    return sent && how == How::ClosedOutput;
                };
                std::vector<std::string> extra{"--log", log};
                if (asJson)
                    extra.push_back("--json");
                Result r = run_program(Write(file, extra), out, signalAt, 120, 100, closeAt);
                ASSERT_TRUE(sent) << "the write ended before it could be stopped: " << r.out;
                EXPECT_EQ(r.status, 130) << r.err;
                EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
                if (how != How::ClosedOutput && asJson) {
                    std::vector<json> ev = json_lines(r.out);
                    ASSERT_FALSE(ev.empty());
                    EXPECT_EQ(ev.back()["result"], "interrupted");
                }
                if (how != How::ClosedOutput && !asJson) {
                    // The status line or bar is wiped before what follows.
                    const size_t drawn =
                        r.out.rfind(point == Point::Connecting ? "update mode" : "KLV/BRK [");
                    ASSERT_NE(drawn, std::string::npos) << r.out;
                    EXPECT_NE(r.out.find("\r" + std::string(99, ' ') + "\r", drawn),
                              std::string::npos)
                        << "the bar stays: " << r.out;
                }
                EXPECT_TRUE(sim->WaitForEvent("reset")) << "the device was not reset";
                EXPECT_TRUE(sim->WaitForEvent("disconnect"));
                for (const SimSession& s : sim->Sessions())
                    EXPECT_NE(s.answer, "ack") << "an End was sent";
                // The record holds the run's line: stopped, also while connecting;
                // a run that reached the device began with its start line.
                std::vector<std::string> record = lines(read_all(log));
                ASSERT_EQ(record.size(), point == Point::Connecting ? 1u : 2u);
                EXPECT_NE(record.back().find(R"("result":"interrupted")"), std::string::npos)
                    << record.back();
                if (record.size() == 2) {
                    EXPECT_NE(record[0].find(R"("result":"started")"), std::string::npos)
                        << record[0];
                }

                // The same device takes a whole write again. In this process,
                // with the program's pauses costing no real time: after a
                // stop while connecting the device needs every boot request
                // again, seconds of pauses that are not what is tested here.
                const size_t before = sim->Sessions().size();
                Result again;
                {
                    HybridClock clock;
                    again = run_in_process(Write(file, {"--quiet"}));
                    ConnectManager.Close();
                }
                EXPECT_EQ(again.status, 0) << again.err;
                expect_stored(*sim, file, 0, before);
            }
        }
    }
}

// Ctrl+C while a device that never answers holds the LAN connection's
// reads: the LAN port's own waits look at the stop as well, so the program
// ends well within a second. The time is printed; the bound is loose, as the
// machine may be busy.
TEST_F(ZqUpdateWrite, CtrlCOnASilentLanDeviceEndsAtOnce)
{
    Start({"--silent"});
    UpdateFile file({Brk});
    std::chrono::steady_clock::time_point killed;
    bool sent = false;
    Result r = run_program(
        Write(file, {"--json"}), Out::Pipe,
        [&](pid_t pid, const std::string& out) {
            if (!sent && out.find(R"("event":"connect")") != std::string::npos) {
                // Well inside the waits for an answer that never comes.
                usleep(300 * 1000);
                killed = std::chrono::steady_clock::now();
                kill(pid, SIGINT);
                sent = true;
            }
        },
        60);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    ASSERT_TRUE(sent) << r.out;
    EXPECT_EQ(r.status, 130) << r.err;
    std::printf("[ measured ] Ctrl+C to the end of zq_update, silent LAN device: %.3f s\n",
                seconds);
    EXPECT_LT(seconds, 2.0);
}

// A terminal 40 columns wide (set before the program starts): the status
// lines take their shorter forms and the bar shrinks; nothing is drawn past
// the edge and no word is cut.
TEST_F(ZqUpdateWrite, NarrowTerminal)
{
    Start({"--boot-starts", "2"});
    UpdateFile file({BrkLong});
    Result r = run_program(Write(file), Out::Terminal, {}, 120, 40);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\rentering update mode, 1/20"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\rKLV/BRK ["), std::string::npos) << r.out;
    for (const std::string& l : lines(r.out)) {
        size_t from = 0;
        while (from <= l.size()) {
            size_t cr = l.find('\r', from);
            if (cr == std::string::npos)
                cr = l.size();
            std::string drawn = l.substr(from, cr - from);
            while (!drawn.empty() && drawn.back() == ' ')
                drawn.pop_back();
            // The result line and summary are lines of their own, which
            // the terminal wraps.
            if (drawn.rfind("KLV/BRK: ", 0) != 0 && drawn.rfind("ok: ", 0) != 0 &&
                drawn.rfind("device: ", 0) != 0) {
                EXPECT_LE(drawn.size(), 39u) << "drawn past the edge: " << drawn;
                // A bar line ends in a whole figure.
                if (drawn.find('[') != std::string::npos) {
                    EXPECT_TRUE(std::regex_search(drawn, std::regex(R"((\d+%|left|blocks)$)")))
                        << drawn;
                }
            }
            from = cr + 1;
        }
    }
    expect_stored(*sim, file, 0);
}

TEST_F(ZqUpdateWrite, OverThePseudoTerminal)
{
    Start({}, SimTransport::Pty);
    UpdateFile file({Xs3});
    Result r = run_program(Write(file, {"--json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(check_events(json_lines(r.out)).statuses, std::vector<std::string>{"successful"});
    expect_stored(*sim, file, 0);
}

TEST_F(ZqUpdateWrite, NoConnection)
{
    UpdateFile file({Brk});
    const std::string nobody = SimProcess::NextLoopbackAddress();
    Result r = run_program({"write", file.Path(), "--lan", nobody, "--json"});
    EXPECT_EQ(r.status, 3);
    json end = json_lines(r.out).back();
    EXPECT_NE(end.value("reason", "").find("refused or timed out; check the address"),
              std::string::npos)
        << end;
    end.erase("reason");
    EXPECT_EQ(
        end,
        json::parse(
            R"({"event":"end","result":"no connection","written":0,"failed":0,"not_tried":1,"count":1})"));
    EXPECT_NE(
        r.err.find("no connection: LAN " + nobody + ": the connection to port 10001 was refused"),
        std::string::npos)
        << r.err;
}

TEST_F(ZqUpdateWrite, Probe)
{
    Start({});
    Result r = run_program({"probe", "--lan", sim->Address(), "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["connected"], true);
    EXPECT_EQ(j["update_mode"], true);
    EXPECT_EQ(j["status"], 1);
    EXPECT_EQ(j["event"], "probe");
    EXPECT_EQ(j["transport"], "lan");
    EXPECT_EQ(j["connection"], sim->Address());
    // The simulated device answers 0x8001: the word is 1, update mode apart.
    EXPECT_EQ(j["btl"], 256);
    EXPECT_EQ(j["hw"], 1);
    EXPECT_TRUE(sim->WaitForEvent("disconnect")) << "the probe keeps no connection";

    Result text = run_program({"probe", "--lan", sim->Address()});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out,
              "LAN " + sim->Address() +
                  ": Connected (status 1), boot loader V256, hardware word 0x0001, in "
                  "update mode\n");

    Result none = run_program({"probe", "--lan", SimProcess::NextLoopbackAddress()});
    EXPECT_EQ(none.status, 3);
    // The manager's own words and the port's line only when asked for.
    EXPECT_EQ(none.out.find("faild"), std::string::npos) << none.out;
    EXPECT_EQ(none.err.find("LanPort::Connect failed"), std::string::npos) << none.err;
    EXPECT_NE(none.out.find(": the connection to port 10001 was refused"), std::string::npos)
        << none.out;
    Result noneVerbose = run_program({"probe", "--lan", SimProcess::NextLoopbackAddress(), "-v"});
    EXPECT_NE(noneVerbose.out.find("Connection faild! (status -3)"), std::string::npos)
        << noneVerbose.out;
    EXPECT_NE(noneVerbose.err.find("LanPort::Connect failed"), std::string::npos)
        << noneVerbose.err;
    EXPECT_FALSE(
        json::parse(
            run_program({"probe", "--lan", SimProcess::NextLoopbackAddress(), "--json"}).out)
            .contains("hw"))
        << "no device, no word";
    Result noPort = run_program({"probe", "--serial", "/dev/zq-no-such-port", "--json"});
    EXPECT_EQ(noPort.status, 3);
    EXPECT_EQ(json::parse(noPort.out)["status"], -6);
}

// A device behind a port forward: a port of its own on 127.0.0.1, reached
// by address and by name (the system's resolver, from the hosts file) with
// that port; the events and the record name it as given.
TEST_F(ZqUpdateWrite, HostAndPort)
{
    Start({"--tcp", "127.0.0.1:0"});
    ASSERT_NE(sim->Port(), 10001);
    const std::string port = std::to_string(sim->Port());
    UpdateFile file({Xs3Small});
    ScratchDir dir("zq_cli_host_port");
    for (const std::string& lan : {"127.0.0.1:" + port, "localhost:" + port}) {
        SCOPED_TRACE(lan);
        Result probe = run_program({"probe", "--lan", lan, "--json"});
        EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
        EXPECT_EQ(json::parse(probe.out)["connection"], lan);

        const size_t before = sim->Sessions().size();
        const std::string log = dir.File("record.log");
        Result write = run_program({"write", file.Path(), "--lan", lan, "--json", "--log", log});
        EXPECT_EQ(write.status, 0) << write.err;
        const std::vector<json> ev = json_lines(write.out);
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.front()["event"], "connect");
        EXPECT_EQ(ev.front()["connection"], lan);
        expect_stored(*sim, file, 0, before);
        EXPECT_EQ(json_lines(HexFiles::read_text(log)).back()["connection"], lan);
    }
    // Nobody at that port any more: the reason names it.
    sim->Stop();
    Result none = run_program({"probe", "--lan", "localhost:" + port});
    EXPECT_EQ(none.status, 3);
    EXPECT_NE(none.out.find("the connection to port " + port + " was refused"), std::string::npos)
        << none.out;
}

TEST_F(ZqUpdateWrite, ProbeOverThePseudoTerminal)
{
    Start({}, SimTransport::Pty);
    Result r = run_program({"probe", "--serial", sim->PtyPath()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(sim->PtyPath() + ": Connected (status 1)"), std::string::npos) << r.out;
}

// A file that would be written only in part, or a path that is no file to
// load, is refused before any connection: status 2 with the line and the
// reason, and the device never hears of it. A FIFO without a writer does not
// hold the program.
TEST_F(ZqUpdateWrite, FileThatDoesNotLoadWhollyIsRefusedBeforeConnecting)
{
    Start({});
    ScratchDir dir("zq_cli_refused");
    const std::string brk =
        HexFiles::update_file_text({HexFiles::random_section("KLV/BRK", 4, 0x40, 1)});
    const std::string unknown = HexFiles::record(4, 0, {0x1D, 0x00}) + "\n" +
        HexFiles::record(0, 0, {1, 2, 3, 4}) + "\n" + HexFiles::record(1, 0, {}) + "\n";
    const std::string partial = dir.File("partial.hex");
    ASSERT_TRUE(HexFiles::write_text(partial, brk + unknown + brk));
    const int unknownLine = static_cast<int>(std::count(brk.begin(), brk.end(), '\n')) + 1;
    const std::string folder = dir.File("folder.hex");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = dir.File("pipe.hex");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string says;
    } cases[] = {
        {partial,
         "zq_update: " + partial + ": line " + std::to_string(unknownLine) +
             ": a section of no known device model\n"},
        {folder, "zq_update: cannot open " + folder + ": is a directory\n"},
        {fifo, "zq_update: cannot open " + fifo + ": is not a regular file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Result r = run_program({"write", c.path, "--lan", sim->Address()}, Out::Pipe, {}, 30);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.says);
    }
    EXPECT_TRUE(sim->Events("connect").empty());
}

TEST(ZqUpdateProgram, Ports)
{
    Result r = run_program({"ports", "--json"});
    EXPECT_EQ(r.status, 0);
    json j = json::parse(r.out);
    ASSERT_TRUE(j["ports"].is_array());
    for (const json& p : j["ports"])
        EXPECT_EQ(p.get<std::string>().rfind("/dev/tty", 0), 0u) << p;
    ASSERT_TRUE(j["unavailable"].is_array());
    Result text = run_program({"ports"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(lines(text.out).size(), j["ports"].size() + j["unavailable"].size());
}

// What probe shows is what --expect-hw takes: the word is compared without
// the update-mode bit whichever form it is given in, and a device event and
// a dry run's plan carry the same `hw`.
TEST_F(ZqUpdateWrite, ExpectHwTakesEveryFormOfTheWord)
{
    Start({"--boot-starts", "0"});
    UpdateFile file({Xs3Small});
    for (const char* given : {"0x8001", "32769", "0x0001", "1"}) {
        Result r = run_program(Write(file, {"--expect-hw", given, "--dry-run", "--json"}));
        EXPECT_EQ(r.status, 0) << given << ": " << r.err;
        int carriers = 0;
        for (const json& e : json_lines(r.out)) {
            if (e["event"] == "device" || e["event"] == "plan") {
                carriers++;
                EXPECT_EQ(e["hw"], 1) << given << ": " << e;
            }
        }
        EXPECT_EQ(carriers, 2) << given << ": " << r.out;
    }
    Result wrong = run_program(Write(file, {"--expect-hw", "0x8002", "--json"}));
    EXPECT_EQ(wrong.status, 4) << wrong.err;
    EXPECT_NE(wrong.err.find("hardware word 0x0001, expected 0x0002"), std::string::npos)
        << wrong.err;
}

} // namespace

#else
ZQ_SKIPPED_WITHOUT_SIM(ZqUpdateProgram)
ZQ_SKIPPED_WITHOUT_SIM(ZqUpdateWrite)
ZQ_SKIPPED_WITHOUT_SIM(ZqUpdateStopProgram)
#endif
