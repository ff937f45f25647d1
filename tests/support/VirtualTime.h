// Virtual clock and sleep for tests: while a VirtualTime object lives,
// sys_now_ns() reads a counter and sys_sleep_ms() advances it at once and records
// the pause. Fake transports advance the clock per receive call with
// Advance(), so that waits of many seconds run in microseconds.
//
//   VirtualTime vt;                      // installs the hooks
//   ... code under test ...
//   EXPECT_EQ(vt.Sleeps(), (std::vector<unsigned>{200, 200}));
//   // destructor restores the real clock and sleep
//
// Only one VirtualTime may live at a time (the hooks are process-wide). The
// static members may be called from any thread while it lives.
#ifndef VIRTUALTIME_H
#define VIRTUALTIME_H

#include <cstdint>
#include <functional>
#include <vector>

class VirtualTime {
public:
    // startNs: the first clock reading (any value; only differences count).
    explicit VirtualTime(int64_t startNs = 1000000000000LL);
    ~VirtualTime();
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    // Current virtual time in nanoseconds, without advancing it.
    static int64_t Now();
    static void Advance(int64_t ns);
    static void AdvanceMs(double ms);
    // Seconds of virtual time since this object was created.
    static double Elapsed();

    // Every clock reading advances the clock by this much afterwards
    // (default 0). Makes a loop that only reads the clock end in finite time.
    static void SetClockStep(int64_t ns);

    // Durations (ms) of every sleep since creation or the last ClearSleeps,
    // and the virtual time at which each began.
    static std::vector<unsigned> Sleeps();
    static std::vector<int64_t> SleepStarts();
    static uint64_t SleptMs();
    static void ClearSleeps();

    // Called after each sleep has advanced the clock (for instance a fake
    // device that changes its state while the program pauses); null removes.
    static void OnSleep(std::function<void(unsigned ms)> fn);
};

#endif
