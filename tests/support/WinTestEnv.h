// What the Windows test run (scripts/test_windows_wine.sh) hands to the
// Windows-only tests through the environment: the COM ports it mapped, the
// addresses of the native peers it started, and their folders. Header only, so
// that the Linux build of the test helpers is not touched by it.
#ifndef WINTESTENV_H
#define WINTESTENV_H

#include <chrono>
#include <cstdlib>
#include <string>

// The value of an environment variable, empty when unset.
inline std::string win_test_env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Under the test run a missing peer is a failure; a test program started by
// hand without the peers skips those tests instead.
inline bool win_test_strict()
{
    return win_test_env("ZQ_WIN_STRICT") == "1";
}

// Declares `var` with the variable's value, or leaves the test (failed under
// the test run, skipped otherwise) when it is not set.
#define ZQ_WIN_REQUIRE_ENV(var, name)                                                              \
    const std::string var = win_test_env(name);                                                    \
    if (var.empty()) {                                                                             \
        if (win_test_strict())                                                                     \
            FAIL() << name << " is not set: the test run did not provide this peer";               \
        else                                                                                       \
            GTEST_SKIP() << name << " is not set (run scripts/test_windows_wine.sh)";              \
    }

// Seconds of the steady clock since t0, for the real-time bounds of the
// Windows port tests.
inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

#endif
