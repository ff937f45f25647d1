#include "SysTime.h"

#include <atomic>
#include <chrono>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {
std::atomic<SysClockFn> clockHook{nullptr};
std::atomic<SysSleepFn> sleepHook{nullptr};
}

int64_t SysNowNs()
{
    SysClockFn hook = clockHook.load();
    if (hook)
        return hook();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SysSleepMs(unsigned int ms)
{
    SysSleepFn hook = sleepHook.load();
    if (hook) {
        hook(ms);
        return;
    }
#ifdef _WIN32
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

void SysTimeSetHooks(SysClockFn clock, SysSleepFn sleep)
{
    clockHook.store(clock);
    sleepHook.store(sleep);
}
