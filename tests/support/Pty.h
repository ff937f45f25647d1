// A pseudo-terminal pair for the serial tests. The port under test (or the
// program) opens the slave side by its name; the test plays the device on the
// master side and keeps a slave descriptor of its own, to look at the
// terminal's settings and to keep the line up while the port reopens it.
//
//   Pty pty;
//   ASSERT_EQ(port.Open(pty.path, ZQ_SPEED_115200, 8, 1, 'N', 'N'), 0);
//   pty.Send("answer");                  // device to port
//   EXPECT_EQ(pty.Received(), "\nUPDATE\n"); // port to device
//
// Both descriptors close on exec and with the object; a device thread that
// closes the master itself takes it with TakeMaster(). A pair that cannot be
// had is a recorded failure, with master and slave -1. POSIX only.
#ifndef ZQ_TEST_PTY_H
#define ZQ_TEST_PTY_H

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Ok() const { return slave != -1; }

    // Device to port: all of the bytes (the first n); a failed write is a
    // recorded failure.
    void Send(const std::string& bytes);
    void Send(const std::vector<uint8_t>& bytes, size_t n);

    // Waits (at most 2 s) until the slave side holds at least count unread
    // bytes.
    bool Pending(int count);
    // Unread bytes on the slave side now; -1 when they cannot be counted.
    int PendingNow();
    // Port to device: what the port wrote, until it is quiet for quietMs.
    std::string Received(int quietMs = 100);

    // The terminal's settings as the slave side sees them, and its speed.
    termios Settings();
    speed_t Speed();

    // The device side goes away: the port's side sees a hung-up line.
    void CloseMaster();
    // Hands the master over to the caller, who closes it.
    int TakeMaster();

    int master = -1;
    int slave = -1;
    std::string path; // the slave's name
};

#endif
