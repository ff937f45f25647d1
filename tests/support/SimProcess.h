// Runs the simulated device (tools/zq_device_sim) as a child process of a
// test, and reads what it logged and stored.
//
//   #include "SimProcess.h"
//   SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "0"});
//   ASSERT_TRUE(sim.Ok()) << sim.Error();
//   // connect to sim.Address() (a fresh 127.x.y.z), port sim.Port() (10001)
//   ...
//   std::vector<SimSession> s = sim.Sessions();     // finished sessions
//   std::vector<uint8_t> image = sim.LoadImage(s[0]); // the device's flash image
//
// With SimTransport::Pty the host opens sim.PtyPath(), a symbolic link that
// follows the device also when --close-after moves it to a new
// pseudo-terminal.
//
// The constructor starts the program, passes --log, --out (and --tcp or
// --pty --link) itself, and waits for its READY line; on failure Ok() is
// false, Error() says why and a non-fatal test failure has been recorded.
// The destructor always stops the program (SIGTERM, then SIGKILL after a
// grace period) and removes its working folder (kept when the environment
// variable ZQ_KEEP_SIM_DIR is set, for a look after a failure). The child
// also receives SIGTERM if the test process dies.
//
// Event log lines look like "0.123 EVENT key=value ...": see
// `zq_device_sim --help` and the events used in tests/test_sim.cpp (start,
// connect, disconnect, text, skip, control, frame, ident, boot-start,
// session-open, block, ack, refuse, ack-dropped, delay, session-end,
// session-abort, reset, drop-connection, pty-reopen, discard, stop). On the
// pseudo-terminal each line ends with "speed=N".
//
// POSIX only.
#ifndef ZQ_TEST_SIM_PROCESS_H
#define ZQ_TEST_SIM_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "SimSessions.h"

enum class SimTransport { Tcp, Pty };


class SimProcess {
public:
    // Starts `binary` (pass ZQ_DEVICE_SIM) with `args` added after the
    // options the harness sets. For TCP, `address` empty takes
    // NextLoopbackAddress(); port 10001 unless args hold their own --tcp.
    SimProcess(const std::string& binary, SimTransport transport,
               const std::vector<std::string>& args = {},
               const std::string& address = std::string(), double readyTimeoutSeconds = 10.0);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }

    // TCP: the listening address ("127.a.b.c") and port.
    const std::string& Address() const { return address_; }
    int Port() const { return port_; }
    SimTransport Transport() const { return transport_; }
    // Where the host connects: Address() over TCP, PtyPath() over the
    // pseudo-terminal.
    const std::string& Connection() const
    {
        return transport_ == SimTransport::Tcp ? address_ : link_;
    }
    // Pty: the stable link to the slave, and the slave it pointed to at READY.
    const std::string& PtyPath() const { return link_; }
    const std::string& PtySlave() const { return slave_; }
    // The slave the link points to now (changes after --close-after).
    std::string CurrentPtySlave() const;

    // The lines of one event ("ack", "session-end", ...), in order.
    std::vector<std::string> Events(const std::string& event) const;
    // Waits until a line of `event` containing `contains` is logged; true
    // when found in time. For events that have no answer the host could wait
    // for (a reset, a disconnect).
    bool WaitForEvent(const std::string& event, const std::string& contains = std::string(),
                      double timeoutSeconds = 5.0) const;

    // Finished sessions, in order.
    std::vector<SimSession> Sessions() const;
    std::vector<uint8_t> LoadImage(const SimSession& session) const;

    // SIGTERM; after `graceSeconds` SIGKILL. Returns the exit status (0 for a
    // clean stop), or -1 when it had to be killed or was not running.
    int Stop(double graceSeconds = 3.0);

    // A loopback address that no other test of this machine is handed at the
    // same time: derived from the process id and a per-process counter, and
    // checked by binding port 10001 on it. Never 127.0.0.x.
    static std::string NextLoopbackAddress();

    // Value of "key=" in a log line ("" when absent); quoted values unquoted.
    static std::string Field(const std::string& line, const std::string& key);

private:
    // Every log line so far.
    std::vector<std::string> LogLines() const;

    SimTransport transport_;
    bool ok_ = false;
    std::string error_;
    int pid_ = -1;
    int exitStatus_ = -1;
    std::string address_;
    int port_ = 0;
    std::string link_;
    std::string slave_;
    std::string dir_;
    std::string logPath_;
    std::string outDir_;
};

// The device's arguments for a test that wants it in update mode at once:
// "--boot-starts 0" added unless they set --boot-starts or --never-update.
std::vector<std::string> update_mode_args(std::vector<std::string> args);

// Makes a port the program's remembered connection (ConnectManager): a LAN
// address for TCP, a serial port for a pseudo-terminal.
void use_connection(SimTransport transport, const std::string& port);
// The same for the device's Connection().
void use_connection(const SimProcess& sim);

#endif
