// A clock for tests against real peers: socket and terminal waits stay real,
// so the clock follows real time (times a scale that a test may raise while
// a long protocol wait is in progress), while the program's pauses cost no
// real time and only advance the clock. Installs itself into SysTime for its
// lifetime; one instance at a time. The static members may be called from any
// thread while it lives.
//
//   HybridClock clock;
//   ... code under test ...
//   EXPECT_EQ(HybridClock::Sleeps(), (std::vector<unsigned>{200, 200}));
#ifndef HYBRIDCLOCK_H
#define HYBRIDCLOCK_H

#include <cstdint>
#include <functional>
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
    // Called at each pause, after it was recorded, on the pausing thread (for
    // instance to look at the line while the program is held in its pause);
    // null removes it.
    static void OnSleep(std::function<void(unsigned ms)> fn);

private:
    static int64_t Now();
    static void Sleep(unsigned ms);
};

#endif
