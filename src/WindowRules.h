// Decisions of the main window that need no window: how a wish to leave is
// met while an update runs, where the keyboard focus goes after a run, and
// where the update-file chooser opens. The callbacks in main only carry
// them out.
#ifndef WINDOWRULES_H
#define WINDOWRULES_H

#include <string>

// How the user asks to leave the program.
enum class LeaveRequest {
    ExitButton, // the Exit button, by click, Alt+X or Space
    CloseWindow // the window manager's close control, or Escape
};

// What follows from such a request.
enum class LeaveStep {
    ExitProgram, // settings written, list released, exit status 0
    HideWindow,  // the toolkit's default: the event loop ends, nothing written
    AskFirst     // an update is running: ask before stopping it halfway
};

LeaveStep leave_step(LeaveRequest request, bool updateRunning);

// Where the keyboard focus is among the main window's buttons: NoFocus when
// no widget has it, NoButton when another widget has it.
enum class MainButton { NoFocus, NoButton, Connect, File, Update, Exit };

// Which button takes the keyboard focus when a run ends; NoButton leaves it
// where it is. The run greys out Connect, File and Update, which moves the
// focus onto Exit (or, once the question before leaving has come and gone,
// nowhere, and the window's next focus would land on Exit again). It must
// not stay there, where the Space bar would end the program: it goes to
// Update, where the run was started. Held by any other widget (the question
// still open, a field clicked into), it stays.
MainButton focus_after_run(MainButton focused);

// Where the update-file chooser opens.
struct ChooserStart {
    std::string directory; // the folder shown, ending with its separator; may be empty
    std::string file;      // the file preselected (full path as given); may be empty
};

// The current update file's folder with that file preselected; without a
// current file, the program's folder with nothing preselected. Both slash
// and backslash separate folders.
ChooserStart chooser_start(const std::string& currentFile, const std::string& programPath);

#endif
