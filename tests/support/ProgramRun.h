// A built program of the project (zq_update) run in a process of its own, as
// a shell runs it: standard input fed from a text, standard output a pipe, a
// pseudo-terminal or the pipe that standard error shares (`2>&1`). Both
// outputs are read from the start, so a program that writes much never
// blocks while the test does something else. POSIX only.
//
//   ProgramResult r = run_program(ZQ_UPDATE_CLI, {"info", path});
//   ProgramRun station(ZQ_UPDATE_CLI, {"station", ...});  // runs meanwhile
//   ... ; ProgramResult s = station.Wait(60);
#ifndef ZQ_TEST_PROGRAMRUN_H
#define ZQ_TEST_PROGRAMRUN_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ProgramResult {
    int status = -1; // the exit status; 128 + the signal that ended it
    std::string out;
    std::string err;
};

enum class ProgramOut { Pipe, Terminal, SharedPipe };

struct ProgramSetup {
    std::string input; // all of standard input; it ends after it
    ProgramOut out = ProgramOut::Pipe;
    int columns = 100; // of the pseudo-terminal
    // Sees the standard output read so far, each time more came; may signal
    // the program.
    std::function<void(pid_t, const std::string& out)> watch;
    // Once true, the reader of standard output goes away (as `| head` does).
    std::function<bool(const std::string& out)> closeOutWhen;
};

class ProgramRun {
public:
    ProgramRun(const std::string& program, const std::vector<std::string>& args,
               ProgramSetup setup = {});
    // A program still running is killed.
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Waits for its end and its output; a program that has not ended within
    // `timeoutSeconds` is killed and the test fails.
    ProgramResult Wait(double timeoutSeconds);

private:
    void Read();
    void Stop();

    ProgramSetup setup_;
    pid_t pid_ = -1;
    int status_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::mutex mutex_;
    ProgramResult result_;
    std::atomic<bool> readDone_{false};
    std::atomic<bool> stopReading_{false};
    std::thread reader_;
};

// Starts the program and waits for it.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          ProgramSetup setup = {}, double timeoutSeconds = 120);

#endif
