/*
 * Starts the device simulator as a child process, learns from its first output line where it can
 * be reached, and later follows it through the files in its working folder. The constructor goes
 * through folder, arguments, pipe, fork and the READY line in that order, and marks the object
 * usable only at the very end. Events are found by reading the whole log again at each query, so
 * no reader thread or shared buffer is needed. Stopping also collects the exit status, and it
 * comes before the folder is removed.
 */
#include "SimProcess.h"

#include "HexFiles.h"

#include <gtest/gtest.h>

#include "ConnectManager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

std::string SimProcess::Field(const std::string& line, const std::string& key)
{
    std::string k = key + "=";
    size_t pos = 0;
    for (;;) {
        pos = line.find(k, pos);
        if (pos == std::string::npos)
            return std::string();
        // The key must start the line or follow a space. Looking for "q" in "0.5 ack seq=2 q=3"
        // first hits the end of "seq=", where an "e" stands before it, and goes on to find 3.
        if (pos == 0 || line[pos - 1] == ' ')
            break;
        pos += k.size();
    }
    pos += k.size();
    if (pos < line.size() && line[pos] == '"') {
        std::string v;
        for (size_t i = pos + 1; i < line.size() && line[i] != '"'; ++i) {
            char c = line[i];
            if (c == '\\' && i + 1 < line.size()) {
                // The character after a backslash is taken here, so an escaped quote joins the
                // value and does not end it.
                char e = line[++i];
                if (e == 'n')
                    v += '\n';
                else if (e == 'x' && i + 2 < line.size()) {
                    // For \x41, i stands on the "x": the two digits give the byte 0x41, and
                    // skipping them leaves i on the last one for the loop to step past.
                    v +=
                        static_cast<char>(std::strtoul(line.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                } else
                    v += e;
            } else {
                v += c;
            }
        }
        return v;
    }
    // An unquoted value runs to the next space or to the end of the line.
    size_t end = line.find(' ', pos);
    return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

std::vector<std::string> update_mode_args(std::vector<std::string> args)
{
    if (std::find(args.begin(), args.end(), "--boot-starts") == args.end() &&
        std::find(args.begin(), args.end(), "--never-update") == args.end())
        args.insert(args.end(), {"--boot-starts", "0"});
    return args;
}

void use_connection(SimTransport transport, const std::string& port)
{
    const bool lan = transport == SimTransport::Tcp;
    ConnectManager.SetPortName(port, lan);
    ConnectManager.SetConnectType(lan ? cConnectManager::TypeLan : cConnectManager::TypeSerial);
}

void use_connection(const SimProcess& sim)
{
    use_connection(sim.Transport(), sim.Connection());
}

std::vector<std::string> SimProcess::LogLines() const
{
    return HexFiles::lines(HexFiles::read_text(logPath_));
}

std::vector<std::string> SimProcess::Events(const std::string& event) const
{
    std::vector<std::string> out;
    for (const std::string& line : LogLines()) {
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            continue;
        // The event is the second word and is compared whole: in "0.123 ack-dropped n=1" the word
        // spans positions 6 to 16, so a query for "ack" does not match it.
        size_t end = line.find(' ', sp + 1);
        if (line.compare(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1,
                         event) == 0)
            out.push_back(line);
    }
    return out;
}

std::vector<uint8_t> SimProcess::LoadImage(const SimSession& session) const
{
    return sim_session_image(session);
}

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Tries a real bind and closes the socket at once, so that the simulator can take the same
// address. Text that is not an IPv4 address counts as not free.
bool port_free(const std::string& address, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int one = 1;
    // Lets the bind succeed although closed connections of an earlier test still linger on the
    // address.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

} // namespace

std::string SimProcess::NextLoopbackAddress()
{
    static std::atomic<unsigned> counter{0};
    unsigned pid = static_cast<unsigned>(getpid());
    for (int attempt = 0; attempt < 254; ++attempt) {
        unsigned c = counter++;
        unsigned a = 1 + pid % 254;
        unsigned b = 1 + (pid / 254) % 254;
        unsigned d = 1 + (c + 7 * (pid / (254 * 254))) % 254;
        std::string address =
            "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(d);
        if (port_free(address, 10001))
            return address;
    }
    // Reached when all 254 tries were taken; 255 as the third number lies outside the range tried
    // above.
    return "127." + std::to_string(1 + pid % 254) + ".255.1";
}

// Every early return leaves ok_ false, with the reason in error_. The returns before the fork has
// succeeded also leave pid_ at -1, so Stop() has nothing to signal.
SimProcess::SimProcess(const std::string& binary, SimTransport transport,
                       const std::vector<std::string>& args, const std::string& address,
                       double readyTimeoutSeconds)
    : transport_(transport)
{
    char tmpl[] = "/tmp/zq_sim_XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        ADD_FAILURE() << "zq_device_sim: " << error_;
        return;
    }
    dir_ = tmpl;
    logPath_ = dir_ + "/events.log";
    outDir_ = dir_ + "/sessions";

    std::vector<std::string> argv = {binary, "--log", logPath_, "--out", outDir_};
    bool ownTcp = std::find(args.begin(), args.end(), "--tcp") != args.end();
    if (transport == SimTransport::Pty) {
        link_ = dir_ + "/tty";
        argv.insert(argv.end(), {"--pty", "--link", link_});
    } else if (!ownTcp) {
        address_ = address.empty() ? NextLoopbackAddress() : address;
        argv.insert(argv.end(), {"--tcp", address_ + ":10001"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // execv wants a null-terminated array of pointers. They point into the strings of argv, which
    // must not change from here on.
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(&a[0]);
    cargv.push_back(nullptr);

    int out[2];
    // Both ends close on exec, but the copy that dup2 makes as descriptor 1 stays open, so the
    // simulator holds the pipe only as its standard output.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        ADD_FAILURE() << "zq_device_sim: " << error_;
        return;
    }
    // Taken before the fork: if the test dies before the child's prctl call takes effect, no
    // signal would come, and the child notices by its changed parent.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        close(out[0]);
        close(out[1]);
        ADD_FAILURE() << "zq_device_sim: " << error_;
        return;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(126);
        dup2(out[1], 1);
        execv(cargv[0], cargv.data());
        static const char msg[] = "zq_device_sim: cannot execute the simulator\n";
        ssize_t r = write(2, msg, sizeof msg - 1);
        (void)r;
        _exit(127);
    }
    pid_ = pid;
    // The parent's own write end would keep the pipe open, and a simulator that exits early would
    // not show as end of file.
    close(out[1]);

    std::string got;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(readyTimeoutSeconds);
    bool eof = false;
    while (got.find('\n') == std::string::npos && !eof) {
        // The time left is worked out anew in each round, so output arriving in pieces does not
        // extend the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            eof = true;
    }
    close(out[0]);

    std::string line = got.substr(0, got.find('\n'));
    std::istringstream words(line);
    std::string ready, kind, where;
    words >> ready >> kind >> where;
    if (got.find('\n') == std::string::npos || ready != "READY" || where.empty()) {
        // Stopping first yields the exit status for the message, and leaves no child behind.
        int status = Stop(0.5);
        error_ = "no READY line from " + binary + " within " + std::to_string(readyTimeoutSeconds) +
            " s (got \"" + line + "\", exit status " + std::to_string(status) +
            "; see its standard error above)";
        ADD_FAILURE() << "zq_device_sim: " << error_;
        return;
    }
    if (kind == "tcp") {
        size_t colon = where.rfind(':');
        address_ = where.substr(0, colon);
        port_ = std::atoi(where.c_str() + colon + 1);
    } else {
        slave_ = where;
    }
    ok_ = true;
}

SimProcess::~SimProcess()
{
    Stop();
    if (!dir_.empty() && !std::getenv("ZQ_KEEP_SIM_DIR")) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

int SimProcess::Stop(double graceSeconds)
{
    // A repeated call returns the stored status, so a test may stop the simulator itself before
    // the destructor does.
    if (pid_ < 0)
        return exitStatus_;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
    int status = 0;
    for (;;) {
        // Waiting without blocking lets the loop watch the deadline between its looks.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (r < 0 && errno != EINTR) {
            exitStatus_ = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be ignored, so this wait may block; it also clears the ended child
            // from the process table.
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
            exitStatus_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The system may give the number to another process once the child is collected, so it must
    // not be signalled again.
    pid_ = -1;
    return exitStatus_;
}

std::string SimProcess::CurrentPtySlave() const
{
    char buf[PATH_MAX];
    ssize_t n = readlink(link_.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return std::string();
    // readlink adds no terminating null, so the length it returns bounds the text.
    return std::string(buf, static_cast<size_t>(n));
}

bool SimProcess::WaitForEvent(const std::string& event, const std::string& contains,
                              double timeoutSeconds) const
{
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        // The log is searched before the clock is checked, so even a timeout of 0 looks once.
        // Lines logged before the call count too.
        for (const std::string& line : Events(event))
            if (line.find(contains) != std::string::npos)
                return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<SimSession> SimProcess::Sessions() const
{
    return sim_sessions(outDir_);
}
