// The main window under a real X server: start state, loading through the
// File button's path, the Update button's state, the settings file at start
// and on leaving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Native_File_Chooser.H>

#include "Connect.h"
#include "ConnectManager.h"
#include "DestSystem.h"
#include "HexFiles.h"
#include "ScratchDir.h"
#include "SyntheticInput.h"
#include "UpdateFile.h"
#include "Update_Interface.h"
#include "main.h"
#include "WindowTest.h"

namespace fs = std::filesystem;

namespace {

HexFiles::Section section_of(const char* model, uint16_t sw)
{
    return HexFiles::section_with(model, sw, {0x01, 0x02, 0x03, 0x04, 0xA5, 0x5A, 0x00, 0x10});
}

using HexFiles::version_text;

// Each test gets a folder that plays the program's directory, with update
// files of every kind beside it.
class MainWindow : public WindowTest {
protected:
    MainWindow() : WindowTest("zq_gui_main") { }

    void SetUp() override
    {
        WindowTest::SetUp();
        cfg = dir + "/ZQS_Update.cfg";

        good = dir + "/fw one.hex";
        ASSERT_TRUE(
            HexFiles::write_text(good, HexFiles::update_file_text({section_of("KLV/BRK", 7)})));
        two = dir + "/two.hex";
        ASSERT_TRUE(HexFiles::write_text(
            two,
            HexFiles::update_file_text({section_of("QUA/KM/RTE", 1), section_of("KLV/GRD", 2)})));
        corrupt = dir + "/corrupt.hex";
        ASSERT_TRUE(HexFiles::write_text(corrupt, "not a record\n"));
        empty = dir + "/empty.hex";
        ASSERT_TRUE(HexFiles::write_text(empty, ""));
    }

    void WriteSettings(const std::string& text) { ASSERT_TRUE(HexFiles::write_text(cfg, text)); }

    // A connection chosen the way a restart chooses it.
    void ChooseSerialBySettings(const std::string& port = "/dev/ttyUSB9")
    {
        WriteSettings("PORT: " + port + "\nCONNECT: 1\n");
        load_setting(program.c_str());
    }

    bool UpdateActive() const { return Button_Update->active() != 0; }

    std::string cfg, good, two, corrupt, empty;
};

} // namespace

TEST_F(MainWindow, StartStateWithoutSettingsFile)
{
    Fl_Double_Window* w = app_start(program.c_str());
    ASSERT_NE(w, nullptr);

    EXPECT_STREQ(w->label(), "ZQ Update Tool 24.09.2024");
    EXPECT_TRUE(w->shown());
    EXPECT_STREQ(Text_Connect->value(), "<- Select a connection");
    EXPECT_STREQ(Text_File->value(), "<- Select a file");
    EXPECT_STREQ(Text_Update->value(), "");
    EXPECT_STREQ(Text_Type->value(), "");
    // The upper fields stand out, their cursor hidden in their own colour;
    // the lower two melt into the window.
    EXPECT_EQ(Text_Connect->color(), (Fl_Color)182);
    EXPECT_EQ(Text_Connect->cursor_color(), (Fl_Color)182);
    EXPECT_EQ(Text_File->cursor_color(), (Fl_Color)182);
    for (Fl_Output* o : {Text_Update, Text_Type}) {
        EXPECT_EQ(o->color(), (Fl_Color)177);
        EXPECT_EQ(o->cursor_color(), (Fl_Color)177);
    }
    EXPECT_FALSE(UpdateActive());
    EXPECT_FALSE(IsConnected);
    EXPECT_FALSE(IsFileLoaded);
    EXPECT_EQ(CfgFileName, cfg);
    EXPECT_FALSE(fs::exists(cfg)) << "reading must not create the file";
}

TEST_F(MainWindow, LayoutInCreationOrder)
{
    Fl_Double_Window* w = app_start(program.c_str());
    EXPECT_EQ(w->w(), 470);
    EXPECT_EQ(w->h(), 100);
    EXPECT_EQ(w->color(), (Fl_Color)177);
    EXPECT_EQ(w->selection_color(), (Fl_Color)25);
    EXPECT_EQ(w->resizable(), nullptr);

    struct Row {
        Fl_Widget* widget;
        int x, y, w, h;
        const char* label;
        const char* tooltip;
        Fl_Boxtype box;
    } rows[] = {
        {Button_Connect, 9, 4, 60, 20, "&Connect", "Connect device", FL_FLAT_BOX},
        {Button_File, 9, 28, 60, 20, "&File", "Select update file", FL_FLAT_BOX},
        {Button_Update, 9, 52, 60, 20, "&Update", "Start update", FL_FLAT_BOX},
        {Button_Exit, 9, 76, 60, 20, "E&xit", "Exit App", FL_FLAT_BOX},
        {Text_Connect, 75, 4, 245, 20, nullptr, nullptr, FL_FLAT_BOX},
        {nullptr, 328, 0, 142, 100, nullptr, nullptr, FL_NO_BOX}, // the logo
        {Text_File, 75, 28, 245, 20, nullptr, nullptr, FL_FLAT_BOX},
        {Text_Update, 75, 52, 245, 20, nullptr, nullptr, FL_FLAT_BOX},
        {Text_Type, 75, 76, 245, 20, nullptr, nullptr, FL_FLAT_BOX},
        // Below the window's own height: seen only when it grows to explain.
        {Text_Detail, 9, 102, 452, 60, nullptr, nullptr, FL_FLAT_BOX},
    };
    EXPECT_FALSE(Text_Detail->visible());
    ASSERT_EQ(w->children(), (int)(sizeof rows / sizeof rows[0]));
    for (int i = 0; i < w->children(); ++i) {
        const Row& r = rows[i];
        Fl_Widget* c = w->child(i);
        SCOPED_TRACE(i);
        if (r.widget != nullptr) {
            EXPECT_EQ(c, r.widget);
        }
        expect_placed(c, r.x, r.y, r.w, r.h, r.label);
        EXPECT_STREQ(c->tooltip(), r.tooltip);
        EXPECT_EQ(c->box(), r.box);
    }
    Fl_Image* logo = w->child(5)->image();
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo, image_ZQ()) << "one shared logo image";
    EXPECT_EQ(logo->w(), 142);
    EXPECT_EQ(logo->h(), 100);
    EXPECT_EQ(logo->d(), 3);
}

TEST_F(MainWindow, LoadingShowsNameAndSystemsOrTheReason)
{
    const std::string backslash = dir + "/sub\\dir.hex";
    ASSERT_TRUE(
        HexFiles::write_text(backslash, HexFiles::update_file_text({section_of("KLV/ACQ", 0)})));
    const std::string apostrophe = dir + "/tech's.hex";
    ASSERT_TRUE(
        HexFiles::write_text(apostrophe, HexFiles::update_file_text({section_of("KLV/ACQ", 0)})));
    // Its second section is of no model known: written, it would leave the
    // third unsent.
    const std::string acq = HexFiles::update_file_text({section_of("KLV/ACQ", 0)});
    const std::string partial = dir + "/partial.hex";
    ASSERT_TRUE(HexFiles::write_text(partial,
                                     acq + HexFiles::record(0, 0, {1, 2, 3, 4}) + "\n" +
                                         HexFiles::record(1, 0, {}) + "\n" + acq));
    const std::string partialText = "line " +
        std::to_string(std::count(acq.begin(), acq.end(), '\n') + 1) +
        ": a section of no known device model";
    const std::string folder = dir + "/folder.hex";
    ASSERT_TRUE(std::filesystem::create_directory(folder));

    struct Case {
        std::string path;
        std::string fileText;
        std::string typeText; // "=" keeps what was there
        bool loaded;
    } cases[] = {
        {good, "fw one.hex", version_text("KLV/BRK", 7), true},
        {two, "two.hex", "QUA/KM/RTE KLV/GRD ", true},
        {backslash, "dir.hex", version_text("KLV/ACQ", 0), true},
        {apostrophe, "s.hex", version_text("KLV/ACQ", 0), true},
        {dir + "/missing.hex", strerror(ENOENT), "", false},
        {corrupt, "Corrupt Updatefile", "", false},
        {empty, "Unknown file destinaton", "", false},
        {partial, partialText, "", false},
        {folder, "is a directory", "", false},
    };
    app_start(program.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        upd_file_chosen(good.c_str());
        ASSERT_TRUE(IsFileLoaded);

        upd_file_chosen(c.path.c_str());

        EXPECT_EQ(IsFileLoaded, c.loaded);
        EXPECT_STREQ(Text_File->value(), c.fileText.c_str());
        EXPECT_STREQ(Text_Type->value(), c.typeText.c_str());
        EXPECT_EQ(Text_Type->textcolor(), FL_WHITE);
        // A file that does not load leaves nothing of the file before: not
        // in the window, not for a run; the reason is the command line's.
        EXPECT_EQ(Upd.empty(), !c.loaded);
        EXPECT_EQ(Text_Detail->visible() != 0, !c.loaded);
        if (!c.loaded) {
            std::list<DestSystem*> scratchList;
            const UpdLoad load = upd_load_file(scratchList, c.path.c_str());
            upd_clear(scratchList);
            EXPECT_STREQ(Text_Detail->value(), upd_load_failure_text(c.path, load).c_str());
            EXPECT_EQ(Button_File->window()->h(), MainWindowDetailHeight);
        }
        char* path = UpdateFileString->text();
        EXPECT_EQ(c.path, path);
        free(path);
    }
}

TEST_F(MainWindow, UpdateActiveOnlyWithFileAndConnectionInEitherOrder)
{
    // File first, then the connection.
    app_start(program.c_str());
    upd_file_chosen(good.c_str());
    EXPECT_FALSE(UpdateActive());
    ChooseSerialBySettings();
    EXPECT_TRUE(IsConnected);
    EXPECT_TRUE(UpdateActive());
    app_teardown();
    ResetConnection();

    // Connection first, then the file.
    WriteSettings("PORT: COM5\nCONNECT: 1\n");
    app_start(program.c_str());
    EXPECT_TRUE(IsConnected);
    EXPECT_STREQ(Text_Connect->value(), "COM5");
    EXPECT_FALSE(UpdateActive());
    upd_file_chosen(good.c_str());
    EXPECT_TRUE(UpdateActive());
}

TEST_F(MainWindow, FailedLoadDeactivatesCancelChangesNothing)
{
    WriteSettings("PORT: COM5\nCONNECT: 1\n");
    app_start(program.c_str());
    upd_file_chosen(good.c_str());
    ASSERT_TRUE(UpdateActive());

    // A cancelled chooser: the file, its texts and the button stay.
    upd_file_chosen(nullptr);
    EXPECT_TRUE(IsFileLoaded);
    EXPECT_TRUE(UpdateActive());
    EXPECT_STREQ(Text_File->value(), "fw one.hex");

    // A refused file: the button goes off at once, so no run can start on
    // the systems of the file before.
    for (const std::string& bad : {corrupt, dir + "/missing.hex", empty}) {
        SCOPED_TRACE(bad);
        upd_file_chosen(good.c_str());
        ASSERT_TRUE(UpdateActive());
        upd_file_chosen(bad.c_str());
        EXPECT_FALSE(IsFileLoaded);
        EXPECT_FALSE(UpdateActive());
    }
}

TEST_F(MainWindow, SettingsAtStartRestoreFileAndConnection)
{
    WriteSettings("ZQS update config file\r\n"
                  "FILE: " +
                  good +
                  "\r\n"
                  "IP: 192.168.1.20\r\n"
                  "PORT: /dev/ttyUSB1\r\n"
                  "CONNECT: 1\r\n");
    app_start(program.c_str());

    EXPECT_STREQ(Text_Connect->value(), "/dev/ttyUSB1");
    EXPECT_TRUE(IsConnected);
    EXPECT_STREQ(Text_File->value(), "fw one.hex") << "a path with a blank loads whole";
    EXPECT_STREQ(Text_Type->value(), version_text("KLV/BRK", 7).c_str());
    EXPECT_TRUE(IsFileLoaded);
    EXPECT_TRUE(UpdateActive());
    EXPECT_EQ(IpAdr[0], 192);
    EXPECT_EQ(IpAdr[3], 20);
    char* path = UpdateFileString->text();
    EXPECT_EQ(good, path);
    free(path);
}

TEST_F(MainWindow, SettingsFileThatFailsToLoadIsNotShown)
{
    WriteSettings("FILE: " + corrupt + "\nIP: 10.0.0.1\nCONNECT: 2\n");
    app_start(program.c_str());
    EXPECT_STREQ(Text_File->value(), "<- Select a file");
    EXPECT_FALSE(IsFileLoaded);
    EXPECT_STREQ(Text_Connect->value(), "10.0.0.1");
    EXPECT_TRUE(IsConnected);
    EXPECT_FALSE(UpdateActive());
}

TEST_F(MainWindow, ExitWritesTheSettingsBack)
{
    const std::string text = "ZQS update config file\n"
                             "FILE: " +
        good +
        "\n"
        "IP: 10.1.2.3\n"
        "PORT: 10.1.2.3\n"
        "CONNECT: 2\n";
    WriteSettings(text);
    app_start(program.c_str());
    ASSERT_TRUE(IsFileLoaded);
    app_done();
    EXPECT_EQ(read_all(cfg), text) << "what was read comes back unchanged";
    EXPECT_TRUE(Upd.empty());
}

TEST_F(MainWindow, ExitWithoutSettingsFileWritesTheDefaults)
{
    app_start(program.c_str());
    app_done();
    EXPECT_EQ(read_all(cfg), "ZQS update config file\nFILE: \nIP: 0.0.0.0\nPORT: \nCONNECT: 0\n");
}

TEST_F(MainWindow, ExitWithUnwritableSettingsLeavesNothing)
{
    const std::string nowhere = dir + "/gone/update_tool";
    app_start(nowhere.c_str());
    upd_file_chosen(good.c_str());
    app_done();
    EXPECT_FALSE(fs::exists(dir + "/gone"));
    EXPECT_TRUE(Upd.empty());
}

TEST_F(MainWindow, ClosingTheWindowLeavesTheSettingsUntouched)
{
    // Not in the form the program writes, so a rewrite would show.
    const std::string text = "# kept\nCONNECT:   1\nPORT:COM2\n";
    WriteSettings(text);
    Fl_Double_Window* w = app_start(program.c_str());
    ASSERT_TRUE(IsConnected);

    // The window manager's close control runs the window's default callback.
    Fl::add_timeout(
        0.05, [](void* win) { static_cast<Fl_Window*>(win)->do_callback(); }, w);
    Fl::run();

    EXPECT_FALSE(w->shown());
    EXPECT_EQ(read_all(cfg), text);
}

// The underlined letters are Alt shortcuts only: a bare letter typed into
// the window presses nothing.
TEST_F(MainWindow, ButtonsAnswerToAltPlusTheirLetterOnly)
{
    Fl_Double_Window* w = app_start(program.c_str());
    Fl_Button* buttons[] = {Button_Connect, Button_File, Button_Update, Button_Exit};
    int pressed[4] = {0, 0, 0, 0};
    // Counted instead of run: a run, a dialog or the end of the program.
    for (int i = 0; i < 4; ++i)
        buttons[i]->callback([](Fl_Widget*, void* n) { ++*static_cast<int*>(n); }, &pressed[i]);
    Button_Update->activate();

    struct Case {
        int key;
        int state;
        int button; // index into buttons, -1 for none
    } cases[] = {
        {'c', 0, -1},        {'f', 0, -1},        {'u', 0, -1},       {'x', 0, -1},
        {'C', FL_SHIFT, -1}, {'U', FL_SHIFT, -1}, {'x', FL_CTRL, -1}, {'c', FL_ALT, 0},
        {'f', FL_ALT, 1},    {'u', FL_ALT, 2},    {'x', FL_ALT, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, (char)c.key) + " state " + std::to_string(c.state));
        for (int& n : pressed)
            n = 0;
        Fl::focus(Button_Connect); // where it is after the start
        SyntheticInput::key(w, c.key, c.state);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(pressed[i], i == c.button ? 1 : 0) << buttons[i]->label();
    }
    EXPECT_TRUE(w->shown());
}

// The chooser's window once it is shown (the one modal window), or null.
static Fl_Window* find_modal()
{
    for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w))
        if (w->modal())
            return w;
    return nullptr;
}

// Cancelling the chooser without choosing: its own Cancel, the one road
// that leaves its file name empty.
static void cancel_chooser(void*)
{
    if (Fl_Window* w = find_modal())
        w->do_callback();
    else
        Fl::repeat_timeout(0.02, cancel_chooser);
}

// Open pressed at once: Return in the chooser.
static void open_in_chooser(void*)
{
    if (Fl_Window* w = find_modal())
        SyntheticInput::key(w, FL_Enter);
    else
        Fl::repeat_timeout(0.02, open_in_chooser);
}

// Sets a variable of the process's environment (the C library has no setenv
// on Windows).
static void set_env(const char* name, const std::string& value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// The chooser opens in the current file's folder with that file
// preselected, so that Open at once keeps the file loaded, also beside a
// file that sorts before it.
TEST_F(MainWindow, ChooserOpensAtTheCurrentFile)
{
    const std::string first = dir + "/a first.hex";
    ASSERT_TRUE(
        HexFiles::write_text(first, HexFiles::update_file_text({section_of("KLV/GRD", 1)})));
    app_start(program.c_str());

    // Nothing loaded yet: the user's home folder, nothing preselected
    // (never the list of mount points).
    const std::string home = dir + "/home";
    ASSERT_TRUE(std::filesystem::create_directory(home));
    const char* homeBefore = getenv("HOME");
    const std::string keptHome = homeBefore != nullptr ? homeBefore : "";
    set_env("HOME", home);
    Fl::add_timeout(0.05, cancel_chooser);
    select_upd_file(Button_File, nullptr);
    Fl::remove_timeout(cancel_chooser);
    set_env("HOME", keptHome);
    EXPECT_STREQ(UpdateFileChooser->directory(), home.c_str());
    EXPECT_STREQ(UpdateFileChooser->preset_file(), "");
    EXPECT_FALSE(IsFileLoaded);
    EXPECT_STREQ(Text_File->value(), "<- Select a file");

    upd_file_chosen(good.c_str());
    ASSERT_STREQ(Text_File->value(), "fw one.hex");
    Fl::add_timeout(0.05, open_in_chooser);
    select_upd_file(Button_File, nullptr);
    Fl::remove_timeout(open_in_chooser);
    EXPECT_STREQ(UpdateFileChooser->directory(), (dir + "/").c_str());
    EXPECT_STREQ(UpdateFileChooser->preset_file(), good.c_str());
    EXPECT_STREQ(Text_File->value(), "fw one.hex") << "Open took another file";
    EXPECT_TRUE(IsFileLoaded);
    char* path = UpdateFileString->text();
    EXPECT_EQ(good, path);
    free(path);
}

// The settings name a file that no longer loads: the first chooser opens in
// its folder all the same, where the technician put the files.
TEST_F(MainWindow, FirstChooserOpensInTheFolderOfTheFileInTheSettings)
{
    const std::string folder = dir + "/firmware";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_TRUE(HexFiles::write_text(folder + "/old.hex", "not a record\n"));
    ASSERT_TRUE(HexFiles::write_text(dir + "/ZQS_Update.cfg", "FILE: " + folder + "/old.hex\n"));
    app_start(program.c_str());
    ASSERT_FALSE(IsFileLoaded);
    Fl::add_timeout(0.05, cancel_chooser);
    select_upd_file(Button_File, nullptr);
    Fl::remove_timeout(cancel_chooser);
    EXPECT_STREQ(UpdateFileChooser->directory(), (folder + "/").c_str());
}

// A file cut off before its end-of-file record loads, with a warning in
// the window (the command line's words); the next file that is whole takes
// the warning away.
TEST_F(MainWindow, FileWithoutItsEndRecordLoadsWithAWarning)
{
    std::string text = HexFiles::update_file_text({section_of("KLV/BRK", 7)});
    const size_t eof = text.rfind(":00000001FF");
    ASSERT_NE(eof, std::string::npos);
    text.erase(eof);
    const std::string cut = dir + "/cut.hex";
    ASSERT_TRUE(HexFiles::write_text(cut, text));
    Fl_Double_Window* w = app_start(program.c_str());

    upd_file_chosen(cut.c_str());
    EXPECT_TRUE(IsFileLoaded);
    EXPECT_STREQ(Text_File->value(), "cut.hex");
    ASSERT_TRUE(Text_Detail->visible());
    EXPECT_STREQ(Text_Detail->value(), upd_truncated_text(cut).c_str());
    EXPECT_EQ(w->h(), MainWindowDetailHeight);

    upd_file_chosen(good.c_str());
    EXPECT_FALSE(Text_Detail->visible());
    EXPECT_EQ(w->h(), MainWindowHeight);
}
