// Speed of the update: a full-range update of the largest model (2 MiB,
// 8192 Block frames) into the simulated device, run without a window through
// the program's own run engine, over loopback TCP and over a pseudo-terminal.
// Beside it, in the same run and over the same transport, a raw ping-pong of
// the same frames (268 bytes out, the 4-byte acknowledgement back) with plain
// blocking system calls and nothing of the program in between: the floor
// that the transport and the device allow. Printed per transport: time per
// block of the program (the block phase only, so none of the protocol's
// prescribed pauses), of the raw ping-pong, and their ratio.
//
//   bench_update [--sim PATH] [--transport tcp|pty|both] [--rounds N] [--blocks N] [--cpu N]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#ifdef _WIN32
int main()
{
    fputs("bench_update: POSIX only (it starts the simulated device)\n", stderr);
    return 2;
}
#else

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "Connect.h"
#include "ConnectManager.h"
#include "DestSystem.h"
#include "IntelHex.h"
#include "SysTime.h"
#include "UpdateRun.h"

extern char** environ;

namespace {

// The largest model: "KLV/ACQ", byte addressing, 0x1D000000..0x1D1FFFFF,
// identification word 4 at 0x1D1FFFF0, no version word.
const uint32_t FlashStart = 0x1D000000;
const uint32_t FlashBytes = 0x200000;
const uint16_t ModelHw = 4;
// The probe word of the model tried before it, which lies inside its range.
const uint32_t ProbeOtherModel = 0x1D1FEFF4;

// CPU time of this process (user + system): a receive that polls without
// waiting shows here, however busy the rest of the machine is.
double cpuSec()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 +
        (double)u.ru_stime.tv_sec + (double)u.ru_stime.tv_usec / 1e6;
}

double nowSec()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Time per block from the start of one block to the start of the next: the
// mean, and the median, which a machine busy with other work disturbs less.
struct BlockTimes {
    std::vector<double> starts;
    double end = 0;
    double cpuStart = 0, cpuEnd = 0;

    double cpu() const { return starts.empty() ? 0 : (cpuEnd - cpuStart) / (double)starts.size(); }

    double mean() const
    {
        return starts.empty() ? 0 : (end - starts.front()) / (double)starts.size();
    }
    double median() const
    {
        if (starts.empty())
            return 0;
        std::vector<double> d;
        d.reserve(starts.size());
        for (size_t i = 0; i < starts.size(); i++)
            d.push_back((i + 1 < starts.size() ? starts[i + 1] : end) - starts[i]);
        std::nth_element(d.begin(), d.begin() + (long)(d.size() / 2), d.end());
        return d[d.size() / 2];
    }
};

// ---------------------------------------------------------------------------
// The simulated device as a child process

struct Sim {
    pid_t pid = -1;
    std::string where; // "127.0.0.x" or the pty link
    std::string dir;

    bool start(const std::string& binary, bool pty, const std::string& address)
    {
        char tmpl[] = "/tmp/bench_update.XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            return false;
        }
        dir = tmpl;
        std::vector<std::string> args = {binary,      "--boot-starts", "0", "--log",
                                         "/dev/null", "--out",         dir};
        if (pty) {
            where = dir + "/tty";
            args.insert(args.end(), {"--pty", "--link", where});
        } else {
            where = address;
            args.insert(args.end(), {"--tcp", address + ":10001"});
        }
        int out[2];
        if (pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            fprintf(stderr, "bench_update: cannot start %s: %s\n", binary.c_str(), strerror(rc));
            close(out[0]);
            pid = -1;
            return false;
        }
        // Wait for its READY line.
        std::string line;
        double deadline = nowSec() + 10;
        while (line.find('\n') == std::string::npos && nowSec() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[256];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                line.append(buf, (size_t)n);
            }
        }
        close(out[0]);
        if (line.compare(0, 6, "READY ") != 0) {
            fprintf(stderr, "bench_update: the simulated device did not get ready (%s)\n",
                    line.c_str());
            return false;
        }
        return true;
    }

    // The info file of the last session the device stored.
    std::string lastSessionInfo() const
    {
        std::string last;
        DIR* d = opendir(dir.c_str());
        if (!d)
            return last;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.compare(0, 8, "session-") == 0 && n.size() > 4 &&
                n.compare(n.size() - 4, 4, ".txt") == 0 && n > last)
                last = n;
        }
        closedir(d);
        std::string text;
        if (last.empty())
            return text;
        FILE* f = fopen((dir + "/" + last).c_str(), "rb");
        if (!f)
            return text;
        char buf[1024];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, k);
        fclose(f);
        return text;
    }

    ~Sim()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st = 0;
            for (int i = 0; i < 300; i++) {
                if (waitpid(pid, &st, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                usleep(10000);
            }
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
            }
        }
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "bench_update: could not remove %s\n", dir.c_str());
        }
    }
};

// ---------------------------------------------------------------------------
// The update file: the whole flash range programmed (no erased 4-byte unit),
// so the image goes out as 8192 full Block frames.

bool makeSystem(DestSystem& sys, uint32_t blocks)
{
    std::vector<unsigned char> flash(FlashBytes, 0xFF);
    uint32_t x = 0x12345678;
    for (uint32_t i = 0; i < blocks * 256u && i < FlashBytes; i++) {
        x = x * 1664525u + 1013904223u;
        flash[i] = (unsigned char)(x >> 24);
        if (i % 4 == 3 && flash[i] == 0xFF && flash[i - 1] == 0xFF && flash[i - 2] == 0xFF &&
            flash[i - 3] == 0xFF)
            flash[i] = 0;
    }
    // Identification word 4 at 0x1D1FFFF0.
    flash[0x1FFFF0] = 4;
    flash[0x1FFFF1] = 0;
    flash[0x1FFFF2] = 0;
    flash[0x1FFFF3] = 0;

    IntelHex hex;
    std::string text;
    text.reserve(6u << 20);
    for (uint32_t off = 0; off < FlashBytes; off += 32) {
        uint32_t adr = FlashStart + off;
        if ((adr & 0xFFFF) == 0) {
            unsigned char ela[2] = {(unsigned char)(adr >> 24), (unsigned char)(adr >> 16)};
            text += hex.CreateLine(4, 0, ela, 2) + "\n";
        }
        bool erased = true;
        for (int k = 0; k < 32; k++)
            erased = erased && flash[off + k] == 0xFF;
        if (erased)
            continue;
        if (adr == (ProbeOtherModel & ~31u)) {
            // An earlier probe of the model table reads a 32-bit word here;
            // split across two records it is not found, and the data stays.
            const uint32_t cut = ProbeOtherModel - adr + 2;
            text += hex.CreateLine(0, (uint16_t)adr, &flash[off], (int)cut) + "\n";
            text +=
                hex.CreateLine(0, (uint16_t)(adr + cut), &flash[off + cut], (int)(32 - cut)) + "\n";
        } else {
            text += hex.CreateLine(0, (uint16_t)adr, &flash[off], 32) + "\n";
        }
    }
    unsigned char none = 0;
    text += hex.CreateLine(1, 0, &none, 0) + "\n";

    FILE* f = tmpfile();
    if (!f)
        return false;
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    int rc = sys.Read(f);
    fclose(f);
    return rc == 0;
}

// ---------------------------------------------------------------------------
// Frames built here, independently of the program's bus code.

void put32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

uint32_t get32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void seal(unsigned char* frame, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 < len; i += 4)
        sum += get32(frame + i);
    put32(frame + len - 4, ~sum);
}

// A byte stream to the device: a TCP socket or the pseudo-terminal.
struct RawLink {
    int fd = -1;
    ~RawLink()
    {
        if (fd >= 0)
            close(fd);
    }
    // write() and read() move part of what is asked at a time: both loop
    // the same way until all of it has gone or the link has failed.
    template <typename Byte, typename Io> bool transferAll(Byte* p, size_t n, Io io)
    {
        while (n > 0) {
            ssize_t k = io(fd, p, n);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    bool writeAll(const unsigned char* p, size_t n) { return transferAll(p, n, ::write); }
    bool readAll(unsigned char* p, size_t n) { return transferAll(p, n, ::read); }
};

bool openRaw(RawLink& link, bool pty, const std::string& where)
{
    if (pty) {
        link.fd = open(where.c_str(), O_RDWR | O_NOCTTY);
        if (link.fd < 0)
            return false;
        termios t;
        if (tcgetattr(link.fd, &t) != 0)
            return false;
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        return tcsetattr(link.fd, TCSANOW, &t) == 0;
    }
    link.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (link.fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(10001);
    if (inet_pton(AF_INET, where.c_str(), &a.sin_addr) != 1)
        return false;
    return connect(link.fd, (sockaddr*)&a, sizeof a) == 0;
}

// Start the update session by hand, then `blocks` Block frames, each waiting
// for its acknowledgement. False when the device did not answer as expected.
bool rawPingPong(bool pty, const std::string& where, uint32_t blocks, BlockTimes& times)
{
    times = BlockTimes();
    times.starts.reserve(blocks);
    RawLink link;
    if (!openRaw(link, pty, where)) {
        fprintf(stderr, "bench_update: raw open of %s failed: %s\n", where.c_str(),
                strerror(errno));
        return false;
    }
    const unsigned char update[] = "\nUPDATE\n";
    if (!link.writeAll(update, 8))
        return false;
    usleep(200000);
    unsigned char frame[268];
    unsigned char ack[4];
    put32(frame, 0x10000013);
    frame[4] = (unsigned char)ModelHw;
    frame[5] = (unsigned char)(ModelHw >> 8);
    frame[6] = 0;
    frame[7] = 0;
    seal(frame, 12);
    if (!link.writeAll(frame, 12) || !link.readAll(ack, 4) || get32(ack) != 0x10000014) {
        fprintf(stderr, "bench_update: raw start not acknowledged\n");
        return false;
    }
    uint32_t x = 99;
    times.cpuStart = cpuSec();
    for (uint32_t i = 0; i < blocks; i++) {
        times.starts.push_back(nowSec());
        put32(frame, 0x10010013);
        put32(frame + 4, FlashStart + (i % (FlashBytes / 256)) * 256);
        for (int k = 8; k < 264; k++) {
            x = x * 1664525u + 1013904223u;
            frame[k] = (unsigned char)(x >> 24);
        }
        seal(frame, 268);
        if (!link.writeAll(frame, 268) || !link.readAll(ack, 4) || get32(ack) != 0x10010014) {
            fprintf(stderr, "bench_update: raw block %u not acknowledged\n", i);
            return false;
        }
    }
    times.end = nowSec();
    times.cpuEnd = cpuSec();
    const unsigned char rst[] = "\n*RST\n";
    link.writeAll(rst, 6);
    usleep(200000);
    return true;
}

// ---------------------------------------------------------------------------
// The program's run

double pausedSec = 0;
void timedSleep(unsigned int ms)
{
    double t0 = nowSec();
    usleep(ms * 1000u);
    pausedSec += nowSec() - t0;
}

struct ProgramFigures {
    bool ok = false;
    BlockTimes times;  // the block phase: first block to the end frame
    double total = 0;  // whole run, open to close
    double paused = 0; // the protocol's pauses within it
};

ProgramFigures programRun(bool pty, const std::string& where, std::list<DestSystem*>& systems)
{
    ProgramFigures fig;
    if (pty) {
        ConnectManager.SetPortName(where, false);
        ConnectManager.SetConnectType(1);
    } else {
        ConnectManager.SetPortName(where, true);
        ConnectManager.SetConnectType(2);
    }
    fig.times.starts.reserve(FlashBytes / 256);
    UpdateRunDevice dev;
    dev.send = [&](unsigned int adr, unsigned char* data, unsigned short len) {
        if (fig.times.starts.empty())
            fig.times.cpuStart = cpuSec();
        fig.times.starts.push_back(nowSec());
        return connect_snd_update(adr, data, len);
    };
    dev.end = [&](unsigned int sum) {
        fig.times.end = nowSec();
        fig.times.cpuEnd = cpuSec();
        return connect_end_update(sum);
    };
    UpdateRunView view;
    std::string lastText;
    view.show = [&](const std::string& t) { lastText = t; };
    pausedSec = 0;
    // The program's diagnostics (the boot loader line) are not figures.
    fflush(stderr);
    int savedErr = dup(2);
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0)
        dup2(devNull, 2);
    sys_time_set_hooks(nullptr, timedSleep);
    double t0 = nowSec();
    UpdateRunResult r = update_run(systems, view, dev);
    fig.total = nowSec() - t0;
    sys_time_set_hooks(nullptr, nullptr);
    fflush(stderr);
    if (savedErr >= 0) {
        dup2(savedErr, 2);
        close(savedErr);
    }
    if (devNull >= 0)
        close(devNull);
    fig.paused = pausedSec;
    if (r.outcome != UpdateRunOutcome::Finished) {
        fprintf(stderr, "bench_update: the run ended with \"%s\"\n", lastText.c_str());
        return fig;
    }
    fig.ok = !fig.times.starts.empty();
    return fig;
}

int benchTransport(const std::string& simPath, bool pty, int rounds,
                   std::list<DestSystem*>& systems, uint32_t rawBlocks, int index)
{
    const char* name = pty ? "pty" : "tcp";
    Sim sim;
    char address[32];
    snprintf(address, sizeof address, "127.0.%d.%d", 200 + (getpid() % 50), 10 + index);
    if (!sim.start(simPath, pty, address))
        return 1;
    std::vector<double> rawMed, progMed, rawMean, progMean, rawCpu, progCpu;
    ProgramFigures fig;
    BlockTimes r1, r2;
    for (int round = 0; round < rounds; round++) {
        bool ok1 = rawPingPong(pty, sim.where, rawBlocks, r1);
        fig = programRun(pty, sim.where, systems);
        bool ok2 = rawPingPong(pty, sim.where, rawBlocks, r2);
        if (!ok1 || !ok2 || !fig.ok)
            return 1;
        rawMed.push_back((r1.median() + r2.median()) / 2);
        rawMean.push_back((r1.mean() + r2.mean()) / 2);
        progMed.push_back(fig.times.median());
        progMean.push_back(fig.times.mean());
        rawCpu.push_back((r1.cpu() + r2.cpu()) / 2);
        progCpu.push_back(fig.times.cpu());
        std::string info = sim.lastSessionInfo();
        if (info.find("verdict=ok") == std::string::npos) {
            fprintf(stderr, "bench_update: %s: the device did not confirm the image:\n%s\n", name,
                    info.c_str());
            return 1;
        }
        printf("%s round %d: us/block median: program %7.2f raw %7.2f ratio %.3f | mean: program "
               "%7.2f "
               "raw %7.2f ratio %.3f | cpu: program %7.2f raw %7.2f | run %.2f s, pauses %.2f s, "
               "%zu blocks\n",
               name, round + 1, progMed.back() * 1e6, rawMed.back() * 1e6,
               progMed.back() / rawMed.back(), progMean.back() * 1e6, rawMean.back() * 1e6,
               progMean.back() / rawMean.back(), progCpu.back() * 1e6, rawCpu.back() * 1e6,
               fig.total, fig.paused, fig.times.starts.size());
        fflush(stdout);
    }
    // The best round of each: the least disturbed by the rest of the machine.
    auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    printf("%s best of %d: us/block median: program %7.2f raw %7.2f ratio %.3f | mean: program "
           "%7.2f raw %7.2f ratio %.3f (target <= 1.05) | cpu: program %5.2f raw %5.2f, "
           "%+.2f (target <= +1.00)\n",
           name, rounds, best(progMed) * 1e6, best(rawMed) * 1e6, best(progMed) / best(rawMed),
           best(progMean) * 1e6, best(rawMean) * 1e6, best(progMean) / best(rawMean),
           best(progCpu) * 1e6, best(rawCpu) * 1e6, (best(progCpu) - best(rawCpu)) * 1e6);
    fflush(stdout);
    return 0;
}

void usage(FILE* to)
{
    fputs("usage: bench_update [--sim PATH] [--transport tcp|pty|both] [--rounds N] [--blocks N]\n"
          "                    [--cpu N]\n"
          "  --sim PATH      the simulated device (default: the one built beside this program)\n"
          "  --transport T   tcp, pty or both (default both)\n"
          "  --rounds N      program runs per transport, each between two raw runs (default 3)\n"
          "  --blocks N      Block frames of each raw run (default 8192)\n"
          "  --cpu N         run this program and the device on processor N only: the\n"
          "                  ping-pong then never waits for a wake-up from another processor,\n"
          "                  and the figures scatter far less on a shared machine\n",
          to);
}

} // namespace

int main(int argc, char** argv)
{
#ifdef ZQ_DEVICE_SIM
    std::string simPath = ZQ_DEVICE_SIM;
#else
    std::string simPath;
#endif
    std::string transport = "both";
    int rounds = 3;
    long rawBlocks = 8192;
    int cpu = -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--sim" && i + 1 < argc) {
            simPath = argv[++i];
        } else if (a == "--transport" && i + 1 < argc) {
            transport = argv[++i];
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (a == "--blocks" && i + 1 < argc) {
            rawBlocks = atol(argv[++i]);
        } else if (a == "--cpu" && i + 1 < argc) {
            cpu = atoi(argv[++i]);
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (simPath.empty() || rounds < 1 || rawBlocks < 1 || rawBlocks > 1000000 ||
        (transport != "tcp" && transport != "pty" && transport != "both")) {
        usage(stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (cpu >= 0) {
        // The device is started later and inherits the mask.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            fprintf(stderr, "bench_update: processor %d: %s\n", cpu, strerror(errno));
            return 2;
        }
        printf("processor: %d (program and device)\n", cpu);
    }

    DestSystem* sys = new DestSystem;
    if (!makeSystem(*sys, FlashBytes / 256)) {
        fputs("bench_update: the generated update file did not load\n", stderr);
        delete sys;
        return 1;
    }
    std::list<DestSystem*> systems{sys};
    printf("image: %s, %d programmed bytes\n", sys->Id(true).c_str(), sys->Num());

    int rc = 0;
    int index = 0;
    for (const char* t : {"tcp", "pty"}) {
        if (transport == "both" || transport == t)
            rc |= benchTransport(simPath, std::string(t) == "pty", rounds, systems,
                                 (uint32_t)rawBlocks, index++);
    }
    delete sys;
    return rc;
}

#endif
