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
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "CliApp.h"
#include "SysTime.h"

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
    SetConsoleCtrlHandler(on_console_ctrl, TRUE);
    std::vector<std::string> args = utf8_arguments(argc, argv);
#else
    const bool terminal = isatty(fileno(out)) != 0;
    io.errTerminal = isatty(fileno(stderr)) != 0;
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

    std::vector<const char*> cargs;
    for (const std::string& a : args)
        cargs.push_back(a.c_str());
    const int status = zq_update_main(static_cast<int>(cargs.size()), cargs.data(), io);
    fflush(out);
    return status;
}
