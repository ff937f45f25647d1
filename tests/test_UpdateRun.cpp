// The update run without a window: first against an in-process fake device
// (every decision of the run, in virtual time), then against the simulated
// device over TCP and over a pseudo-terminal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include "Connect.h"
#include "ConnectManager.h"
#include "DestSystem.h"
#include "HexFiles.h"
#include "HybridClock.h"
#include "JsonLines.h"
#include "RunRecord.h"
#include "ScratchDir.h"
#include "RunTexts.h"
#include "SimProcess.h"
#include "SkipWithoutSim.h"
#include "SysHost.h"
#include "SystemList.h"
#include "UpdateRun.h"
#include "VirtualTime.h"

namespace {

// ---------------------------------------------------------------------------
// Update files and loaded systems

using HexFiles::expected_flash;
using HexFiles::Model;
using HexFiles::model_by_name;
using HexFiles::random_section;
using HexFiles::SparseImage;

// The demo file writer of this build; empty when it was not built.
std::string demo_tool()
{
    const std::string tool = std::string(ZQ_BINARY_DIR) + "/tools/make_demo_hex";
    FILE* probe = fopen(tool.c_str(), "rb");
    if (!probe)
        return std::string();
    fclose(probe);
    return tool;
}

// ---------------------------------------------------------------------------
// In-process fake device: records every call, answers as configured, and
// keeps what it was sent in a flash image per session.

struct FakeDevice {
    struct Session {
        unsigned short hw, sw;
        std::vector<uint8_t> flash;
        std::vector<std::pair<uint32_t, int>> blocks; // address, length
        bool ended = false;
        uint32_t checksum = 0;
    };

    int openResult = cConnectManager::Connected;
    // How the device identifies itself when opened: in update mode (bit 15).
    unsigned openHw = 0x8003;
    std::vector<int> initResults; // per init call; missing entries: 0
    int failBlock = -1;           // 0-based block index (over the whole run) to refuse
    int failCode = ZqBus::AckMismatch;
    std::vector<int> endResults;  // per end call; missing entries: 0
    const Model* model = nullptr; // for placing blocks; null: not kept
    bool identifies = true;       // answers the identification after a start
    unsigned short btlVersion = 7;

    // The command line's hooks: the quiet wait before a retry on the same
    // link, and the question whether the device still answers (its replies
    // in order; missing: it does).
    bool withSettle = false;
    bool withAnswers = false;
    std::vector<bool> answerReplies;

    std::vector<std::string> calls;
    std::vector<Session> sessions;
    int inits = 0, ends = 0, blocksSeen = 0, asked = 0;

    UpdateRunDevice Device()
    {
        UpdateRunDevice d;
        d.open = [this]() {
            calls.push_back("open");
            return UpdateRunOpened{openResult, btlVersion, openHw};
        };
        d.init = [this](unsigned short& hw, unsigned short& sw) {
            calls.push_back("init");
            int r = inits < static_cast<int>(initResults.size()) ? initResults[inits] : 0;
            inits++;
            if (r == 0) {
                Session s;
                s.hw = hw;
                s.sw = sw;
                if (model)
                    s.flash.assign(HexFiles::flash_bytes(*model), 0xFF);
                sessions.push_back(s);
                if (identifies) {
                    // As a device in update mode identifies itself.
                    hw = static_cast<unsigned short>(hw | 0x8000);
                    sw = btlVersion;
                }
            }
            return r;
        };
        d.send = [this](unsigned int adr, unsigned char* data, unsigned short len) {
            calls.push_back("send");
            int index = blocksSeen++;
            if (index == failBlock)
                return failCode;
            Session& s = sessions.back();
            s.blocks.push_back({adr, len});
            if (model) {
                uint64_t off =
                    static_cast<uint64_t>(adr - model->flashStart) * (model->word ? 2 : 1);
                if (off + len <= s.flash.size())
                    std::memcpy(&s.flash[off], data, len);
                else
                    ADD_FAILURE() << "block outside the flash range at " << adr;
            }
            return 0;
        };
        d.end = [this](unsigned int sum) {
            calls.push_back("end");
            int r = ends < static_cast<int>(endResults.size()) ? endResults[ends] : 0;
            ends++;
            sessions.back().ended = true;
            sessions.back().checksum = sum;
            return r;
        };
        d.reset = [this]() { calls.push_back("reset"); };
        d.close = [this]() { calls.push_back("close"); };
        if (withSettle)
            d.settle = [this]() { calls.push_back("settle"); };
        if (withAnswers) {
            d.answers = [this]() {
                calls.push_back("answers");
                const size_t i = static_cast<size_t>(asked++);
                return i < answerReplies.size() ? answerReplies[i] : true;
            };
        }
        return d;
    }
};


// ---------------------------------------------------------------------------
// Pieces of the texts

TEST(UpdateRunText, Prefix)
{
    struct Case {
        int k, n;
        const char* text;
    };
    const Case cases[] = {
        {1, 1, "Update "},
        {1, 2, "Update (1/2) "},
        {2, 2, "Update (2/2) "},
        {10, 12, "Update (10/12) "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(update_run_prefix(c.k, c.n), c.text) << c.k << "/" << c.n;
}

TEST(UpdateRunText, PercentIsTruncatedWith64BitProduct)
{
    struct Case {
        uint64_t sent, size;
        int percent;
    };
    const Case cases[] = {
        {0, 1000, 0},
        {9, 1000, 0},
        {10, 1000, 1},
        {999, 1000, 99},
        {1000, 1000, 100},
        {1160, 1000, 116},        // blocks also carry 0xFF bytes
        {30000000, 30000001, 99}, // 32-bit product would overflow
        {2147483647, 2147483647, 100},
        {0, 0, 100}, // never divides by zero
    };
    for (const Case& c : cases)
        EXPECT_EQ(update_run_percent(c.sent, c.size), c.percent) << c.sent << "/" << c.size;
}

// Percentages as shown: never falling, never above 100. Returns how many of
// them read 100.
int expect_rising_percents(const std::vector<std::string>& pct)
{
    int prev = -1, hundreds = 0;
    for (const std::string& p : pct) {
        const int v = std::stoi(p);
        EXPECT_GE(v, prev) << p;
        EXPECT_LE(v, 100) << p;
        prev = v;
        hundreds += v == 100;
    }
    return hundreds;
}

// ---------------------------------------------------------------------------
// The run against the fake device

class UpdateRunFake : public ::testing::Test {
protected:
    VirtualTime vt;
    RunTexts rec;
    FakeDevice dev;
    SystemList sys;

    UpdateRunResult Run() { return update_run(sys.list, rec.View(), dev.Device()); }
};

TEST_F(UpdateRunFake, OneSystemWritesTheWholeImage)
{
    HexFiles::Section s = random_section("KLV/BRK", 7, 0x2345, 11);
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({s})));
    dev.model = s.model;

    UpdateRunResult r = Run();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    EXPECT_EQ(r.errors, 0);
    ASSERT_EQ(r.systems.size(), 1u);
    EXPECT_EQ(r.systems[0].status, UpdateSystemStatus::Successful);
    EXPECT_EQ(r.systems[0].name, "KLV/BRK");

    EXPECT_EQ(without_percent(rec.shown),
              (std::vector<std::string>{"Update Init ", "Update successful", "Update finish"}));
    EXPECT_TRUE(rec.diag.empty());
    ASSERT_EQ(dev.sessions.size(), 1u);
    const FakeDevice::Session& ses = dev.sessions[0];
    EXPECT_EQ(ses.hw, 0x5001);
    EXPECT_EQ(ses.sw, 7);
    EXPECT_TRUE(ses.ended);
    EXPECT_EQ(ses.checksum, HexFiles::image_sum(expected_flash(s)));
    EXPECT_EQ(ses.flash, expected_flash(s));
    for (const auto& b : ses.blocks) {
        EXPECT_LE(b.second, 256);
        EXPECT_EQ(b.second % 4, 0);
    }
    EXPECT_EQ(r.systems[0].blocks, ses.blocks.size());

    // Order: open, init, the blocks, end, then reset and close after the
    // pause of one second.
    ASSERT_GE(dev.calls.size(), 5u);
    EXPECT_EQ(dev.calls.front(), "open");
    EXPECT_EQ(dev.calls[1], "init");
    EXPECT_EQ((std::vector<std::string>(dev.calls.end() - 3, dev.calls.end())),
              (std::vector<std::string>{"end", "reset", "close"}));
    EXPECT_EQ(vt.Sleeps(), (std::vector<unsigned>{1000}));

    // Rising percentages, never above 100, ending at 100; each block that
    // changes nothing shows nothing.
    std::vector<std::string> pct = percent_texts(rec.shown, "Update ");
    ASSERT_FALSE(pct.empty());
    EXPECT_LT(pct.size(), ses.blocks.size());
    expect_rising_percents(pct);
    EXPECT_EQ(pct.back(), "100%");
}

TEST_F(UpdateRunFake, PercentShownCappedWhenBlocksCarryErasedBytes)
{
    // Word addressing: every 8-byte unit holds one programmed word and three
    // erased ones, so the blocks carry four times the programmed bytes and the
    // computed percentage runs up to about 400.
    const Model& m = model_by_name("KLV/GRD");
    SparseImage img(true);
    for (uint32_t a = 0; a < 0x400; a += 4)
        img.Put(m.flashStart + a, {0x12, 0x34});
    HexFiles::Section s{&m, 3, img};
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({s})));
    dev.model = &m;

    UpdateRunResult r = Run();
    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);

    std::vector<std::string> pct = percent_texts(rec.shown, "Update ");
    ASSERT_FALSE(pct.empty());
    const int hundreds = expect_rising_percents(pct);
    // Every change of the uncapped value above 100 is shown again as 100%.
    uint64_t sent = 0, programmed = 0;
    for (const auto& b : dev.sessions[0].blocks)
        sent += static_cast<uint64_t>(b.second);
    programmed = static_cast<uint64_t>(HexFiles::programmed_bytes(expected_flash(s)));
    EXPECT_GT(update_run_percent(sent, programmed), 300);
    EXPECT_GT(hundreds, 1);
    EXPECT_EQ(dev.sessions[0].flash, expected_flash(s));
}

TEST_F(UpdateRunFake, TwoSystemsInListOrderWithNumberedPrefixes)
{
    HexFiles::Section a = random_section("KLV/BRK", 2, 0x800, 21);
    HexFiles::Section b = random_section("KLV/XS (3)", 0, 0x400, 22);
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({a, b})));
    ASSERT_EQ(sys.list.size(), 2u);

    UpdateRunResult r = Run();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    EXPECT_EQ(without_percent(rec.shown),
              (std::vector<std::string>{"Update (1/2) Init ", "Update (1/2) successful",
                                        "Update (2/2) Init ", "Update (2/2) successful",
                                        "Update finish"}));
    ASSERT_EQ(dev.sessions.size(), 2u);
    EXPECT_EQ(dev.sessions[0].hw, 0x5001);
    EXPECT_EQ(dev.sessions[1].hw, 11);
    EXPECT_EQ(dev.sessions[0].checksum, HexFiles::image_sum(expected_flash(a)));
    EXPECT_EQ(dev.sessions[1].checksum, HexFiles::image_sum(expected_flash(b)));
    EXPECT_EQ(vt.Sleeps(), (std::vector<unsigned>{1000, 1000}));
    EXPECT_EQ(std::count(dev.calls.begin(), dev.calls.end(), "reset"), 1);
    EXPECT_EQ(dev.calls.back(), "close");
}

TEST_F(UpdateRunFake, FirstOfTwoRefusesItsStartSecondStillWritten)
{
    HexFiles::Section a = random_section("KLV/BRK", 2, 0x800, 31);
    HexFiles::Section b = random_section("KLV/XS (3)", 0, 0x400, 32);
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({a, b})));
    dev.initResults = {ZqBus::AckMismatch};
    dev.model = b.model;

    UpdateRunResult r = Run();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Failed);
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(without_percent(rec.shown),
              (std::vector<std::string>{"Update (1/2) Init ", "Update (1/2) init error! (KLV/BRK)",
                                        "Update (2/2) Init ", "Update (2/2) successful",
                                        "Update failed!"}));
    EXPECT_EQ(rec.diag, (std::vector<std::string>{"\nInit error -6"}));
    // Only the second system paused.
    EXPECT_EQ(vt.Sleeps(), (std::vector<unsigned>{1000}));
    ASSERT_EQ(dev.sessions.size(), 1u);
    EXPECT_EQ(dev.sessions[0].flash, expected_flash(b));
}

TEST_F(UpdateRunFake, ErasedImageSendsTheEndAtOnce)
{
    // The identification word of this model lies above its flash range, so
    // an empty image loads as an all-erased one.
    const Model& m = model_by_name("KLV/XS (3)");
    HexFiles::Section s{&m, 0, SparseImage(true)};
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({s})));
    ASSERT_EQ(sys.list.front()->Num(), 0);

    UpdateRunResult r = Run();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"open", "init", "end", "reset", "close"}));
    EXPECT_EQ(rec.shown,
              (std::vector<std::string>{"Update Init ", "Update successful", "Update finish"}));
    ASSERT_EQ(dev.sessions.size(), 1u);
    std::vector<uint8_t> erased(HexFiles::flash_bytes(m), 0xFF);
    EXPECT_EQ(dev.sessions[0].checksum, HexFiles::image_sum(erased));
}

TEST_F(UpdateRunFake, NothingToDoOrNoConnection)
{
    // No file: nothing opened.
    UpdateRunResult r = Run();
    EXPECT_EQ(r.outcome, UpdateRunOutcome::NoFile);
    EXPECT_EQ(rec.shown, (std::vector<std::string>{"No file?"}));
    EXPECT_TRUE(dev.calls.empty());

    // No connection: nothing reset or closed.
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({random_section("KLV/BRK", 1, 0x100, 3)})));
    rec = RunTexts();
    for (int openResult : {cConnectManager::DeviceNotFound, cConnectManager::ConnectFailed,
                           cConnectManager::PortNotOpened}) {
        dev = FakeDevice();
        dev.openResult = openResult;
        rec = RunTexts();
        r = Run();
        EXPECT_EQ(r.outcome, UpdateRunOutcome::NoConnection);
        EXPECT_EQ(rec.shown, (std::vector<std::string>{"No connection, aboard"}));
        EXPECT_EQ(dev.calls, (std::vector<std::string>{"open"}));
    }
    EXPECT_TRUE(vt.Sleeps().empty());
}

// Programmed bytes in the tail of a flash range that the block walk cannot
// carry (range size not a multiple of the unit): starting that system would
// end in a confirmed update without those bytes. It is not started.
TEST_F(UpdateRunFake, ImageWithUndeliverableTailIsNotStarted)
{
    struct Case {
        const char* model;
        bool tail;
    };
    const Case cases[] = {
        {"QUA/KM/RTE", true}, // 0x1D1FFF00: the one byte past the last whole unit
        {"QUA/KM/RTE", false},
        {"KLV/GRD", true}, // the last word of the range
        {"WN (1)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.tail ? " with tail" : " without tail"));
        const Model& m = model_by_name(c.model);
        SparseImage img(m.word);
        img.Put(m.flashStart, std::vector<uint8_t>(64, 0x5A));
        if (c.tail)
            img.Put(m.flashEnd, std::vector<uint8_t>(m.word ? 2 : 1, 0x00));
        HexFiles::Section s{&m, 1, img};
        // Second system: the run goes on after the refused one.
        HexFiles::Section other = random_section("KLV/BRK", 2, 0x100, 4);
        ASSERT_TRUE(sys.Load(HexFiles::update_file_text({s, other})));
        ASSERT_EQ(sys.list.size(), 2u);
        rec = RunTexts();
        dev = FakeDevice();
        vt.ClearSleeps();

        UpdateRunResult r = Run();

        ASSERT_EQ(r.systems.size(), 2u);
        EXPECT_EQ(r.systems[1].status, UpdateSystemStatus::Successful);
        if (c.tail) {
            EXPECT_EQ(r.outcome, UpdateRunOutcome::Failed);
            EXPECT_EQ(r.systems[0].status, UpdateSystemStatus::NotDeliverable);
            EXPECT_EQ(rec.shown.front(), "Update (1/2) error (" + std::string(c.model) + ")");
            EXPECT_EQ(rec.diag, (std::vector<std::string>{"\nUpdate error -7"}));
            EXPECT_EQ(dev.inits, 1); // only the second system
            EXPECT_EQ(vt.Sleeps(), (std::vector<unsigned>{1000}));
            EXPECT_EQ(rec.shown.back(), "Update failed!");
        } else {
            EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
            EXPECT_EQ(rec.shown.front(), "Update (1/2) Init ");
            EXPECT_EQ(dev.inits, 2);
        }
    }
}

TEST_F(UpdateRunFake, SystemWithoutImageIsNotStarted)
{
    // A system whose image could not be built has no buffer.
    sys.list.push_back(new DestSystem);
    UpdateRunResult r = Run();
    EXPECT_EQ(r.outcome, UpdateRunOutcome::Failed);
    ASSERT_EQ(r.systems.size(), 1u);
    EXPECT_EQ(r.systems[0].status, UpdateSystemStatus::NotDeliverable);
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"open", "reset", "close"}));
    EXPECT_EQ(rec.shown.back(), "Update failed!");
}

TEST_F(UpdateRunFake, NoSecondRunFromInsideARun)
{
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({random_section("KLV/BRK", 1, 0x100, 3)})));
    EXPECT_FALSE(update_run_in_progress());
    std::vector<UpdateRunOutcome> inner;
    bool seenActive = false;
    UpdateRunView v;
    v.show = [&](const std::string& t) {
        rec.shown.push_back(t);
        seenActive = seenActive || update_run_in_progress();
        if (t == "Update Init ") {
            RunTexts other;
            inner.push_back(update_run(sys.list, other.View(), dev.Device()).outcome);
            EXPECT_TRUE(other.shown.empty());
        }
    };
    UpdateRunResult r = update_run(sys.list, v, dev.Device());
    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    EXPECT_EQ(inner, (std::vector<UpdateRunOutcome>{UpdateRunOutcome::Busy}));
    EXPECT_TRUE(seenActive);
    EXPECT_FALSE(update_run_in_progress());
    EXPECT_EQ(std::count(dev.calls.begin(), dev.calls.end(), "open"), 1);
}

// The front end's begin comes once, inside the run and before anything else
// (also before the open, which can take seconds without a text).
TEST_F(UpdateRunFake, BeginComesFirstInsideTheRun)
{
    for (bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "with a file" : "without a file");
        sys.Clear();
        if (withFile) {
            ASSERT_TRUE(
                sys.Load(HexFiles::update_file_text({random_section("KLV/BRK", 1, 0x100, 3)})));
        }
        dev = FakeDevice();
        std::vector<std::string> events;
        UpdateRunView v;
        v.begin = [&] {
            events.push_back(update_run_in_progress() ? "begin in run" : "begin outside");
        };
        v.show = [&](const std::string& t) { events.push_back(t); };
        UpdateRunDevice d = dev.Device();
        d.open = [&] {
            events.push_back("open");
            return UpdateRunOpened{cConnectManager::Connected, 0, 0};
        };
        update_run(sys.list, v, d);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[0], "begin in run");
        EXPECT_EQ(events[1], withFile ? "open" : "No file?");
        EXPECT_EQ(std::count(events.begin(), events.end(), "begin in run"), 1);
    }
}

TEST_F(UpdateRunFake, DiagnosticsGoToStandardErrorByDefault)
{
    HexFiles::Section a = random_section("KLV/BRK", 2, 0x100, 41);
    HexFiles::Section b = random_section("KLV/XS (3)", 0, 0x100, 42);
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({a, b})));
    dev.initResults = {ZqBus::Timeout};
    dev.endResults = {ZqBus::AckMismatch};
    ::testing::internal::CaptureStderr();
    update_run(sys.list, rec.View(RunTexts::Diag::ToStandardError), dev.Device());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "\nInit error -2\nUpdate end error -6");
}

// ---------------------------------------------------------------------------
// The run record and the front end's per-system view

using Json = nlohmann::ordered_json;

// The lines of a record file, each parsed; a line that is no JSON object,
// a missing final line feed or a carriage return fails the test.
std::vector<Json> record_lines(const std::string& path)
{
    return strict_json_lines<Json>(read_all(path));
}

std::vector<std::string> keys_of(const Json& j)
{
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

const std::vector<std::string> SystemKeys = {
    "time",    "file", "connection", "btl",    "hw",       "system", "number",
    "count",   "sw",   "bytes",      "blocks", "checksum", "result", "code",
    "seconds", "tool", "sha256",     "run",    "station"};
const std::vector<std::string> SystemKeysUnreported = {
    "time",     "file",   "connection", "system",  "number", "count",  "sw",  "bytes",  "blocks",
    "checksum", "result", "code",       "seconds", "tool",   "sha256", "run", "station"};

bool is_record_time(const std::string& t)
{
    static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
    return std::regex_match(t, form);
}

std::string hex8(uint32_t v)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
    return text;
}

class UpdateRunRecordFake : public UpdateRunFake {
protected:
    ScratchDir scratch{"zq_run_record"};
    UpdateRunRecord record = Record();

    UpdateRunRecord Record() const
    {
        UpdateRunRecord r;
        r.file = "/fw/update.hex";
        r.connection = "192.168.1.8";
        r.logPath = scratch.File("ZQS_Update.log");
        return r;
    }

    UpdateRunResult Run(const UpdateRunView& v)
    {
        return update_run(sys.list, v, dev.Device(), record);
    }

    // A new device, one small system loaded, an empty record: one case of a
    // table after another.
    void Afresh()
    {
        dev = FakeDevice();
        sys.Clear();
        ASSERT_TRUE(sys.Load(HexFiles::update_file_text({random_section("KLV/BRK", 3, 0x80, 9)})));
        remove(record.logPath.c_str());
    }
};

TEST_F(UpdateRunRecordFake, TwoSystemsWrittenWell)
{
    HexFiles::Section a = random_section("KLV/BRK", 12, 0x800, 101);
    HexFiles::Section b = random_section("KLV/XS (3)", 0, 0x400, 102);
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({a, b})));
    // An earlier run's line stays: the record is appended to.
    ASSERT_TRUE(run_record_append(record.logPath, "{\"earlier\":1}", nullptr).written);

    UpdateRunView v = rec.View();
    std::vector<std::string> events;
    std::vector<UpdateSystemResult> ended;
    struct Progress {
        int number;
        uint64_t sent, size;
        uint32_t blocks;
    };
    std::vector<Progress> progress;
    v.systemStart = [&](int number, int count, const DestSystem& d) {
        events.push_back("start " + std::to_string(number) + "/" + std::to_string(count) + " " +
                         const_cast<DestSystem&>(d).Id(false));
    };
    v.progress = [&](int number, uint64_t sent, uint64_t size, uint32_t blocks) {
        progress.push_back({number, sent, size, blocks});
    };
    v.systemEnd = [&](const UpdateSystemResult& sr) {
        events.push_back("end " + sr.name);
        ended.push_back(sr);
        // The line is on disk before the front end hears of the end.
        EXPECT_EQ(record_lines(record.logPath).size(), ended.size() + 1);
    };
    // The device takes 1.5 s to take each start.
    UpdateRunDevice d = dev.Device();
    auto init = d.init;
    d.init = [init](unsigned short& hw, unsigned short& sw) {
        VirtualTime::AdvanceMs(1500);
        return init(hw, sw);
    };

    UpdateRunResult r = update_run(sys.list, v, d, record);

    ASSERT_EQ(r.outcome, UpdateRunOutcome::Finished);
    EXPECT_EQ(events,
              (std::vector<std::string>{"start 1/2 KLV/BRK", "end KLV/BRK", "start 2/2 KLV/XS (3)",
                                        "end KLV/XS (3)"}));
    std::vector<Json> lines = record_lines(record.logPath);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], Json::parse("{\"earlier\":1}"));
    size_t i = 0;
    for (DestSystem* d : sys.list) {
        SCOPED_TRACE(d->Id(false));
        const Json& j = lines[i + 1];
        const UpdateSystemResult& sr = r.systems[i];
        EXPECT_EQ(keys_of(j), SystemKeys);
        EXPECT_TRUE(is_record_time(j["time"].get<std::string>())) << j["time"];
        EXPECT_EQ(j["time"], sr.time);
        EXPECT_EQ(j["file"], "/fw/update.hex");
        EXPECT_EQ(j["connection"], "192.168.1.8");
        EXPECT_EQ(j["btl"], 7);
        // The device answers with the update-mode bit set; the record keeps
        // the word without it.
        EXPECT_EQ(j["hw"], d->HwVersion());
        EXPECT_EQ(j["system"], d->Id(false));
        // Which of how many: a run cut short after the first leaves 1 of 2.
        EXPECT_EQ(j["number"], i + 1);
        EXPECT_EQ(j["count"], 2);
        EXPECT_EQ(j["station"], sys_host_name());
        EXPECT_EQ(j["sw"], d->SwVersion());
        EXPECT_EQ(j["bytes"], d->Num());
        EXPECT_EQ(j["blocks"], dev.sessions[i].blocks.size());
        EXPECT_EQ(j["checksum"], hex8(dev.sessions[i].checksum));
        EXPECT_EQ(j["result"], "successful");
        EXPECT_EQ(j["code"], 0);
        EXPECT_TRUE(j["seconds"].is_number());
        EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 1.5);
        // What the front end was handed is what the line says.
        ASSERT_LT(i, ended.size());
        EXPECT_EQ(ended[i].name, sr.name);
        EXPECT_EQ(ended[i].blocks, sr.blocks);
        EXPECT_EQ(ended[i].checksum, sr.checksum);
        EXPECT_EQ(ended[i].hw, d->HwVersion());
        EXPECT_TRUE(ended[i].reported);

        // One progress call per block, the bytes of the blocks summed up to
        // at least the image's programmed bytes.
        uint64_t sent = 0;
        uint32_t blocks = 0;
        for (const Progress& p : progress) {
            if (p.number != static_cast<int>(i) + 1)
                continue;
            EXPECT_EQ(p.blocks, ++blocks);
            EXPECT_GT(p.sent, sent);
            EXPECT_EQ(p.size, (uint64_t)d->Num());
            sent = p.sent;
        }
        EXPECT_EQ(blocks, sr.blocks);
        uint64_t lengths = 0;
        for (const auto& blk : dev.sessions[i].blocks)
            lengths += static_cast<uint64_t>(blk.second);
        EXPECT_EQ(sent, lengths);
        EXPECT_GE(sent, (uint64_t)d->Num());
        i++;
    }
}

// Each failure of one system: what the field shows, what goes to standard
// error, whether the end is sent and whether the run pauses, and what its
// line in the run record tells.
TEST_F(UpdateRunRecordFake, FailuresOfOneSystem)
{
    struct Case {
        const char* what;
        std::vector<int> init;
        int failBlock;
        std::vector<int> end;
        std::vector<std::string> texts; // without percentages
        std::vector<std::string> diag;
        int ends;
        std::vector<unsigned> sleeps;
        UpdateSystemStatus status;
        int code;
        // The record's line
        const char* result;
        int blocks; // -1: all of the image
        bool reported;
    };
    const Case cases[] = {
        {"start refused",
         {ZqBus::Timeout},
         -1,
         {},
         {"Update Init ", "Update init error!", "Update failed!"},
         {"\nInit error -2"},
         0,
         {},
         UpdateSystemStatus::InitError,
         ZqBus::Timeout,
         "init error",
         0,
         false},
        {"first block refused",
         {},
         0,
         {},
         {"Update Init ", "Update error (KLV/BRK)", "Update failed!"},
         {"\nUpdate error -6"},
         0,
         {1000},
         UpdateSystemStatus::SendError,
         ZqBus::AckMismatch,
         "error",
         0,
         true},
        {"third block refused",
         {},
         2,
         {},
         {"Update Init ", "Update error (KLV/BRK)", "Update failed!"},
         {"\nUpdate error -6"},
         0,
         {1000},
         UpdateSystemStatus::SendError,
         ZqBus::AckMismatch,
         "error",
         2,
         true},
        {"end refused",
         {},
         -1,
         {ZqBus::AckMismatch},
         {"Update Init ", "Update end error", "Update failed!"},
         {"\nUpdate end error -6"},
         1,
         {1000},
         UpdateSystemStatus::EndError,
         ZqBus::AckMismatch,
         "end error",
         -1,
         true},
        {"end timed out",
         {},
         -1,
         {ZqBus::Timeout},
         {"Update Init ", "Update end error", "Update failed!"},
         {"\nUpdate end error -2"},
         1,
         {1000},
         UpdateSystemStatus::EndError,
         ZqBus::Timeout,
         "end error",
         -1,
         true},
    };
    HexFiles::Section s = random_section("KLV/BRK", 2, 0x2000, 5, 90);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sys.Load(HexFiles::update_file_text({s})));
        rec = RunTexts();
        dev = FakeDevice();
        dev.initResults = c.init;
        dev.failBlock = c.failBlock;
        dev.endResults = c.end;
        vt.ClearSleeps();
        remove(record.logPath.c_str());

        UpdateRunResult r = Run(rec.View());

        EXPECT_EQ(r.outcome, UpdateRunOutcome::Failed);
        EXPECT_EQ(r.errors, 1);
        ASSERT_EQ(r.systems.size(), 1u);
        EXPECT_EQ(r.systems[0].status, c.status);
        EXPECT_EQ(r.systems[0].code, c.code);
        EXPECT_EQ(without_percent(rec.shown), c.texts);
        EXPECT_EQ(rec.diag, c.diag);
        EXPECT_EQ(dev.ends, c.ends);
        EXPECT_EQ(vt.Sleeps(), c.sleeps);
        if (c.failBlock >= 0) {
            // Nothing after the refused block.
            EXPECT_EQ(dev.blocksSeen, c.failBlock + 1);
        }
        EXPECT_EQ((std::vector<std::string>(dev.calls.end() - 2, dev.calls.end())),
                  (std::vector<std::string>{"reset", "close"}));

        std::vector<Json> lines = record_lines(record.logPath);
        ASSERT_EQ(lines.size(), 1u);
        const Json& j = lines[0];
        EXPECT_EQ(keys_of(j), c.reported ? SystemKeys : SystemKeysUnreported);
        EXPECT_EQ(j["result"], c.result);
        EXPECT_EQ(j["code"], c.code);
        EXPECT_EQ(j["blocks"], c.blocks >= 0 ? (uint32_t)c.blocks : r.systems[0].blocks);
        EXPECT_EQ(j["checksum"], hex8(sys.list.front()->PrfSum()));
        EXPECT_EQ(j["bytes"], sys.list.front()->Num());
    }

    // An image that cannot be sent whole is never started.
    const Model& m = model_by_name("QUA/KM/RTE");
    SparseImage img(m.word);
    img.Put(m.flashStart, std::vector<uint8_t>(64, 0x5A));
    img.Put(m.flashEnd, {0x00});
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({HexFiles::Section{&m, 1, img}})));
    dev = FakeDevice();
    remove(record.logPath.c_str());
    Run(rec.View());
    std::vector<Json> lines = record_lines(record.logPath);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys_of(lines[0]), SystemKeysUnreported);
    EXPECT_EQ(lines[0]["result"], "error");
    EXPECT_EQ(lines[0]["code"], UpdateSystemResult::NotDeliverable);
    EXPECT_EQ(lines[0]["blocks"], 0);
}

TEST_F(UpdateRunRecordFake, DeviceThatDoesNotIdentifyItselfAfterTheStart)
{
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({random_section("KLV/BRK", 3, 0x100, 7)})));
    dev.identifies = false;
    UpdateRunResult r = Run(rec.View());
    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    EXPECT_FALSE(r.systems[0].reported);
    std::vector<Json> lines = record_lines(record.logPath);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys_of(lines[0]), SystemKeysUnreported);
    EXPECT_EQ(lines[0]["result"], "successful");
}

TEST_F(UpdateRunRecordFake, ConnectionThatCannotBeOpened)
{
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({random_section("KLV/BRK", 3, 0x100, 7)})));
    dev.openResult = cConnectManager::ConnectFailed;
    UpdateRunResult r = Run(rec.View());
    EXPECT_EQ(r.outcome, UpdateRunOutcome::NoConnection);
    std::vector<Json> lines = record_lines(record.logPath);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys_of(lines[0]),
              (std::vector<std::string>{"time", "file", "connection", "result", "code", "tool",
                                        "sha256", "run", "station"}));
    EXPECT_TRUE(is_record_time(lines[0]["time"].get<std::string>()));
    EXPECT_EQ(lines[0]["file"], "/fw/update.hex");
    EXPECT_EQ(lines[0]["connection"], "192.168.1.8");
    EXPECT_EQ(lines[0]["result"], "no connection");
    EXPECT_EQ(lines[0]["code"], -3);

    // Without a file there is no run to record; without a path no record.
    sys.Clear();
    remove(record.logPath.c_str());
    Run(rec.View());
    EXPECT_EQ(read_all(record.logPath), "");
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({random_section("KLV/BRK", 3, 0x100, 7)})));
    record.logPath.clear();
    dev = FakeDevice();
    EXPECT_EQ(Run(rec.View()).outcome, UpdateRunOutcome::Finished);
}

// A connect the user stopped is recorded as stopped, not as a device that
// did not answer: at the run's first open and at a retry's new one.
TEST_F(UpdateRunRecordFake, ConnectStoppedIsRecordedAsInterrupted)
{
    struct Case {
        const char* name;
        std::vector<int> opens; // what each open returns
        UpdateRunOutcome outcome;
        std::vector<std::string> results;
    } cases[] = {
        {"first open",
         {cConnectManager::ConnectFailed},
         UpdateRunOutcome::NoConnection,
         {"interrupted"}},
        {"retry's open",
         {cConnectManager::Connected, cConnectManager::ConnectFailed},
         UpdateRunOutcome::Interrupted,
         {"init error", "interrupted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Afresh());
        dev.initResults = {ZqBus::Timeout};
        record.retries = 1;
        bool stopping = false;
        UpdateRunDevice d = dev.Device();
        size_t opened = 0;
        d.open = [&]() {
            // Ctrl+C arrives while this open waits for the device.
            const int rc = c.opens[opened++];
            stopping = rc != cConnectManager::Connected;
            return UpdateRunOpened{rc, 0, 0};
        };
        UpdateRunView v = rec.View();
        v.stop = [&] { return stopping; };

        EXPECT_EQ(update_run(sys.list, v, d, record).outcome, c.outcome);
        std::vector<std::string> got;
        for (const Json& j : record_lines(record.logPath))
            got.push_back(j["result"].get<std::string>());
        EXPECT_EQ(got, c.results);
    }
}

TEST_F(UpdateRunRecordFake, UnwritableRecordCostsOneLineNotTheUpdate)
{
    HexFiles::Section a = random_section("KLV/BRK", 2, 0x200, 111);
    HexFiles::Section b = random_section("KLV/XS (3)", 0, 0x200, 112);
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({a, b})));
    record.logPath = scratch.File("no such folder/ZQS_Update.log");

    ::testing::internal::CaptureStderr();
    UpdateRunResult r = Run(rec.View(RunTexts::Diag::ToStandardError));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    EXPECT_EQ(rec.shown.back(), "Update finish");
    EXPECT_EQ(dev.sessions.size(), 2u);
    // The front end is told, to say so whatever its verbosity.
    EXPECT_EQ(r.recordError.rfind(record.logPath + ": ", 0), 0u) << r.recordError;
    // One line for the run, however many systems it has.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find("\nRun record not written: " + record.logPath + ": "), 0u) << err;
}

TEST_F(UpdateRunRecordFake, PathsWithBlanksQuotesAndNonAsciiCharacters)
{
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({random_section("KLV/BRK", 3, 0x100, 7)})));
    const std::string folder = scratch.File("Prüf \"ordner\" ä");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    record.logPath = folder + "/ZQS_Update.log";
    record.file = "C:\\Firmware \"neu\"\\Größe 2 – ü.hex";
    record.connection = "/dev/tty\tUSB0";

    Run(rec.View());

    std::vector<Json> lines = record_lines(record.logPath);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["file"], record.file);
    EXPECT_EQ(lines[0]["connection"], record.connection);

    // A path in a single-byte code page is no UTF-8: the line stays valid
    // and keeps the rest of the path.
    remove(record.logPath.c_str());
    record.file = "/fw/Gr\xF6\xDF"
                  "e.hex";
    dev = FakeDevice();
    Run(rec.View());
    lines = record_lines(record.logPath);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["file"],
              "/fw/Gr\xEF\xBF\xBD\xEF\xBF\xBD"
              "e.hex");
}

// A stop asked for before a frame ends the run at that frame boundary: no
// End for the system, nothing of the rest, the device reset and the port
// closed, and an "interrupted" line.
TEST_F(UpdateRunRecordFake, StopAtAFrameBoundary)
{
    HexFiles::Section a = random_section("KLV/BRK", 2, 0x800, 121);
    HexFiles::Section b = random_section("KLV/XS (3)", 0, 0x200, 122);
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({a, b})));
    const int blocksA =
        static_cast<int>(HexFiles::expected_blocks(*a.model, expected_flash(a)).size());
    ASSERT_GE(blocksA, 3);

    struct Case {
        const char* what;
        int stopAt;   // stop() answers true from its n-th question on
        int inits;    // starts sent
        int blocks;   // blocks of the first system acknowledged
        bool stopped; // the first system stopped (else the second)
        std::vector<unsigned> sleeps;
    };
    const Case cases[] = {
        {"before the first start", 1, 0, 0, true, {}},
        {"after two blocks", 4, 1, 2, true, {}},
        {"before the first End", blocksA + 2, 1, blocksA, true, {}},
        {"before the second start", blocksA + 3, 1, blocksA, false, {1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev = FakeDevice();
        rec = RunTexts();
        vt.ClearSleeps();
        remove(record.logPath.c_str());
        int asked = 0;
        UpdateRunView v = rec.View();
        v.stop = [&] { return ++asked >= c.stopAt; };

        UpdateRunResult r = Run(v);

        EXPECT_EQ(r.outcome, UpdateRunOutcome::Interrupted);
        EXPECT_EQ(r.errors, 0);
        EXPECT_EQ(dev.inits, c.inits);
        EXPECT_EQ(dev.ends, c.stopped ? 0 : 1);
        EXPECT_EQ(dev.blocksSeen, c.blocks);
        EXPECT_EQ((std::vector<std::string>(dev.calls.end() - 2, dev.calls.end())),
                  (std::vector<std::string>{"reset", "close"}));
        EXPECT_EQ(vt.Sleeps(), c.sleeps);
        const size_t lineCount = c.stopped ? 1 : 2;
        ASSERT_EQ(r.systems.size(), lineCount);
        EXPECT_EQ(r.systems.back().status, UpdateSystemStatus::Interrupted);
        const std::string prefix = c.stopped ? "Update (1/2) " : "Update (2/2) ";
        EXPECT_EQ(rec.shown.back(), "Update interrupted");
        EXPECT_EQ(rec.shown[rec.shown.size() - 2], prefix + "interrupted");
        std::vector<Json> lines = record_lines(record.logPath);
        ASSERT_EQ(lines.size(), lineCount);
        EXPECT_EQ(lines.back()["result"], "interrupted");
        EXPECT_EQ(lines.back()["code"], UpdateSystemResult::Interrupted);
        EXPECT_EQ(lines.back()["blocks"], c.stopped ? c.blocks : 0);
        EXPECT_EQ(lines.back()["system"], c.stopped ? "KLV/BRK" : "KLV/XS (3)");
    }
}

TEST(RunRecordText, PathBesideTheSettingsFile)
{
    EXPECT_EQ(run_record_path("/opt/zq/ZQS_Update.cfg"), "/opt/zq/ZQS_Update.log");
    EXPECT_EQ(run_record_path("C:\\ZQ\\ZQS_Update.cfg"), "C:\\ZQ\\ZQS_Update.log");
    EXPECT_EQ(run_record_path("ZQS_Update.cfg"), "ZQS_Update.log");
}

#ifndef _WIN32
// Local time with its offset, in zones east and west of UTC and off the
// full hour.
TEST(RunRecordText, LocalTimeWithItsOffset)
{
    const char* saved = getenv("TZ");
    const std::string before = saved != nullptr ? saved : "";
    struct Case {
        const char* tz;
        const char* text;
    };
    // 2026-12-15 08:12:03 UTC
    const std::time_t t = 1797322323;
    const Case cases[] = {
        {"UTC0", "2026-12-15T08:12:03+00:00"},         {"CET-1", "2026-12-15T09:12:03+01:00"},
        {"<+0530>-5:30", "2026-12-15T13:42:03+05:30"}, {"<-03>3", "2026-12-15T05:12:03-03:00"},
        {"<-10>10", "2026-12-14T22:12:03-10:00"},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(run_record_time(t), c.text) << c.tz;
    }
    if (saved != nullptr)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
#endif

// ---------------------------------------------------------------------------
// The run against the simulated device

#ifdef ZQ_DEVICE_SIM

class UpdateRunSim : public ::testing::Test {
protected:
    HybridClock clock;
    RunTexts rec;
    SystemList sys;
    std::unique_ptr<SimProcess> sim;

    void TearDown() override
    {
        ConnectManager.Close();
        sim.reset();
    }

    // Starts the device (in update mode at once unless args say otherwise)
    // and makes it the remembered connection.
    bool Start(SimTransport t, const std::vector<std::string>& args = {})
    {
        sim.reset(new SimProcess(ZQ_DEVICE_SIM, t, update_mode_args(args)));
        if (!sim->Ok())
            return false;
        use_connection(*sim);
        return true;
    }

    UpdateRunResult Run() { return update_run(sys.list, rec.View()); }

    // Frames of a command code the device received.
    int FramesOf(const char* code)
    {
        int n = 0;
        for (const std::string& line : sim->Events("frame"))
            n += SimProcess::Field(line, "code") == code;
        return n;
    }
};

const SimTransport BothTransports[] = {SimTransport::Tcp, SimTransport::Pty};

const char* transport_name(SimTransport t)
{
    return t == SimTransport::Tcp ? "tcp" : "pty";
}

TEST_F(UpdateRunSim, OneSystemStoredByTheDevice)
{
    for (SimTransport t : BothTransports) {
        SCOPED_TRACE(transport_name(t));
        rec = RunTexts();
        ASSERT_TRUE(Start(t, {"--btl-version", "7", "--hw-word", "3"})) << sim->Error();
        HexFiles::Section s = random_section("KLV/BRK", 12, 0x3000, 51);
        ASSERT_TRUE(sys.Load(HexFiles::update_file_text({s})));

        ::testing::internal::CaptureStderr();
        UpdateRunResult r = Run();
        std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
        EXPECT_EQ(without_percent(rec.shown),
                  (std::vector<std::string>{"Update Init ", "Update successful", "Update finish"}));
        std::vector<std::string> pct = percent_texts(rec.shown, "Update ");
        ASSERT_FALSE(pct.empty());
        expect_rising_percents(pct);
        // The device's answer after the start: its boot loader version and
        // its hardware word with the update-mode bit.
        EXPECT_EQ(err, "\nBtl V7 (Hw: 32771)");
        // A second's pause after the system, before the reset's pauses.
        std::vector<unsigned> sl = HybridClock::Sleeps();
        EXPECT_NE(std::find(sl.begin(), sl.end(), 1000u), sl.end());

        std::vector<SimSession> ses = sim->Sessions();
        ASSERT_EQ(ses.size(), 1u);
        EXPECT_EQ(ses[0].model, "KLV/BRK");
        EXPECT_EQ(ses[0].software, 12);
        EXPECT_EQ(ses[0].blocks, r.systems[0].blocks);
        EXPECT_TRUE(sim_session_holds(ses[0], expected_flash(s)));
        EXPECT_TRUE(sim->WaitForEvent("reset"));
        sim.reset();
    }
}

TEST_F(UpdateRunSim, FirstOfTwoRefusesItsStart)
{
    ASSERT_TRUE(Start(SimTransport::Tcp, {"--refuse-start", "0x5001"})) << sim->Error();
    HexFiles::Section a = random_section("KLV/BRK", 4, 0x400, 71);
    HexFiles::Section b = random_section("KLV/XS (3)", 0, 0x400, 72);
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({a, b})));

    ::testing::internal::CaptureStderr();
    const double begin = HybridClock::Seconds();
    UpdateRunResult r = Run();
    const double took = HybridClock::Seconds() - begin;
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Failed);
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(fixed_texts(rec.shown),
              (std::vector<std::string>{"Update (1/2) Init ", "Update (1/2) init error! (KLV/BRK)",
                                        "Update (2/2) Init ", "Update (2/2) successful",
                                        "Update failed!"}));
    // Each refusal ends its attempt at once: no attempt waits for the
    // start's 20-s time-out.
    EXPECT_EQ(rec.diag, (std::vector<std::string>{"\nInit error -6"}));
    EXPECT_LT(took, 20.0);
    // A failed start reports the versions it was given.
    EXPECT_EQ(err.find("\nBtl V4 (Hw: 20481)"), 0u) << err;
    EXPECT_EQ(FramesOf("0x1000"), 4); // three attempts, then the second system
    // No pause after the refused system: one second in all.
    std::vector<unsigned> sl = HybridClock::Sleeps();
    EXPECT_EQ(std::count(sl.begin(), sl.end(), 1000u), 1);
    std::vector<SimSession> ses = sim->Sessions();
    ASSERT_EQ(ses.size(), 1u);
    EXPECT_EQ(ses[0].model, "KLV/XS (3)");
    EXPECT_TRUE(sim_session_holds(ses[0], expected_flash(b)));
}

// A refused block or End: the device ends up without a confirmed image and
// the run says so.
TEST_F(UpdateRunSim, RefusalsAfterTheStart)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* text;
        const char* diag;
        int ends;
    };
    const Case cases[] = {
        {"block 3 refused",
         {"--refuse-block", "3"},
         "Update error (KLV/BRK)",
         "\nUpdate error -6",
         0},
        {"end refused", {"--refuse-end"}, "Update end error", "\nUpdate end error -6", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec = RunTexts();
        ASSERT_TRUE(Start(SimTransport::Tcp, c.args)) << sim->Error();
        HexFiles::Section s = random_section("KLV/BRK", 4, 0x2000, 81, 90);
        ASSERT_TRUE(sys.Load(HexFiles::update_file_text({s})));

        UpdateRunResult r = Run();

        EXPECT_EQ(r.outcome, UpdateRunOutcome::Failed);
        EXPECT_EQ(without_percent(rec.shown),
                  (std::vector<std::string>{"Update Init ", c.text, "Update failed!"}));
        EXPECT_EQ(rec.diag, (std::vector<std::string>{c.diag}));
        EXPECT_EQ(FramesOf("0x1002"), c.ends);
        if (c.ends == 0) {
            // Nothing sent after the refused block.
            EXPECT_EQ(FramesOf("0x1001") + FramesOf("0x1003"), 3);
            EXPECT_TRUE(sim->Sessions().empty());
        } else {
            ASSERT_EQ(sim->Sessions().size(), 1u);
            EXPECT_EQ(sim->Sessions()[0].answer, "refused");
        }
        EXPECT_TRUE(sim->WaitForEvent("reset"));
        sim.reset();
    }
}

TEST_F(UpdateRunSim, ErasedImageEndsAtOnce)
{
    ASSERT_TRUE(Start(SimTransport::Tcp)) << sim->Error();
    const Model& m = model_by_name("KLV/XS (3)");
    ASSERT_TRUE(
        sys.Load(HexFiles::update_file_text({HexFiles::Section{&m, 0, SparseImage(true)}})));

    UpdateRunResult r = Run();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    EXPECT_EQ(rec.shown,
              (std::vector<std::string>{"Update Init ", "Update successful", "Update finish"}));
    EXPECT_EQ(FramesOf("0x1001") + FramesOf("0x1003"), 0);
    std::vector<SimSession> ses = sim->Sessions();
    ASSERT_EQ(ses.size(), 1u);
    EXPECT_EQ(ses[0].blocks, 0u);
    EXPECT_EQ(ses[0].hostChecksum,
              HexFiles::image_sum(std::vector<uint8_t>(HexFiles::flash_bytes(m), 0xFF)));
    EXPECT_EQ(ses[0].verdict, "ok");
}

TEST_F(UpdateRunSim, NoFileOpensNoPort)
{
    ASSERT_TRUE(Start(SimTransport::Tcp)) << sim->Error();
    UpdateRunResult r = Run();
    EXPECT_EQ(r.outcome, UpdateRunOutcome::NoFile);
    EXPECT_EQ(rec.shown, (std::vector<std::string>{"No file?"}));
    EXPECT_TRUE(sim->Events("connect").empty());
    EXPECT_EQ(ConnectManager.LastConnection(), 2);
}

TEST_F(UpdateRunSim, ConnectionThatCannotBeOpened)
{
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({random_section("KLV/BRK", 1, 0x100, 91)})));
    struct Case {
        const char* what;
        int type;
        bool device;
    };
    const Case cases[] = {
        {"nothing listening", 2, false},
        {"device never enters update mode", 2, true},
        {"no connection chosen", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec = RunTexts();
        if (c.device) {
            ASSERT_TRUE(Start(SimTransport::Tcp, {"--never-update"})) << sim->Error();
        } else if (c.type == 2) {
            use_connection(SimTransport::Tcp, SimProcess::NextLoopbackAddress());
        }
        ::testing::internal::CaptureStderr();
        UpdateRunResult r = Run();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.outcome, UpdateRunOutcome::NoConnection);
        EXPECT_EQ(rec.shown, (std::vector<std::string>{"No connection, aboard"}));
        // A failed open forgets the connection: the next run fails the same way.
        EXPECT_EQ(ConnectManager.LastConnection(), 0);
        if (c.device) {
            EXPECT_TRUE(sim->Events("session-open").empty());
            sim.reset();
        }
    }
}

TEST_F(UpdateRunSim, SlowStartShowsDotsBehindInit)
{
    // The device takes a while to acknowledge the start; the clock runs
    // three times as fast, so its second of silence counts as three.
    ASSERT_TRUE(Start(SimTransport::Tcp, {"--start-delay", "1000"})) << sim->Error();
    HexFiles::Section s = random_section("KLV/BRK", 4, 0x400, 95);
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({s})));
    UpdateRunDevice dev;
    dev.init = [](unsigned short& hw, unsigned short& sw) {
        HybridClock::SetScale(3.0);
        int rc = connect_start_update(hw, sw);
        HybridClock::SetScale(1.0);
        return rc;
    };
    ::testing::internal::CaptureStderr();
    UpdateRunResult r = update_run(sys.list, rec.View(), dev);
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    ASSERT_GE(rec.shown.size(), 3u);
    EXPECT_EQ(rec.shown[0], "Update Init ");
    EXPECT_EQ(rec.shown[1], "Update Init .");
    size_t i = 2;
    while (i < rec.shown.size() && is_dot(rec.shown, i))
        i++;
    ASSERT_LT(i, rec.shown.size());
    EXPECT_TRUE(is_percent(rec.shown[i])) << rec.shown[i];
    EXPECT_EQ(rec.shown.back(), "Update finish");
    EXPECT_EQ(sim->Sessions().size(), 1u);
}

// The demo update file that the README's run command writes: two systems,
// both written into the device exactly as loaded.
TEST_F(UpdateRunSim, DemoFileIsWrittenWhole)
{
    const std::string tool = demo_tool();
    if (tool.empty())
        GTEST_SKIP() << "make_demo_hex not built under " << ZQ_BINARY_DIR;
    const std::string path = HexFiles::temp_path("demo");
    ASSERT_EQ(system((tool + " " + path + " >/dev/null").c_str()), 0);
    const std::string text = read_all(path);
    remove(path.c_str());
    ASSERT_TRUE(sys.Load(text));
    ASSERT_EQ(sys.list.size(), 2u);
    EXPECT_EQ(sys.list.front()->Id(true), "KLV/BRK V12");
    EXPECT_EQ(sys.list.back()->Id(true), "KLV/XS (3) V11");
    ASSERT_TRUE(Start(SimTransport::Tcp)) << sim->Error();

    UpdateRunResult r = Run();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    std::vector<SimSession> ses = sim->Sessions();
    ASSERT_EQ(ses.size(), 2u);
    size_t i = 0;
    for (DestSystem* d : sys.list) {
        SCOPED_TRACE(d->Id(false));
        EXPECT_TRUE(
            sim_session_holds(ses[i], std::vector<uint8_t>(d->Data(), d->Data() + d->Size())));
        // Erased gaps inside the data make the blocks vary in length.
        EXPECT_GT(ses[i].blocks, (d->Num() + 255u) / 256u);
        i++;
    }
}

#else
ZQ_SKIPPED_WITHOUT_SIM(UpdateRunSim)
#endif // ZQ_DEVICE_SIM

#ifndef _WIN32
TEST(MakeDemoHex, CommandLine)
{
    const std::string tool = demo_tool();
    if (tool.empty())
        GTEST_SKIP() << "make_demo_hex not built under " << ZQ_BINARY_DIR;
    const std::string a = HexFiles::temp_path("demo_a"), b = HexFiles::temp_path("demo_b"),
                      c = HexFiles::temp_path("demo_c");
    struct Case {
        std::string args;
        int status;
    };
    const Case cases[] = {
        {"--help", 0},
        {"", 2},
        {"--bogus " + a, 2},
        {"--seed", 2},
        {"--seed x1 " + a, 2},
        {a + " " + b, 2},
        {"/nonexistent-dir/demo.hex", 1},
        {a, 0},
        {"--seed 1 " + b, 0},
        {"--seed 0x1234 " + c, 0},
    };
    for (const Case& k : cases) {
        int st = system((tool + " " + k.args + " >/dev/null 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(st)) << k.args;
        EXPECT_EQ(WEXITSTATUS(st), k.status) << k.args;
    }
    // The default seed is 1, and one seed always gives the same file.
    EXPECT_FALSE(read_all(a).empty());
    EXPECT_EQ(read_all(a), read_all(b));
    EXPECT_NE(read_all(a), read_all(c));
    for (const std::string& p : {a, b, c})
        remove(p.c_str());
}

#endif // _WIN32

} // namespace

// ---------------------------------------------------------------------------
// Retries and the front end's hold after the identification

// The calls without repeated sends: one "send" per run of blocks.
std::vector<std::string> squeezed(const std::vector<std::string>& calls)
{
    std::vector<std::string> out;
    for (const std::string& c : calls)
        if (c != "send" || out.empty() || out.back() != "send")
            out.push_back(c);
    return out;
}

TEST_F(UpdateRunRecordFake, RetriesFromTheStart)
{
    struct Case {
        const char* name;
        int retries;
        std::vector<int> initResults, endResults, openResults;
        UpdateRunOutcome outcome;
        std::vector<std::string> calls;
        std::vector<std::string> records; // result and attempt
    } cases[] = {
        {"end refused, one retry",
         1,
         {},
         {ZqBus::AckMismatch},
         {},
         UpdateRunOutcome::Finished,
         // A refusal leaves the link up: no new connection, but what the
         // device still sends is taken off it first.
         {"open", "init", "send", "end", "settle", "init", "send", "end", "reset", "close"},
         {"end error 1", "successful 2"}},
        {"end timed out, one retry",
         1,
         {},
         {ZqBus::Timeout},
         {},
         UpdateRunOutcome::Finished,
         {"open", "init", "send", "end", "close", "open", "init", "send", "end", "reset", "close"},
         {"end error 1", "successful 2"}},
        {"no retries",
         0,
         {},
         {ZqBus::AckMismatch},
         {},
         UpdateRunOutcome::Failed,
         {"open", "init", "send", "end", "reset", "close"},
         {"end error 1"}},
        {"every attempt refused",
         2,
         {ZqBus::AckMismatch, ZqBus::AckMismatch, ZqBus::AckMismatch},
         {},
         {},
         UpdateRunOutcome::Failed,
         {"open", "init", "settle", "init", "settle", "init", "reset", "close"},
         {"init error 1", "init error 2", "init error 3"}},
        {"link back on the next attempt",
         3,
         {ZqBus::Timeout},
         {},
         {cConnectManager::Connected, cConnectManager::ConnectFailed},
         UpdateRunOutcome::Finished,
         // A connection that fails costs its attempt, not the run.
         {"open", "init", "close", "open", "close", "open", "init", "send", "end", "reset",
          "close"},
         {"init error 1", "no connection 2", "successful 3"}},
        {"link lost for good",
         2,
         {ZqBus::Timeout},
         {},
         {cConnectManager::Connected, cConnectManager::ConnectFailed,
          cConnectManager::ConnectFailed},
         UpdateRunOutcome::Failed,
         // Nothing to reset once the connection could not be opened again.
         {"open", "init", "close", "open", "close", "open", "close"},
         // Each failed connection is its attempt's, and said as one.
         {"init error 1", "no connection 2", "no connection 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Afresh());
        dev.initResults = c.initResults;
        dev.endResults = c.endResults;
        dev.withSettle = true;
        UpdateRunDevice d = dev.Device();
        size_t opens = 0;
        auto open = d.open;
        d.open = [&]() {
            UpdateRunOpened opened = open();
            if (opens < c.openResults.size())
                opened.status = c.openResults[opens++];
            return opened;
        };
        record.retries = c.retries;
        record.withAttempt = true;
        std::vector<int> retried;
        UpdateRunView v = rec.View();
        v.retry = [&](int number, int attempt) {
            EXPECT_EQ(number, 1);
            retried.push_back(attempt);
        };

        UpdateRunResult r = update_run(sys.list, v, d, record);

        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.errors, c.outcome == UpdateRunOutcome::Finished ? 0 : 1);
        EXPECT_EQ(squeezed(dev.calls), c.calls);
        std::vector<std::string> got;
        std::string run;
        for (const Json& j : record_lines(record.logPath)) {
            got.push_back(j["result"].get<std::string>() + " " + j["attempt"].dump());
            // One run: one id on all its lines.
            if (run.empty())
                run = j["run"];
            EXPECT_EQ(j["run"], run);
        }
        EXPECT_EQ(got, c.records);
        // Every attempt after the first is announced, also one whose link
        // could not be opened again.
        EXPECT_EQ(retried.size() + 1, c.records.size());
    }
}

// Whatever answers a connection of the run must be the device expected: a
// retry that opens the link again asks again, and another device there is
// reset and left unwritten.
TEST_F(UpdateRunRecordFake, IdentityAskedOnEveryConnection)
{
    struct Case {
        const char* name;
        int endResult; // of the first End
        std::vector<UpdateRunHold> holds;
        UpdateRunOutcome outcome;
        std::vector<std::string> calls;
        std::vector<std::string> records;
    } cases[] = {
        {"same device after the reconnect",
         ZqBus::Timeout,
         {UpdateRunHold::Go, UpdateRunHold::Go},
         UpdateRunOutcome::Finished,
         {"open", "init", "send", "end", "close", "open", "init", "send", "end", "reset", "close"},
         {"end error 1", "successful 2"}},
        {"another device after the reconnect",
         ZqBus::Timeout,
         {UpdateRunHold::Go, UpdateRunHold::WrongDevice},
         UpdateRunOutcome::WrongDevice,
         {"open", "init", "send", "end", "close", "open", "reset", "close"},
         {"end error 1", "wrong device 2"}},
        {"refusal keeps the link: asked once",
         ZqBus::AckMismatch,
         {UpdateRunHold::Go},
         UpdateRunOutcome::Finished,
         {"open", "init", "send", "end", "init", "send", "end", "reset", "close"},
         {"end error 1", "successful 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Afresh());
        dev.endResults = {c.endResult};
        record.retries = 1;
        record.withAttempt = true;
        size_t asked = 0;
        UpdateRunView v = rec.View();
        v.identified = [&](unsigned, unsigned) {
            return asked < c.holds.size() ? c.holds[asked++] : UpdateRunHold::WrongDevice;
        };

        UpdateRunResult r = Run(v);

        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(asked, c.holds.size());
        EXPECT_EQ(squeezed(dev.calls), c.calls);
        std::vector<std::string> got;
        for (const Json& j : record_lines(record.logPath))
            got.push_back(j["result"].get<std::string>() + " " + j["attempt"].dump());
        EXPECT_EQ(got, c.records);
    }
}

// A system the device left unanswered: the device side is asked once
// whether the device still answers before the next system; when it does
// not, the run ends and the systems after it are not tried. A refusal
// proves the device is there, and a front end without the question (the
// window) goes on as before.
TEST_F(UpdateRunRecordFake, DeviceThatStoppedAnsweringEndsTheRun)
{
    struct Case {
        const char* name;
        size_t failSystem; // 0-based; its first block fails
        int failCode;
        bool withAnswers;
        std::vector<bool> replies;
        std::vector<std::string> results;
        UpdateRunCut cut;
        int asked;
    } cases[] = {
        {"silent, then no answer",
         0,
         ZqBus::Timeout,
         true,
         {false},
         {"error"},
         UpdateRunCut::Silent,
         1},
        {"link gone, then no answer",
         1,
         ZqBus::SendFailed,
         true,
         {false},
         {"successful", "error"},
         UpdateRunCut::Silent,
         1},
        {"silent, but answers",
         0,
         ZqBus::Timeout,
         true,
         {true},
         {"error", "successful", "successful"},
         UpdateRunCut::Complete,
         1},
        {"refused: not asked",
         0,
         ZqBus::AckMismatch,
         true,
         {false},
         {"error", "successful", "successful"},
         UpdateRunCut::Complete,
         0},
        {"last system: not asked",
         2,
         ZqBus::Timeout,
         true,
         {false},
         {"successful", "successful", "error"},
         UpdateRunCut::Complete,
         0},
        {"no question asked",
         0,
         ZqBus::Timeout,
         false,
         {},
         {"error", "successful", "successful"},
         UpdateRunCut::Complete,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Afresh());
        sys.Clear();
        ASSERT_TRUE(sys.Load(HexFiles::update_file_text({random_section("KLV/BRK", 1, 0x80, 31),
                                                         random_section("KLV/XS (3)", 2, 0x40, 32),
                                                         random_section("KLV/GRD", 3, 0x40, 33)})));
        ASSERT_EQ(sys.list.size(), 3u);
        dev.failBlock = 0;
        auto it = sys.list.begin();
        for (size_t k = 0; k < c.failSystem; k++)
            dev.failBlock += static_cast<int>(update_run_block_count(**it++));
        dev.failCode = c.failCode;
        dev.withAnswers = c.withAnswers;
        dev.answerReplies = c.replies;

        UpdateRunResult r = Run(rec.View());

        EXPECT_EQ(r.outcome, UpdateRunOutcome::Failed);
        std::vector<std::string> got;
        for (const Json& j : record_lines(record.logPath))
            got.push_back(j["result"]);
        EXPECT_EQ(got, c.results);
        EXPECT_EQ(r.systems.size(), c.results.size());
        EXPECT_EQ(r.cut, c.cut);
        EXPECT_EQ(dev.asked, c.asked);
        // Nothing started after a device that stopped answering.
        EXPECT_EQ(dev.inits, static_cast<int>(c.results.size()));
    }
    EXPECT_EQ(update_run_cut_text(UpdateRunCut::Silent), "the device stopped answering");
}

TEST_F(UpdateRunRecordFake, HeldAfterTheIdentification)
{
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({random_section("KLV/BRK", 3, 0x80, 9)})));
    for (UpdateRunHold hold : {UpdateRunHold::WrongDevice, UpdateRunHold::DryRun}) {
        dev = FakeDevice();
        remove(record.logPath.c_str());
        UpdateRunView v = rec.View();
        std::vector<unsigned> told;
        v.identified = [hold, &told](unsigned btl, unsigned hw) {
            told = {btl, hw};
            return hold;
        };
        UpdateRunResult r = Run(v);
        // The front end is told the device the open reached, as reported.
        EXPECT_EQ(told, (std::vector<unsigned>{7, 0x8003}));
        EXPECT_EQ(r.outcome,
                  hold == UpdateRunHold::WrongDevice ? UpdateRunOutcome::WrongDevice
                                                     : UpdateRunOutcome::DryRun);
        // No Start; the device is left reset.
        EXPECT_EQ(dev.calls, (std::vector<std::string>{"open", "reset", "close"}));
        std::vector<Json> lines = record_lines(record.logPath);
        if (hold == UpdateRunHold::DryRun) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["result"], "wrong device");
        EXPECT_EQ(lines[0]["btl"], 7);
        // The model's word, as a system's line has it: no update-mode bit.
        EXPECT_EQ(lines[0]["hw"], 3);
    }
}
