// What one command shares with the core's plain function pointers while it
// runs: its streams, how much of the core's diagnostics standard error gets,
// the reporter of the write in progress, and the boot requests the device
// answered. The bus takes plain functions, so the session in progress is
// the one reachable from them; there is at most one at a time.
#ifndef CLISESSION_H
#define CLISESSION_H

#include <string>

struct CliIo;
class CliReporter;

// How much of the core's diagnostics standard error gets: nothing with
// --quiet, the boot loader line and the run's error lines by default, the
// bus's long waits and the phases' times as well with --verbose.
enum class CliVerbosity { Quiet, Normal, Verbose };

// For the length of a command, the core's diagnostic lines go to the
// command's standard error, whole (otherwise they would go to the process's
// streams as the window program writes them, standard output included,
// without line ends).
class CliSession {
public:
    CliSession(const CliIo& io, CliVerbosity verbosity);
    ~CliSession();
    CliSession(const CliSession&) = delete;
    CliSession& operator=(const CliSession&) = delete;

    // Writes one diagnostic line, whole, unless the verbosity hides it.
    // `detail`: shown only with --verbose.
    void Diagnostic(bool detail, const std::string& text);
    // The user asked to stop, or the output can no longer be written.
    bool StopNow() const;
    // The most boot requests one opening of the connection sent: the device
    // answered them, so it is there but does not enter update mode.
    int BootRoundsSeen() const { return bootRoundsSeen_; }

private:
    friend class CliBusHooks;
    const CliIo& io_;
    CliVerbosity verbosity_;
    // While a command talks to a device: its streams and its reporter.
    const CliIo* deviceIo_ = nullptr;
    CliReporter* report_ = nullptr;
    int bootRoundsSeen_ = 0;
};

// While one command talks to a device: the bus asks for stop requests during
// its pauses and waits, and tells the reporter (when there is one) of its
// boot requests; Ctrl+C is a stop request.
class CliBusHooks {
public:
    CliBusHooks(CliSession& session, const CliIo& io, CliReporter* report);
    ~CliBusHooks();
    CliBusHooks(const CliBusHooks&) = delete;
    CliBusHooks& operator=(const CliBusHooks&) = delete;

private:
    CliSession& session_;
};

#endif
