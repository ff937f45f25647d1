// zq_device_sim: a simulated device for update_tool, speaking the device's
// side of the bus protocol over a TCP server or a pseudo-terminal. See
// --help for everything it does.
#include "SimDevice.h"
#include "SimLog.h"
#include "SimOptions.h"

#include <cstdio>
#include <string>

#ifndef _WIN32

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

int gStopPipe[2] = {-1, -1};

void on_stop_signal(int)
{
    int saved = errno;
    char c = 1;
    ssize_t r = write(gStopPipe[1], &c, 1);
    (void)r;
    errno = saved;
}

bool stop_requested()
{
    pollfd p{gStopPipe[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void set_non_blocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes go to whatever line is connected at the moment; pauses end early
// when a stop signal arrives.
class PosixIo : public SimIo {
public:
    explicit PosixIo(SimLog& log) : log_(log) { }
    void Attach(int fd, bool socket)
    {
        fd_ = fd;
        socket_ = socket;
        broken_ = false;
    }
    void Detach() { fd_ = -1; }
    bool Broken() const { return broken_; }

    bool Write(const uint8_t* p, size_t n) override
    {
        log_.Flush();
        if (fd_ < 0 || broken_)
            return false;
        size_t done = 0;
        while (done < n) {
            ssize_t r = socket_ ? send(fd_, p + done, n - done, MSG_NOSIGNAL)
                                : write(fd_, p + done, n - done);
            if (r > 0) {
                done += static_cast<size_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The host does not read: give it a second, then give the answer up
                // rather than hang the device.
                pollfd p2[2] = {{fd_, POLLOUT, 0}, {gStopPipe[0], POLLIN, 0}};
                int pr = poll(p2, 2, 1000);
                if (pr > 0 && !(p2[1].revents & POLLIN) && (p2[0].revents & POLLOUT))
                    continue;
                if (pr < 0 && errno == EINTR)
                    continue;
                log_.Event("output-dropped", "n=" + std::to_string(n - done));
                return false;
            }
            log_.Event("write-failed", std::string("error=") + sim_quote(std::strerror(errno)));
            broken_ = true;
            return false;
        }
        return true;
    }

    bool Pause(unsigned ms) override
    {
        log_.Flush();
        int64_t end = now_ms() + ms;
        for (;;) {
            int64_t left = end - now_ms();
            if (left < 0)
                left = 0;
            pollfd p{gStopPipe[0], POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r > 0)
                return false;
            if (r == 0)
                return true;
            if (errno != EINTR)
                return true;
        }
    }

private:
    SimLog& log_;
    int fd_ = -1;
    bool socket_ = false;
    bool broken_ = false;
};

// Waits for input on fd (or only for the stop pipe when fd < 0). Returns -1
// on stop, 0 on time-out, 1 when fd is ready.
int wait_input(int fd, int timeoutMs)
{
    pollfd p[2] = {{gStopPipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        int r = poll(p, fd >= 0 ? 2 : 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (p[0].revents & POLLIN)
            return -1;
        if (r == 0)
            return 0;
        return 1;
    }
}

int run_tcp(const SimOptions& opt, SimLog& log, SimDevice& dev, PosixIo& io)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(opt.tcpPort);
    if (inet_pton(AF_INET, opt.tcpAddress.c_str(), &sa.sin_addr) != 1) {
        std::fprintf(stderr, "zq_device_sim: not an IPv4 address: %s\n", opt.tcpAddress.c_str());
        return 2;
    }
    auto listenSocket = [&]() -> int {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::fprintf(stderr, "zq_device_sim: socket: %s\n", std::strerror(errno));
            return -1;
        }
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
            std::fprintf(stderr, "zq_device_sim: cannot listen on %s:%u: %s\n",
                         opt.tcpAddress.c_str(), opt.tcpPort, std::strerror(errno));
            close(fd);
            return -1;
        }
        return fd;
    };
    int lfd = listenSocket();
    if (lfd < 0)
        return 1;
    int one = 1;
    // Port 0 leaves the choice to the system: the READY line names the port,
    // and listening again after a reset takes the same one.
    sockaddr_in bound{};
    socklen_t boundLen = sizeof bound;
    unsigned port = opt.tcpPort;
    if (getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0) {
        port = ntohs(bound.sin_port);
        sa.sin_port = bound.sin_port;
    }
    std::string where = opt.tcpAddress + ":" + std::to_string(port);
    log.Event("start", "tcp " + where);
    log.Flush();
    std::printf("READY tcp %s\n", where.c_str());
    std::fflush(stdout);

    int cfd = -1;
    auto drop = [&](const char* reason) {
        close(cfd);
        cfd = -1;
        io.Detach();
        dev.ConnectionLost();
        log.Event("disconnect", std::string("reason=") + reason);
    };
    for (;;) {
        if (cfd < 0) {
            log.Flush();
            int w = wait_input(lfd, -1);
            if (w < 0)
                break;
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            cfd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen,
                          SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (cfd < 0)
                continue;
            setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char ip[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
            log.Event("connect",
                      std::string("peer=") + ip + ":" + std::to_string(ntohs(peer.sin_port)));
            io.Attach(cfd, true);
            continue;
        }
        log.Flush();
        int w = wait_input(cfd, dev.MsUntilDeadline());
        if (w < 0)
            break;
        if (w == 0) {
            dev.Tick();
        } else {
            uint8_t buf[4096];
            ssize_t n = recv(cfd, buf, sizeof buf, 0);
            if (n > 0) {
                dev.Feed(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                drop("peer");
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                drop("error");
                continue;
            }
        }
        if (dev.Stopping())
            break;
        if (dev.TakeDropRequest()) {
            drop("close-after");
        } else if (io.Broken()) {
            drop("write-failed");
        } else if (dev.TakeResetDown()) {
            // A restarting device: no connection, and none taken, for a while.
            drop("reset");
            close(lfd);
            log.Event("down", "ms=" + std::to_string(opt.resetDownMs));
            log.Flush();
            if (wait_input(-1, static_cast<int>(opt.resetDownMs)) < 0)
                return 0;
            lfd = listenSocket();
            if (lfd < 0)
                return 1;
            log.Event("up", "tcp " + where);
        }
    }
    if (cfd >= 0)
        close(cfd);
    close(lfd);
    return 0;
}

unsigned speed_value(speed_t s)
{
    static const struct {
        speed_t code;
        unsigned value;
    } kSpeeds[] = {{B0, 0},          {B50, 50},         {B75, 75},         {B110, 110},
                   {B134, 134},      {B150, 150},       {B200, 200},       {B300, 300},
                   {B600, 600},      {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
                   {B4800, 4800},    {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                   {B57600, 57600},  {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
                   {B921600, 921600}};
    for (const auto& e : kSpeeds)
        if (e.code == s)
            return e.value;
    return static_cast<unsigned>(s);
}

struct Pty {
    int master = -1;
    int slave = -1; // our own, so the master never sees a hang-up
    std::string path;

    bool Open(std::string* error)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            *error = std::string("posix_openpt: ") + std::strerror(errno);
            Close();
            return false;
        }
        char name[PATH_MAX];
        if (ptsname_r(master, name, sizeof name) != 0) {
            *error = std::string("ptsname: ") + std::strerror(errno);
            Close();
            return false;
        }
        path = name;
        slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            *error = "open " + path + ": " + std::strerror(errno);
            Close();
            return false;
        }
        // Raw until the host sets its own mode: no echo of the device's answers
        // back into the device, no line editing of binary frames.
        termios t;
        if (tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
        set_non_blocking(master);
        return true;
    }
    void Close()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
        slave = master = -1;
    }
    // Gives the host up to `ms` to take what the device wrote, so that an
    // answer written just before a drop is not lost with the line: done when
    // the host has read it or has started its next frame. The bytes reach the
    // slave's queue a little after the write, so an empty queue alone proves
    // nothing.
    void Drain(int ms)
    {
        int64_t end = now_ms() + ms;
        bool seen = false;
        while (now_ms() < end) {
            int queued = 0;
            if (ioctl(slave, FIONREAD, &queued) != 0)
                return;
            if (queued > 0)
                seen = true;
            else if (seen)
                return;
            pollfd p[2] = {{gStopPipe[0], POLLIN, 0}, {master, POLLIN, 0}};
            if (poll(p, 2, 2) > 0)
                return;
        }
    }
    unsigned Speed() const
    {
        termios t;
        if (tcgetattr(slave, &t) != 0)
            return 0;
        return speed_value(cfgetispeed(&t));
    }
};

bool point_link(const std::string& link, const std::string& target, std::string* error)
{
    std::string tmp = link + ".tmp";
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
        *error = "cannot link " + link + " to " + target + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Removes the link only while it still points at our slave: never a file
// that someone else put there.
void remove_link(const std::string& link, const std::string& target)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return;
    buf[n] = 0;
    if (target == buf)
        unlink(link.c_str());
}

int run_pty(const SimOptions& opt, SimLog& log, SimDevice& dev, PosixIo& io)
{
    Pty pty;
    std::string error;
    if (!pty.Open(&error) || (!opt.link.empty() && !point_link(opt.link, pty.path, &error))) {
        std::fprintf(stderr, "zq_device_sim: %s\n", error.c_str());
        pty.Close();
        return 1;
    }
    dev.SetSerial(true);
    io.Attach(pty.master, false);
    log.Event("start", "pty " + pty.path + (opt.link.empty() ? "" : " link=" + opt.link));
    log.Flush();
    std::printf("READY pty %s\n", pty.path.c_str());
    std::fflush(stdout);

    int rc = 0;
    for (;;) {
        log.Flush();
        int w = wait_input(pty.master, dev.MsUntilDeadline());
        if (w < 0)
            break;
        if (w == 0) {
            dev.Tick();
        } else {
            // The speed is read before the bytes: it is the speed the host had set
            // when it wrote them, unless it changed it within these microseconds.
            log.SetSuffix("speed=" + std::to_string(pty.Speed()));
            uint8_t buf[4096];
            ssize_t n = read(pty.master, buf, sizeof buf);
            if (n > 0)
                dev.Feed(buf, static_cast<size_t>(n));
        }
        if (dev.Stopping())
            break;
        if (dev.TakeDropRequest() || io.Broken()) {
            // Closing the master with our own slave descriptor makes every host
            // read and write on the old slave fail; the device then comes back on
            // a new pseudo-terminal. The new one is in place, and the link moved
            // to it, before the old one goes: a host that reopens the link the
            // moment its line fails finds the device there, never a dangling
            // link.
            std::string old = pty.path;
            pty.Drain(1000);
            Pty next;
            if (!next.Open(&error) ||
                (!opt.link.empty() && !point_link(opt.link, next.path, &error))) {
                next.Close();
                log.Event("error", sim_quote(error));
                std::fprintf(stderr, "zq_device_sim: %s\n", error.c_str());
                rc = 1;
                break;
            }
            pty.Close();
            io.Detach();
            dev.ConnectionLost();
            pty = next;
            io.Attach(pty.master, false);
            log.SetSuffix(std::string());
            log.Event("pty-reopen", "old=" + old + " path=" + pty.path);
        }
    }
    if (!opt.link.empty())
        remove_link(opt.link, pty.path);
    pty.Close();
    return rc;
}

// Everything after the options: the stop signals, the output folder, the log
// and the device on its transport until it is stopped.
int run(const SimOptions& opt)
{
    if (pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "zq_device_sim: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    struct sigaction sa { };
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!opt.outDir.empty() && mkdir(opt.outDir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "zq_device_sim: cannot create %s: %s\n", opt.outDir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    SimLog log;
    if (!log.Open(opt.logFile)) {
        std::fprintf(stderr, "zq_device_sim: cannot open log %s: %s\n", opt.logFile.c_str(),
                     std::strerror(errno));
        return 1;
    }
    PosixIo io(log);
    SimDevice dev(opt, log, io);
    int rc = opt.pty ? run_pty(opt, log, dev, io) : run_tcp(opt, log, dev, io);
    log.SetSuffix(std::string());
    log.Event("stop", stop_requested() ? "signal" : "error");
    log.Flush();
    close(gStopPipe[0]);
    close(gStopPipe[1]);
    return rc;
}

} // namespace

#endif

int main(int argc, char** argv)
{
    SimOptions opt;
    std::string error;
    int r = sim_parse_options(argc, argv, &opt, &error);
    if (r == 1) {
        std::fputs(sim_help_text().c_str(), stdout);
        return 0;
    }
#ifdef _WIN32
    std::fputs("zq_device_sim: this build runs on POSIX systems only\n", stderr);
    return 2;
#else
    if (r != 0) {
        std::fprintf(stderr, "zq_device_sim: %s\n", error.c_str());
        return 2;
    }
    return run(opt);
#endif
}
