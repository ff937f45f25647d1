// The update run against the simulated device under every fault it can
// inject, over TCP and over a pseudo-terminal, without a window.
//
// Each row of the table names the device's faults and what the technician
// must see: the texts of the update field in order, the lines on standard
// error, how the run ends. Every row also checks what holds for all of them:
// the port is closed afterwards, the run took no longer than the protocol's
// own time-outs allow, and every system reported "successful" is exactly what
// the device stored.
//
// One test per row and transport, so that CTest can run them side by side
// (each process starts its own device on its own address). Socket and
// terminal waits are real; the protocol's pauses only advance the clock, and
// rows that wait out the 20-s start time-out let the clock run faster while a
// system starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Connect.h"
#include "ConnectManager.h"
#include "Descriptors.h"
#include "DestSystem.h"
#include "Frames.h"
#include "HexFiles.h"
#include "HybridClock.h"
#include "JsonLines.h"
#include "RunTexts.h"
#include "ScratchDir.h"
#include "SimProcess.h"
#include "SysTime.h"
#include "SystemList.h"
#include "TransportRows.h"
#include "UpdateFile.h"
#include "UpdateRun.h"

namespace {


// ---------------------------------------------------------------------------
// Frames the program sends while a system is updated, seen on their way to
// the program's own adapters.

SimTransport currentTransport = SimTransport::Tcp;
std::vector<uint32_t> sentHeaders;

int counting_snd(unsigned char* data, int count)
{
    if (count >= 4 && data[0] == 0x13)
        sentHeaders.push_back(Frames::get32(data));
    return currentTransport == SimTransport::Tcp ? connect_lan_snd(data, count)
                                                 : connect_rs232_snd(data, count);
}

int forwarding_rcv(unsigned char* buffer, int count)
{
    return currentTransport == SimTransport::Tcp ? connect_lan_rcv(buffer, count)
                                                 : connect_rs232_rcv(buffer, count);
}

int sent_of(uint16_t code)
{
    return static_cast<int>(
        std::count_if(sentHeaders.begin(), sentHeaders.end(),
                      [code](uint32_t h) { return ((h >> 16) & 0x1FFF) == code; }));
}

// ---------------------------------------------------------------------------
// The table.

// One section of the update file: a random image inside the first `units`
// address units of the model's flash range.
struct Sect {
    const char* model;
    uint16_t sw;
    uint32_t units;
    uint32_t seed;
};

const Sect Brk{"KLV/BRK", 4, 0x400, 11};         // byte addressing, hardware 0x5001
const Sect Xs3{"KLV/XS (3)", 0, 0x200, 12};      // word addressing, hardware 11
const Sect Xs3Small{"KLV/XS (3)", 0, 0x100, 13}; // a few blocks only

// How the device answers the probes of the connect, for the time bound.
enum class Boot { Ready, Rounds, Fails };

using S = UpdateSystemStatus;
using O = UpdateRunOutcome;

// What the technician must see, and how the run ends.
struct Expect {
    UpdateRunOutcome outcome;
    std::vector<std::string> texts;         // of the update field, without percentages and dots
    std::string stderrPattern;              // the whole standard error (regex)
    std::vector<UpdateSystemStatus> status; // per system of the file
    int minDots;                            // dots behind the Init text (at least; 0: none)
};

struct Row {
    const char* name;
    std::vector<std::string> args; // fault flags of the device
    std::vector<Sect> file;
    double startScale; // clock scale while a system starts
    Boot boot;         // for the time bound
    Expect expect;
    // The device is still pausing before answers the program gave up on, so
    // it notices the closed connection only later.
    bool deviceBusyAfter = false;
};

const char* const BtlDevice = R"(\nBtl V256 \(Hw: 32769\))";  // the device's answer after a start
const char* const BtlBrkPassed = R"(\nBtl V4 \(Hw: 20481\))"; // the values passed in, start failed

std::string rx(std::initializer_list<const char*> parts)
{
    std::string s;
    for (const char* p : parts)
        s += p;
    return s;
}

std::vector<Row> make_rows()
{
    const std::vector<std::string> oneOkTexts{"Update Init ", "Update successful", "Update finish"};
    const std::vector<std::string> brkSendErrorTexts{"Update Init ", "Update error (KLV/BRK)",
                                                     "Update failed!"};
    // Every system written.
    const Expect twoOk{O::Finished,
                       {"Update (1/2) Init ", "Update (1/2) successful", "Update (2/2) Init ",
                        "Update (2/2) successful", "Update finish"},
                       rx({BtlDevice, BtlDevice}),
                       {S::Successful, S::Successful},
                       0};
    const Expect oneOk{O::Finished, oneOkTexts, BtlDevice, {S::Successful}, 0};
    const Expect oneOkAfterDots{O::Finished, oneOkTexts, BtlDevice, {S::Successful}, 1};
    // A block of KLV/BRK not acknowledged.
    const Expect brkSendError{
        O::Failed, brkSendErrorTexts, rx({BtlDevice, R"(\nUpdate error -2)"}), {S::SendError}, 0};
    // The connection lost after the second block: the next block cannot be
    // written (-3) or is never acknowledged (-2), whichever the transport
    // notices first.
    const Expect brkSendErrorOrLost{O::Failed,
                                    brkSendErrorTexts,
                                    rx({BtlDevice, R"(\nUpdate error -[23])"}),
                                    {S::SendError},
                                    0};
    // Refusals end the wait at once, with the refusal's own code.
    const Expect brkSendRefused{
        O::Failed, brkSendErrorTexts, rx({BtlDevice, R"(\nUpdate error -6)"}), {S::SendError}, 0};
    const Expect brkEndRefused{O::Failed,
                               {"Update Init ", "Update end error", "Update failed!"},
                               rx({BtlDevice, R"(\nUpdate end error -6)"}),
                               {S::EndError},
                               0};
    // A start never acknowledged in time.
    const Expect brkInitError{O::Failed,
                              {"Update Init ", "Update init error!", "Update failed!"},
                              rx({BtlBrkPassed, R"(\nInit error -2)"}),
                              {S::InitError},
                              1};
    const Expect initRefusedThenOk{O::Failed,
                                   {"Update (1/2) Init ", "Update (1/2) init error! (KLV/BRK)",
                                    "Update (2/2) Init ", "Update (2/2) successful",
                                    "Update failed!"},
                                   rx({BtlBrkPassed, R"(\nInit error -6)", BtlDevice}),
                                   {S::InitError, S::Successful},
                                   0};
    // The connection lost after KLV/BRK's second block, and the next system
    // cannot even be started on the dead line; the run still ends, with every
    // system's error.
    const Expect lostThenInitError{O::Failed,
                                   {"Update (1/2) Init ", "Update (1/2) error (KLV/BRK)",
                                    "Update (2/2) Init ", "Update (2/2) init error! (KLV/XS (3))",
                                    "Update failed!"},
                                   rx({BtlDevice, R"(\nUpdate error -[23])",
                                       R"(\nBtl V11 \(Hw: 11\))", R"(\nInit error -[23])"}),
                                   {S::SendError, S::InitError},
                                   0};
    // Devices the connect does not accept: nothing is written.
    const Expect noConnection{O::NoConnection, {"No connection, aboard"}, "", {}, 0};

    static const char* const noiseNames[] = {"noise1", "noise2",  "noise3", "noise4",
                                             "noise5", "noise6",  "noise7", "noise8",
                                             "noise9", "noise10", "noise11"};
    std::vector<Row> rows;
    auto add = [&rows](const char* name, std::vector<std::string> args, std::vector<Sect> file,
                       double startScale, Boot boot, const Expect& e,
                       bool deviceBusyAfter = false) {
        rows.push_back({name, args, file, startScale, boot, e, deviceBusyAfter});
    };
    // The table: the device's fault flags, the sections of the update file,
    // the clock's pace while a system starts (the rows that wait out the 20-s
    // start time-out let it run faster), how the device answers the connect's
    // probes, and what must be seen.
    // clang-format off
    //   name                   device faults                  file        start  connect       expected
    //                                                                     clock
    add("clean",                {},                            {Brk, Xs3}, 1,     Boot::Ready,  twoOk);
    add("boot_requests",        {"--boot-starts", "3"},        {Brk, Xs3}, 1,     Boot::Rounds, twoOk);
    for (int n = 1; n <= 11; n++)
        add(noiseNames[n - 1],  {"--noise", std::to_string(n), "--noise-seed", std::to_string(n)},
                                                               {Brk, Xs3}, 1,     Boot::Ready,  twoOk);
    add("split",                {"--split"},                   {Brk, Xs3}, 1,     Boot::Ready,  twoOk);
    add("noise_and_split",      {"--split", "--noise", "7"},   {Xs3},      1,     Boot::Ready,  oneOk);
    // Acknowledgements late but within the 0.5-s wait; then later than it.
    add("ack_delay_below",      {"--ack-delay", "300"},        {Xs3Small}, 1,     Boot::Ready,  oneOk);
    add("ack_delay_beyond",     {"--ack-delay", "700"},        {Brk},      1,     Boot::Ready,  brkSendError);
    // The start: acknowledged after seconds (dots, then the update), or later
    // than every one of the three 20-s waits.
    add("start_delay_dots",     {"--start-delay", "1000"},     {Brk},      3,     Boot::Ready,  oneOkAfterDots);
    add("start_delay_beyond",   {"--start-delay", "4000"},     {Brk},      50,    Boot::Ready,  brkInitError,
        /*deviceBusyAfter=*/true);
    add("ack_dropped_block2",   {"--drop-ack", "2"},           {Brk},      1,     Boot::Ready,  brkSendError);
    add("block3_refused",       {"--refuse-block", "3"},       {Brk},      1,     Boot::Ready,  brkSendRefused);
    add("end_refused",          {"--refuse-end"},              {Brk},      1,     Boot::Ready,  brkEndRefused);
    add("start_refused_first_of_two",
                                {"--refuse-start", "0x5001"},  {Brk, Xs3}, 1,     Boot::Ready,  initRefusedThenOk);
    add("dropped_after_block2", {"--close-after", "2"},        {Brk},      1,     Boot::Ready,  brkSendErrorOrLost);
    add("dropped_then_next_system",
                                {"--close-after", "2"},        {Brk, Xs3}, 1,     Boot::Ready,  lostThenInitError);
    add("silent",               {"--silent"},                  {Brk},      1,     Boot::Fails,  noConnection);
    add("bad_id_checksum",      {"--bad-id-checksum"},         {Brk},      1,     Boot::Fails,  noConnection);
    add("never_update_mode",    {"--never-update"},            {Brk},      1,     Boot::Rounds, noConnection);
    // clang-format on
    return rows;
}

const std::vector<Row>& rows()
{
    static const std::vector<Row> r = make_rows();
    return r;
}

// ---------------------------------------------------------------------------
// Time bound from the protocol's time-outs.

const double BusWait = 0.5;    // default time-out of a wait for a frame
const double StartWait = 20.0; // time-out of a wait for the start's acknowledgement
// How far a wait can run past its time-out: by one receive call, which on
// LAN can block for the socket's 0.9-s time-out and on a serial line returns
// at once, plus a tenth of a second for a busy machine. Real seconds: while
// the clock runs fast they count as many.
const double LanRecv = 0.9 + 0.1;
const double SerialRecv = 0.1;
const double Slack = 3.0; // process start-up and scheduling

double bound_seconds(const Row& row, SimTransport t, const std::vector<int>& blocks)
{
    const bool lan = t == SimTransport::Tcp;
    auto wait = [&](double timeout, double scale) {
        return timeout + (lan ? LanRecv : SerialRecv) * scale;
    };
    const double w = wait(BusWait, 1);

    double boot = 0.2 + w; // "\nUPDATE\n", identification
    if (row.boot == Boot::Fails)
        boot += 0.4 + w; // reset sequence, identification again
    if (row.boot == Boot::Rounds)
        boot += 20 * (w + 0.5 + w); // Start, pause, identification
    // A connect that fails has made every probe.
    const bool allProbes = row.expect.outcome == O::NoConnection;
    const int probes = allProbes ? (lan ? 5 : 3) : 1;
    double total = probes * boot + (lan ? 0 : 0.032); // serial switch pauses

    const std::vector<S>& status = row.expect.status;
    for (size_t i = 0; i < status.size(); i++) {
        const double ws = wait(StartWait, row.startScale);
        total += wait(0.1, row.startScale); // flush of the serial input
        if (status[i] == S::InitError) {
            // A system that could not be started has failed all three attempts.
            total += 3 * (ws + 0.5);
            continue;
        }
        total += ws + 0.5 + ws;             // acknowledgement, pause, identification
        total += (blocks[i] + 1) * w + 1.0; // blocks, end, pause
    }
    if (!status.empty())
        total += 0.4; // reset
    return total + Slack;
}

// ---------------------------------------------------------------------------

using Param = std::tuple<size_t, SimTransport>;

class FaultMatrix : public ::testing::TestWithParam<Param> {
protected:
    HybridClock clock;
    SystemList sys;
    RunTexts rec; // diagnostics stay on standard error, checked as a whole

    void SetUp() override { sentHeaders.clear(); }
    void TearDown() override { ConnectManager.Close(); }
};

TEST_P(FaultMatrix, Row)
{
    const Row& row = rows()[std::get<0>(GetParam())];
    const Expect& want = row.expect;
    const SimTransport t = std::get<1>(GetParam());
    currentTransport = t;

    // The update file.
    std::vector<HexFiles::Section> sections;
    for (const Sect& s : row.file)
        sections.push_back(HexFiles::random_section(s.model, s.sw, s.units, s.seed));
    HexFiles::TempFile file(HexFiles::update_file_text(sections), "fault_matrix");
    ASSERT_TRUE(file.Ok());
    UpdLoad load = upd_load_file(sys.list, file.Path().c_str());
    ASSERT_EQ(load.result, UpdLoad::Ok);
    ASSERT_EQ(sys.list.size(), row.file.size());
    std::vector<int> blocks;
    for (const HexFiles::Section& s : sections)
        blocks.push_back(static_cast<int>(
            HexFiles::expected_blocks(*s.model, HexFiles::expected_flash(s)).size()));
    for (size_t i = 0; i < want.status.size(); i++) {
        if (want.status[i] == S::SendError) {
            ASSERT_GE(blocks[i], 4) << "the image must have blocks beyond those the faults name";
        }
    }

    // The device, in update mode at once unless the row says otherwise.
    SimProcess sim(ZQ_DEVICE_SIM, t, update_mode_args(row.args));
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    use_connection(sim);

    // The program's own steps; only the clock's pace is changed while a
    // system starts, and the frames on their way are counted.
    const UpdateRunView view = rec.View(RunTexts::Diag::ToStandardError);
    UpdateRunDevice dev;
    dev.open = [] {
        UpdateRunOpened opened;
        opened.status = ConnectManager.Open();
        if (opened.status == cConnectManager::Connected)
            Zqb.Open(forwarding_rcv, counting_snd);
        return opened;
    };
    const double scale = row.startScale;
    dev.init = [scale](unsigned short& hw, unsigned short& sw) {
        HybridClock::SetScale(scale);
        int rc = connect_start_update(hw, sw);
        HybridClock::SetScale(1.0);
        return rc;
    };

    ScratchDir scratch("zq_fault_matrix");
    UpdateRunRecord record;
    record.file = file.Path();
    record.connection = sim.Connection();
    record.logPath = scratch.File("ZQS_Update.log");

    const int fdsBefore = open_descriptors();
    const double begin = HybridClock::Seconds();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    UpdateRunResult r = update_run(sys.list, view, dev, record);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    const double took = HybridClock::Seconds() - begin;

    // How the run ended and what it showed.
    EXPECT_EQ(r.outcome, want.outcome);
    std::vector<std::string> fixed;
    int dots = 0;
    for (size_t i = 0; i < rec.shown.size(); i++) {
        if (is_dot(rec.shown, i)) {
            dots++;
            // Dots only while a system starts: behind its Init text.
            EXPECT_NE(rec.shown[i].find("Init "), std::string::npos) << rec.shown[i];
            continue;
        }
        if (!is_percent(rec.shown[i]))
            fixed.push_back(rec.shown[i]);
    }
    EXPECT_EQ(fixed, want.texts);
    EXPECT_GE(dots, want.minDots);
    if (want.minDots == 0) {
        EXPECT_EQ(dots, 0);
    }
    EXPECT_TRUE(std::regex_match(err, std::regex(want.stderrPattern))) << "standard error: " << err;

    // Per system: status, and percentages that rise to 100 exactly when it
    // was written whole.
    ASSERT_EQ(r.systems.size(), want.status.size());
    for (size_t k = 0; k < r.systems.size(); k++) {
        const UpdateSystemResult& sr = r.systems[k];
        SCOPED_TRACE(sr.name);
        EXPECT_EQ(sr.status, want.status[k]);
        const std::string prefix =
            update_run_prefix(static_cast<int>(k) + 1, static_cast<int>(sys.list.size()));
        int last = -1;
        for (const std::string& txt : percent_texts(rec.shown, prefix)) {
            int p = std::stoi(txt);
            // Shown only when it changed; past 100 the capped text repeats.
            EXPECT_TRUE(p > last || p == 100) << txt;
            EXPECT_LE(p, 100);
            last = p;
        }
        if (sr.status == S::Successful || sr.status == S::EndError) {
            EXPECT_EQ((int)sr.blocks, blocks[k]);
            EXPECT_EQ(last, 100);
        } else {
            EXPECT_LT((int)sr.blocks, blocks[k]);
            EXPECT_LT(last, 100);
        }
    }

    // The run record: one line per system as it ended, or one for the
    // connection that could not be opened.
    {
        const std::string text = read_all(record.logPath);
        const std::vector<nlohmann::json> lines = strict_json_lines(text);
        if (want.outcome == O::NoConnection) {
            ASSERT_EQ(lines.size(), 1u) << text;
            EXPECT_EQ(lines[0]["result"], "no connection");
            EXPECT_EQ(lines[0]["code"], -1);
            EXPECT_EQ(lines[0]["connection"], record.connection);
        } else {
            ASSERT_EQ(lines.size(), r.systems.size()) << text;
        }
        for (size_t n = 0; n < r.systems.size() && n < lines.size(); n++) {
            const UpdateSystemResult& sr = r.systems[n];
            const nlohmann::json& j = lines[n];
            SCOPED_TRACE(sr.name);
            static const std::map<S, const char*> results = {{S::Successful, "successful"},
                                                             {S::InitError, "init error"},
                                                             {S::SendError, "error"},
                                                             {S::EndError, "end error"}};
            EXPECT_EQ(j["result"], results.at(sr.status));
            EXPECT_EQ(j["code"], sr.code);
            EXPECT_EQ(j["blocks"], sr.blocks);
            EXPECT_EQ(j["system"], sr.name);
            EXPECT_EQ(j["file"], file.Path());
            // What the device answered after a start it took.
            if (sr.status == S::InitError) {
                EXPECT_FALSE(j.contains("btl"));
                EXPECT_FALSE(j.contains("hw"));
            } else {
                EXPECT_EQ(j["btl"], 256);
                // The word without the update-mode bit the device sets.
                EXPECT_EQ(j["hw"], 1);
            }
        }
    }

    // The port is closed: no descriptor left behind, and the device saw the
    // connection end (TCP) / the program holds no terminal (serial).
    EXPECT_EQ(open_descriptors(), fdsBefore);
    if (t == SimTransport::Tcp) {
        if (!row.deviceBusyAfter) {
            EXPECT_TRUE(sim.WaitForEvent("disconnect"));
        }
    } else {
        EXPECT_EQ(Com.GetParameter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    }

    // No longer than the protocol's time-outs allow.
    const double bound = bound_seconds(row, t, blocks);
    EXPECT_LE(took, bound) << "the run took " << took << " s of the program's clock";
    RecordProperty("run_ms", static_cast<int>(took * 1000));
    RecordProperty("bound_ms", static_cast<int>(bound * 1000));

    // Frames of the update: a refused or unacknowledged block is the last one
    // sent, and no End follows it; the reset always ends a run that started.
    if (want.outcome != O::NoConnection) {
        EXPECT_EQ(sent_of(0x04FE), 1);
        int ends = 0, blockFrames = 0, starts = 0;
        for (size_t i = 0; i < r.systems.size(); i++) {
            const UpdateSystemResult& sr = r.systems[i];
            starts += sr.status == S::InitError ? 3 : 1;
            ends += sr.status == S::Successful || sr.status == S::EndError;
            blockFrames += static_cast<int>(sr.blocks) + (sr.status == S::SendError);
        }
        EXPECT_EQ(sent_of(0x1000), starts);
        EXPECT_EQ(sent_of(0x1002), ends);
        EXPECT_EQ(sent_of(0x1001) + sent_of(0x1003), blockFrames);
    }

    // Trust: every system the run called successful is in the device exactly
    // as the file holds it, confirmed by the device's own checksum.
    std::vector<SimSession> stored = sim.Sessions();
    size_t i = 0;
    for (DestSystem* d : sys.list) {
        if (i < r.systems.size() && r.systems[i].status == S::Successful) {
            SCOPED_TRACE(r.systems[i].name);
            auto it = std::find_if(stored.begin(), stored.end(),
                                   [&](const SimSession& s) { return s.model == d->Id(false); });
            ASSERT_NE(it, stored.end()) << "reported successful, but the device stored no session";
            EXPECT_EQ(it->hardware, d->HwVersion());
            EXPECT_EQ(it->software, d->SwVersion());
            EXPECT_TRUE(sim_session_holds(*it, HexFiles::expected_flash(sections[i])));
        }
        i++;
    }
    // Conversely, a system that failed before its End left no confirmed image.
    for (const SimSession& s : stored) {
        if (s.answer != "ack")
            continue;
        EXPECT_TRUE(std::any_of(r.systems.begin(), r.systems.end(),
                                [&](const UpdateSystemResult& x) {
                                    return x.name == s.model && x.status == S::Successful;
                                }))
            << s.model << " confirmed by the device but not reported successful";
    }
}

INSTANTIATE_TEST_SUITE_P(Device, FaultMatrix,
                         ::testing::Combine(::testing::Range<size_t>(0, rows().size()),
                                            ::testing::Values(SimTransport::Tcp,
                                                              SimTransport::Pty)),
                         transport_row_name(rows));

} // namespace
