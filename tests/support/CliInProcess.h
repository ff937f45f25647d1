// zq_update's command line run in the test's own process, through
// zq_update_main, with its report captured; the core's own lines that go to
// the process's streams (boot loader, time-outs) are captured too and put
// behind the report's standard error, out of the test's log.
//
//   CliInProcessResult r = cli_in_process({"info", path});
//   CliInProcessResult w = cli_in_process({"write", path, "--lan", addr},
//       [&](CliIo& io, Capture& out) { io.stopRequested = ...; });
#ifndef ZQ_TEST_CLIINPROCESS_H
#define ZQ_TEST_CLIINPROCESS_H

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Capture.h"
#include "CliApp.h"

struct CliInProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// `setup` completes the program's streams and hooks before it runs; it is
// handed the capture of standard output for hooks that read it.
inline CliInProcessResult cli_in_process(std::vector<std::string> args,
                                         const std::function<void(CliIo&, Capture&)>& setup = {})
{
    args.insert(args.begin(), "zq_update");
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    Capture out, err;
    CliIo io;
    io.out = out.Stream();
    io.err = err.Stream();
    if (setup)
        setup(io, out);
    CliInProcessResult r;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    r.status = zq_update_main(static_cast<int>(argv.size()), argv.data(), io);
    const std::string core = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    r.out = out.Text();
    r.err = err.Text() + core;
    return r;
}

#endif
