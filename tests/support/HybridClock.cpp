#include "HybridClock.h"

#include <chrono>

#include "SysTime.h"

namespace {

int64_t lastReal = 0;
int64_t virt = 0;
double scale = 1.0;
std::vector<unsigned> sleeps;

int64_t realNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

HybridClock::HybridClock()
{
    lastReal = realNs();
    virt = 1000000000000LL;
    scale = 1.0;
    sleeps.clear();
    SysTimeSetHooks(&HybridClock::Now, &HybridClock::Sleep);
}

HybridClock::~HybridClock()
{
    SysTimeSetHooks(nullptr, nullptr);
}

void HybridClock::SetScale(double s)
{
    Now();
    scale = s;
}

double HybridClock::Seconds()
{
    return (double)Now() / 1e9;
}

std::vector<unsigned> HybridClock::Sleeps()
{
    return sleeps;
}

int64_t HybridClock::Now()
{
    int64_t r = realNs();
    virt += (int64_t)((double)(r - lastReal) * scale);
    lastReal = r;
    return virt;
}

void HybridClock::Sleep(unsigned ms)
{
    Now();
    virt += (int64_t)ms * 1000000;
    sleeps.push_back(ms);
}
