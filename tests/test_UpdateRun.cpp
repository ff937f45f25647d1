// The update run without a window: first against an in-process fake device
// (every decision of the run, in virtual time), then against the simulated
// device over TCP and over a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "Connect.h"
#include "ConnectManager.h"
#include "DestSystem.h"
#include "HexFiles.h"
#include "HybridClock.h"
#include "IntelHex.h"
#include "SimProcess.h"
#include "SysTime.h"
#include "UpdateRun.h"
#include "VirtualTime.h"

namespace {

// ---------------------------------------------------------------------------
// Update files and loaded systems

// Owns the systems of one update file, loaded as the program loads a file:
// line check over the whole file, rewind, DestSystem::Read until it fails.
struct Systems {
    std::list<DestSystem*> list;
    Systems() = default;
    Systems(const Systems&) = delete;
    Systems& operator=(const Systems&) = delete;
    ~Systems() { clear(); }
    void clear()
    {
        for (DestSystem* d : list)
            delete d;
        list.clear();
    }
};

::testing::AssertionResult loadText(const std::string& text, Systems& out)
{
    out.clear();
    FILE* f = tmpfile();
    if (!f)
        return ::testing::AssertionFailure() << "tmpfile failed";
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    IntelHex hex;
    if (hex.PrfFile(f) != 0) {
        fclose(f);
        return ::testing::AssertionFailure() << "update file fails the line check";
    }
    rewind(f);
    for (;;) {
        DestSystem* d = new DestSystem;
        if (d->Read(f) != 0) {
            delete d;
            break;
        }
        out.list.push_back(d);
    }
    fclose(f);
    if (out.list.empty())
        return ::testing::AssertionFailure() << "no system recognised";
    return ::testing::AssertionSuccess();
}

using HexFiles::Model;
using HexFiles::ModelByName;
using HexFiles::SparseImage;

// A section of a model with a random image inside the first `units` address
// units of its flash range.
HexFiles::Section randomSection(const char* model, uint16_t sw, uint32_t units, uint32_t seed,
                                int fill = 60)
{
    const Model& m = ModelByName(model);
    return HexFiles::Section{&m, sw,
                             HexFiles::RandomImage(m.flashStart, units, m.word, seed, fill)};
}

// The flash image the device must hold after the section was written: the
// planted image inside the model's range, 0xFF elsewhere.
std::vector<uint8_t> expectedFlash(const HexFiles::Section& s)
{
    const Model& m = *s.model;
    const uint64_t unit = m.word ? 2 : 1;
    std::vector<uint8_t> flash(HexFiles::FlashBytes(m), 0xFF);
    const uint64_t lo = (uint64_t)m.flashStart * unit;
    const uint64_t hi = lo + flash.size();
    const SparseImage planted = HexFiles::Planted(m, s.sw, s.image);
    for (const auto& run : planted.Runs()) {
        const uint64_t b = std::max<uint64_t>(run.first, lo);
        const uint64_t e = std::min<uint64_t>(run.first + run.second.size(), hi);
        for (uint64_t i = b; i < e; i++)
            flash[(size_t)(i - lo)] = run.second[(size_t)(i - run.first)];
    }
    return flash;
}

// ---------------------------------------------------------------------------
// What the run shows

struct Recorder {
    std::vector<std::string> shown;
    std::vector<std::string> diag;
    std::string current; // what the field holds now (progress dots included)

    UpdateRunView view()
    {
        UpdateRunView v;
        v.show = [this](const std::string& t) {
            shown.push_back(t);
            current = t;
        };
        v.diag = [this](const std::string& t) { diag.push_back(t); };
        // As the GUI does: one more dot behind whatever the field holds.
        v.dot = [this]() {
            current += ".";
            shown.push_back(current);
        };
        return v;
    }
};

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

    int openResult = 1;
    std::vector<int> initResults; // per init call; missing entries: 0
    int failBlock = -1;           // 0-based block index (over the whole run) to refuse
    int failCode = -6;
    std::vector<int> endResults;  // per end call; missing entries: 0
    const Model* model = nullptr; // for placing blocks; null: not kept
    bool identifies = true;       // answers the identification after a start
    unsigned short btlVersion = 7;

    std::vector<std::string> calls;
    std::vector<Session> sessions;
    int inits = 0, ends = 0, blocksSeen = 0;

    UpdateRunDevice device()
    {
        UpdateRunDevice d;
        d.open = [this]() {
            calls.push_back("open");
            return openResult;
        };
        d.init = [this](unsigned short& hw, unsigned short& sw) {
            calls.push_back("init");
            int r = inits < (int)initResults.size() ? initResults[inits] : 0;
            inits++;
            if (r == 0) {
                Session s;
                s.hw = hw;
                s.sw = sw;
                if (model)
                    s.flash.assign(HexFiles::FlashBytes(*model), 0xFF);
                sessions.push_back(s);
                if (identifies) {
                    // As a device in update mode identifies itself.
                    hw = (unsigned short)(hw | 0x8000);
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
                uint64_t off = (uint64_t)(adr - model->flashStart) * (model->word ? 2 : 1);
                if (off + len <= s.flash.size())
                    std::memcpy(&s.flash[off], data, len);
                else
                    ADD_FAILURE() << "block outside the flash range at " << adr;
            }
            return 0;
        };
        d.end = [this](unsigned int sum) {
            calls.push_back("end");
            int r = ends < (int)endResults.size() ? endResults[ends] : 0;
            ends++;
            sessions.back().ended = true;
            sessions.back().checksum = sum;
            return r;
        };
        d.reset = [this]() { calls.push_back("reset"); };
        d.close = [this]() { calls.push_back("close"); };
        return d;
    }
};

std::vector<std::string> percentTexts(const std::vector<std::string>& shown,
                                      const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& t : shown)
        if (t.size() > prefix.size() && t.compare(0, prefix.size(), prefix) == 0 && t.back() == '%')
            out.push_back(t.substr(prefix.size()));
    return out;
}

// Texts without the percentages, for comparing the fixed part of a run.
std::vector<std::string> withoutPercent(const std::vector<std::string>& shown)
{
    std::vector<std::string> out;
    for (const std::string& t : shown)
        if (t.empty() || t.back() != '%')
            out.push_back(t);
    return out;
}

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

// ---------------------------------------------------------------------------
// The run against the fake device

class UpdateRunFake : public ::testing::Test {
protected:
    VirtualTime vt;
    Recorder rec;
    FakeDevice dev;
    Systems sys;

    UpdateRunResult run() { return update_run(sys.list, rec.view(), dev.device()); }
};

TEST_F(UpdateRunFake, OneSystemWritesTheWholeImage)
{
    HexFiles::Section s = randomSection("KLV/BRK", 7, 0x2345, 11);
    ASSERT_TRUE(loadText(HexFiles::UpdateFileText({s}), sys));
    dev.model = s.model;

    UpdateRunResult r = run();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    EXPECT_EQ(r.errors, 0);
    ASSERT_EQ(r.systems.size(), 1u);
    EXPECT_EQ(r.systems[0].status, UpdateSystemStatus::Successful);
    EXPECT_EQ(r.systems[0].name, "KLV/BRK");

    EXPECT_EQ(withoutPercent(rec.shown),
              (std::vector<std::string>{"Update Init ", "Update successful", "Update finish"}));
    EXPECT_TRUE(rec.diag.empty());
    ASSERT_EQ(dev.sessions.size(), 1u);
    const FakeDevice::Session& ses = dev.sessions[0];
    EXPECT_EQ(ses.hw, 0x5001);
    EXPECT_EQ(ses.sw, 7);
    EXPECT_TRUE(ses.ended);
    EXPECT_EQ(ses.checksum, HexFiles::ImageSum(expectedFlash(s)));
    EXPECT_EQ(ses.flash, expectedFlash(s));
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
    std::vector<std::string> pct = percentTexts(rec.shown, "Update ");
    ASSERT_FALSE(pct.empty());
    EXPECT_LT(pct.size(), ses.blocks.size());
    int prev = -1;
    for (const std::string& p : pct) {
        int v = std::stoi(p);
        EXPECT_GE(v, prev) << p;
        EXPECT_LE(v, 100);
        prev = v;
    }
    EXPECT_EQ(pct.back(), "100%");
}

TEST_F(UpdateRunFake, PercentShownCappedWhenBlocksCarryErasedBytes)
{
    // Word addressing: every 8-byte unit holds one programmed word and three
    // erased ones, so the blocks carry four times the programmed bytes and the
    // computed percentage runs up to about 400.
    const Model& m = ModelByName("KLV/GRD");
    SparseImage img(true);
    for (uint32_t a = 0; a < 0x400; a += 4)
        img.Put(m.flashStart + a, {0x12, 0x34});
    HexFiles::Section s{&m, 3, img};
    ASSERT_TRUE(loadText(HexFiles::UpdateFileText({s}), sys));
    dev.model = &m;

    UpdateRunResult r = run();
    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);

    std::vector<std::string> pct = percentTexts(rec.shown, "Update ");
    ASSERT_FALSE(pct.empty());
    int hundreds = 0;
    int prev = -1;
    for (const std::string& p : pct) {
        int v = std::stoi(p);
        EXPECT_LE(v, 100) << p;
        EXPECT_GE(v, prev) << p;
        prev = v;
        hundreds += v == 100;
    }
    // Every change of the uncapped value above 100 is shown again as 100%.
    uint64_t sent = 0, programmed = 0;
    for (const auto& b : dev.sessions[0].blocks)
        sent += (uint64_t)b.second;
    programmed = (uint64_t)HexFiles::ProgrammedBytes(expectedFlash(s));
    EXPECT_GT(update_run_percent(sent, programmed), 300);
    EXPECT_GT(hundreds, 1);
    EXPECT_EQ(dev.sessions[0].flash, expectedFlash(s));
}

TEST_F(UpdateRunFake, TwoSystemsInListOrderWithNumberedPrefixes)
{
    HexFiles::Section a = randomSection("KLV/BRK", 2, 0x800, 21);
    HexFiles::Section b = randomSection("KLV/XS (3)", 0, 0x400, 22);
    ASSERT_TRUE(loadText(HexFiles::UpdateFileText({a, b}), sys));
    ASSERT_EQ(sys.list.size(), 2u);

    UpdateRunResult r = run();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    EXPECT_EQ(withoutPercent(rec.shown),
              (std::vector<std::string>{"Update (1/2) Init ", "Update (1/2) successful",
                                        "Update (2/2) Init ", "Update (2/2) successful",
                                        "Update finish"}));
    ASSERT_EQ(dev.sessions.size(), 2u);
    EXPECT_EQ(dev.sessions[0].hw, 0x5001);
    EXPECT_EQ(dev.sessions[1].hw, 11);
    EXPECT_EQ(dev.sessions[0].checksum, HexFiles::ImageSum(expectedFlash(a)));
    EXPECT_EQ(dev.sessions[1].checksum, HexFiles::ImageSum(expectedFlash(b)));
    EXPECT_EQ(vt.Sleeps(), (std::vector<unsigned>{1000, 1000}));
    EXPECT_EQ(std::count(dev.calls.begin(), dev.calls.end(), "reset"), 1);
    EXPECT_EQ(dev.calls.back(), "close");
}

// Each failure of one system: what the field shows, what goes to standard
// error, whether the end is sent and whether the run pauses.
TEST_F(UpdateRunFake, FailuresOfOneSystem)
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
    };
    const Case cases[] = {
        {"start refused",
         {-2},
         -1,
         {},
         {"Update Init ", "Update init error!", "Update failed!"},
         {"\nInit error -2"},
         0,
         {},
         UpdateSystemStatus::InitError,
         -2},
        {"first block refused",
         {},
         0,
         {},
         {"Update Init ", "Update error (KLV/BRK)", "Update failed!"},
         {"\nUpdate error -6"},
         0,
         {1000},
         UpdateSystemStatus::SendError,
         -6},
        {"third block refused",
         {},
         2,
         {},
         {"Update Init ", "Update error (KLV/BRK)", "Update failed!"},
         {"\nUpdate error -6"},
         0,
         {1000},
         UpdateSystemStatus::SendError,
         -6},
        {"end refused",
         {},
         -1,
         {-6},
         {"Update Init ", "Update end error", "Update failed!"},
         {"\nUpdate end error -6"},
         1,
         {1000},
         UpdateSystemStatus::EndError,
         -6},
        {"end timed out",
         {},
         -1,
         {-2},
         {"Update Init ", "Update end error", "Update failed!"},
         {"\nUpdate end error -2"},
         1,
         {1000},
         UpdateSystemStatus::EndError,
         -2},
    };
    HexFiles::Section s = randomSection("KLV/BRK", 2, 0x2000, 5, 90);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(loadText(HexFiles::UpdateFileText({s}), sys));
        rec = Recorder();
        dev = FakeDevice();
        dev.initResults = c.init;
        dev.failBlock = c.failBlock;
        dev.endResults = c.end;
        vt.ClearSleeps();

        UpdateRunResult r = run();

        EXPECT_EQ(r.outcome, UpdateRunOutcome::Failed);
        EXPECT_EQ(r.errors, 1);
        ASSERT_EQ(r.systems.size(), 1u);
        EXPECT_EQ(r.systems[0].status, c.status);
        EXPECT_EQ(r.systems[0].code, c.code);
        EXPECT_EQ(withoutPercent(rec.shown), c.texts);
        EXPECT_EQ(rec.diag, c.diag);
        EXPECT_EQ(dev.ends, c.ends);
        EXPECT_EQ(vt.Sleeps(), c.sleeps);
        if (c.failBlock >= 0) {
            // Nothing after the refused block.
            EXPECT_EQ(dev.blocksSeen, c.failBlock + 1);
        }
        EXPECT_EQ((std::vector<std::string>(dev.calls.end() - 2, dev.calls.end())),
                  (std::vector<std::string>{"reset", "close"}));
    }
}

TEST_F(UpdateRunFake, FirstOfTwoRefusesItsStartSecondStillWritten)
{
    HexFiles::Section a = randomSection("KLV/BRK", 2, 0x800, 31);
    HexFiles::Section b = randomSection("KLV/XS (3)", 0, 0x400, 32);
    ASSERT_TRUE(loadText(HexFiles::UpdateFileText({a, b}), sys));
    dev.initResults = {-6};
    dev.model = b.model;

    UpdateRunResult r = run();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Failed);
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(withoutPercent(rec.shown),
              (std::vector<std::string>{"Update (1/2) Init ", "Update (1/2) init error! (KLV/BRK)",
                                        "Update (2/2) Init ", "Update (2/2) successful",
                                        "Update failed!"}));
    EXPECT_EQ(rec.diag, (std::vector<std::string>{"\nInit error -6"}));
    // Only the second system paused.
    EXPECT_EQ(vt.Sleeps(), (std::vector<unsigned>{1000}));
    ASSERT_EQ(dev.sessions.size(), 1u);
    EXPECT_EQ(dev.sessions[0].flash, expectedFlash(b));
}

TEST_F(UpdateRunFake, ErasedImageSendsTheEndAtOnce)
{
    // The identification word of this model lies above its flash range, so
    // an empty image loads as an all-erased one.
    const Model& m = ModelByName("KLV/XS (3)");
    HexFiles::Section s{&m, 0, SparseImage(true)};
    ASSERT_TRUE(loadText(HexFiles::UpdateFileText({s}), sys));
    ASSERT_EQ(sys.list.front()->Num(), 0);

    UpdateRunResult r = run();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"open", "init", "end", "reset", "close"}));
    EXPECT_EQ(rec.shown,
              (std::vector<std::string>{"Update Init ", "Update successful", "Update finish"}));
    ASSERT_EQ(dev.sessions.size(), 1u);
    std::vector<uint8_t> erased(HexFiles::FlashBytes(m), 0xFF);
    EXPECT_EQ(dev.sessions[0].checksum, HexFiles::ImageSum(erased));
}

TEST_F(UpdateRunFake, NothingToDoOrNoConnection)
{
    // No file: nothing opened.
    UpdateRunResult r = run();
    EXPECT_EQ(r.outcome, UpdateRunOutcome::NoFile);
    EXPECT_EQ(rec.shown, (std::vector<std::string>{"No file?"}));
    EXPECT_TRUE(dev.calls.empty());

    // No connection: nothing reset or closed.
    ASSERT_TRUE(loadText(HexFiles::UpdateFileText({randomSection("KLV/BRK", 1, 0x100, 3)}), sys));
    rec = Recorder();
    for (int openResult : {-1, -3, -6}) {
        dev = FakeDevice();
        dev.openResult = openResult;
        rec = Recorder();
        r = run();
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
        const Model& m = ModelByName(c.model);
        SparseImage img(m.word);
        img.Put(m.flashStart, std::vector<uint8_t>(64, 0x5A));
        if (c.tail)
            img.Put(m.flashEnd, std::vector<uint8_t>(m.word ? 2 : 1, 0x00));
        HexFiles::Section s{&m, 1, img};
        // Second system: the run goes on after the refused one.
        HexFiles::Section other = randomSection("KLV/BRK", 2, 0x100, 4);
        ASSERT_TRUE(loadText(HexFiles::UpdateFileText({s, other}), sys));
        ASSERT_EQ(sys.list.size(), 2u);
        rec = Recorder();
        dev = FakeDevice();
        vt.ClearSleeps();

        UpdateRunResult r = run();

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
    UpdateRunResult r = run();
    EXPECT_EQ(r.outcome, UpdateRunOutcome::Failed);
    ASSERT_EQ(r.systems.size(), 1u);
    EXPECT_EQ(r.systems[0].status, UpdateSystemStatus::NotDeliverable);
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"open", "reset", "close"}));
    EXPECT_EQ(rec.shown.back(), "Update failed!");
}

TEST_F(UpdateRunFake, NoSecondRunFromInsideARun)
{
    ASSERT_TRUE(loadText(HexFiles::UpdateFileText({randomSection("KLV/BRK", 1, 0x100, 3)}), sys));
    EXPECT_FALSE(update_run_in_progress());
    std::vector<UpdateRunOutcome> inner;
    bool seenActive = false;
    UpdateRunView v;
    v.show = [&](const std::string& t) {
        rec.shown.push_back(t);
        seenActive = seenActive || update_run_in_progress();
        if (t == "Update Init ") {
            Recorder other;
            inner.push_back(update_run(sys.list, other.view(), dev.device()).outcome);
            EXPECT_TRUE(other.shown.empty());
        }
    };
    UpdateRunResult r = update_run(sys.list, v, dev.device());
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
        sys.clear();
        if (withFile) {
            ASSERT_TRUE(
                loadText(HexFiles::UpdateFileText({randomSection("KLV/BRK", 1, 0x100, 3)}), sys));
        }
        dev = FakeDevice();
        std::vector<std::string> events;
        UpdateRunView v;
        v.begin = [&] {
            events.push_back(update_run_in_progress() ? "begin in run" : "begin outside");
        };
        v.show = [&](const std::string& t) { events.push_back(t); };
        UpdateRunDevice d = dev.device();
        d.open = [&] {
            events.push_back("open");
            return 1;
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
    HexFiles::Section a = randomSection("KLV/BRK", 2, 0x100, 41);
    HexFiles::Section b = randomSection("KLV/XS (3)", 0, 0x100, 42);
    ASSERT_TRUE(loadText(HexFiles::UpdateFileText({a, b}), sys));
    dev.initResults = {-2};
    dev.endResults = {-6};
    UpdateRunView v;
    v.show = [&](const std::string& t) { rec.shown.push_back(t); };
    ::testing::internal::CaptureStderr();
    update_run(sys.list, v, dev.device());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "\nInit error -2\nUpdate end error -6");
}

// ---------------------------------------------------------------------------
// The run against the simulated device

#ifdef ZQ_DEVICE_SIM

class UpdateRunSim : public ::testing::Test {
protected:
    HybridClock clock;
    Recorder rec;
    Systems sys;
    std::unique_ptr<SimProcess> sim;

    void TearDown() override
    {
        ConnectManager.Close();
        sim.reset();
    }

    // Starts the device (in update mode at once unless args say otherwise)
    // and makes it the remembered connection.
    bool start(SimTransport t, std::vector<std::string> args = {})
    {
        if (std::find(args.begin(), args.end(), "--boot-starts") == args.end() &&
            std::find(args.begin(), args.end(), "--never-update") == args.end()) {
            args.push_back("--boot-starts");
            args.push_back("0");
        }
        sim.reset(new SimProcess(ZQ_DEVICE_SIM, t, args));
        if (!sim->Ok())
            return false;
        if (t == SimTransport::Tcp) {
            ConnectManager.SetPortName(sim->Address(), true);
            ConnectManager.SetConnectType(2);
        } else {
            ConnectManager.SetPortName(sim->PtyPath(), false);
            ConnectManager.SetConnectType(1);
        }
        return true;
    }

    UpdateRunResult run() { return update_run(sys.list, rec.view()); }

    // Frames of a command code the device received.
    int framesOf(const char* code)
    {
        int n = 0;
        for (const std::string& line : sim->Events("frame"))
            n += SimProcess::Field(line, "code") == code;
        return n;
    }
};

const SimTransport bothTransports[] = {SimTransport::Tcp, SimTransport::Pty};

const char* transportName(SimTransport t)
{
    return t == SimTransport::Tcp ? "tcp" : "pty";
}

TEST_F(UpdateRunSim, OneSystemStoredByTheDevice)
{
    for (SimTransport t : bothTransports) {
        SCOPED_TRACE(transportName(t));
        rec = Recorder();
        ASSERT_TRUE(start(t, {"--btl-version", "7", "--hw-word", "3"})) << sim->Error();
        HexFiles::Section s = randomSection("KLV/BRK", 12, 0x3000, 51);
        ASSERT_TRUE(loadText(HexFiles::UpdateFileText({s}), sys));

        ::testing::internal::CaptureStderr();
        UpdateRunResult r = run();
        std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
        EXPECT_EQ(withoutPercent(rec.shown),
                  (std::vector<std::string>{"Update Init ", "Update successful", "Update finish"}));
        std::vector<std::string> pct = percentTexts(rec.shown, "Update ");
        ASSERT_FALSE(pct.empty());
        int prev = -1;
        for (const std::string& p : pct) {
            int v = std::stoi(p);
            EXPECT_GE(v, prev);
            EXPECT_LE(v, 100);
            prev = v;
        }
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
        EXPECT_EQ(ses[0].verdict, "ok");
        EXPECT_EQ(ses[0].answer, "ack");
        EXPECT_EQ(ses[0].blocks, r.systems[0].blocks);
        EXPECT_EQ(sim->LoadImage(ses[0]), expectedFlash(s));
        EXPECT_TRUE(sim->WaitForEvent("reset"));
        sim.reset();
    }
}

TEST_F(UpdateRunSim, TwoSystemsBothStored)
{
    for (SimTransport t : bothTransports) {
        SCOPED_TRACE(transportName(t));
        rec = Recorder();
        ASSERT_TRUE(start(t)) << sim->Error();
        HexFiles::Section a = randomSection("KLV/BRK", 4, 0x1800, 61);
        HexFiles::Section b = randomSection("KLV/XS (3)", 0, 0x0C00, 62);
        ASSERT_TRUE(loadText(HexFiles::UpdateFileText({a, b}), sys));

        UpdateRunResult r = run();

        EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
        EXPECT_EQ(withoutPercent(rec.shown),
                  (std::vector<std::string>{"Update (1/2) Init ", "Update (1/2) successful",
                                            "Update (2/2) Init ", "Update (2/2) successful",
                                            "Update finish"}));
        EXPECT_FALSE(percentTexts(rec.shown, "Update (1/2) ").empty());
        EXPECT_FALSE(percentTexts(rec.shown, "Update (2/2) ").empty());
        std::vector<SimSession> ses = sim->Sessions();
        ASSERT_EQ(ses.size(), 2u);
        EXPECT_EQ(ses[0].model, "KLV/BRK");
        EXPECT_EQ(ses[1].model, "KLV/XS (3)");
        EXPECT_EQ(sim->LoadImage(ses[0]), expectedFlash(a));
        EXPECT_EQ(sim->LoadImage(ses[1]), expectedFlash(b));
        sim.reset();
    }
}

TEST_F(UpdateRunSim, FirstOfTwoRefusesItsStart)
{
    ASSERT_TRUE(start(SimTransport::Tcp, {"--refuse-start", "0x5001"})) << sim->Error();
    HexFiles::Section a = randomSection("KLV/BRK", 4, 0x400, 71);
    HexFiles::Section b = randomSection("KLV/XS (3)", 0, 0x400, 72);
    ASSERT_TRUE(loadText(HexFiles::UpdateFileText({a, b}), sys));

    // A refusal is dropped by the wait for the acknowledgement, so each of
    // the three attempts runs into the 20-s time-out: let the clock run fast
    // while the first system starts.
    UpdateRunDevice dev;
    int inits = 0;
    dev.init = [&](unsigned short& hw, unsigned short& sw) {
        HybridClock::SetScale(inits++ == 0 ? 50.0 : 1.0);
        int rc = connect_start_update(hw, sw);
        HybridClock::SetScale(1.0);
        return rc;
    };
    ::testing::internal::CaptureStderr();
    UpdateRunResult r = update_run(sys.list, rec.view(), dev);
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Failed);
    EXPECT_EQ(r.errors, 1);
    std::vector<std::string> texts = withoutPercent(rec.shown);
    // Dots may come while the clock runs fast; the fixed texts follow.
    texts.erase(std::remove_if(texts.begin(), texts.end(),
                               [](const std::string& x) { return x.back() == '.'; }),
                texts.end());
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Update (1/2) Init ", "Update (1/2) init error! (KLV/BRK)",
                                        "Update (2/2) Init ", "Update (2/2) successful",
                                        "Update failed!"}));
    EXPECT_EQ(rec.diag, (std::vector<std::string>{"\nInit error -2"}));
    // A failed start reports the versions it was given.
    EXPECT_EQ(err.find("\nBtl V4 (Hw: 20481)"), 0u) << err;
    EXPECT_EQ(framesOf("0x1000"), 4); // three attempts, then the second system
    // No pause after the refused system: one second in all.
    std::vector<unsigned> sl = HybridClock::Sleeps();
    EXPECT_EQ(std::count(sl.begin(), sl.end(), 1000u), 1);
    std::vector<SimSession> ses = sim->Sessions();
    ASSERT_EQ(ses.size(), 1u);
    EXPECT_EQ(ses[0].model, "KLV/XS (3)");
    EXPECT_EQ(sim->LoadImage(ses[0]), expectedFlash(b));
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
         "\nUpdate error -2",
         0},
        {"end refused", {"--refuse-end"}, "Update end error", "\nUpdate end error -2", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec = Recorder();
        ASSERT_TRUE(start(SimTransport::Tcp, c.args)) << sim->Error();
        HexFiles::Section s = randomSection("KLV/BRK", 4, 0x2000, 81, 90);
        ASSERT_TRUE(loadText(HexFiles::UpdateFileText({s}), sys));

        UpdateRunResult r = run();

        EXPECT_EQ(r.outcome, UpdateRunOutcome::Failed);
        EXPECT_EQ(withoutPercent(rec.shown),
                  (std::vector<std::string>{"Update Init ", c.text, "Update failed!"}));
        EXPECT_EQ(rec.diag, (std::vector<std::string>{c.diag}));
        EXPECT_EQ(framesOf("0x1002"), c.ends);
        if (c.ends == 0) {
            // Nothing sent after the refused block.
            EXPECT_EQ(framesOf("0x1001") + framesOf("0x1003"), 3);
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
    ASSERT_TRUE(start(SimTransport::Tcp)) << sim->Error();
    const Model& m = ModelByName("KLV/XS (3)");
    ASSERT_TRUE(
        loadText(HexFiles::UpdateFileText({HexFiles::Section{&m, 0, SparseImage(true)}}), sys));

    UpdateRunResult r = run();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    EXPECT_EQ(rec.shown,
              (std::vector<std::string>{"Update Init ", "Update successful", "Update finish"}));
    EXPECT_EQ(framesOf("0x1001") + framesOf("0x1003"), 0);
    std::vector<SimSession> ses = sim->Sessions();
    ASSERT_EQ(ses.size(), 1u);
    EXPECT_EQ(ses[0].blocks, 0u);
    EXPECT_EQ(ses[0].hostChecksum,
              HexFiles::ImageSum(std::vector<uint8_t>(HexFiles::FlashBytes(m), 0xFF)));
    EXPECT_EQ(ses[0].verdict, "ok");
}

TEST_F(UpdateRunSim, NoFileOpensNoPort)
{
    ASSERT_TRUE(start(SimTransport::Tcp)) << sim->Error();
    UpdateRunResult r = run();
    EXPECT_EQ(r.outcome, UpdateRunOutcome::NoFile);
    EXPECT_EQ(rec.shown, (std::vector<std::string>{"No file?"}));
    EXPECT_TRUE(sim->Events("connect").empty());
    EXPECT_EQ(ConnectManager.LastConnection(), 2);
}

TEST_F(UpdateRunSim, ConnectionThatCannotBeOpened)
{
    ASSERT_TRUE(loadText(HexFiles::UpdateFileText({randomSection("KLV/BRK", 1, 0x100, 91)}), sys));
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
        rec = Recorder();
        if (c.device) {
            ASSERT_TRUE(start(SimTransport::Tcp, {"--never-update"})) << sim->Error();
        } else if (c.type == 2) {
            ConnectManager.SetPortName(SimProcess::NextLoopbackAddress(), true);
            ConnectManager.SetConnectType(2);
        }
        ::testing::internal::CaptureStderr();
        UpdateRunResult r = run();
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
    ASSERT_TRUE(start(SimTransport::Tcp, {"--start-delay", "1000"})) << sim->Error();
    HexFiles::Section s = randomSection("KLV/BRK", 4, 0x400, 95);
    ASSERT_TRUE(loadText(HexFiles::UpdateFileText({s}), sys));
    UpdateRunDevice dev;
    dev.init = [](unsigned short& hw, unsigned short& sw) {
        HybridClock::SetScale(3.0);
        int rc = connect_start_update(hw, sw);
        HybridClock::SetScale(1.0);
        return rc;
    };
    ::testing::internal::CaptureStderr();
    UpdateRunResult r = update_run(sys.list, rec.view(), dev);
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    ASSERT_GE(rec.shown.size(), 3u);
    EXPECT_EQ(rec.shown[0], "Update Init ");
    EXPECT_EQ(rec.shown[1], "Update Init .");
    size_t i = 2;
    while (i < rec.shown.size() && rec.shown[i] == rec.shown[i - 1] + ".")
        i++;
    ASSERT_LT(i, rec.shown.size());
    EXPECT_EQ(rec.shown[i].back(), '%') << rec.shown[i];
    EXPECT_EQ(rec.shown.back(), "Update finish");
    EXPECT_EQ(sim->Sessions().size(), 1u);
}

// The demo update file that the README's run command writes: two systems,
// both written into the device exactly as loaded.
TEST_F(UpdateRunSim, DemoFileIsWrittenWhole)
{
    const std::string tool = std::string(ZQ_BINARY_DIR) + "/tools/make_demo_hex";
    FILE* probe = fopen(tool.c_str(), "rb");
    if (!probe)
        GTEST_SKIP() << "make_demo_hex not built: " << tool;
    fclose(probe);
    const std::string path = HexFiles::TempPath("demo");
    ASSERT_EQ(system((tool + " " + path + " >/dev/null").c_str()), 0);
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    remove(path.c_str());
    ASSERT_TRUE(loadText(text, sys));
    ASSERT_EQ(sys.list.size(), 2u);
    EXPECT_EQ(sys.list.front()->Id(true), "KLV/BRK V12");
    EXPECT_EQ(sys.list.back()->Id(true), "KLV/XS (3) V11");
    ASSERT_TRUE(start(SimTransport::Tcp)) << sim->Error();

    UpdateRunResult r = run();

    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    std::vector<SimSession> ses = sim->Sessions();
    ASSERT_EQ(ses.size(), 2u);
    size_t i = 0;
    for (DestSystem* d : sys.list) {
        SCOPED_TRACE(d->Id(false));
        EXPECT_EQ(ses[i].verdict, "ok");
        std::vector<uint8_t> image(d->Data(), d->Data() + d->Size());
        EXPECT_EQ(sim->LoadImage(ses[i]), image);
        // Erased gaps inside the data make the blocks vary in length.
        EXPECT_GT(ses[i].blocks, (d->Num() + 255u) / 256u);
        i++;
    }
}

#endif // ZQ_DEVICE_SIM

#ifndef _WIN32
TEST(MakeDemoHex, CommandLine)
{
    const std::string tool = std::string(ZQ_BINARY_DIR) + "/tools/make_demo_hex";
    FILE* probe = fopen(tool.c_str(), "rb");
    if (!probe)
        GTEST_SKIP() << "make_demo_hex not built: " << tool;
    fclose(probe);
    const std::string a = HexFiles::TempPath("demo_a"), b = HexFiles::TempPath("demo_b"),
                      c = HexFiles::TempPath("demo_c");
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
    auto slurp = [](const std::string& p) {
        std::string t;
        FILE* f = fopen(p.c_str(), "rb");
        if (!f)
            return t;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            t.append(buf, n);
        fclose(f);
        return t;
    };
    // The default seed is 1, and one seed always gives the same file.
    EXPECT_FALSE(slurp(a).empty());
    EXPECT_EQ(slurp(a), slurp(b));
    EXPECT_NE(slurp(a), slurp(c));
    for (const std::string& p : {a, b, c})
        remove(p.c_str());
}

#endif // _WIN32

} // namespace
