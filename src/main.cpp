// The program's entry point and the main window's callbacks: loading the
// update file, the settings file, the Connect button, the update run. What
// these decide is in UpdateFile, Settings and UpdateRun; here it is only
// shown in the window.
// The ports come first: on Windows their socket header must precede the
// system header that the toolkit pulls in.
#include "ConnectManager.h"

#include "Update_Interface.h"
#include "main.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <FL/filename.H>
#include <FL/fl_utf8.h>

#include "Connect.h"
#include "Connect_Dlg.h"
#include "DestSystem.h"
#include "RunRecord.h"
#include "Settings.h"
#include "SysFile.h"
#include "SysHost.h"
#include "UpdateFile.h"
#include "UpdateRun.h"
#include "WindowRules.h"

#ifdef _WIN32
#include <windows.h>
#endif

bool IsConnected = false;
bool IsFileLoaded = false;
Fl_Text_Buffer* UpdateFileString = nullptr;
Fl_Native_File_Chooser* UpdateFileChooser = nullptr;
std::string CfgFileName;
std::list<DestSystem*> Upd;

static Fl_Double_Window* mainWindow = nullptr;

Fl_Double_Window* stopQuestion = nullptr;
void (*askStopUpdate)() = show_stop_question;
// The path the systems in Upd were loaded from, for the run record: after a
// refused file, UpdateFileString names that file while Upd keeps the
// systems of the one before.
static std::string loadedFile;
// Its SHA-256, of the very bytes the systems were parsed from.
static std::string loadedSha256;
// Exit was chosen in the question during a run: the run stops at its next
// frame, resets the device and closes the port, and then the program ends.
static bool exitAfterRun = false;

// The colours of a verdict that went wrong: unlike any colour of success,
// and readable.
static const Fl_Color FailColor = fl_rgb_color(190, 30, 30);
static const Fl_Color WarnColor = fl_rgb_color(255, 230, 140);

static std::string buffer_text(Fl_Text_Buffer* buffer)
{
    if (buffer == nullptr)
        return std::string();
    char* text = buffer->text(); // a copy of our own to release
    std::string s = text != nullptr ? text : "";
    free(text);
    return s;
}

// ---------------------------------------------------------------------------
// Main window

// The detail below the four rows: shown, with the window grown to hold it,
// while there is something to explain; hidden and the window back to its
// own height when `text` is empty.
static void show_detail(const std::string& text, Fl_Color background, Fl_Color foreground)
{
    if (Text_Detail == nullptr || mainWindow == nullptr)
        return;
    if (text.empty()) {
        Text_Detail->value("");
        if (Text_Detail->visible()) {
            Text_Detail->hide();
            mainWindow->size(mainWindow->w(), MainWindowHeight);
        }
        return;
    }
    Text_Detail->color(background);
    Text_Detail->textcolor(foreground);
    Text_Detail->value(text.c_str());
    if (!Text_Detail->visible()) {
        mainWindow->size(mainWindow->w(), MainWindowDetailHeight);
        Text_Detail->show();
    }
    Text_Detail->redraw();
}

// The update field empty, in its colours while it speaks of a device (and
// the detail below it gone): what a run shows when it begins, and what a new
// connection shows, so that nothing said of another device stays.
static void clear_update_field()
{
    if (Text_Update == nullptr || Text_Connect == nullptr)
        return;
    Text_Update->color(Text_Connect->color());
    Text_Update->cursor_color(Text_Connect->cursor_color());
    Text_Update->textcolor(FL_FOREGROUND_COLOR);
    Text_Update->value("");
    show_detail("", FL_WHITE, FL_FOREGROUND_COLOR);
    Text_Update->redraw();
}

void chk_update_enable()
{
    if (Button_Update == nullptr)
        return;
    bool wanted = IsConnected && IsFileLoaded;
    bool active = Button_Update->active() != 0;
    if (wanted && !active)
        Button_Update->activate();
    else if (!wanted && active)
        Button_Update->deactivate();
}

void app_done()
{
    save_setting();
    Upd_Clear();
}

void done_cb(Fl_Widget* widget, void* data)
{
    (void)widget;
    (void)data;
    if (leave_step(LeaveRequest::ExitButton, update_run_in_progress()) == LeaveStep::AskFirst) {
        askStopUpdate();
        return;
    }
    app_done();
    exit(0);
}

void main_window_cb(Fl_Widget* widget, void* data)
{
    (void)data;
    // Hiding the window in the middle of a run would let the run go on
    // unseen and then end the program without a word.
    if (leave_step(LeaveRequest::CloseWindow, update_run_in_progress()) == LeaveStep::AskFirst) {
        askStopUpdate();
        return;
    }
    widget->hide(); // the toolkit's default: the event loop ends
}

// ---------------------------------------------------------------------------
// The question before a running update is stopped

namespace {

void forget_stop_question()
{
    if (stopQuestion == nullptr)
        return;
    stopQuestion->hide();
    // Answered from one of its own callbacks: deleted once they are done.
    Fl::delete_widget(stopQuestion);
    stopQuestion = nullptr;
    Button_Continue = Button_Stop_Exit = nullptr;
}

void stop_question_continue_cb(Fl_Widget* widget, void* data)
{
    (void)widget;
    (void)data;
    stop_question_answer(false);
}

void stop_question_exit_cb(Fl_Widget* widget, void* data)
{
    (void)widget;
    (void)data;
    stop_question_answer(true);
}

} // namespace

void show_stop_question()
{
    // Shown and left to itself: the run goes on while the question is
    // open (waiting here would stall the run's exchanges with the device
    // past their time-outs); the answer arrives through its callbacks,
    // which the run's own event checks dispatch.
    if (stopQuestion == nullptr) {
        stopQuestion = stop_question();
        stopQuestion->callback(stop_question_continue_cb); // Escape, close control
        Button_Continue->callback(stop_question_continue_cb);
        Button_Stop_Exit->callback(stop_question_exit_cb);
        if (mainWindow != nullptr)
            stopQuestion->position(mainWindow->x() + (mainWindow->w() - stopQuestion->w()) / 2,
                                   mainWindow->y() + (mainWindow->h() - stopQuestion->h()) / 2);
    }
    stopQuestion->show();
    Button_Continue->take_focus();
}

void stop_question_answer(bool exitProgram)
{
    forget_stop_question();
    if (!exitProgram)
        return;
    if (update_run_in_progress()) {
        // Ending here would leave the device halfway into its update and
        // the run record without its line: the run stops first.
        exitAfterRun = true;
        return;
    }
    app_done();
    exit(0);
}

void cb_connect(Fl_Widget* widget, void* data)
{
    (void)data;
    // A new connection would pull the port from under a running update.
    if (update_run_in_progress())
        return;
    int result = 0;
    sel_connect(widget, &result);
    if (result != 0) {
        IsConnected = true;
        Text_Connect->value(ConnectManager.GetPortName().c_str());
        // The last run's verdict belongs to the device before.
        clear_update_field();
    } else {
        IsConnected = false;
        Text_Connect->value("No connection");
    }
    chk_update_enable();
}

// ---------------------------------------------------------------------------
// Update run

namespace {

// The buttons that could start a second run, replace the systems being sent
// or reopen the port: greyed out (and so deaf to their shortcuts) while a run
// is in progress, given back their own state afterwards. Their callbacks also
// ignore clicks while update_run_in_progress(), for clicks that reach them
// some other way.
class UpdateRunLock {
public:
    UpdateRunLock()
    {
        for (int i = 0; i < Count; i++) {
            wasActive[i] = buttons[i] != nullptr && buttons[i]->active() != 0;
            if (wasActive[i])
                buttons[i]->deactivate();
        }
    }
    ~UpdateRunLock()
    {
        for (int i = 0; i < Count; i++)
            if (wasActive[i] && buttons[i] != nullptr)
                buttons[i]->activate();
    }
    UpdateRunLock(const UpdateRunLock&) = delete;
    UpdateRunLock& operator=(const UpdateRunLock&) = delete;

private:
    static const int Count = 3;
    Fl_Button* const buttons[Count] = {Button_Connect, Button_File, Button_Update};
    bool wasActive[Count] = {false, false, false};
};

MainButton main_button(const Fl_Widget* widget)
{
    if (widget == nullptr)
        return MainButton::NoFocus;
    if (widget == Button_Connect)
        return MainButton::Connect;
    if (widget == Button_File)
        return MainButton::File;
    if (widget == Button_Update)
        return MainButton::Update;
    if (widget == Button_Exit)
        return MainButton::Exit;
    return MainButton::NoButton;
}

// Moves the keyboard focus off Exit once the run is over (see
// focus_after_run).
class FocusOffExit {
public:
    FocusOffExit() = default;
    ~FocusOffExit()
    {
        if (focus_after_run(main_button(Fl::focus())) == MainButton::Update &&
            Button_Update != nullptr)
            Button_Update->take_focus();
    }
    FocusOffExit(const FocusOffExit&) = delete;
    FocusOffExit& operator=(const FocusOffExit&) = delete;
};

void show_update_text(const std::string& text)
{
    if (Text_Update != nullptr)
        Text_Update->value(text.c_str());
    Fl::check();
}

void show_boot_round(int round, int rounds)
{
    if (Text_Update != nullptr)
        Text_Update->value(boot_request_text(round, rounds).c_str());
}

bool exit_wanted()
{
    return exitAfterRun;
}

} // namespace

void cb_update(Fl_Widget* widget, void* data)
{
    (void)widget;
    (void)data;
    // A click dispatched from inside a run (its texts and the bus's waits
    // let the toolkit handle events) must leave that run alone.
    if (update_run_in_progress())
        return;
    if (Text_Update == nullptr || Text_Connect == nullptr)
        return;

    // Declared before the lock, so that it acts after the lock has given the
    // buttons back.
    FocusOffExit focus;
    // Greyed before the run lets the toolkit dispatch anything.
    UpdateRunLock lock;

    UpdateRunView view;
    view.begin = [] {
        // The field stays hidden in the window's colour until the first run
        // has something to say. Opening the connection can take many seconds
        // (the device's switch into update mode), so the field and the
        // greyed buttons are drawn now, the last run's verdict wiped.
        clear_update_field();
        Fl::check();
    };
    view.show = show_update_text;
    view.dot = callback;
    view.stop = exit_wanted;
    // The connection's name is taken now: a failed open forgets it.
    UpdateRunRecord record;
    record.file = loadedFile;
    record.sha256 = loadedSha256;
    record.connection = ConnectManager.GetPortName();
    record.logPath = run_record_path(CfgFileName);
    UpdateRunResult result;
    {
        // Every wait of the connect and of the run keeps the window
        // answering; the boot requests are counted in the status field.
        BusEventPump pump(show_boot_round, exit_wanted);
        result = update_run(Upd, view, record);
    }
    if (result.outcome == UpdateRunOutcome::Busy)
        return;
    const RunVerdict verdict = run_verdict(
        result, Text_Update->value() != nullptr ? Text_Update->value() : "", record.connection);
    if (verdict.failed) {
        Text_Update->color(FailColor);
        Text_Update->cursor_color(FailColor);
        Text_Update->textcolor(FL_WHITE);
        Text_Update->value(verdict.status.c_str());
        show_detail(verdict.detail, FailColor, FL_WHITE);
    }
    Text_Update->redraw();
    if (exitAfterRun) {
        app_done();
        exit(0);
    }
}

// Progress while the bus waits long for the device: one more dot behind
// whatever the field shows, and the window stays alive. The run calls it only
// from the update wrappers' waits, never while another exchange is pending.
void callback()
{
    if (Text_Update == nullptr)
        return;
    std::string text = Text_Update->value() != nullptr ? Text_Update->value() : "";
    text += ".";
    Text_Update->value(text.c_str());
    Fl::check();
}

// ---------------------------------------------------------------------------
// Update file

void Upd_Clear()
{
    upd_clear(Upd);
}

// What the file field shows for the last load that failed.
static std::string loadFailText;

int chk_update_file(const char* path)
{
    IsFileLoaded = false;
    UpdLoad r = upd_load_file(Upd, path);
    loadFailText = upd_load_text(r);
    if (r.result != UpdLoad::Ok) {
        // The file before is no longer the one chosen: neither the window
        // nor a run may go on with its systems.
        Upd_Clear();
        loadedFile.clear();
        loadedSha256.clear();
        if (Text_Type != nullptr)
            Text_Type->value("");
        show_detail(upd_load_failure_text(path, r), FailColor, FL_WHITE);
    } else {
        if (Text_Type != nullptr) {
            Text_Type->textcolor(FL_WHITE);
            Text_Type->value(r.typeText.c_str());
        }
        loadedFile = path;
        loadedSha256 = r.sha256;
        if (Text_File != nullptr)
            Text_File->value(r.fileName.c_str());
        IsFileLoaded = true;
        show_detail(r.truncated ? upd_truncated_text(path) : std::string(), WarnColor,
                    FL_FOREGROUND_COLOR);
    }
    // A refused file must not leave Update usable with the systems of the
    // file before.
    chk_update_enable();
    if (r.result == UpdLoad::OpenFailed)
        errno = r.openErrno;
    return r.result;
}

void upd_file_chosen(const char* path)
{
    if (path == nullptr)
        return; // cancelled: the loaded file, its texts and the flag stay
    const std::string chosen = path;
    if (UpdateFileString != nullptr)
        UpdateFileString->text(chosen.c_str());
    int result = chk_update_file(chosen.c_str());
    if (result != UpdLoad::Ok && Text_File != nullptr)
        Text_File->value(loadFailText.c_str());
}

void select_upd_file(Fl_Widget* widget, void* data)
{
    (void)widget;
    (void)data;
    // Replacing the list under a running update would free what it sends.
    if (update_run_in_progress() || UpdateFileChooser == nullptr)
        return;
    // The current file's folder with the file preselected, so that Open
    // at once loads the file already loaded and no other.
    const char* home = getenv("HOME");
    if (home == nullptr || *home == '\0')
        home = getenv("USERPROFILE"); // Windows keeps it here
    char work[FL_PATH_MAX] = "";
    if (fl_getcwd(work, sizeof work) == nullptr)
        work[0] = '\0';
    const ChooserStart start = chooser_start(
        buffer_text(UpdateFileString), home != nullptr ? home : "", work,
        [](const std::string& folder) { return fl_filename_isdir(folder.c_str()) != 0; });
    UpdateFileChooser->directory(start.directory.c_str());
    UpdateFileChooser->preset_file(start.file.c_str());
    const char* chosen = nullptr;
    if (UpdateFileChooser->show() == 0) {
        chosen = UpdateFileChooser->filename();
        if (chosen != nullptr && *chosen == '\0')
            chosen = nullptr;
    }
    upd_file_chosen(chosen);
}

// ---------------------------------------------------------------------------
// Settings file

void load_setting(const char* programPath)
{
    CfgFileName = settings_folder(programPath) + SettingsFileName;
    FILE* f = sys_fopen(CfgFileName.c_str(), "r");
    if (f == nullptr)
        return;
    Settings s = settings_read(f);
    bool chosen = settings_apply(s, [](const std::string& file) {
        if (UpdateFileString != nullptr)
            UpdateFileString->text(file.c_str());
        chk_update_file(file.c_str()); // the outcome is not shown at start
    });
    if (chosen) {
        if (Text_Connect != nullptr)
            Text_Connect->value(ConnectManager.GetPortName().c_str());
        IsConnected = true;
    }
    fclose(f);
    chk_update_enable();
}

void save_setting()
{
    std::string why;
    if (!settings_write(CfgFileName, settings_current_text(buffer_text(UpdateFileString)), &why)) {
        const std::string line = "\nSettings not written: " + why;
        fputs(line.c_str(), stderr);
        fflush(stderr);
    }
}

// ---------------------------------------------------------------------------
// Program start

Fl_Double_Window* app_start(const char* programPath)
{
    const char* program = programPath != nullptr ? programPath : "";

    Fl_Double_Window* window = update_interface();
    window->label("ZQ Update Tool 24.09.2024");

    // The toolkit's own chooser: the GTK one it would otherwise use can be
    // given the folder but cannot preselect a file, and then offers the
    // folder's first file to Open.
    Fl::option(Fl::OPTION_FNFC_USES_GTK, false);
    UpdateFileChooser = new Fl_Native_File_Chooser(Fl_Native_File_Chooser::BROWSE_FILE);
    UpdateFileChooser->filter("Hex\t*.hex\n");
    UpdateFileString = new Fl_Text_Buffer(0, 1024);
    UpdateFileChooser->preset_file(program);

    // The insertion cursor takes the field's own colour, so it is not seen.
    Text_Connect->cursor_color(Text_Connect->color());
    Text_Connect->value("<- Select a connection");
    Text_File->cursor_color(Text_File->color());
    Text_File->value("<- Select a file");
    // The two lower fields melt into the window until they have something
    // to say.
    Text_Update->color(window->color());
    Text_Update->cursor_color(window->color());
    Text_Update->value("");
    Text_Type->color(window->color());
    Text_Type->cursor_color(window->color());
    Text_Type->value("");

    Button_Connect->callback(cb_connect);
    Button_File->callback(select_upd_file);
    Button_Update->callback(cb_update);
    Button_Exit->callback(done_cb);
    window->callback(main_window_cb);

    Button_Update->deactivate();

    window->end();
    window->show();
    mainWindow = window;

    load_setting(program);
    return window;
}

void app_teardown()
{
    Upd_Clear();
    forget_stop_question();
    Fl::do_widget_deletion();
    askStopUpdate = show_stop_question;
    if (mainWindow != nullptr) {
        mainWindow->hide();
        delete mainWindow;
        mainWindow = nullptr;
    }
    Button_Connect = Button_File = Button_Update = Button_Exit = nullptr;
    Text_Connect = Text_File = Text_Update = Text_Type = nullptr;
    Text_Detail = nullptr;
    exitAfterRun = false;
    delete UpdateFileChooser;
    UpdateFileChooser = nullptr;
    delete UpdateFileString;
    UpdateFileString = nullptr;
    IsConnected = false;
    IsFileLoaded = false;
    CfgFileName.clear();
    loadedFile.clear();
    loadedSha256.clear();
}

#ifndef ZQ_GUI_LIBRARY
static int app_main(const char* programPath)
{
    // Started by a bare name from the search path, the program would look for
    // its settings in whatever folder the shell is in.
    const std::string program = settings_program_path(programPath);
    app_start(program.c_str());
    int result = Fl::run();
    Upd_Clear();
    return result;
}

#ifdef _WIN32
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    (void)instance;
    (void)previous;
    (void)commandLine;
    (void)show;
    // The C runtime has split the command line already; only the program's
    // own path is used. The toolkit and the file functions take UTF-8, so the
    // wide form is preferred where the runtime provides it; the ANSI form
    // still opens through the code page.
    std::string program;
    if (__argc > 0 && __wargv != nullptr)
        program = sys_utf8(__wargv[0]);
    if (program.empty() && __argc > 0 && __argv != nullptr && __argv[0] != nullptr)
        program = __argv[0];
    return app_main(program.c_str());
}
#else
int main(int argc, char** argv)
{
    return app_main(argc > 0 && argv[0] != nullptr ? argv[0] : "");
}
#endif
#endif
