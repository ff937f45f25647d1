// Entry point of zq_update, the command-line companion of the update
// program: standard streams, terminal size, arguments, and the signals that
// stop a write.
// Everything else is in CliApp.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "CliApp.h"
#include "SysHost.h"

namespace {

std::atomic<int> stopRequests{0};

#ifdef _WIN32

// Ctrl+C is a stop request only while a write talks to the device.
std::atomic<bool> catching{false};

BOOL WINAPI on_console_ctrl(DWORD type)
{
    if (!catching.load() || (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT))
        return FALSE; // the default: end the program
    // A second Ctrl+C ends the program at once.
    return stopRequests.fetch_add(1) == 0 ? TRUE : FALSE;
}

void catch_interrupt(bool on)
{
    catching.store(on);
}

int terminal_width(int fd)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 0;
}

// Arguments as UTF-8, the encoding the file functions take.
std::vector<std::string> utf8_arguments(int argc, char** argv)
{
    std::vector<std::string> args;
    int n = 0;
    LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!w) {
        args.assign(argv, argv + argc);
        return args;
    }
    for (int i = 0; i < n; i++)
        args.push_back(sys_utf8(w[i]));
    LocalFree(w);
    return args;
}

// A station's scanned line. A Ctrl+C at the console cuts the read short.
int read_line(std::string& line)
{
    line.clear();
    char buf[512];
    while (fgets(buf, sizeof buf, stdin)) {
        line += buf;
        if (line.back() == '\n')
            return 1;
    }
    if (stopRequests.load() > 0)
        return -1;
    return line.empty() ? 0 : 1;
}

// What was typed at the console since the last read, as lines, then dropped:
// the key presses still queued are read without taking them, then the queue
// is flushed.
std::vector<std::string> take_pending()
{
    std::vector<std::string> lines;
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    DWORD queued = 0;
    if (h == INVALID_HANDLE_VALUE || !GetNumberOfConsoleInputEvents(h, &queued) || queued == 0)
        return lines;
    std::vector<INPUT_RECORD> records(queued);
    DWORD got = 0;
    std::wstring text;
    if (PeekConsoleInputW(h, records.data(), queued, &got))
        for (DWORD i = 0; i < got; i++) {
            const INPUT_RECORD& r = records[i];
            if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown &&
                r.Event.KeyEvent.uChar.UnicodeChar != 0)
                text += r.Event.KeyEvent.uChar.UnicodeChar;
        }
    FlushConsoleInputBuffer(h);
    std::wstring line;
    for (wchar_t c : text) {
        if (c == L'\r' || c == L'\n') {
            lines.push_back(sys_utf8(line.c_str()) + "\n");
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(sys_utf8(line.c_str()));
    return lines;
}

#else

void on_signal(int sig)
{
    // Ctrl+C, SIGTERM and a hang-up (an SSH connection dropped) ask the write
    // to stop; a second one ends the program at once, the ordinary way.
    if (stopRequests.fetch_add(1) > 0) {
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

void catch_interrupt(bool on)
{
    struct sigaction sa = {};
    sa.sa_handler = on ? on_signal : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    // The core's port calls were not written for interrupted system calls.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// A station's scanned line: the wait looks for Ctrl+C every fifth of a
// second (a blocked read would not see it: the handler restarts reads).
int read_line(std::string& line)
{
    line.clear();
    for (;;) {
        if (stopRequests.load() > 0)
            return -1;
        struct pollfd p = {0, POLLIN, 0};
        const int r = poll(&p, 1, 200);
        if (r < 0 && errno != EINTR)
            return line.empty() ? 0 : 1;
        if (r <= 0)
            continue;
        char c;
        const ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return line.empty() ? 0 : 1;
        line += c;
        if (c == '\n')
            return 1;
    }
}

// What was typed at the terminal since the last read, as lines, then
// dropped: what can be read without waiting is read, a line still without
// its Enter included (the line discipline hands it out only while it does
// not edit lines), and the rest is flushed.
std::vector<std::string> take_pending()
{
    std::vector<std::string> lines;
    std::string line;
    size_t taken = 0;
    struct termios edited = {};
    const bool canonical = tcgetattr(0, &edited) == 0 && (edited.c_lflag & ICANON) != 0;
    if (canonical) {
        struct termios raw = edited;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &raw);
    }
    // A bound, so a device that types without end cannot keep the station here.
    while (taken < 65536) {
        struct pollfd p = {0, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            break;
        char buf[256];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0)
            break;
        taken += static_cast<size_t>(n);
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n') {
                lines.push_back(line + "\n");
                line.clear();
            } else {
                line += buf[i];
            }
        }
    }
    if (!line.empty())
        lines.push_back(line);
    if (canonical)
        tcsetattr(0, TCSANOW, &edited);
    tcflush(0, TCIFLUSH);
    return lines;
}

int terminal_width(int fd)
{
    struct winsize ws = {};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 0;
}

#endif

} // namespace

int main(int argc, char** argv)
{
    FILE* out = stdout;
    CliIo io;
    io.out = out;
    io.err = stderr;
#ifdef _WIN32
    const bool terminal = _isatty(_fileno(out)) != 0;
    io.errTerminal = _isatty(_fileno(stderr)) != 0;
    io.inTerminal = _isatty(_fileno(stdin)) != 0;
    if (terminal) {
        // The station's verdicts in colour: the console reads the escapes.
        HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD consoleMode = 0;
        if (GetConsoleMode(h, &consoleMode))
            SetConsoleMode(h, consoleMode | 0x0004); // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    }
    SetConsoleCtrlHandler(on_console_ctrl, TRUE);
    std::vector<std::string> args = utf8_arguments(argc, argv);
#else
    const bool terminal = isatty(fileno(out)) != 0;
    io.errTerminal = isatty(fileno(stderr)) != 0;
    io.inTerminal = isatty(0) != 0;
    std::vector<std::string> args(argv, argv + argc);
    // A reader that went away (`zq_update ... | head`) must not end a write
    // halfway: writes to it fail instead, and the reporter turns that into a
    // stop request.
    signal(SIGPIPE, SIG_IGN);
#endif
    io.terminal = terminal;
    io.width = terminal ? terminal_width(fileno(out)) : 0;
    if (io.width <= 0) {
        const char* columns = getenv("COLUMNS");
        io.width = columns ? atoi(columns) : 0;
    }
    // The reporter takes 80 columns for a width it cannot use.
    io.stopRequested = [] { return stopRequests.load() > 0; };
    io.catchInterrupt = catch_interrupt;
    io.readLine = read_line;
    io.takePending = take_pending;

    std::vector<const char*> cargs;
    for (const std::string& a : args)
        cargs.push_back(a.c_str());
    const int status = zq_update_main(static_cast<int>(cargs.size()), cargs.data(), io);
    fflush(out);
    return status;
}
