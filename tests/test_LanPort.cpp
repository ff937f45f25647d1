// LanPort against loopback servers started by the tests themselves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LanPort.h"
#include "TcpPeer.h"
#include "VirtualTime.h"

namespace {

// A port on which nothing listens: bound (so no one else takes it) but never
// listening, so that a connect is refused.
struct DeadPort {
    DeadPort()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = inet_addr("127.0.0.1");
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~DeadPort() { close(fd); }
    int fd;
    unsigned short port;
};

// A listener whose queue is full and that never accepts: the system drops
// further connection requests, so a connect to it hangs as to a host that
// does not answer. The address is the test's own loopback address; Port()
// is 0 when the queue could not be filled.
struct SilentListener {
    explicit SilentListener(const char* address)
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = inet_addr(address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
            listen(listener, 0) != 0)
            return;
        socklen_t len = sizeof(sa);
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        // Connections until one stays pending.
        for (int i = 0; i < 16; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            fillers.push_back(fd);
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0)
                continue;
            pollfd p{fd, POLLOUT, 0};
            if (errno == EINPROGRESS && poll(&p, 1, 200) == 0) {
                port = ntohs(sa.sin_port);
                return;
            }
        }
    }
    ~SilentListener()
    {
        for (int fd : fillers)
            close(fd);
        close(listener);
    }
    int listener = -1;
    std::vector<int> fillers;
    unsigned short port = 0;
};

std::atomic<int> stopAsked{0};
int stopAfter = 0;
// Says stop from its stopAfter-th question on.
bool stop_after_some()
{
    return ++stopAsked >= stopAfter;
}

// A port connected to a server, with the server side accepted.
class LanPortConnected : public ::testing::Test {
protected:
    void ConnectWith(double timeout)
    {
        ASSERT_EQ(lan.Connect("127.0.0.1", server.port, timeout), LanPort::Connected);
        ASSERT_NE(server.Accept(), -1);
    }
    TcpPeer server;
    LanPort lan;
};

} // namespace

TEST(LanPortTest, ConnectWhereNothingListensReportsTheSystemError)
{
    DeadPort dead;
    LanPort lan;
    testing::internal::CaptureStderr();
    int result = lan.Connect("127.0.0.1", dead.port, 0.9);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, LanPort::ConnectFailed);
    EXPECT_EQ(lan.Staus(), LanPort::ConnectFailed);
    EXPECT_EQ(err, std::string("LanPort::Connect failed: ") + strerror(ECONNREFUSED) + "\n");
}

TEST(LanPortTest, UnreadableAddressFailsToConnect)
{
    LanPort lan;
    testing::internal::CaptureStderr();
    EXPECT_EQ(lan.Connect("not.an.address", 10001, 0.9), LanPort::ConnectFailed);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("LanPort::Connect failed: ", 0), 0u) << err;
}

// Before a connect, and after a failed one (which still holds its socket),
// nothing may reach the system: errno stays as it was and buffers untouched.
// Names and dotted addresses that resolve without asking a DNS server: the
// hosts file's localhost, and addresses, which need no look-up. (A name
// that does not resolve would go to this machine's DNS server: zq_update's
// tests give it a stand-in resolver.)
TEST(LanPortTest, ResolveGivesTheIpv4Address)
{
    struct Case {
        const char* host;
        unsigned char address[4];
    } cases[] = {
        {"localhost", {127, 0, 0, 1}},
        {"127.0.0.1", {127, 0, 0, 1}},
        {"10.0.0.7", {10, 0, 0, 7}},
        {"255.255.255.255", {255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        unsigned char got[4] = {1, 2, 3, 4};
        std::string why;
        ASSERT_TRUE(LanPort::Resolve(c.host, got, &why)) << why;
        EXPECT_EQ(std::vector<unsigned char>(got, got + 4),
                  std::vector<unsigned char>(c.address, c.address + 4));
    }
    unsigned char got[4];
    std::string why;
    EXPECT_FALSE(LanPort::Resolve("", got, &why));
    EXPECT_FALSE(why.empty());
}

TEST(LanPortTest, WriteAndReadRefuseWithoutConnection)
{
    DeadPort dead;
    LanPort never;
    LanPort failed;
    testing::internal::CaptureStderr();
    ASSERT_EQ(failed.Connect("127.0.0.1", dead.port, 0.9), LanPort::ConnectFailed);
    testing::internal::GetCapturedStderr();

    for (LanPort* lan : {&never, &failed}) {
        char buf[8];
        memset(buf, 'x', sizeof(buf));
        std::string text = "kept";
        errno = 4242;
        EXPECT_EQ(lan->Write("abc", 3), LanPort::Failed);
        EXPECT_EQ(lan->Write("abc"), LanPort::Failed);
        EXPECT_EQ(lan->Write(std::string("abc")), LanPort::Failed);
        EXPECT_EQ(lan->Read(buf, 4), LanPort::Failed);
        EXPECT_EQ(lan->Read(&text), LanPort::Failed);
        EXPECT_EQ(errno, 4242) << "a system call was made";
        EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(8, 'x'));
        EXPECT_EQ(text, "kept");
        EXPECT_EQ(lan->Read(buf, 4, 0.01), LanPort::Failed);
    }
    EXPECT_EQ(never.Staus(), LanPort::NeverConnected);
}

TEST(LanPortTest, FourByteConnectFormatsTheAddress)
{
    TcpPeer server("127.0.0.5");
    LanPort lan;
    ASSERT_EQ(lan.Connect(127, 0, 0, 5, server.port, 0.9), LanPort::Connected);
    std::string dest;
    unsigned short port = 0;
    EXPECT_EQ(lan.GetDest(&dest, &port), LanPort::Connected);
    EXPECT_EQ(dest, "127.0.0.5");
    EXPECT_EQ(port, server.port);
    EXPECT_EQ(lan.GetDest(&dest, nullptr), LanPort::Connected);

    const unsigned char bytes[4] = {127, 0, 0, 5};
    LanPort viaPointer;
    ASSERT_EQ(viaPointer.Connect(bytes, server.port, 0.9), LanPort::Connected);
    viaPointer.GetDest(&dest, nullptr);
    EXPECT_EQ(dest, "127.0.0.5");

    // Close keeps status, text and port.
    lan.Close();
    EXPECT_EQ(lan.Staus(), LanPort::Connected);
    EXPECT_EQ(lan.GetDest(&dest, &port), LanPort::Connected);
    EXPECT_EQ(dest, "127.0.0.5");
    EXPECT_EQ(port, server.port);
}

TEST(LanPortTest, OverlongDestinationIsCutNotOverrun)
{
    struct Case {
        std::string text;
        std::string kept;
    };
    const std::string long300(300, '7');
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"1234567890123456789", "1234567890123456789"},  // 19: fits
        {"12345678901234567890", "1234567890123456789"}, // 20: cut
        {long300, long300.substr(0, 19)},
    };
    for (const Case& c : cases) {
        LanPort lan;
        testing::internal::CaptureStderr();
        lan.Connect(c.text.c_str(), 1, 0.9);
        testing::internal::GetCapturedStderr();
        std::string dest;
        lan.GetDest(&dest, nullptr);
        EXPECT_EQ(dest, c.kept) << c.text;
    }
}

TEST_F(LanPortConnected, WriteFormsSendTheirBytes)
{
    ConnectWith(0.9);
    EXPECT_EQ(lan.Write("ab\0cd", 5), 5);
    EXPECT_EQ(lan.Write("ef\0gh"), 2);
    EXPECT_EQ(lan.Write(std::string("ij\0kl", 5)), 5);
    EXPECT_EQ(server.Received(), std::string("ab\0cdefij\0kl", 12));
}

// Writing on a connection the device has dropped must give -1 on every later
// write, never the signal that would end the program.
TEST(LanPortTest, WriteAfterThePeerDroppedFailsWithoutEndingTheProgram)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        TcpPeer server;
        LanPort lan;
        ASSERT_EQ(lan.Connect("127.0.0.1", server.port, 0.9), LanPort::Connected);
        ASSERT_NE(server.Accept(), -1);
        server.ClosePeer(reset);
        int failures = 0;
        for (int i = 0; i < 20; ++i) {
            if (lan.Write("data", 4) == -1)
                ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_GE(failures, 18);
    }
}

// Silence is no closed link; a peer that closed or reset is one, whether a
// read or a write meets it first, until the next connect.
TEST(LanPortTest, PeerClosedTellsAClosedLinkFromSilence)
{
    struct Case {
        const char* name;
        bool reset;
        bool writeFirst;
    } cases[] = {{"closed, read", false, false},
                 {"reset, read", true, false},
                 {"closed, write", false, true},
                 {"reset, write", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer server;
        LanPort lan;
        ASSERT_EQ(lan.Connect("127.0.0.1", server.port, 0.05), LanPort::Connected);
        ASSERT_NE(server.Accept(), -1);
        char buf[8];
        EXPECT_EQ(lan.Read(buf, 4, 0.1), LanPort::Failed);
        EXPECT_FALSE(lan.PeerClosed()) << "a silent peer";
        server.ClosePeer(c.reset);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < 20 && !lan.PeerClosed(); ++i) {
            if (c.writeFirst)
                lan.Write("data", 4);
            else
                lan.Read(buf, 4, 0.05);
        }
        EXPECT_TRUE(lan.PeerClosed());
        lan.Close();
        EXPECT_TRUE(lan.PeerClosed()) << "kept after the close, for whoever asks why";
        ASSERT_EQ(lan.Connect("127.0.0.1", server.port, 0.05), LanPort::Connected);
        EXPECT_FALSE(lan.PeerClosed()) << "a new connection starts whole";
    }
}

TEST_F(LanPortConnected, ReadStoresTheZeroByteBehindTheData)
{
    ConnectWith(0.9);
    char buf[16];

    memset(buf, 'x', sizeof(buf));
    server.Send("abcd");
    EXPECT_EQ(lan.Read(buf, 4), 4); // exactly size bytes: zero at index size
    EXPECT_EQ(std::string(buf, 6), std::string("abcd\0x", 6));

    memset(buf, 'x', sizeof(buf));
    server.Send("ab");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(lan.Read(buf, 8), 2);
    EXPECT_EQ(std::string(buf, 4), std::string("ab\0x", 4));
}

TEST_F(LanPortConnected, ReadTimesOutWithTheSocketTimeout)
{
    ConnectWith(0.1);
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(lan.Read(buf, 4), LanPort::Failed);
    EXPECT_EQ(buf[0], '\0');
}

// With no receive time-out the read waits for data however long it takes.
TEST_F(LanPortConnected, ZeroTimeoutWaitsForData)
{
    ConnectWith(0);
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server.Send("late");
    });
    char buf[8];
    int n = lan.Read(buf, 4);
    late.join();
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::string(buf), "late");
}

// Pieces arriving apart are collected, and recv is never asked for more than
// is still missing: the bytes after the fourth stay for the next read.
TEST_F(LanPortConnected, TimedReadCollectsPiecesAndTakesNoMore)
{
    ConnectWith(0.1);
    std::thread pieces([this] {
        server.Send("AB");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.Send("CDEF");
    });
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    int n = lan.Read(buf, 4, 0.5);
    pieces.join();
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 5), std::string("ABCD\0", 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Only two are left: at the time-out the read hands over what it has.
    EXPECT_EQ(lan.Read(buf, 4, 0.2), 2);
    EXPECT_EQ(std::string(buf, 3), std::string("EF\0", 3));
}

// The time-out counts from the start of the read, however the bytes come: a
// peer that sends a byte now and then, each within the time-out of the last,
// cannot stretch the wait, and a receive never blocks past the deadline for
// the socket's longer time-out (0.9 s here). What came is handed over.
TEST_F(LanPortConnected, TimedReadEndsAtItsDeadlineWhenBytesTrickle)
{
    ConnectWith(0.9);
    std::atomic<bool> stop{false};
    std::thread trickle([this, &stop] {
        for (const char* piece : {"A", "B", "C", "D", "E", "F"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (stop)
                break;
            server.Send(piece);
        }
    });
    char buf[8];
    const auto start = std::chrono::steady_clock::now();
    const int n = lan.Read(buf, 6, 0.5);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    trickle.join();
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string(buf), "AB");
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 0.85); // waiting out the socket's 0.9 s would pass this
}

TEST_F(LanPortConnected, TimedReadWithNothingArrivingFails)
{
    ConnectWith(0.05);
    char buf[8];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lan.Read(buf, 4, 0.2), LanPort::Failed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

// After the peer closed, recv returns 0 at once; the read must still end at
// its time-out, and pause rather than spin (so a replaced clock moves on).
TEST_F(LanPortConnected, TimedReadEndsWhenThePeerClosed)
{
    ConnectWith(0.9);
    server.Send("AB");
    server.ClosePeer();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    VirtualTime vt;
    char buf[8];
    EXPECT_EQ(lan.Read(buf, 4, 0.5), 2); // what came before the close
    EXPECT_GE(vt.Elapsed(), 0.5);
    EXPECT_FALSE(vt.Sleeps().empty());
    EXPECT_EQ(std::string(buf), "AB");
    EXPECT_EQ(lan.Read(buf, 4, 0.5), LanPort::Failed); // and then nothing
}

TEST_F(LanPortConnected, TextReadKeepsTheTextWhenNothingCame)
{
    ConnectWith(0.1);
    std::string text = "old";
    server.Send(std::string("hello\0world", 11));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(lan.Read(&text), 11);
    EXPECT_EQ(text, "hello");      // up to the first zero byte
    EXPECT_LT(lan.Read(&text), 0); // time-out
    EXPECT_EQ(text, "hello");
    server.ClosePeer();
    EXPECT_EQ(lan.Read(&text), 0); // end of stream
    EXPECT_EQ(text, "hello");
}

// The line read itself is proven in test_PortText.cpp; here its wiring to
// the socket.
TEST(LanPortLineRead, ReadsUpToTheLastTerminatorFromTheSocket)
{
    TcpPeer server;
    LanPort lan;
    ASSERT_EQ(lan.Connect("127.0.0.1", server.port, 0.02), LanPort::Connected);
    ASSERT_NE(server.Accept(), -1);
    server.Send("AB\nCD\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    VirtualTime vt;
    vt.SetClockStep(200000000); // each reading 200 ms on
    std::string text = "previous";
    EXPECT_EQ(lan.Read(&text, 2.0, '\n', 2), 5);
    EXPECT_EQ(text, "AB\nCD\n");
}

TEST(LanPortLineRead, NotConnectedRunsToTheTimeoutAndStoresEmptyText)
{
    LanPort lan;
    VirtualTime vt;
    std::string text = "previous";
    EXPECT_EQ(lan.Read(&text, 1.0, '\n', 0), LanPort::Failed);
    EXPECT_EQ(text, "");
    EXPECT_GE(vt.Elapsed(), 1.0);
}

TEST(LanPortTest, ReconnectReleasesThePreviousSocket)
{
    TcpPeer first("127.0.0.6");
    TcpPeer second("127.0.0.7");
    LanPort lan;
    ASSERT_EQ(lan.Connect("127.0.0.6", first.port, 0.9), LanPort::Connected);
    ASSERT_NE(first.Accept(), -1);
    ASSERT_EQ(lan.Connect("127.0.0.7", second.port, 0.9), LanPort::Connected);
    ASSERT_NE(second.Accept(), -1);
    char buf[4];
    EXPECT_EQ(recv(first.conn, buf, sizeof(buf), 0), 0) << "first connection not closed";
    EXPECT_EQ(lan.Write("x", 1), 1);
    EXPECT_EQ(second.Received(), "x");
}

// With a stop check, the port's waits look at it in slices: a connect that
// the peer never answers and a long timed read both end soon after a stop.
// Without one, the read keeps its whole time-out (the other tests).
TEST(LanPortStop, ConnectAndReadEndSoonAfterAStop)
{
    SilentListener silent("127.0.0.9");
    ASSERT_NE(silent.port, 0) << "no pending connection could be made";
    LanPort lan;
    lan.SetStopCheck(stop_after_some);
    stopAsked = 0;
    stopAfter = 3;
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lan.Connect("127.0.0.9", silent.port, 0.9), LanPort::ConnectFailed);
    const double connectSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stopAsked, 3);
    EXPECT_LT(connectSeconds, 1.0) << "a connect the peer does not answer held on";
    EXPECT_EQ(err.rfind("LanPort::Connect failed: ", 0), 0u) << err;

    TcpPeer server;
    stopAfter = 1000000;
    ASSERT_EQ(lan.Connect("127.0.0.1", server.port, 0.9), LanPort::Connected);
    ASSERT_NE(server.Accept(), -1);
    stopAsked = 0;
    stopAfter = 3;
    char buf[8];
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(lan.Read(buf, 4, 60.0), LanPort::Failed);
    const double readSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(stopAsked, 3);
    EXPECT_LT(readSeconds, 1.0);
    // What came before the stop is kept.
    stopAsked = 0;
    server.Send("AB");
    EXPECT_EQ(lan.Read(buf, 4, 60.0), 2);
    EXPECT_EQ(std::string(buf), "AB");
    lan.SetStopCheck(nullptr);
}
