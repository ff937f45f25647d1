/*
 * Replaces the program's clock and sleep with a nanosecond counter, kept in file-level state that
 * the two hook functions share with the static methods. A reading may step the counter; a pause is
 * recorded under recordLock, moves the counter and then runs the callback. The constructor resets
 * the state before it installs the hooks, and the destructor removes them before another instance
 * can start.
 */
#include "VirtualTime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "SysTime.h"

namespace {

std::atomic<int64_t> now{0};
std::atomic<int64_t> origin{0};
std::atomic<int64_t> clockStep{0};
std::atomic<bool> active{false};

std::mutex recordLock;
std::vector<unsigned> sleeps;
std::vector<int64_t> sleepStarts;
uint64_t sleptMs = 0;
std::function<void(unsigned)> onSleep;

int64_t virtual_clock()
{
    // fetch_add returns the value before the step: at 100 with a step of 5, this reading gives 100
    // and the next 105.
    return now.fetch_add(clockStep.load());
}

void virtual_sleep(unsigned int ms)
{
    // The callback is copied under the lock and run after it is released, because a callback that
    // calls Sleeps() or OnSleep() would otherwise deadlock on recordLock.
    std::function<void(unsigned)> hook;
    {
        std::lock_guard<std::mutex> lock(recordLock);
        sleeps.push_back(ms);
        sleepStarts.push_back(now.load());
        sleptMs += ms;
        hook = onSleep;
    }
    // Widened before multiplying, since 5000 ms is already 5,000,000,000 ns, more than 32 bits
    // hold.
    now.fetch_add(static_cast<int64_t>(ms) * 1000000LL);
    if (hook)
        hook(ms);
}

} // namespace

VirtualTime::VirtualTime(int64_t startNs)
{
    if (active.exchange(true)) {
        std::fprintf(stderr, "VirtualTime: a second instance while one is active\n");
        std::abort();
    }
    now.store(startNs);
    origin.store(startNs);
    clockStep.store(0);
    ClearSleeps();
    OnSleep(nullptr);
    sys_time_set_hooks(virtual_clock, virtual_sleep);
}

VirtualTime::~VirtualTime()
{
    sys_time_set_hooks(nullptr, nullptr);
    OnSleep(nullptr);
    active.store(false);
}

int64_t VirtualTime::Now()
{
    return now.load();
}

void VirtualTime::Advance(int64_t ns)
{
    now.fetch_add(ns);
}

void VirtualTime::AdvanceMs(double ms)
{
    now.fetch_add(static_cast<int64_t>(ms * 1e6));
}

double VirtualTime::Elapsed()
{
    return static_cast<double>(now.load() - origin.load()) / 1e9;
}

void VirtualTime::SetClockStep(int64_t ns)
{
    clockStep.store(ns);
}

std::vector<unsigned> VirtualTime::Sleeps()
{
    std::lock_guard<std::mutex> lock(recordLock);
    return sleeps;
}

std::vector<int64_t> VirtualTime::SleepStarts()
{
    std::lock_guard<std::mutex> lock(recordLock);
    return sleepStarts;
}

uint64_t VirtualTime::SleptMs()
{
    std::lock_guard<std::mutex> lock(recordLock);
    return sleptMs;
}

void VirtualTime::ClearSleeps()
{
    std::lock_guard<std::mutex> lock(recordLock);
    sleeps.clear();
    sleepStarts.clear();
    sleptMs = 0;
}

void VirtualTime::OnSleep(std::function<void(unsigned ms)> fn)
{
    std::lock_guard<std::mutex> lock(recordLock);
    onSleep = std::move(fn);
}
