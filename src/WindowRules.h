// Decisions of the two windows that need no window: how a wish to leave is
// met while an update runs, where the keyboard focus goes after a run, where
// the update-file chooser opens, what the status shows while the device is
// asked into update mode and after a run, and how the connect dialog's IP
// fields take what is typed or pasted. The callbacks only carry them out.
#ifndef WINDOWRULES_H
#define WINDOWRULES_H

#include <functional>
#include <string>
#include <vector>

struct UpdateRunResult;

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

// The current update file's folder with that file preselected, as long as
// that folder exists (isFolder); otherwise the user's home folder with
// nothing preselected. A current file without a folder of its own is looked
// for in `workFolder` (where a relative path is opened from). Both slash and
// backslash separate folders.
ChooserStart chooser_start(const std::string& currentFile, const std::string& homeFolder,
                           const std::string& workFolder,
                           const std::function<bool(const std::string&)>& isFolder);

// The status while the device is asked into its update mode: request
// `round` of `rounds` ("Boot request 7 of 20").
std::string boot_request_text(int round, int rounds);
// The connect dialog's search text with the same count ("Serach... 7/20").
std::string boot_search_text(int round, int rounds);

// What the window shows once a run has ended.
struct RunVerdict {
    bool failed = false; // shown unlike success (another colour)
    // The status field: the run's own last text first ("Update failed!"),
    // then the names of the systems that failed.
    std::string status;
    // One line per failed system: its name and the run's words for what
    // failed and what to try. Empty when nothing failed.
    std::string detail;
};
// `shown` is the text the run left in the status field, `connection` the
// device as the window names it.
RunVerdict run_verdict(const UpdateRunResult& result, const std::string& shown,
                       const std::string& connection);

// What typing or pasting into IP field `field` (0..3) comes to, given the
// field's new text and the texts of all four fields before. A dot moves on
// to the next field; a dotted address spreads over this field and those
// after it. A number above 255, more parts than fields remain, or an empty
// part between two dots refuse the change as a whole.
//
// A colon ends the address: the window always connects to port 10001, so a
// port typed behind the address ("10.0.0.8:10002") is never taken. What
// stands before the colon is taken as typed; the colon and what follows
// are not, and the field where the address ended (`focus`) goes on refusing
// what is typed into it (`portTyped`, as the result's `port` left it) until
// something in it is deleted or replaced.
struct IpTyped {
    bool refused = false;
    // A port was typed: said in `reason`; the field `focus` shows it as
    // wrong and refuses further typing.
    bool port = false;
    std::string reason;              // why it was refused, for the dialog's status
    std::vector<std::string> fields; // the four fields' texts (digits only)
    int focus = 0;                   // the field that goes on taking the typing
};
IpTyped ip_typed(int field, const std::string& text, const std::vector<std::string>& before,
                 bool portTyped = false);
// What the dialog says of a port typed behind the address, and of a Connect
// pressed while a field shows that what was typed into it was refused.
extern const char* const IpPortRefused;
extern const char* const IpConnectRefused;

#endif
