// A clock for tests against real peers: socket and terminal waits stay real,
// so the clock follows real time (times a scale that a test may raise while
// a long protocol wait is in progress), while the program's pauses cost no
// real time and only advance the clock. Installs itself into SysTime for its
// lifetime; one instance at a time.
#ifndef HYBRIDCLOCK_H
#define HYBRIDCLOCK_H

#include <cstdint>
#include <vector>

class HybridClock {
public:
    HybridClock();
    ~HybridClock();
    HybridClock(const HybridClock&) = delete;
    HybridClock& operator=(const HybridClock&) = delete;

    // From now on the clock runs `scale` times as fast as real time.
    static void SetScale(double scale);
    // The clock's reading in seconds.
    static double Seconds();
    // The pauses taken since construction, in milliseconds, in order.
    static std::vector<unsigned> Sleeps();

private:
    static int64_t Now();
    static void Sleep(unsigned ms);
};

#endif
