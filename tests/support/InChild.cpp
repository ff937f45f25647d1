/*
 * Forks, runs the body in the child and carries its text back through a pipe; the exit status
 * tells a normal end from a crash.
 */
#include "InChild.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

std::string run_in_child(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "FAIL pipe";
    // Buffered stdio text would otherwise be copied into the child and could come out twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string out = body();
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    // With this write end open, the read loop would not reach end of file.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // Read before waitpid: a child blocked on a full pipe could not exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "FAIL child ended abnormally: " + out;
    return out;
}
