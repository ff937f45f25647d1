// Pauses, the monotonic clock and opening files by name: the few platform
// differences outside the ports and the entry point.
// Pauses and the clock are in one place so that tests
// can run the protocol's long waits (20 s time-outs, 20 boot rounds) in
// virtual time. Production code never installs hooks.
#ifndef SYSTIME_H
#define SYSTIME_H

#include <cstdint>
#include <cstdio>

// Nanoseconds of the steady (monotonic) clock. Only differences between two
// readings mean anything.
int64_t SysNowNs();

// Seconds of the steady clock since a reading of SysNowNs.
double SysSecondsSince(int64_t startNs);

// Sleep of the calling thread. Linux takes a microsecond sleep, Windows the
// millisecond Sleep with the same duration.
void SysSleepMs(unsigned int ms);

// Test seam: replace the clock and/or the sleep. A null pointer restores the
// real one. A replaced sleep is responsible for advancing a replaced clock.
// The hooks are global to the process; installing and reading them is safe
// from any thread, but only one test fixture should own them at a time.
// Opens a file by a UTF-8 path (what the toolkit's file chooser and the
// settings file hold). Windows' fopen takes the ANSI code page instead, so
// there the path goes through the wide-character API.
FILE* SysFopen(const char* path, const char* mode);

typedef int64_t (*SysClockFn)();
typedef void (*SysSleepFn)(unsigned int ms);
void SysTimeSetHooks(SysClockFn clock, SysSleepFn sleep);

#endif
