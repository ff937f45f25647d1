#include "WindowRules.h"

#include "Connect.h"
#include "UpdateRun.h"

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

ChooserStart chooser_start(const std::string& currentFile, const std::string& homeFolder,
                           const std::string& workFolder,
                           const std::function<bool(const std::string&)>& isFolder)
{
    ChooserStart start;
    if (!currentFile.empty()) {
        std::string folder = folder_of(currentFile);
        std::string file = currentFile;
        if (folder.empty() && !workFolder.empty()) {
            folder = workFolder;
            if (folder.back() != '/' && folder.back() != '\\')
                folder += '/';
            file = folder + currentFile;
        }
        // A folder that is gone would leave the chooser on the list of
        // mount points, where nothing is found.
        if (!folder.empty() && isFolder && isFolder(folder)) {
            start.directory = folder;
            start.file = file;
            return start;
        }
    }
    start.directory = homeFolder;
    return start;
}

std::string boot_request_text(int round, int rounds)
{
    return "Boot request " + std::to_string(round) + " of " + std::to_string(rounds);
}

std::string boot_search_text(int round, int rounds)
{
    return "Serach... " + std::to_string(round) + "/" + std::to_string(rounds);
}

RunVerdict run_verdict(const UpdateRunResult& result, const std::string& shown,
                       const std::string& connection)
{
    RunVerdict v;
    v.status = shown;
    switch (result.outcome) {
    case UpdateRunOutcome::Finished:
    case UpdateRunOutcome::Busy:
    case UpdateRunOutcome::DryRun:
        return v;
    case UpdateRunOutcome::NoFile:
    case UpdateRunOutcome::WrongDevice:
        v.failed = true;
        return v;
    case UpdateRunOutcome::NoConnection:
        v.failed = true;
        v.detail = "No device answered in update mode" +
            (connection.empty() ? std::string() : " at " + connection) +
            ": nothing was written. Check the cable or network and that the device is "
            "powered, then connect again.";
        return v;
    case UpdateRunOutcome::Interrupted:
        v.failed = true;
        v.detail = "Stopped on request: the device was reset; write the file again.";
        return v;
    case UpdateRunOutcome::Failed:
        v.failed = true;
        break;
    }
    std::string names;
    for (const UpdateSystemResult& s : result.systems) {
        if (s.status == UpdateSystemStatus::Successful)
            continue;
        if (names.find(s.name) == std::string::npos)
            names += (names.empty() ? "" : ", ") + s.name;
        const std::string words = update_system_failure_text(s);
        if (!v.detail.empty())
            v.detail += "\n";
        v.detail += s.name + " " + s.result + ": " +
            (words.empty() ? "code " + std::to_string(s.code) : words);
    }
    if (!names.empty())
        v.status += " (" + names + ")";
    return v;
}

namespace {

// The parts of `text` between its dots, each with its digits only.
std::vector<std::string> ip_parts(const std::string& text)
{
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '.')
            parts.emplace_back();
        else if (c >= '0' && c <= '9')
            parts.back() += c;
    }
    return parts;
}

// The typing up to a colon: digits and dots.
IpTyped ip_typed_address(int field, const std::string& text, const std::vector<std::string>& before)
{
    IpTyped t;
    t.fields = before;
    t.fields.resize(4);
    t.focus = field;
    if (field < 0 || field > 3)
        return t;
    const std::vector<std::string> parts = ip_parts(text);
    const int count = static_cast<int>(parts.size());
    if (field + count > 4 + (parts.back().empty() ? 1 : 0)) {
        t.refused = true;
        t.reason = "An IP address has 4 parts";
        return t;
    }
    for (int i = 0; i < count; ++i) {
        const std::string& p = parts[static_cast<size_t>(i)];
        // An empty part is the end of what was typed ("127.") or a field left
        // for later; between two numbers it is a slip ("1..2").
        if (p.empty() && i > 0 && i + 1 < count) {
            t.refused = true;
            t.reason = "An IP address part is missing";
            return t;
        }
        if (ip_text_value(p) > 255) {
            t.refused = true;
            t.reason = p + " is over 255";
            return t;
        }
    }
    for (int i = 0; i < count && field + i < 4; ++i) {
        const std::string& p = parts[static_cast<size_t>(i)];
        // The first part is the field's own text, even when emptied; a part
        // after a dot that is still empty leaves its field as it was.
        if (i == 0 || !p.empty())
            t.fields[static_cast<size_t>(field + i)] = p;
    }
    t.focus = field + count - 1 < 3 ? field + count - 1 : 3;
    return t;
}

} // namespace

const char* const IpPortRefused = "Port is always 10001";
const char* const IpConnectRefused = "Correct the red field";

IpTyped ip_typed(int field, const std::string& text, const std::vector<std::string>& before,
                 bool portTyped)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        // Typing goes on behind a port that was refused: none of it is
        // taken. Deleting or replacing (no longer text) is a correction.
        const bool longer = field >= 0 && field < static_cast<int>(before.size()) &&
            text.size() > before[static_cast<size_t>(field)].size();
        if (!(portTyped && longer))
            return ip_typed_address(field, text, before);
        IpTyped t = ip_typed_address(field, before[static_cast<size_t>(field)], before);
        t.refused = true;
        t.port = true;
        t.reason = IpPortRefused;
        return t;
    }
    IpTyped t = ip_typed_address(field, text.substr(0, colon), before);
    if (t.refused || field < 0 || field > 3)
        return t;
    t.port = true;
    t.reason = IpPortRefused;
    return t;
}
