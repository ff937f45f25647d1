/*
 * Opens both ends of a pseudo-terminal, sends bytes in and reads them back through the master end,
 * and looks at the line from the slave end: the unread counts, the settings and the speed are all
 * taken there. A descriptor of -1 stands for one not held, which is what closing and handing over
 * rely on.
 */
#include "Pty.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Descriptors.h"

Pty::Pty()
{
    char name[128] = "";
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        master = slave = -1;
        return;
    }
    path = name;
    // Programs the test starts must not inherit either end: a copy of the master would keep the
    // line up after CloseMaster().
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty()
{
    CloseMaster();
    if (slave != -1)
        close(slave);
}

void Pty::Send(const std::string& bytes)
{
    if (!write_all(master, bytes))
        ADD_FAILURE() << "write to the pseudo-terminal: " << strerror(errno);
}

void Pty::Send(const std::vector<uint8_t>& bytes, size_t n)
{
    if (!write_all(master, bytes.data(), n))
        ADD_FAILURE() << "write to the pseudo-terminal: " << strerror(errno);
}

bool Pty::Pending(int count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int n = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // FIONREAD only counts the unread bytes and leaves them for the port.
        if (ioctl(slave, FIONREAD, &n) == 0 && n >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

int Pty::PendingNow()
{
    int n = -1;
    ioctl(slave, FIONREAD, &n);
    return n;
}

std::string Pty::Received(int quietMs)
{
    return read_until_quiet(master, quietMs);
}

termios Pty::Settings()
{
    termios t{};
    tcgetattr(slave, &t);
    return t;
}

speed_t Pty::Speed()
{
    termios t = Settings();
    return cfgetospeed(&t);
}

void Pty::CloseMaster()
{
    if (master != -1)
        close(master);
    master = -1;
}

int Pty::TakeMaster()
{
    int fd = master;
    // With -1 here the destructor leaves the descriptor to its new owner.
    master = -1;
    return fd;
}
