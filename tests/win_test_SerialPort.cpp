// The serial port's Windows code on the Win32 communication functions, run
// under Wine: COM5 of the Wine prefix is a pseudo-terminal whose other end is
// a native echo peer started by scripts/test_windows_wine.sh. The peer sends
// back every byte it receives and records the line speed it finds on the
// terminal, so a speed is checked where it arrives, not only in the DCB.
// Control lines (RTS/CTS, DTR) do not exist on a pseudo-terminal.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SerialPort.h"
#include "WinTestEnv.h"

namespace {

// The echo peer's record: line speed (baud) and bytes echoed so far.
struct PeerStatus {
    unsigned long speed = 0;
    unsigned long bytes = 0;
};

PeerStatus read_peer_status(const std::string& path)
{
    PeerStatus st;
    std::ifstream in(path);
    std::string key;
    unsigned long value;
    while (in >> key >> value) {
        if (key == "speed")
            st.speed = value;
        else if (key == "bytes")
            st.bytes = value;
    }
    return st;
}

// Waits until the peer has echoed more than `before` bytes (at most 2 s).
PeerStatus peer_status_after(const std::string& path, unsigned long before)
{
    auto t0 = std::chrono::steady_clock::now();
    PeerStatus st = read_peer_status(path);
    while (st.bytes <= before && seconds_since(t0) < 2.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        st = read_peer_status(path);
    }
    return st;
}

std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    unsigned x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = i < 256 ? static_cast<unsigned char>(i) : static_cast<unsigned char>(x >> 16);
    }
    return v;
}

// Sends the bytes and collects their echo; returns what came back.
std::vector<unsigned char> round_trip(SerialPort& port, std::vector<unsigned char> out)
{
    std::vector<unsigned char> back(out.size() + 16);
    int written = port.WriteB(out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(written, static_cast<int>(out.size()));
    int n =
        port.ReadB(back.data(), static_cast<int>(out.size()), 3.0, static_cast<int>(out.size()));
    back.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return back;
}

class SerialPortWin : public ::testing::Test {
protected:
    void SetUp() override
    {
        com = win_test_env("ZQ_WIN_ECHO_COM");
        status = win_test_env("ZQ_WIN_ECHO_STATUS");
        if (com.empty() || status.empty()) {
            if (win_test_strict())
                FAIL() << "ZQ_WIN_ECHO_COM / ZQ_WIN_ECHO_STATUS not set: no echo peer";
            GTEST_SKIP() << "no echo peer (run scripts/test_windows_wine.sh)";
        }
    }
    std::string com;
    std::string status;
};

} // namespace

// The connection manager opens at 9600 baud and switches to 115200: both
// speeds must reach the line and read back, with bytes going both ways.
TEST_F(SerialPortWin, SpeedsReachTheLineAndReadBack)
{
    struct Case {
        const char* what;
        SerialSpeed open;
        SerialSpeed after; // 0: no switch
    };
    const Case cases[] = {
        {"open at 9600", ZQ_SPEED_9600, 0},
        {"open at 115200", ZQ_SPEED_115200, 0},
        {"open at 9600, switch to 115200", ZQ_SPEED_9600, ZQ_SPEED_115200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SerialPort port;
        ASSERT_EQ(port.Open(com, c.open, 8, 1, 'N', 'N'), SerialPort::Ok);
        SerialSpeed expect = c.open;
        if (c.after) {
            EXPECT_EQ(port.SetSpeed(c.after), SerialPort::Applied)
                << "SetCommState refused the speed";
            expect = c.after;
        }
        std::string name;
        SerialSpeed speed = 0;
        int databits = 0, stopbits = 0;
        char parity = 0, flow = 0;
        EXPECT_EQ(port.GetParameter(&name, &speed, &databits, &stopbits, &parity, &flow), 1);
        EXPECT_EQ(name, com);
        EXPECT_EQ(speed, expect);
        EXPECT_EQ(databits, 8);
        EXPECT_EQ(stopbits, 1);
        EXPECT_EQ(parity, 'N');
        EXPECT_EQ(flow, 'N');

        unsigned long before = read_peer_status(status).bytes;
        std::vector<unsigned char> ping = {'p', 'i', 'n', 'g'};
        EXPECT_EQ(round_trip(port, ping), ping);
        PeerStatus st = peer_status_after(status, before);
        EXPECT_EQ(st.speed, static_cast<unsigned long>(expect)) << "the line runs at another speed";
    }
}

// The bus frames are binary: every byte value, line ends, XON/XOFF and zero
// bytes included, must pass unchanged in both directions.
TEST_F(SerialPortWin, EveryByteValuePassesBothWays)
{
    SerialPort port;
    ASSERT_EQ(port.Open(com, ZQ_SPEED_115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    std::vector<unsigned char> out = pattern(256 + 1500, 7);
    std::vector<unsigned char> back = round_trip(port, out);
    ASSERT_EQ(back.size(), out.size());
    auto diff = std::mismatch(out.begin(), out.end(), back.begin());
    EXPECT_TRUE(diff.first == out.end())
        << "first difference at byte " << (diff.first - out.begin());

    // The text writes used by the connection manager.
    EXPECT_EQ(port.Write("\nUpdate\n"), 8);
    std::string line;
    EXPECT_EQ(port.Read(&line, 2.0, '\n', 0), 7);
    EXPECT_EQ(line, "\nUpdate\n");
}

// Reads never wait on Windows either (ReadIntervalTimeout MAXDWORD): with
// nothing pending the plain read gives 0 at once, the timed read -1 after its
// time-out.
TEST_F(SerialPortWin, ReadsWithNothingPendingReturnAtOnce)
{
    SerialPort port;
    ASSERT_EQ(port.Open(com, ZQ_SPEED_115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    port.Flush();
    unsigned char buf[32];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ReadB(buf, 16), 0);
    char cbuf[32];
    EXPECT_EQ(port.Read(cbuf, 16), 0);
    EXPECT_LT(seconds_since(t0), 0.2) << "a plain read waited";

    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ReadB(buf, 12, 0.3, 12), SerialPort::Failed);
    double waited = seconds_since(t0);
    EXPECT_GE(waited, 0.3);
    EXPECT_LT(waited, 1.5);
}

TEST_F(SerialPortWin, FlushDropsWhatHasArrived)
{
    SerialPort port;
    ASSERT_EQ(port.Open(com, ZQ_SPEED_115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    unsigned long before = read_peer_status(status).bytes;
    std::vector<unsigned char> out = pattern(700, 3);
    ASSERT_EQ(port.WriteB(out.data(), static_cast<int>(out.size())), 700);
    peer_status_after(status, before + 699);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port.Flush();
    unsigned char buf[64];
    EXPECT_EQ(port.ReadB(buf, 64), 0) << "input left after Flush";
}

// Names that give no serial device: nothing stays open, the name is kept, and
// plain reads and writes fail with Windows' 0.
TEST_F(SerialPortWin, PortsThatCannotBeOpened)
{
    struct Case {
        const char* what;
        std::string name;
        int result;
    };
    const Case cases[] = {
        {"no such port", "COM9", SerialPort::OpenFailed},
        {"name longer than the device path", std::string(40, 'C'), SerialPort::OpenFailed},
        {"empty name", "", SerialPort::OpenFailed},
        {"a device that is no serial port", "NUL", SerialPort::OpenRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SerialPort port;
        EXPECT_EQ(port.Open(c.name, ZQ_SPEED_9600, 8, 1, 'N', 'N'), c.result);
        EXPECT_EQ(port.GetName(), c.name);
        EXPECT_EQ(port.GetParameter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0)
            << "a device was left open";
        unsigned char b[4] = {1, 2, 3, 4};
        EXPECT_EQ(port.WriteB(b, 4), 0);
        EXPECT_EQ(port.ReadB(b, 4), 0);
        EXPECT_EQ(port.SetSpeed(ZQ_SPEED_115200), SerialPort::NoDevice);
    }
}

// The serial receive adapter's wait: it looks at the input queue every
// millisecond (on the fine system timer), so it ends when the echo arrives,
// not when its wait is over. Wine's timing says little about the real
// millisecond; that it ends early and reports what came is what counts.
TEST_F(SerialPortWin, InputWaitEndsWhenTheEchoArrives)
{
    SerialPort port;
    ASSERT_EQ(port.Open(com, ZQ_SPEED_115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    port.Flush();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port.WaitInput(100), 0) << "quiet line";
    EXPECT_GE(seconds_since(t0), 0.09);

    unsigned char out = 0x5A;
    ASSERT_EQ(port.WriteB(&out, 1), 1);
    t0 = std::chrono::steady_clock::now();
    EXPECT_GT(port.WaitInput(10000), 0);
    EXPECT_LT(seconds_since(t0), 5.0) << "the wait did not end when the echo came";
    unsigned char in[8] = {0};
    EXPECT_EQ(port.ReadWait(in, 8, 0), 1);
    EXPECT_EQ(in[0], 0x5A);

    out = 0xA5;
    ASSERT_EQ(port.WriteB(&out, 1), 1);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ReadWait(in, 8, 10000), 1);
    EXPECT_EQ(in[0], 0xA5);
    EXPECT_LT(seconds_since(t0), 5.0);

    // The wait for a due answer: the same look, bounded by its tenth.
    EXPECT_EQ(port.ReadAnswer(in, 8), 0) << "quiet line";
    out = 0x3C;
    ASSERT_EQ(port.WriteB(&out, 1), 1);
    EXPECT_EQ(port.ReadAnswer(in, 8), 1);
    EXPECT_EQ(in[0], 0x3C);

    EXPECT_EQ(port.Write("\nUpdate\n"), 8);
    EXPECT_EQ(port.Drain(300), SerialPort::Ok);
    port.Flush();

    port.Close();
    EXPECT_EQ(port.WaitInput(10), SerialPort::Failed);
    EXPECT_EQ(port.ReadWait(in, 8, 10), SerialPort::Failed);
    EXPECT_EQ(port.ReadAnswer(in, 8), SerialPort::Failed);
    EXPECT_EQ(port.Drain(10), SerialPort::Failed);
}

// A failed open leaves no device behind, also when a port was open before.
TEST_F(SerialPortWin, FailedReopenClosesTheFormerPort)
{
    SerialPort port;
    ASSERT_EQ(port.Open(com, ZQ_SPEED_9600, 8, 1, 'N', 'N'), SerialPort::Ok);
    EXPECT_EQ(port.Open("COM9", ZQ_SPEED_9600, 8, 1, 'N', 'N'), SerialPort::OpenFailed);
    EXPECT_EQ(port.GetParameter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    unsigned char b = 0x55;
    EXPECT_EQ(port.WriteB(&b, 1), 0);
}

// The port list probes COM0..COM49 with handles of its own and leaves the
// object's open port alone.
TEST_F(SerialPortWin, PortListFindsTheMappedPortAndLeavesTheOpenOneUsable)
{
    SerialPort probe;
    std::vector<std::string> list = probe.GetPortList(50);
    EXPECT_NE(std::find(list.begin(), list.end(), com), list.end()) << com << " not listed";
    EXPECT_TRUE(probe.GetPortList(0).empty());
    std::vector<std::string> few = probe.GetPortList(5); // COM0..COM4
    EXPECT_EQ(std::find(few.begin(), few.end(), com), few.end()) << "probed beyond the count";

    SerialPort port;
    ASSERT_EQ(port.Open(com, ZQ_SPEED_115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    port.GetPortList(50);
    EXPECT_EQ(port.GetParameter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    std::vector<unsigned char> ping = {'s', 't', 'i', 'l', 'l'};
    EXPECT_EQ(round_trip(port, ping), ping);
}

// The setters change the DCB and apply it to the open port; GetParameter reads
// the DCB back. A pseudo-terminal keeps 8 data bits and no parity whatever it
// is told (and Wine then refuses some settings), so data bits and parity are
// checked in the DCB only; what they, mark/space parity and RTS/CTS do on a
// wire only real hardware shows.
TEST_F(SerialPortWin, SettersApplyAndReadBack)
{
    SerialPort port;
    ASSERT_EQ(port.Open(com, ZQ_SPEED_9600, 8, 1, 'N', 'N'), SerialPort::Ok);
    struct Step {
        const char* what;
        int (*set)(SerialPort&);
        int result;
        int stopbits;
        char flow;
    };
    const Step steps[] = {
        {"2 stop bits", [](SerialPort& p) { return p.SetStopbit(2); }, SerialPort::Applied, 2, 'N'},
        {"3 stop bits refused", [](SerialPort& p) { return p.SetStopbit(3); },
         SerialPort::ValueRefused, 2, 'N'},
        {"1 stop bit", [](SerialPort& p) { return p.SetStopbit(1); }, SerialPort::Applied, 1, 'N'},
        {"9 data bits refused", [](SerialPort& p) { return p.SetDatabits(9); },
         SerialPort::ValueRefused, 1, 'N'},
        {"parity X refused", [](SerialPort& p) { return p.SetParity('X'); },
         SerialPort::ValueRefused, 1, 'N'},
        {"software flow", [](SerialPort& p) { return p.SetFlow('S', 0x11, 0x13); },
         SerialPort::Applied, 1, 'S'},
        {"unknown flow letter: none", [](SerialPort& p) { return p.SetFlow('X', 0x11, 0x13); },
         SerialPort::Applied, 1, 'N'},
        {"options 0 applies", [](SerialPort& p) { return p.SetOptions(0); }, SerialPort::Applied, 1,
         'N'},
        {"options 5 returned", [](SerialPort& p) { return p.SetOptions(5); }, 5, 1, 'N'},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        int r = s.set(port);
        if (s.result == SerialPort::Applied) {
            EXPECT_NE(r, 0) << "not applied"; // Applied, or 0 when SetCommState failed
        } else {
            EXPECT_EQ(r, s.result);
        }
        int databits = 0, stopbits = 0;
        char parity = 0, flow = 0;
        EXPECT_EQ(port.GetParameter(nullptr, nullptr, &databits, &stopbits, &parity, &flow), 1);
        EXPECT_EQ(databits, 8);
        EXPECT_EQ(stopbits, s.stopbits);
        EXPECT_EQ(parity, 'N');
        EXPECT_EQ(flow, s.flow);
    }

    // Parity letters, either case, as the DCB holds them.
    const std::pair<char, char> letters[] = {
        {'e', 'E'}, {'O', 'O'}, {'m', 'M'}, {'S', 'S'}, {'N', 'N'}};
    for (const auto& l : letters) {
        SCOPED_TRACE(l.first);
        int r = port.SetParity(l.first);
        char parity = 0;
        port.GetParameter(nullptr, nullptr, nullptr, nullptr, &parity, nullptr);
        EXPECT_EQ(parity, l.second);
        if (l.second == 'N') {
            EXPECT_NE(r, 0) << "8N1 not applied";
        }
    }
    // After all that the line still carries bytes.
    std::vector<unsigned char> ping = {0x00, 0x11, 0x13, 0xFF};
    EXPECT_EQ(round_trip(port, ping), ping);
}
