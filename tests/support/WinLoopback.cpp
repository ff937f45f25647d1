// The Windows build's SimProcess::NextLoopbackAddress, for the window tests
// that need an address where nothing listens (the simulated device itself is
// a POSIX child and not started from the Windows tests): the address the test
// run reserved for that (ZQ_WIN_UNUSED_LAN), else one of the loopback range
// derived from the process id, outside 127.0.0.x like the POSIX one.
#include "SimProcess.h"

#include <process.h>

#include <atomic>
#include <string>

#include "WinTestEnv.h"

std::string SimProcess::NextLoopbackAddress()
{
    const std::string reserved = win_test_env("ZQ_WIN_UNUSED_LAN");
    if (!reserved.empty())
        return reserved;
    static std::atomic<unsigned> counter{0};
    const unsigned pid = static_cast<unsigned>(_getpid());
    return "127." + std::to_string(1 + pid % 254) + "." + std::to_string(1 + (pid / 254) % 254) +
        "." + std::to_string(1 + counter++ % 254);
}
