/*
 * Keeps one virtual time line in file-level state guarded by a single mutex and serves it to
 * SysTime through two hooks. Each reading adds the real time passed since the previous one,
 * multiplied by the scale; a pause adds its length on top without a real wait of its own.
 * Construction resets the state before installing the hooks, and destruction removes the hooks
 * before clearing it.
 */
#include "HybridClock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "SysTime.h"

namespace {

std::mutex lock;
bool active = false;
int64_t lastReal = 0;
int64_t virt = 0;
double scale = 1.0;
std::vector<unsigned> sleeps;
std::function<void(unsigned)> onSleep;

int64_t real_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Brings the clock up to real time; the lock is held.
int64_t advance()
{
    int64_t r = real_ns();
    // At scale 10, 3 ms of real time move the clock by 30 ms.
    virt += static_cast<int64_t>(static_cast<double>(r - lastReal) * scale);
    lastReal = r;
    return virt;
}

} // namespace

HybridClock::HybridClock()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        if (active) {
            std::fprintf(stderr, "HybridClock: a second instance while one is active\n");
            std::abort();
        }
        active = true;
        lastReal = real_ns();
        virt = 1000000000000LL;
        scale = 1.0;
        sleeps.clear();
        onSleep = nullptr;
    }
    sys_time_set_hooks(&HybridClock::Now, &HybridClock::Sleep);
}

HybridClock::~HybridClock()
{
    sys_time_set_hooks(nullptr, nullptr);
    std::lock_guard<std::mutex> hold(lock);
    onSleep = nullptr;
    active = false;
}

void HybridClock::SetScale(double s)
{
    std::lock_guard<std::mutex> hold(lock);
    // Charges the time so far at the old scale; otherwise the new one would apply to it too.
    advance();
    scale = s;
}

double HybridClock::Seconds()
{
    return static_cast<double>(Now()) / 1e9;
}

std::vector<unsigned> HybridClock::Sleeps()
{
    std::lock_guard<std::mutex> hold(lock);
    return sleeps;
}

void HybridClock::OnSleep(std::function<void(unsigned)> fn)
{
    std::lock_guard<std::mutex> hold(lock);
    onSleep = std::move(fn);
}

int64_t HybridClock::Now()
{
    std::lock_guard<std::mutex> hold(lock);
    return advance();
}

void HybridClock::Sleep(unsigned ms)
{
    std::function<void(unsigned)> observer;
    {
        std::lock_guard<std::mutex> hold(lock);
        advance();
        virt += static_cast<int64_t>(ms) * 1000000;
        sleeps.push_back(ms);
        observer = onSleep;
    }
    // Runs with the mutex released, so the observer may call Seconds() or Sleeps(), which lock it.
    if (observer)
        observer(ms);
}
