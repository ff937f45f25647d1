/*
 * Lets a test count its open descriptors and exchange bytes with a socket or terminal. The vector
 * and string forms of write_all pass on to the pointer form.
 */
#include "Descriptors.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int open_descriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    // The count takes in "." and ".." and the descriptor of dir itself, so compare counts only
    // with each other.
    while (readdir(dir))
        ++count;
    closedir(dir);
    return count;
}

bool write_all(int fd, const uint8_t* data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t k = send(fd, data + done, n - done, MSG_NOSIGNAL);
        // A terminal is no socket: send() fails with ENOTSOCK and write() takes over for this
        // pass, its EINTR being retried below.
        if (k < 0 && errno == ENOTSOCK)
            k = write(fd, data + done, n - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

bool write_all(int fd, const std::vector<uint8_t>& bytes)
{
    return write_all(fd, bytes.data(), bytes.size());
}

bool write_all(int fd, const std::string& bytes)
{
    return write_all(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string read_until_quiet(int fd, int quietMs)
{
    std::string got;
    char buf[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, quietMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}
