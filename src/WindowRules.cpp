#include "WindowRules.h"

LeaveStep leave_step(LeaveRequest request, bool updateRunning)
{
    if (updateRunning)
        return LeaveStep::AskFirst;
    return request == LeaveRequest::ExitButton ? LeaveStep::ExitProgram : LeaveStep::HideWindow;
}

MainButton focus_after_run(MainButton focused)
{
    if (focused == MainButton::Exit || focused == MainButton::NoFocus)
        return MainButton::Update;
    return MainButton::NoButton;
}

namespace {

// The path up to and including its last separator; empty without one.
std::string folder_of(const std::string& path)
{
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

} // namespace

ChooserStart chooser_start(const std::string& currentFile, const std::string& programPath)
{
    ChooserStart start;
    if (!currentFile.empty()) {
        start.directory = folder_of(currentFile);
        start.file = currentFile;
    } else {
        start.directory = folder_of(programPath);
    }
    return start;
}
