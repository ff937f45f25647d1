// Pauses and the monotonic clock, in one place so that tests can run the
// protocol's long waits (20 s time-outs, 20 boot rounds) in virtual time.
// Production code never installs hooks.
#ifndef SYSTIME_H
#define SYSTIME_H

#include <cstdint>

// Nanoseconds of the steady (monotonic) clock. Only differences between two
// readings mean anything.
int64_t sys_now_ns();

// Seconds of the steady clock since a reading of sys_now_ns.
double sys_seconds_since(int64_t startNs);

// The clock side of every timed loop: a start on the steady clock, the
// seconds elapsed at the last look, and whether they reached the time-out.
// Loops look once per pass, after their read, so that the last read always
// gets its chance.
class SysDeadline {
public:
    explicit SysDeadline(double timeoutSeconds);
    // The time-out counts afresh from now (for waits that measure inactivity).
    void Restart();
    // Reads the clock once; returns the seconds since the start.
    double Check();
    double Elapsed() const { return elapsed; }
    // The clock reading of the last Check (or of the start before any).
    int64_t LastNs() const { return last; }
    // The last Check found the time-out reached. A time-out that is not a
    // number counts as reached: a loop under it makes a single pass.
    bool Reached() const { return !(elapsed < timeout); }

private:
    int64_t start;
    int64_t last;
    double timeout;
    double elapsed;
};

// Sleep of the calling thread, through the test seam when a hook is
// installed, otherwise sys_fine_sleep_ms.
void sys_sleep_ms(unsigned int ms);

// A real pause of the calling thread, never replaced by the test seam (for
// waits on a device). Linux takes a microsecond sleep; Windows a
// high-resolution timer, which ends within about a millisecond of its time
// where a plain Sleep would round up to the system timer tick (15.6 ms).
void sys_fine_sleep_ms(unsigned int ms);

typedef int64_t (*SysClockFn)();
typedef void (*SysSleepFn)(unsigned int ms);
// Test seam: replace the clock and/or the sleep. A null pointer restores the
// real one. A replaced sleep is responsible for advancing a replaced clock.
// The hooks are global to the process; installing and reading them is safe
// from any thread, but only one test fixture should own them at a time.
void sys_time_set_hooks(SysClockFn clock, SysSleepFn sleep);

#endif
