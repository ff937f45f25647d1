#include "SysTime.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
std::atomic<SysClockFn> clockHook{nullptr};
std::atomic<SysSleepFn> sleepHook{nullptr};
} // namespace

int64_t SysNowNs()
{
    SysClockFn hook = clockHook.load();
    if (hook)
        return hook();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double SysSecondsSince(int64_t startNs)
{
    return static_cast<double>(SysNowNs() - startNs) / 1e9;
}

SysDeadline::SysDeadline(double timeoutSeconds)
    : start(SysNowNs()), last(start), timeout(timeoutSeconds), elapsed(0.0)
{ }

void SysDeadline::Restart()
{
    start = SysNowNs();
    last = start;
}

double SysDeadline::Check()
{
    last = SysNowNs();
    elapsed = static_cast<double>(last - start) / 1e9;
    return elapsed;
}

#ifdef _WIN32
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// A high-resolution waitable timer (Windows 10 1803 and later) ends within
// about a millisecond without raising the timer rate of the whole system, as
// timeBeginPeriod would; older systems refuse the flag and get an ordinary
// timer, which rounds up to the tick like Sleep. One per thread: a timer is
// re-armed by every wait.
struct FineTimer {
    FineTimer()
        : handle(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                        TIMER_ALL_ACCESS))
    {
        if (!handle)
            handle = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    ~FineTimer()
    {
        if (handle)
            CloseHandle(handle);
    }
    FineTimer(const FineTimer&) = delete;
    FineTimer& operator=(const FineTimer&) = delete;
    HANDLE handle;
};

} // namespace
#endif

void SysFineSleepMs(unsigned int ms)
{
#ifdef _WIN32
    thread_local FineTimer timer;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000; // relative, in 100 ns
    if (timer.handle && SetWaitableTimer(timer.handle, &due, 0, nullptr, nullptr, FALSE))
        WaitForSingleObject(timer.handle, INFINITE);
    else
        Sleep(ms);
#else
    // usleep need not accept a second or more; the 1 s pause after each
    // updated system is taken in pieces.
    unsigned long long us = static_cast<unsigned long long>(ms) * 1000ULL;
    while (us > 0) {
        useconds_t piece = us > 500000ULL ? 500000U : static_cast<useconds_t>(us);
        usleep(piece);
        us -= piece;
    }
#endif
}

void SysSleepMs(unsigned int ms)
{
    SysSleepFn hook = sleepHook.load();
    if (hook) {
        hook(ms);
        return;
    }
    SysFineSleepMs(ms);
}

void SysTimeSetHooks(SysClockFn clock, SysSleepFn sleep)
{
    clockHook.store(clock);
    sleepHook.store(sleep);
}

#ifdef _WIN32
std::string SysUtf8(const wchar_t* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return out;
    out.assign(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}
#endif

#ifdef _WIN32
namespace {

// A UTF-8 text as Windows' wide characters; false when it is not UTF-8.
bool widen(const char* text, std::wstring& out)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0)
        return false;
    out.assign(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &out[0], n) != n)
        return false;
    out.resize(static_cast<size_t>(n - 1));
    return true;
}

} // namespace
#endif

FILE* SysFopen(const char* path, const char* mode)
{
    if (path == nullptr || mode == nullptr)
        return nullptr;
#ifdef _WIN32
    std::wstring wpath, wmode;
    if (!widen(path, wpath) || !widen(mode, wmode)) {
        // Not UTF-8: the path may still be in the ANSI code page.
        return fopen(path, mode);
    }
    return _wfopen(wpath.c_str(), wmode.c_str());
#else
    return fopen(path, mode);
#endif
}

FILE* sys_open_regular_file(const char* path, const char** reason)
{
    if (reason)
        *reason = nullptr;
    if (path == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    const char* notRegular = nullptr;
#ifdef _WIN32
    // There are no FIFOs to block on here, but a directory cannot be opened
    // at all and a device name (NUL, COM1) would be read as a file: look
    // first, then open.
    std::wstring wpath;
    struct _stat64 st;
    const int looked = widen(path, wpath) ? _wstat64(wpath.c_str(), &st) : _stat64(path, &st);
    if (looked == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR) {
        errno = EISDIR;
        notRegular = "is a directory";
    } else if (looked == 0 && (st.st_mode & _S_IFMT) != _S_IFREG) {
        errno = EINVAL;
        notRegular = "is not a regular file";
    } else {
        return SysFopen(path, "rb");
    }
#else
    // Without O_NONBLOCK, opening a FIFO that nobody writes to would wait for
    // a writer for ever; a regular file reads the same either way, and the
    // flag is taken off again before the stream is made.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    if (S_ISREG(st.st_mode)) {
        const int flags = fcntl(fd, F_GETFL);
        FILE* f = nullptr;
        if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
            f = fdopen(fd, "rb");
        if (f == nullptr) {
            const int err = errno;
            close(fd);
            errno = err;
        }
        return f;
    }
    close(fd);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        notRegular = "is a directory";
    } else {
        errno = EINVAL;
        notRegular = "is not a regular file";
    }
#endif
    if (reason)
        *reason = notRegular;
    return nullptr;
}
