#include "SysTime.h"

#include <atomic>
#include <chrono>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {
std::atomic<SysClockFn> clockHook{nullptr};
std::atomic<SysSleepFn> sleepHook{nullptr};
} // namespace

int64_t sys_now_ns()
{
    SysClockFn hook = clockHook.load();
    if (hook)
        return hook();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double sys_seconds_since(int64_t startNs)
{
    return static_cast<double>(sys_now_ns() - startNs) / 1e9;
}

SysDeadline::SysDeadline(double timeoutSeconds)
    : start(sys_now_ns()), last(start), timeout(timeoutSeconds), elapsed(0.0)
{ }

void SysDeadline::Restart()
{
    start = sys_now_ns();
    last = start;
}

double SysDeadline::Check()
{
    last = sys_now_ns();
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

void sys_fine_sleep_ms(unsigned int ms)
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

void sys_sleep_ms(unsigned int ms)
{
    SysSleepFn hook = sleepHook.load();
    if (hook) {
        hook(ms);
        return;
    }
    sys_fine_sleep_ms(ms);
}

void sys_time_set_hooks(SysClockFn clock, SysSleepFn sleep)
{
    clockHook.store(clock);
    sleepHook.store(sleep);
}
