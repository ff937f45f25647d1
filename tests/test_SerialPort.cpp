// SerialPort on pseudo-terminals. The port under test opens the slave side by
// its name; the test plays the device on the master side and keeps a slave
// descriptor of its own to look at the terminal's settings.
//
// A pseudo-terminal has no line: it carries no parity, no stop bits and no
// control lines, so these tests can check what the port records and applies
// to the terminal, and the bytes that pass, not the signal on a wire.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Descriptors.h"
#include "HexFiles.h"
#include "Pty.h"
#include "SerialPort.h"
#include "VirtualTime.h"

namespace {

struct Params {
    std::string name;
    SerialSpeed speed = 0;
    int databits = 0;
    int stopbits = 0;
    char parity = 0;
    char flow = 0;
    int open = -1;
};

// Whether this system's pseudo-terminals accept a character size or parity
// other than 8N (some refuse them, others silently keep 8N): the expected
// setter result for such a value, which the port passes on.
int pty_result_for(tcflag_t csize, tcflag_t parity)
{
    Pty pty;
    if (!pty.Ok())
        return -99;
    termios t = pty.Settings();
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD)) | csize | parity;
    return tcsetattr(pty.slave, TCSANOW, &t);
}

Params get(SerialPort& port)
{
    Params p;
    p.open = port.GetParameter(&p.name, &p.speed, &p.databits, &p.stopbits, &p.parity, &p.flow);
    return p;
}

std::string all_bytes()
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    return all;
}

} // namespace

TEST(SerialPortOpen, MissingDeviceFailsAndKeepsTheName)
{
    const std::string names[] = {
        "/dev/does-not-exist-zq",
        "",
        std::string(5000, 'x'),
        "/tmp/../nonexistent/\x01\x7f\xff/ttyS0",
    };
    for (const std::string& name : names) {
        SerialPort port;
        EXPECT_EQ(port.Open(name, B9600, 8, 1, 'N', 'N'), SerialPort::OpenFailed);
        EXPECT_EQ(port.GetName(), name);
        EXPECT_EQ(get(port).open, 0);
        EXPECT_EQ(port.Write("x"), -1);
    }
}

// The name comes from the settings file: a path that opens but is no terminal
// must be refused before anything is written to it, and not stay open.
TEST(SerialPortOpen, PathThatIsNoTerminalIsRefused)
{
    char file[] = "/tmp/zq_serial_test_XXXXXX";
    int fd = mkstemp(file);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, "original", 8), 8);
    close(fd);

    for (const char* path : {static_cast<const char*>(file), "/dev/null", "/tmp"}) {
        SCOPED_TRACE(path);
        SerialPort port;
        int before = open_descriptors();
        EXPECT_EQ(port.Open(path, B9600, 8, 1, 'N', 'N'), SerialPort::OpenFailed);
        EXPECT_EQ(open_descriptors(), before) << "descriptor left open";
        EXPECT_EQ(get(port).open, 0);
        EXPECT_EQ(port.GetName(), path);
        EXPECT_EQ(port.Write("written"), -1);
        unsigned char bytes[3] = {1, 2, 3};
        EXPECT_EQ(port.WriteB(bytes, 3), -1);
    }
    EXPECT_EQ(HexFiles::read_text(file), "original");
    unlink(file);
}

TEST(SerialPortOpen, FailureBitsLeaveTheDeviceOpenWithTheRestApplied)
{
    struct Case {
        SerialSpeed speed;
        int databits, stopbits;
        char parity, flow;
        int result;
    };
    const Case cases[] = {
        {B9600, 8, 1, 'N', 'N', SerialPort::Ok},
        {B115200, 8, 2, 'n', 'h', SerialPort::Ok},
        {static_cast<SerialSpeed>(12345), 8, 1, 'N', 'N', SerialPort::SpeedNotApplied},
        {B9600, 9, 1, 'N', 'N', SerialPort::DatabitsNotApplied},
        {B9600, 8, 3, 'N', 'N', SerialPort::StopbitsNotApplied},
        {B9600, 8, 1, 'M', 'N', SerialPort::ParityNotApplied},
        {B9600, 8, 1, 'N', 'X', SerialPort::FlowNotApplied},
        {B9600, 4, 0, 'S', '?',
         SerialPort::DatabitsNotApplied | SerialPort::StopbitsNotApplied |
             SerialPort::ParityNotApplied | SerialPort::FlowNotApplied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.databits << c.parity << c.stopbits << " flow " << c.flow);
        Pty pty;
        SerialPort port;
        EXPECT_EQ(port.Open(pty.path, c.speed, c.databits, c.stopbits, c.parity, c.flow), c.result);
        EXPECT_EQ(get(port).open, 1);

        // Raw mode reached the terminal whatever was refused.
        termios t = pty.Settings();
        EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 1);
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        if (!(c.result & SerialPort::SpeedNotApplied)) {
            EXPECT_EQ(cfgetospeed(&t), c.speed);
        }
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopbits == 2);
    }
}

// Data bits and parity reach the record; whether the terminal takes them is
// the terminal's answer, passed on as the failure bit.
TEST(SerialPortOpen, DataBitsAndParityAsTheTerminalTakesThem)
{
    const int seven = pty_result_for(CS7, 0);
    const int even = pty_result_for(CS8, PARENB);
    Pty pty;
    SerialPort port;
    // Once the record holds a value the terminal refuses, every later
    // application of the record fails as well.
    int expected = SerialPort::Ok;
    bool stuck = seven != SerialPort::Applied;
    if (stuck)
        expected |= SerialPort::DatabitsNotApplied | SerialPort::StopbitsNotApplied;
    if (stuck || even != SerialPort::Applied) {
        stuck = true;
        expected |= SerialPort::ParityNotApplied;
    }
    if (stuck)
        expected |= SerialPort::FlowNotApplied | SerialPort::FinalApplyFailed;
    EXPECT_EQ(port.Open(pty.path, B9600, 7, 1, 'e', 'N'), expected);
    Params p = get(port);
    EXPECT_EQ(p.open, 1);
    EXPECT_EQ(p.databits, 7);
    EXPECT_EQ(p.parity, 'E');
}

TEST(SerialPortOpen, ParametersReadBackAfterOpen)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'H'), SerialPort::Ok);
    Params p = get(port);
    EXPECT_EQ(p.open, 1);
    EXPECT_EQ(p.name, pty.path);
    EXPECT_EQ(p.speed, static_cast<SerialSpeed>(B115200));
    EXPECT_EQ(p.databits, 8);
    EXPECT_EQ(p.stopbits, 1);
    EXPECT_EQ(p.parity, 'N');
    EXPECT_EQ(p.flow, 'H');

    // A second open of the same object releases the first device.
    Pty other;
    int before = open_descriptors();
    ASSERT_EQ(port.Open(other.path, B9600, 8, 2, 'N', 'S'), SerialPort::Ok);
    EXPECT_EQ(open_descriptors(), before);
    p = get(port);
    EXPECT_EQ(p.name, other.path);
    EXPECT_EQ(p.speed, static_cast<SerialSpeed>(B9600));
    EXPECT_EQ(p.databits, 8);
    EXPECT_EQ(p.stopbits, 2);
    EXPECT_EQ(p.parity, 'N');
    EXPECT_EQ(p.flow, 'S');

    port.Close();
    EXPECT_EQ(get(port).open, 0);
    EXPECT_EQ(port.GetName(), other.path);
}

// Setters without a device (a valid value still recorded), with a refused
// value, and applied.
TEST(SerialPortSetters, ResultsWithAndWithoutDevice)
{
    struct Case {
        const char* what;
        int (*set)(SerialPort&);
        int withDevice; // result with a device open
        bool recorded;  // a valid value, recorded also without device
        void (*check)(const Params&);
        tcflag_t csize = 0; // not 0: the terminal decides (see PtyResultFor)
        tcflag_t parity = 0;
    };
    const Case cases[] = {
        {"speed 115200", [](SerialPort& s) { return s.SetSpeed(B115200); }, SerialPort::Applied,
         true, [](const Params& p) { EXPECT_EQ(p.speed, static_cast<SerialSpeed>(B115200)); }},
        {"bad speed code",
         [](SerialPort& s) { return s.SetSpeed(static_cast<SerialSpeed>(12345)); },
         SerialPort::ValueRefused, false, nullptr},
        {"data bits 5", [](SerialPort& s) { return s.SetDatabits(5); }, SerialPort::Applied, true,
         [](const Params& p) { EXPECT_EQ(p.databits, 5); }, CS5, 0},
        {"data bits 8", [](SerialPort& s) { return s.SetDatabits(8); }, SerialPort::Applied, true,
         [](const Params& p) { EXPECT_EQ(p.databits, 8); }},
        {"data bits 9", [](SerialPort& s) { return s.SetDatabits(9); }, SerialPort::ValueRefused,
         false, nullptr},
        {"stop bits 2", [](SerialPort& s) { return s.SetStopbit(2); }, SerialPort::Applied, true,
         [](const Params& p) { EXPECT_EQ(p.stopbits, 2); }},
        {"stop bits 0", [](SerialPort& s) { return s.SetStopbit(0); }, SerialPort::ValueRefused,
         false, nullptr},
        {"parity e", [](SerialPort& s) { return s.SetParity('e'); }, SerialPort::Applied, true,
         [](const Params& p) { EXPECT_EQ(p.parity, 'E'); }, CS8, PARENB},
        {"parity O", [](SerialPort& s) { return s.SetParity('O'); }, SerialPort::Applied, true,
         [](const Params& p) { EXPECT_EQ(p.parity, 'O'); }, CS8, PARENB | PARODD},
        {"parity n", [](SerialPort& s) { return s.SetParity('n'); }, SerialPort::Applied, true,
         [](const Params& p) { EXPECT_EQ(p.parity, 'N'); }},
        {"parity M", [](SerialPort& s) { return s.SetParity('M'); }, SerialPort::ValueRefused,
         false, nullptr},
        {"flow h", [](SerialPort& s) { return s.SetFlow('h', 0x11, 0x13); }, SerialPort::Applied,
         true, [](const Params& p) { EXPECT_EQ(p.flow, 'H'); }},
        {"flow S", [](SerialPort& s) { return s.SetFlow('S', 0x11, 0x13); }, SerialPort::Applied,
         true, [](const Params& p) { EXPECT_EQ(p.flow, 'S'); }},
        {"options 0", [](SerialPort& s) { return s.SetOptions(0); }, SerialPort::Applied, false,
         nullptr},
        {"options 7", [](SerialPort& s) { return s.SetOptions(7); }, 7, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SerialPort none;
        EXPECT_EQ(c.set(none), SerialPort::NoDevice);
        if (c.recorded && c.check)
            c.check(get(none));

        Pty pty;
        SerialPort port;
        ASSERT_EQ(port.Open(pty.path, B9600, 8, 1, 'N', 'N'), SerialPort::Ok);
        EXPECT_EQ(c.set(port), c.csize ? pty_result_for(c.csize, c.parity) : c.withDevice);
        if (c.check)
            c.check(get(port));
    }
}

TEST(SerialPortSetters, AppliedValuesReachTheTerminal)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B9600, 8, 1, 'N', 'N'), SerialPort::Ok);
    ASSERT_EQ(port.SetSpeed(B115200), SerialPort::Applied);
    termios applied = pty.Settings();
    EXPECT_EQ(cfgetispeed(&applied), static_cast<speed_t>(B115200));
    ASSERT_EQ(port.SetStopbit(2), SerialPort::Applied);
    EXPECT_TRUE(pty.Settings().c_cflag & CSTOPB);
    ASSERT_EQ(port.SetFlow('S', 0x11, 0x13), SerialPort::Applied);
    termios t = pty.Settings();
    EXPECT_TRUE(t.c_iflag & IXANY);
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
}

// N clears PARENB only; E after O must clear PARODD again.
TEST(SerialPortSetters, ParityLettersInEitherCase)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B9600, 8, 1, 'N', 'N'), SerialPort::Ok);
    const struct {
        char letter;
        char seen;
    } steps[] = {{'o', 'O'}, {'e', 'E'}, {'O', 'O'}, {'n', 'N'},
                 {'E', 'E'}, {'N', 'N'}, {'x', 'N'}};
    for (const auto& s : steps) {
        port.SetParity(s.letter);
        EXPECT_EQ(get(port).parity, s.seen) << s.letter;
    }
}

// A refused flow letter leaves both flow controls cleared in the record.
TEST(SerialPortSetters, RefusedFlowLetterClearsFlowControl)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B9600, 8, 1, 'N', 'H'), SerialPort::Ok);
    EXPECT_EQ(get(port).flow, 'H');
    EXPECT_EQ(port.SetFlow('X', 0x11, 0x13), SerialPort::ValueRefused);
    EXPECT_EQ(get(port).flow, 'N');
    ASSERT_EQ(port.SetFlow('S', 0x11, 0x13), SerialPort::Applied);
    EXPECT_EQ(port.SetFlow('?', 0x11, 0x13), SerialPort::ValueRefused);
    EXPECT_EQ(get(port).flow, 'N');
}

TEST(SerialPortIo, EveryByteValuePassesUnchangedBothWays)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    const std::string all = all_bytes();

    std::string out = all + all;
    EXPECT_EQ(port.WriteB(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(out.size())),
              512);
    EXPECT_EQ(pty.Received(), out);

    pty.Send(all);
    ASSERT_TRUE(pty.Pending(256));
    unsigned char in[300];
    memset(in, 0xAA, sizeof(in));
    EXPECT_EQ(port.ReadB(in, 256, 1.0, 256), 256);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 256), all);
    EXPECT_EQ(in[256], 0xAA);
}

TEST(SerialPortIo, PlainReadsDoNotWait)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    char buf[16];
    EXPECT_EQ(port.Read(buf, 16), -1);
    unsigned char ubuf[16];
    EXPECT_EQ(port.ReadB(ubuf, 16), -1);

    pty.Send("0123456789");
    ASSERT_TRUE(pty.Pending(10));
    EXPECT_EQ(port.ReadB(ubuf, 4), 4);
    EXPECT_EQ(port.Read(buf, 16), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");

    EXPECT_EQ(port.Write("text"), 4);
    EXPECT_EQ(pty.Received(), "text");

    port.Close();
    EXPECT_EQ(port.ReadB(ubuf, 4), -1);
    EXPECT_EQ(port.Write("x"), -1);
}

TEST(SerialPortIo, TextReadUpToTheFirstZeroByte)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    std::string text = "old";
    EXPECT_EQ(port.Read(&text), -1);
    EXPECT_EQ(text, "old");
    pty.Send(std::string("hi\0there", 8));
    ASSERT_TRUE(pty.Pending(8));
    EXPECT_EQ(port.Read(&text), 8);
    EXPECT_EQ(text, "hi");
}

TEST(SerialPortTimedRead, NothingArrivingTimesOut)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    VirtualTime vt;
    unsigned char buf[12];
    EXPECT_EQ(port.ReadB(buf, 12, 0.5, 12), SerialPort::Failed);
    EXPECT_GE(vt.Elapsed(), 0.5);
}

TEST(SerialPortTimedRead, MinimumCountReachedInTime)
{
    struct Case {
        std::string pending;
        int size, minCount, result;
    };
    const Case cases[] = {
        {"ABCDEFGHIJKL", 12, 12, 12},
        {"ABCDEFGHIJKLMN", 12, 12, 12}, // never more than size
        {"ABCDEFGH", 12, 4, 8},         // a read may bring more than the minimum
        {"ABC", 12, 4, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pending);
        Pty pty;
        SerialPort port;
        ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
        pty.Send(c.pending);
        ASSERT_TRUE(pty.Pending(static_cast<int>(c.pending.size())));
        VirtualTime vt;
        unsigned char buf[16];
        memset(buf, 0, sizeof(buf));
        EXPECT_EQ(port.ReadB(buf, c.size, 0.5, c.minCount), c.result);
        if (c.result > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(c.result)),
                      c.pending.substr(0, static_cast<size_t>(c.result)));
            EXPECT_EQ(buf[c.size], 0) << "read past size";
        }
    }
}

TEST(SerialPortTimedRead, PiecesArrivingApartAreCollected)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    std::thread device([&pty] {
        pty.Send("hello ");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.Send("world!");
    });
    unsigned char buf[16];
    int n = port.ReadB(buf, 12, 1.0, 12);
    device.join();
    EXPECT_EQ(n, 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 12), "hello world!");
}

// The line read itself is proven in test_PortText.cpp; here its wiring to
// the terminal.
TEST(SerialPortLineRead, ReadsUpToTheLastTerminatorFromTheTerminal)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    pty.Send("AB\nCD\n");
    ASSERT_TRUE(pty.Pending(6));
    VirtualTime vt;
    std::string text = "previous";
    EXPECT_EQ(port.Read(&text, 2.0, '\n', 2), 5);
    EXPECT_EQ(text, "AB\nCD\n");
}

// Flush reads in pieces of 255 and goes on while a piece brings more than 250.
TEST(SerialPortFlush, DiscardsPendingInput)
{
    for (int pending : {0, 100, 300, 255 * 3 + 100, 255 * 3 + 251, 4000}) {
        SCOPED_TRACE(pending);
        Pty pty;
        SerialPort port;
        ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
        pty.Send(std::string(static_cast<size_t>(pending), 'z'));
        ASSERT_TRUE(pty.Pending(pending));
        port.Flush();
        EXPECT_EQ(pty.PendingNow(), 0);
    }
}

// A device that keeps talking at a serial pace does not hold Flush: it ends
// after a read that brought 250 bytes or fewer, while the input goes on.
TEST(SerialPortFlush, EndsUnderContinuousInput)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    pty.Send(std::string(1000, 'a'));
    ASSERT_TRUE(pty.Pending(1000));
    std::atomic<bool> stop{false};
    std::atomic<bool> talking{true};
    std::thread device([&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stop && std::chrono::steady_clock::now() < end) {
            if (write(pty.master, "0123456789012345678901234567890123456789", 40) < 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        talking = false;
    });
    port.Flush();
    bool stillTalking = talking;
    stop = true;
    device.join();
    EXPECT_TRUE(stillTalking) << "Flush waited for the input to stop";
}

// The serial receive adapter's wait: it sleeps until input arrives, not for
// its whole wait, and tells a line that hung up from one that is quiet.
TEST(SerialPortWait, ReadWaitWakesOnInputAndReportsAHangUp)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    unsigned char buf[16];
    EXPECT_EQ(port.ReadWait(buf, 16, 20), 0) << "quiet line";
    EXPECT_FALSE(port.HungUp()) << "a quiet line is no hang-up";
    pty.Send("abc");
    ASSERT_TRUE(pty.Pending(3));
    EXPECT_EQ(port.ReadWait(buf, 16, 0), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");

    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.Send("d");
    });
    const auto t0 = std::chrono::steady_clock::now();
    const int n = port.ReadWait(buf, 16, 10000);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    device.join();
    EXPECT_EQ(n, 1);
    EXPECT_LT(took, 5.0) << "the wait did not wake when the byte came";

    pty.CloseMaster();
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ReadWait(buf, 16, 10000), SerialPort::Failed) << "hung up";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), 5.0);
    EXPECT_TRUE(port.HungUp());
    port.Close();
    EXPECT_EQ(port.ReadWait(buf, 16, 10), SerialPort::Failed) << "no device";
    EXPECT_TRUE(port.HungUp()) << "kept after the close, for whoever asks why";
    Pty next;
    ASSERT_EQ(port.Open(next.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    EXPECT_FALSE(port.HungUp()) << "a new line starts whole";
}

// The wait for a due answer sleeps in the terminal's own read. It must end
// when the first byte comes (not when the whole read is satisfied), give up
// after its tenth of a second, tell a hang-up apart, and leave the
// descriptor non-blocking for every other call.
TEST(SerialPortWait, ReadAnswerWakesOnInputAndLeavesThePortNonBlocking)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    unsigned char buf[16];

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ReadAnswer(buf, 16), 0) << "quiet line";
    EXPECT_FALSE(port.HungUp()) << "a quiet line is no hang-up";
    const double quiet =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(quiet, 0.09);
    EXPECT_LT(quiet, 5.0);

    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pty.Send("a");
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        pty.Send("bcd");
    });
    EXPECT_EQ(port.ReadAnswer(buf, 4), 1) << "the read waited past its first byte";
    EXPECT_EQ(buf[0], 'a');
    device.join();
    ASSERT_TRUE(pty.Pending(3));
    EXPECT_EQ(port.ReadAnswer(buf, 16), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "bcd");

    errno = 0;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Read(reinterpret_cast<char*>(buf), 16), -1);
    EXPECT_EQ(errno, EAGAIN) << "the descriptor stayed blocking";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.05);

    pty.CloseMaster();
    EXPECT_EQ(port.ReadAnswer(buf, 16), SerialPort::Failed) << "hung up";
    EXPECT_TRUE(port.HungUp());
    // A write meets the hang-up as well, before any read has.
    Pty other;
    ASSERT_EQ(port.Open(other.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    other.CloseMaster();
    EXPECT_LT(port.WriteB(buf, 4), 0);
    EXPECT_TRUE(port.HungUp());
    port.Close();
    EXPECT_EQ(port.ReadAnswer(buf, 16), SerialPort::Failed) << "no device";
}

// A pty passes what is written straight to its other side, so its output
// queue is empty at once; a stalled adapter needs real hardware.
TEST(SerialPortWait, DrainReturnsOnceTheQueueIsEmpty)
{
    SerialPort none;
    EXPECT_EQ(none.Drain(100), SerialPort::Failed);
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B9600, 8, 1, 'N', 'N'), SerialPort::Ok);
    EXPECT_EQ(port.Write("\nUpdate\n"), 8);
    EXPECT_EQ(port.Drain(300), SerialPort::Ok);
    EXPECT_EQ(pty.Received(), "\nUpdate\n");
}

TEST(SerialPortList, ZeroOrNegativeCountListsNothing)
{
    SerialPort port;
    EXPECT_TRUE(port.GetPortList(0).empty());
    EXPECT_TRUE(port.GetPortList(-5).empty());
}

TEST(SerialPortList, NamesComeInFamilyOrder)
{
    SerialPort port;
    std::vector<std::string> list = port.GetPortList(50);
    int lastFamily = 0;
    for (const std::string& name : list) {
        int family = name.rfind("/dev/ttyUSB", 0) == 0 ? 1
            : name.rfind("/dev/ttyACM", 0) == 0        ? 2
            : name.rfind("/dev/ttyS", 0) == 0          ? 3
                                                       : 0;
        EXPECT_NE(family, 0) << name;
        EXPECT_GE(family, lastFamily) << name;
        lastFamily = family;
    }
}

TEST(SerialPortList, ListingLeavesTheOpenDeviceAlone)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, B115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    port.GetPortList(4);
    EXPECT_EQ(get(port).open, 1);
    EXPECT_EQ(port.Write("still"), 5);
    EXPECT_EQ(pty.Received(), "still");
}

// The port listing keeps the ports this user cannot open, with the reason,
// and leaves out the names without a port behind them. The reasons come from
// the probe given; the real probe is tried on a pseudo-terminal closed to
// everybody (as root, which opens it anyway, that part says nothing).
namespace {

int fake_probe(const std::string& path)
{
    struct Row {
        const char* path;
        int err;
    } rows[] = {
        {"/dev/ttyUSB0", 0},     {"/dev/ttyUSB1", ENOENT}, {"/dev/ttyACM0", EACCES},
        {"/dev/ttyACM1", EBUSY}, {"/dev/ttyS0", ENODEV},   {"/dev/ttyS1", EIO},
        {"/dev/ttyS2", ENXIO},   {"/dev/ttyS3", EPERM},
    };
    for (const Row& r : rows)
        if (path == r.path)
            return r.err;
    return ENOENT;
}

} // namespace

TEST(SerialPortList, PortsThatDoNotOpenAreListedWithTheReason)
{
    const std::vector<std::string> candidates = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0",
                                                 "/dev/ttyACM1", "/dev/ttyS0",   "/dev/ttyS1",
                                                 "/dev/ttyS2",   "/dev/ttyS3"};
    const std::vector<SerialPortEntry> got = SerialPort::ListPorts(candidates, fake_probe);
    const std::vector<std::pair<std::string, int>> want = {{"/dev/ttyUSB0", 0},
                                                           {"/dev/ttyACM0", EACCES},
                                                           {"/dev/ttyACM1", EBUSY},
                                                           {"/dev/ttyS3", EPERM}};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].name, want[i].first);
        EXPECT_EQ(got[i].openErrno, want[i].second) << got[i].name;
    }

    Pty pty;
    ASSERT_TRUE(pty.Ok());
    EXPECT_EQ(SerialPort::ProbePort(pty.path), 0);
    ASSERT_EQ(chmod(pty.path.c_str(), 0), 0) << strerror(errno);
    const std::vector<SerialPortEntry> closed =
        SerialPort::ListPorts({pty.path, "/dev/zq-no-such-port"}, SerialPort::ProbePort);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].name, pty.path);
    if (geteuid() != 0) {
        EXPECT_EQ(closed[0].openErrno, EACCES);
    }
}
