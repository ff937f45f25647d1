// The Update button under a real X server, pressed through its callback with
// the shell started from a settings file, against the simulated device over
// loopback TCP: what the update field shows, what the device stores, and
// that the other buttons cannot disturb a run in progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include <nlohmann/json.hpp>

#include "Connect.h"
#include "ConnectManager.h"
#include "Connect_Dlg.h"
#include "DestSystem.h"
#include "HexFiles.h"
#include "HybridClock.h"
#include "SimProcess.h"
#include "SyntheticInput.h"
#include "UpdateRun.h"
#include "Update_Interface.h"
#include "main.h"
#include "WindowTest.h"

namespace {

const Fl_Color FieldColour = 182;

// Every new text the update field holds when the window is refreshed: the
// run and the progress dots both call Fl::check() right after a change, and
// the toolkit's check functions run inside every Fl::check(). The text the
// field held before is not recorded.
struct TextRecorder {
    std::vector<std::string> texts;
    std::string before;
    // The field's colour at the first refresh, and whether that refresh came
    // before any text of the run.
    bool refreshed = false;
    Fl_Color firstColour = 0;
    bool firstBeforeText = false;

    TextRecorder() : before(Text_Update->value()) { Fl::add_check(Take, this); }
    ~TextRecorder() { Fl::remove_check(Take, this); }
    TextRecorder(const TextRecorder&) = delete;
    TextRecorder& operator=(const TextRecorder&) = delete;

    static void Take(void* p)
    {
        TextRecorder* r = static_cast<TextRecorder*>(p);
        if (Text_Update == nullptr)
            return;
        const std::string now = Text_Update->value() != nullptr ? Text_Update->value() : "";
        if (!r->refreshed) {
            r->refreshed = true;
            r->firstColour = Text_Update->color();
            r->firstBeforeText = now == r->before;
        }
        if (r->texts.empty() ? now != r->before : r->texts.back() != now)
            r->texts.push_back(now);
    }
};

// Splits "Update 42%" into its number; false for any other text.
bool percent_of(const std::string& text, const std::string& prefix, int* percent)
{
    if (text.size() <= prefix.size() + 1 || text.compare(0, prefix.size(), prefix) != 0 ||
        text.back() != '%')
        return false;
    const std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *percent = std::atoi(digits.c_str());
    return true;
}

// The texts of one system that was written well, from `at` on: the Init text
// with any dots, rising percentages ending at 100, "successful". Returns the
// index after them, or -1 with a failure recorded.
int expect_system_written(const std::vector<std::string>& texts, size_t at,
                          const std::string& prefix)
{
    if (at >= texts.size() || texts[at] != prefix + "Init ") {
        ADD_FAILURE() << "expected \"" << prefix << "Init \" at " << at;
        return -1;
    }
    ++at;
    while (at < texts.size() && texts[at] == texts[at - 1] + ".")
        ++at;
    int last = -1;
    while (at < texts.size()) {
        int p = 0;
        if (!percent_of(texts[at], prefix, &p))
            break;
        EXPECT_GT(p, last) << "percentages rise: " << texts[at];
        EXPECT_LE(p, 100) << texts[at];
        last = p;
        ++at;
    }
    EXPECT_EQ(last, 100) << "the last block brings the field to 100%";
    if (at >= texts.size() || texts[at] != prefix + "successful") {
        ADD_FAILURE() << "expected \"" << prefix << "successful\" at " << at;
        return -1;
    }
    return static_cast<int>(at) + 1;
}

std::string joined(const std::vector<std::string>& texts)
{
    std::string s;
    for (const std::string& t : texts)
        s += "[" + t + "] ";
    return s;
}

class UpdateWindow : public WindowTest {
protected:
    UpdateWindow() : WindowTest("zq_gui_update") { }

    // An update file of the given sections in the program's folder.
    std::string WriteUpdateFile(const std::vector<HexFiles::Section>& sections)
    {
        const std::string path = dir + "/fw.hex";
        EXPECT_TRUE(HexFiles::write_text(path, HexFiles::update_file_text(sections)));
        return path;
    }

    // The shell started the way a technician finds it the next day: the
    // settings name the file (if any) and a LAN connection to `address`.
    void StartWith(const std::string& file, const std::string& address)
    {
        std::string cfg = "IP: " + address + "\nCONNECT: 2\n";
        if (!file.empty())
            cfg = "FILE: " + file + "\n" + cfg;
        ASSERT_TRUE(HexFiles::write_text(dir + "/ZQS_Update.cfg", cfg));
        ASSERT_NE(app_start(program.c_str()), nullptr);
        ASSERT_TRUE(IsConnected);
        ASSERT_EQ(IsFileLoaded, !file.empty());
    }

    static void Press() { Button_Update->do_callback(); }
};

using HexFiles::random_section;

void expect_stored(const SimProcess& sim, const std::vector<HexFiles::Section>& sections)
{
    EXPECT_TRUE(sim.WaitForEvent("disconnect")) << "the run closes its port";
    std::vector<SimSession> stored = sim.Sessions();
    ASSERT_EQ(stored.size(), sections.size());
    for (size_t i = 0; i < sections.size(); ++i) {
        const HexFiles::Section& s = sections[i];
        SCOPED_TRACE(s.model->name);
        EXPECT_EQ(stored[i].model, s.model->name);
        EXPECT_TRUE(sim_session_holds(stored[i], HexFiles::expected_flash(s)));
    }
}

} // namespace

// The field comes out of hiding on the first press, also when the run ends
// before it has begun; the buttons are as they were.
TEST_F(UpdateWindow, FirstPressShowsTheFieldAlsoWhenTheRunEndsAtOnce)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "0"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::string file = WriteUpdateFile({random_section("KLV/BRK", 3, 64, 1)});

    struct Case {
        const char* what;
        bool withFile;
        bool deviceListens;
        const char* text;
    } cases[] = {
        {"no file loaded", false, true, "No file?"},
        {"nothing listens at the address", true, false, "No connection, aboard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartWith(c.withFile ? file : "",
                  c.deviceListens ? sim.Address() : SimProcess::NextLoopbackAddress());
        ASSERT_EQ(Text_Update->color(), (Fl_Color)177) << "hidden before the first press";
        const bool updateActive = Button_Update->active() != 0;
        const std::string connectText = Text_Connect->value();

        TextRecorder rec;
        Press();

        EXPECT_TRUE(rec.refreshed && rec.firstBeforeText && rec.firstColour == FieldColour)
            << "the field is drawn at the press, before the port is opened";

        // The run's own text first; a failure looks unlike success.
        EXPECT_STREQ(Text_Update->value(), c.text);
        EXPECT_NE(Text_Update->color(), FieldColour);
        EXPECT_EQ(Text_Update->cursor_color(), Text_Update->color());
        EXPECT_EQ(Button_Update->active() != 0, updateActive);
        EXPECT_TRUE(Button_Connect->active());
        EXPECT_TRUE(Button_File->active());
        EXPECT_FALSE(update_run_in_progress());
        EXPECT_TRUE(IsConnected) << "a failed run does not drop the chosen connection from view";
        EXPECT_EQ(Text_Connect->value(), connectText);
        // The record beside the settings: no run without a file; the
        // connection it could not open.
        const std::string log = read_all(dir + "/ZQS_Update.log");
        if (c.withFile) {
            nlohmann::json j = nlohmann::json::parse(log, nullptr, false);
            EXPECT_EQ(j["result"], "no connection") << log;
            EXPECT_EQ(j["connection"], connectText);
            EXPECT_EQ(j["file"], file);
            remove((dir + "/ZQS_Update.log").c_str());
        } else {
            EXPECT_EQ(log, "");
        }
        app_teardown();
        ResetConnection();
    }
    EXPECT_FALSE(sim.WaitForEvent("connect", "", 0.3)) << "without a file no port is opened";
}

TEST_F(UpdateWindow, OneSystemWrittenWithProgressInTheField)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "0"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::vector<HexFiles::Section> sections = {random_section("KLV/BRK", 12, 4000, 5)};
    StartWith(WriteUpdateFile(sections), sim.Address());

    TextRecorder rec;
    Press();

    const std::vector<std::string>& t = rec.texts;
    SCOPED_TRACE(joined(t));
    int next = expect_system_written(t, 0, "Update ");
    ASSERT_GE(next, 0);
    ASSERT_EQ(t.size(), (size_t)next + 1);
    EXPECT_EQ(t.back(), "Update finish");
    EXPECT_STREQ(Text_Update->value(), "Update finish");
    EXPECT_EQ(Text_Update->color(), FieldColour);
    expect_stored(sim, sections);
    EXPECT_TRUE(sim.WaitForEvent("reset")) << "the device is reset at the end";
    // The run's line in the record beside the settings file.
    const std::string log = read_all(dir + "/ZQS_Update.log");
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    nlohmann::json j = nlohmann::json::parse(log, nullptr, false);
    EXPECT_EQ(j["result"], "successful") << log;
    EXPECT_EQ(j["file"], dir + "/fw.hex");
    EXPECT_EQ(j["connection"], sim.Address());
    EXPECT_EQ(j["system"], "KLV/BRK");
    EXPECT_TRUE(Button_Update->active()) << "ready for the next device";
}

// The only test here that waits for real: the device takes more than 2 s to
// acknowledge the start, and dots grow behind the Init text meanwhile.
TEST_F(UpdateWindow, DotsBehindInitWhileTheDeviceTakesItsTime)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp,
                   {"--boot-starts", "0", "--start-delay", "2500"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::vector<HexFiles::Section> sections = {random_section("KLV/BRK", 12, 600, 9)};
    StartWith(WriteUpdateFile(sections), sim.Address());

    TextRecorder rec;
    Press();

    const std::vector<std::string>& t = rec.texts;
    SCOPED_TRACE(joined(t));
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0], "Update Init ");
    EXPECT_EQ(t[1], "Update Init .") << "a dot after more than 2 s without an answer";
    EXPECT_GE(expect_system_written(t, 0, "Update "), 0);
    EXPECT_EQ(t.back(), "Update finish");
    expect_stored(sim, sections);
}

// Clicks that arrive while a run is in progress (the run lets the toolkit
// dispatch events) must neither reopen the port, nor replace or free the
// systems being sent, nor start a second run.
TEST_F(UpdateWindow, ClicksDuringARunChangeNothing)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "0"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::vector<HexFiles::Section> sections = {random_section("QUA/KM/RTE", 4, 3000, 11),
                                                     random_section("KLV/GRD", 2, 1500, 12)};
    // The toolkit's own chooser (decided when the shell creates it), so that
    // a chooser opened by mistake is a window the watchdog below can close.
    Fl::option(Fl::OPTION_FNFC_USES_GTK, false);
    StartWith(WriteUpdateFile(sections), sim.Address());
    // A file that would load: if the File button got through, the list would
    // be replaced.
    const std::string other = dir + "/other.hex";
    ASSERT_TRUE(HexFiles::write_text(
        other, HexFiles::update_file_text({random_section("KLV/ACQ", 1, 64, 3)})));
    UpdateFileString->text(other.c_str());

    struct Clicks {
        Fl_Window* main = nullptr;
        bool fired = false;
        bool strayWindow = false;
        bool connectActive = true, fileActive = true, updateActive = true, exitActive = false;
        std::list<DestSystem*> systemsBefore;

        // Closes a dialog or chooser that a click opened by mistake, so
        // that the test fails instead of hanging in its loop.
        static void Watchdog(void* p)
        {
            Clicks* c = static_cast<Clicks*>(p);
            for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
                if (w != c->main) {
                    c->strayWindow = true;
                    w->hide();
                    break;
                }
            }
            Fl::repeat_timeout(0.2, Watchdog, p);
        }
        static void Fire(void* p)
        {
            Clicks* c = static_cast<Clicks*>(p);
            if (!update_run_in_progress()) {
                Fl::repeat_timeout(0.005, Fire, p);
                return;
            }
            c->fired = true;
            c->connectActive = Button_Connect->active() != 0;
            c->fileActive = Button_File->active() != 0;
            c->updateActive = Button_Update->active() != 0;
            c->exitActive = Button_Exit->active() != 0;
            c->systemsBefore = Upd;
            Fl::add_timeout(0.2, Watchdog, p);
            Button_File->do_callback();
            Button_Connect->do_callback();
            Button_Update->do_callback();
            Fl::remove_timeout(Watchdog, p);
        }
    } clicks;
    clicks.main = Fl::first_window();
    Fl::add_timeout(0.005, Clicks::Fire, &clicks);

    TextRecorder rec;
    Press();
    Fl::remove_timeout(Clicks::Fire, &clicks);

    ASSERT_TRUE(clicks.fired) << "the clicks never came during the run";
    EXPECT_FALSE(clicks.strayWindow) << "a click opened a dialog during the run";
    EXPECT_FALSE(clicks.connectActive);
    EXPECT_FALSE(clicks.fileActive);
    EXPECT_FALSE(clicks.updateActive);
    EXPECT_TRUE(clicks.exitActive) << "Exit stays usable";

    EXPECT_STREQ(Text_Update->value(), "Update finish") << joined(rec.texts);
    EXPECT_EQ(Upd, clicks.systemsBefore) << "the systems stay the ones loaded";
    EXPECT_STREQ(Text_File->value(), "fw.hex");
    EXPECT_TRUE(IsConnected);
    EXPECT_STREQ(Text_Connect->value(), sim.Address().c_str());
    EXPECT_EQ(connectWindow, nullptr);
    EXPECT_TRUE(Button_Connect->active());
    EXPECT_TRUE(Button_File->active());
    EXPECT_TRUE(Button_Update->active());
    EXPECT_FALSE(update_run_in_progress());

    expect_stored(sim, sections);
    EXPECT_EQ(sim.Events("connect").size(), 1u) << "one connection: the run's own";
    EXPECT_EQ(sim.Events("session-open").size(), sections.size()) << "no second run";
}

// Leaving while a run is in progress: Exit (Alt+X), Escape and the window
// manager's close control each open the question instead, and the run goes
// on meanwhile; Continue (its button, Escape in the question, Return) closes
// the question, and the run ends with the device holding the file's image.
TEST_F(UpdateWindow, LeavingDuringARunAsksFirstAndContinueLetsItFinish)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "0", "--ack-delay", "15"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::vector<HexFiles::Section> sections = {random_section("KLV/BRK", 12, 6000, 21)};
    StartWith(WriteUpdateFile(sections), sim.Address());
    Fl_Window* main = Button_Exit->window();

    using SyntheticInput::click;
    using SyntheticInput::key;
    struct Way {
        const char* what;
        std::function<void()> leave;
        std::function<void()> answerContinue;
    };
    const std::vector<Way> ways = {
        {"Alt+X, then the Continue button", [main] { key(main, 'x', FL_ALT); },
         [] { click(Button_Continue); }},
        {"Escape, then Escape in the question", [main] { key(main, FL_Escape); },
         [] { key(stopQuestion, FL_Escape); }},
        {"the close control, then Return", [main] { SyntheticInput::close_request(main); },
         [] { key(stopQuestion, FL_Enter); }},
    };

    // Steps through the ways from a timer, which the run's own event checks
    // dispatch: leave, see the question (the close request comes back
    // through the X server a little later), answer, see it gone.
    struct Driver {
        const std::vector<Way>* ways;
        Fl_Window* main;
        size_t way = 0;
        enum { Leave, Question, Gone } phase = Leave;
        int waited = 0;
        bool done = false;

        static void Tick(void* p)
        {
            Driver* d = static_cast<Driver*>(p);
            if (!d->done && d->Step())
                Fl::repeat_timeout(0.02, Tick, p);
        }
        // False once there is nothing more to do.
        bool Step()
        {
            if (!update_run_in_progress())
                return way == 0; // wait for the run to begin; it must not end early
            const Way& w = (*ways)[way];
            SCOPED_TRACE(w.what);
            switch (phase) {
            case Leave:
                w.leave();
                phase = Question;
                waited = 0;
                return true;
            case Question:
                if (stopQuestion == nullptr || !stopQuestion->shown()) {
                    if (++waited < 100)
                        return true;
                    ADD_FAILURE() << "no question";
                    return false;
                }
                EXPECT_TRUE(stopQuestion->modal());
                EXPECT_STREQ(stopQuestion->child(0)->label(),
                             "An update is running. Stop it and exit?");
                EXPECT_STREQ(Button_Continue->label(), "Continue");
                EXPECT_STREQ(Button_Stop_Exit->label(), "Exit");
                EXPECT_EQ(Fl::focus(), Button_Continue) << "Continue is the default";
                EXPECT_TRUE(main->shown()) << "the window stays while the run goes on";
                w.answerContinue();
                phase = Gone;
                return true;
            case Gone:
                EXPECT_EQ(stopQuestion, nullptr) << "Continue closes the question";
                EXPECT_TRUE(update_run_in_progress());
                phase = Leave;
                if (++way == ways->size()) {
                    done = true;
                    return false;
                }
                return true;
            }
            return false;
        }
    } driver{&ways, main};
    Fl::add_timeout(0.02, Driver::Tick, &driver);

    TextRecorder rec;
    Button_Update->take_focus();
    key(main, 'u', FL_ALT);
    Fl::remove_timeout(Driver::Tick, &driver);

    EXPECT_TRUE(driver.done) << "the run ended before every way to leave was tried (way "
                             << driver.way << ")";
    EXPECT_EQ(stopQuestion, nullptr);
    EXPECT_TRUE(main->shown());
    EXPECT_STREQ(Text_Update->value(), "Update finish") << joined(rec.texts);
    expect_stored(sim, sections);
    EXPECT_EQ(Fl::focus(), Button_Update) << "the focus is not left on Exit";
}

// Greying out the buttons moves the keyboard focus onto Exit during a run;
// afterwards it must not stay there, where the Space bar would end the
// program.
TEST_F(UpdateWindow, FocusIsNotLeftOnExitAfterARun)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "0"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    StartWith(WriteUpdateFile({random_section("KLV/BRK", 12, 300, 7)}), sim.Address());
    Fl_Window* main = Button_Exit->window();

    // However the run was started (Alt+U takes the focus to Update, a
    // click on Update does, too), the focus ends on Update.
    struct Case {
        const char* how;
        Fl_Widget* focusBefore;
        bool byKey;
    } cases[] = {
        {"Alt+U from Connect", Button_Connect, true},
        {"Alt+U from Exit", Button_Exit, true},
        {"a click on Update", Button_Exit, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        c.focusBefore->take_focus();
        if (c.byKey)
            SyntheticInput::key(main, 'u', FL_ALT);
        else
            SyntheticInput::click(Button_Update);
        EXPECT_STREQ(Text_Update->value(), "Update finish");
        EXPECT_EQ(Fl::focus(), Button_Update)
            << (Fl::focus() != nullptr && Fl::focus()->label() != nullptr ? Fl::focus()->label()
                                                                          : "?");
    }
}

// Which wishes to leave ask: during a run all three (the answer comes later,
// the run goes on meanwhile); outside a run none (Escape and the close
// control hide the window as the toolkit does, ending the event loop).
TEST_F(UpdateWindow, OnlyARunInProgressMakesLeavingAsk)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "0", "--ack-delay", "15"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::vector<HexFiles::Section> sections = {random_section("KLV/BRK", 12, 2000, 33)};
    StartWith(WriteUpdateFile(sections), sim.Address());
    Fl_Window* main = Button_Exit->window();
    static int asked;
    asked = 0;
    askStopUpdate = [] { ++asked; };

    struct Leave {
        Fl_Window* main;
        bool fired = false;
        static void Tick(void* p)
        {
            Leave* l = static_cast<Leave*>(p);
            if (!update_run_in_progress()) {
                Fl::repeat_timeout(0.01, Tick, p);
                return;
            }
            l->fired = true;
            SyntheticInput::key(l->main, 'x', FL_ALT);
            SyntheticInput::key(l->main, FL_Escape);
            SyntheticInput::close_request(l->main); // answered by a later check
        }
    } leave{main};
    Fl::add_timeout(0.01, Leave::Tick, &leave);
    SyntheticInput::key(main, 'u', FL_ALT);
    Fl::remove_timeout(Leave::Tick, &leave);

    ASSERT_TRUE(leave.fired);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(main->shown());
    EXPECT_STREQ(Text_Update->value(), "Update finish");
    expect_stored(sim, sections);

    SyntheticInput::key(main, FL_Escape);
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(main->shown()) << "Escape outside a run closes the window";
}

// The switch into update mode takes the device 20 requests of half a second
// each: the status counts them, and every way of leaving asks while they
// are still going on, not once the first system has started. The clock's
// pauses cost no real time, so the test is driven from the window's own
// event checks, not from timers.
TEST_F(UpdateWindow, BootRequestsCountedAndLeavingAsksAtOnce)
{
    HybridClock clock;
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "3"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::vector<HexFiles::Section> sections = {random_section("KLV/BRK", 12, 600, 4)};
    StartWith(WriteUpdateFile(sections), sim.Address());
    Fl_Window* main = Button_Exit->window();

    using SyntheticInput::click;
    using SyntheticInput::key;
    struct Way {
        const char* what;
        int atRound; // leave once the status shows this request
        std::function<void()> leave;
    };
    const std::vector<Way> ways = {
        {"the Exit button", 2, [] { click(Button_Exit); }},
        {"Alt+X", 7, [main] { key(main, 'x', FL_ALT); }},
        {"Escape", 12, [main] { key(main, FL_Escape); }},
    };
    struct Driver {
        const std::vector<Way>* ways = nullptr;
        size_t way = 0;
        bool asked = false;
        std::vector<std::string> rounds; // the boot texts seen, in order
        std::vector<int> askedAt;        // the request shown when each question appeared
        static void Check(void* p) { static_cast<Driver*>(p)->Step(); }
        static int Round(const std::string& text)
        {
            int n = 0, of = 0;
            return sscanf(text.c_str(), "Boot request %d of %d", &n, &of) == 2 && of == 20 ? n : 0;
        }
        void Step()
        {
            if (Text_Update == nullptr || !update_run_in_progress())
                return;
            const std::string text = Text_Update->value();
            const int round = Round(text);
            if (round > 0 && (rounds.empty() || rounds.back() != text))
                rounds.push_back(text);
            if (way >= ways->size())
                return;
            const Way& w = (*ways)[way];
            if (!asked && round >= w.atRound) {
                asked = true;
                w.leave();
            } else if (asked && stopQuestion != nullptr && stopQuestion->shown()) {
                askedAt.push_back(round);
                stop_question_answer(false); // Continue
                asked = false;
                ++way;
            }
        }
    } driver;
    driver.ways = &ways;
    Fl::add_check(Driver::Check, &driver);
    Press();
    Fl::remove_check(Driver::Check, &driver);

    ASSERT_EQ(driver.askedAt.size(), ways.size()) << "not every way of leaving asked";
    for (size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(ways[i].what);
        EXPECT_GE(driver.askedAt[i], ways[i].atRound);
        EXPECT_LT(driver.askedAt[i], 20) << "asked only after the boot requests";
    }
    ASSERT_EQ(driver.rounds.size(), 20u) << "each request shown";
    EXPECT_EQ(driver.rounds.front(), "Boot request 1 of 20");
    EXPECT_EQ(driver.rounds.back(), "Boot request 20 of 20");
    EXPECT_STREQ(Text_Update->value(), "Update finish");
    EXPECT_TRUE(main->shown());
    expect_stored(sim, sections);
}

// A failed run reads unlike a successful one and names the system with what
// went wrong and what to try; the next run starts from an empty field.
TEST_F(UpdateWindow, FailureNamesTheSystemAndTheNextRunStartsClean)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp,
                   {"--boot-starts", "0", "--refuse-block", "2", "--fault-sessions", "1"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::vector<HexFiles::Section> sections = {random_section("KLV/BRK", 12, 4000, 6)};
    StartWith(WriteUpdateFile(sections), sim.Address());
    Fl_Window* main = Button_Exit->window();
    ASSERT_FALSE(Text_Detail->visible());

    Press();
    EXPECT_STREQ(Text_Update->value(), "Update failed! (KLV/BRK)");
    EXPECT_NE(Text_Update->color(), FieldColour);
    EXPECT_NE(Text_Update->textcolor(), Text_Update->color());
    ASSERT_TRUE(Text_Detail->visible()) << "the reason is shown";
    EXPECT_EQ(main->h(), MainWindowDetailHeight);
    const std::string detail = Text_Detail->value();
    EXPECT_NE(detail.find("KLV/BRK error: the device refused block 2; check that the update file"),
              std::string::npos)
        << detail;

    TextRecorder rec;
    Press();
    ASSERT_FALSE(rec.texts.empty());
    EXPECT_EQ(rec.texts.front(), "") << "the last verdict wiped as the run starts";
    EXPECT_EQ(rec.firstColour, FieldColour);
    EXPECT_STREQ(Text_Update->value(), "Update finish");
    EXPECT_EQ(Text_Update->color(), FieldColour);
    EXPECT_FALSE(Text_Detail->visible());
    EXPECT_EQ(main->h(), MainWindowHeight);
}
