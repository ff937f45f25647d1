/*
 * Starts a program with its three standard streams redirected, collects what it prints and reports
 * how it ended. The constructor forks, feeds the whole input and starts a reader thread; that
 * thread gathers both outputs into result_ under the mutex until they end or Stop() asks it to
 * quit. Wait() polls for the end of reading and then reaps the child, or kills it at the timeout.
 * A negative status_ stands for a child not yet reaped, which is how the destructor knows whether
 * there is still something to kill.
 */
#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Descriptors.h"

namespace {

// A pipe, or a pseudo-terminal of `columns` columns; read end first. Both
// ends close on exec.
bool out_channel(ProgramOut kind, int columns, int fds[2])
{
    if (kind != ProgramOut::Terminal) {
        if (pipe2(fds, O_CLOEXEC) == 0)
            return true;
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return false;
    }
    struct winsize ws = {};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 24;
    if (openpty(&fds[0], &fds[1], nullptr, nullptr, &ws) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return false;
    }
    // openpty takes no close-on-exec flag, so it is set afterwards on both ends.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
}

void close_all(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

} // namespace

ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& args,
                       ProgramSetup setup)
    : setup_(std::move(setup))
{
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        !out_channel(setup_.out, setup_.columns, out)) {
        ADD_FAILURE() << "cannot make the program's streams: " << strerror(errno);
        // Entries still at -1 are skipped, so this works whichever of the three channels failed.
        close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
        readDone_ = true;
        return;
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, which must not change or go away before execv.
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        // The copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 survive execv while
        // the original pipe ends close.
        dup2(in[0], 0);
        dup2(out[1], 1);
        // With SharedPipe both outputs arrive interleaved in result_.out, and the separate error
        // pipe ends at once with nothing in it.
        dup2(setup_.out == ProgramOut::SharedPipe ? out[1] : err[1], 2);
        // The program's own Ctrl+C handling decides, not what the test runner set.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the test runner's exit handlers and buffered
        // output, which the child holds as copies; the parent sees status 127.
        _exit(127);
    }
    // The parent must drop its write ends, or the reader would not see the outputs end when the
    // program exits.
    close_all({in[0], out[1], err[1]});
    if (pid_ < 0) {
        // Never go on with -1: kill(-1, ...) would reach every process.
        ADD_FAILURE() << "fork: " << strerror(errno);
        close_all({in[1], out[0], err[0]});
        readDone_ = true;
        return;
    }
    if (!setup_.input.empty() && !write_all(in[1], setup_.input))
        ADD_FAILURE() << "cannot feed standard input";
    // Gives the program end of file after its input, or right away when there is none.
    close(in[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    reader_ = std::thread([this] { Read(); });
}

ProgramRun::~ProgramRun()
{
    // Only for a run that was not waited for to its end; after Wait() the pid is already reaped
    // and must not be signalled again.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status_ = 128 + SIGKILL;
    }
    Stop();
}

void ProgramRun::Stop()
{
    // The order matters: the reader uses the descriptors until it is joined, so they are closed
    // last. A second call finds no joinable thread and both descriptors at -1, and does nothing.
    stopReading_ = true;
    if (reader_.joinable())
        reader_.join();
    close_all({outFd_, errFd_});
    outFd_ = errFd_ = -1;
}

void ProgramRun::Read()
{
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && !stopReading_) {
        // poll ignores a negative descriptor, so a stream that has ended drops out while the other
        // is still read.
        struct pollfd p[2] = {{outOpen ? outFd_ : -1, POLLIN, 0},
                              {errOpen ? errFd_ : -1, POLLIN, 0}};
        // The 100 ms limit lets the loop notice stopReading_ even when the program prints nothing.
        if (poll(p, 2, 100) < 0 && errno != EINTR)
            break;
        char buf[4096];
        if (outOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(outFd_, buf, sizeof buf);
            if (n > 0) {
                std::string seen;
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    result_.out.append(buf, static_cast<size_t>(n));
                    // The callbacks get a copy of all output so far, not just the new piece, so
                    // text split across two reads can still be matched; they run on this thread
                    // without the mutex.
                    seen = result_.out;
                }
                if (setup_.watch)
                    setup_.watch(pid_, seen);
                if (setup_.closeOutWhen && setup_.closeOutWhen(seen)) {
                    // Closes the reading side while the program may still be writing; on a pipe
                    // its next write then meets SIGPIPE, set back to its default action before
                    // execv.
                    close(outFd_);
                    outFd_ = -1;
                    outOpen = false;
                }
            } else if (n == 0 || errno != EINTR) {
                outOpen = false; // a pseudo-terminal ends in EIO
            }
        }
        if (errOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(errFd_, buf, sizeof buf);
            if (n > 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                result_.err.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                errOpen = false;
            }
        }
    }
    readDone_ = true;
}

ProgramResult ProgramRun::Wait(double timeoutSeconds)
{
    const auto t0 = std::chrono::steady_clock::now();
    while (pid_ > 0 && status_ < 0) {
        int st = 0;
        // Reaped once its output is read to the end.
        if (readDone_ && waitpid(pid_, &st, WNOHANG) == pid_) {
            // An exit code is passed on as it is, a signal becomes 128 plus its number: SIGTERM
            // (15) gives 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() - t0 > std::chrono::duration<double>(timeoutSeconds)) {
            ADD_FAILURE() << "the program did not end within " << timeoutSeconds << " s";
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            status_ = 128 + SIGKILL;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Joins the reader first, so the result copied below is final.
    Stop();
    const std::lock_guard<std::mutex> lock(mutex_);
    ProgramResult r = result_;
    r.status = status_;
    return r;
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          ProgramSetup setup, double timeoutSeconds)
{
    return ProgramRun(program, args, std::move(setup)).Wait(timeoutSeconds);
}
