// Pauses, the monotonic clock, opening files by name and Windows' wide texts
// as UTF-8: the few platform differences outside the ports and the entry point.
// Pauses and the clock are in one place so that tests
// can run the protocol's long waits (20 s time-outs, 20 boot rounds) in
// virtual time. Production code never installs hooks.
#ifndef SYSTIME_H
#define SYSTIME_H

#include <cstdint>
#include <cstdio>
#include <string>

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

// Opens a file by a UTF-8 path (what the toolkit's file chooser and the
// settings file hold). Windows' fopen takes the ANSI code page instead, so
// there the path goes through the wide-character API.
FILE* sys_fopen(const char* path, const char* mode);

// Replaces the file at the UTF-8 `path` whole with `data`, or leaves it as it
// was: the data goes to a new file in the same folder, reaches the disk, and
// is then renamed over the old one, so a full disk, a killed process or a
// power loss never leave a cut or empty file. A symbolic link keeps pointing
// to the replaced file; the old file's permissions carry over. `textMode`:
// on Windows, lines end in CR LF as text-mode output gives them (no effect
// elsewhere). False with `error` saying why when the file could not be
// replaced; the temporary file is then removed.
bool sys_replace_file(const std::string& path, const std::string& data, bool textMode,
                      std::string& error);

// Appends `line` and a line feed to the file at the UTF-8 `path` (created when
// missing), so that readers only ever see whole lines:
// - the line goes out in one write on a file opened for appending, while the
//   writers of this program take turns on a lock, so lines of processes that
//   share the file never interleave, however long;
// - a write the disk cut short is undone (the file is cut back to its size
//   before it);
// - a file whose last line lacks its line feed (cut by another program) gets
//   one first, so the new line starts on a line of its own.
// The line is flushed to the disk before the function returns. False with
// errno set when the line could not be written; the file is then as before.
bool sys_append_line(const std::string& path, const std::string& line);

// The running program's own file as the system knows it, in UTF-8; empty when
// it cannot be told. Independent of how the program was started (by a bare
// name from the search path, through a link, from any current folder).
std::string sys_executable_path();

// Opens a file for reading in binary mode by a UTF-8 path, only if it is a
// regular file, and never waits for anything while doing so (a FIFO without a
// writer would hold an ordinary open for ever). Null on failure with errno
// set; when the path names something that is not a regular file, *reason
// (if given) is "is a directory" or "is not a regular file", else null.
FILE* sys_open_regular_file(const char* path, const char** reason);

// The computer's name on the network (its host name); empty when unknown.
std::string sys_host_name();

#ifdef _WIN32
// A wide-character text of Windows (an argument, a path) as UTF-8, the
// encoding the file functions and the toolkit take; empty for null or a text
// that does not convert.
std::string sys_utf8(const wchar_t* text);
#endif

typedef int64_t (*SysClockFn)();
typedef void (*SysSleepFn)(unsigned int ms);
// Test seam: replace the clock and/or the sleep. A null pointer restores the
// real one. A replaced sleep is responsible for advancing a replaced clock.
// The hooks are global to the process; installing and reading them is safe
// from any thread, but only one test fixture should own them at a time.
void sys_time_set_hooks(SysClockFn clock, SysSleepFn sleep);

#endif
