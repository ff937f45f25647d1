// The LAN port's Windows code on Winsock 2.2, against loopback servers of the
// test's own: the socket library started and ended in pairs (the program is
// not the only user of Winsock in a process), the receive time-out handed over
// in milliseconds, the system's error text on a failed connect, and data both
// ways through send/recv.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "LanPort.h"
#include "WinTestEnv.h"

namespace {

// Keeps Winsock started for the test's own sockets.
class WinsockUser {
public:
    WinsockUser() { ok_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
    ~WinsockUser()
    {
        if (ok_)
            WSACleanup();
    }
    bool Ok() const { return ok_; }

private:
    WSADATA data_;
    bool ok_ = false;
};

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
class LoopServer {
public:
    LoopServer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (listener_ == INVALID_SOCKET ||
            bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(listener_, 4) != 0)
            return;
        int len = sizeof(a);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopServer()
    {
        if (client_ != INVALID_SOCKET)
            closesocket(client_);
        if (listener_ != INVALID_SOCKET)
            closesocket(listener_);
    }
    unsigned short Port() const { return port_; }

    // Takes the next pending connection (waits at most 2 s).
    bool Accept()
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener_, &set);
        timeval tv = {2, 0};
        if (select(0, &set, nullptr, nullptr, &tv) != 1)
            return false;
        if (client_ != INVALID_SOCKET)
            closesocket(client_);
        client_ = accept(listener_, nullptr, nullptr);
        return client_ != INVALID_SOCKET;
    }
    SOCKET Client() const { return client_; }

    bool Send(const std::string& bytes)
    {
        return send(client_, bytes.data(), static_cast<int>(bytes.size()), 0) ==
            static_cast<int>(bytes.size());
    }
    // Collects `count` bytes (waits at most 2 s).
    std::string Receive(size_t count)
    {
        std::string got;
        auto t0 = std::chrono::steady_clock::now();
        while (got.size() < count && seconds_since(t0) < 2.0) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(client_, &set);
            timeval tv = {0, 100000};
            if (select(0, &set, nullptr, nullptr, &tv) != 1)
                continue;
            char buf[512];
            int n = recv(client_, buf, static_cast<int>(sizeof(buf)), 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // True when the peer has closed its end (recv gives 0) within 2 s.
    bool PeerClosed(SOCKET s)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv = {2, 0};
        if (select(0, &set, nullptr, nullptr, &tv) != 1)
            return false;
        char c;
        return recv(s, &c, 1, 0) == 0;
    }
    SOCKET TakeClient()
    {
        SOCKET s = client_;
        client_ = INVALID_SOCKET;
        return s;
    }

private:
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET client_ = INVALID_SOCKET;
    unsigned short port_ = 0;
};

// A loopback port where nothing listens (bound once, then released).
unsigned short unused_port()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(s);
    return ntohs(a.sin_port);
}

// The system's text for a Winsock error, without its line end, as the port
// shows it; empty when the system has none.
std::string system_text(int err)
{
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err), 0, text, sizeof(text), nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
        text[--n] = '\0';
    return std::string(text, n);
}

// Sends a few bytes on a socket after `seconds` unless cancelled first: turns a
// receive that would wait without end into a failed expectation.
class Unblocker {
public:
    Unblocker(SOCKET s, double seconds)
        : thread_([this, s, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                                [this] { return done_; }))
                  send(s, "WAKE", 4, 0);
          })
    { }
    ~Unblocker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

class LanPortWin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(winsock.Ok());
        ASSERT_NE(server.Port(), 0);
    }
    WinsockUser winsock;
    LoopServer server;
};

} // namespace

// The program is not alone with Winsock in its process (the toolkit, these
// tests): every WSAStartup of the port must be matched by exactly one
// WSACleanup, or it ends the library under another user's sockets or leaves it
// started.
TEST(LanPortWinsock, StartsAndEndsTheLibraryInPairs)
{
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0); // the test's own reference
    {
        LoopServer server;
        ASSERT_NE(server.Port(), 0);
        unsigned short nobody = unused_port();
        {
            LanPort lan;
            lan.Close(); // never connected
            EXPECT_EQ(lan.Connect("127.0.0.1", server.Port(), 0.5), LanPort::Connected);
            EXPECT_TRUE(server.Accept());
            lan.Close();
            lan.Close();
            testing::internal::CaptureStderr();
            EXPECT_EQ(lan.Connect("127.0.0.1", nobody, 0.5), LanPort::ConnectFailed);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(lan.Connect("127.0.0.1", server.Port(), 0.5), LanPort::Connected);
            EXPECT_EQ(lan.Connect("127.0.0.1", server.Port(), 0.5),
                      LanPort::Connected); // restarts while connected
        }                                  // the destructor ends what is still open

        // The test's listener was not taken away by the port's cleanups.
        SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(c, INVALID_SOCKET) << "Winsock was ended under the test: " << WSAGetLastError();
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server.Port());
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << WSAGetLastError();
        closesocket(c);
    }
    // Exactly the test's own reference is left.
    EXPECT_EQ(WSACleanup(), 0) << "the port ended a Winsock start that was not its own";
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR) << "the port left a Winsock start behind";
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(LanPortWin, ConnectsAndMovesBytesBothWays)
{
    LanPort lan;
    ASSERT_EQ(lan.Connect("127.0.0.1", server.Port(), 0.9), LanPort::Connected);
    ASSERT_TRUE(server.Accept());
    EXPECT_EQ(lan.Staus(), LanPort::Connected);
    std::string dest;
    unsigned short port = 0;
    EXPECT_EQ(lan.GetDest(&dest, &port), LanPort::Connected);
    EXPECT_EQ(dest, "127.0.0.1");
    EXPECT_EQ(port, server.Port());

    // Binary data, zero and 0xFF included, as the bus frames carry it.
    std::string frame("\x02\x00\x10\xFF\x0D\x0A\x1A\x80", 8);
    EXPECT_EQ(lan.Write(frame.data(), static_cast<unsigned short>(frame.size())), 8);
    EXPECT_EQ(server.Receive(8), frame);
    EXPECT_EQ(lan.Write(std::string("\nUPDATE\n")), 8);
    EXPECT_EQ(server.Receive(8), "\nUPDATE\n");

    ASSERT_TRUE(server.Send(std::string("\x11\x00\x13\xFE\x0A", 5)));
    char buf[17];
    memset(buf, 'x', sizeof(buf));
    int n = lan.Read(buf, 5, 0.5);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buf, 5), std::string("\x11\x00\x13\xFE\x0A", 5));
    EXPECT_EQ(buf[5], '\0');

    ASSERT_TRUE(server.Send("OK"));
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(lan.Read(buf, 16), 2);
    EXPECT_STREQ(buf, "OK");
}

// A failed connect names the system's reason on standard error. Winsock does
// not set errno, so the reason must come from Winsock's own error.
TEST_F(LanPortWin, FailedConnectsReportMinusThreeWithTheSystemsReason)
{
    struct Case {
        const char* what;
        std::string dest;
        unsigned short port;
        std::string reason; // the system's text; empty: any text
    };
    const Case cases[] = {
        {"nothing listening", "127.0.0.1", unused_port(), system_text(WSAECONNREFUSED)},
        {"unreadable address", "999.1.2.3", server.Port(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LanPort lan;
        testing::internal::CaptureStderr();
        int result = lan.Connect(c.dest.c_str(), c.port, 0.9);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, LanPort::ConnectFailed);
        EXPECT_EQ(lan.Staus(), LanPort::ConnectFailed);
        const std::string prefix = "LanPort::Connect failed: ";
        ASSERT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
        ASSERT_GT(err.size(), prefix.size() + 1) << "no reason given: " << err;
        EXPECT_EQ(err.back(), '\n');
        std::string reason = err.substr(prefix.size(), err.size() - prefix.size() - 1);
        EXPECT_EQ(reason.find('\n'), std::string::npos) << "one line only: " << err;
        if (!c.reason.empty()) {
            EXPECT_EQ(reason, c.reason)
                << "Winsock reports its errors through WSAGetLastError, not errno";
        }
        char buf[8];
        EXPECT_EQ(lan.Write("x", 1), LanPort::Failed);
        EXPECT_EQ(lan.Read(buf, 4), LanPort::Failed);
    }
}

// Winsock takes SO_RCVTIMEO as a DWORD of milliseconds (not a timeval): a
// receive with nothing arriving ends after about the time-out given to Connect.
TEST_F(LanPortWin, ReceiveTimeoutIsTheConnectTimeout)
{
    for (double timeout : {0.25, 0.9}) {
        SCOPED_TRACE(timeout);
        LanPort lan;
        ASSERT_EQ(lan.Connect("127.0.0.1", server.Port(), timeout), LanPort::Connected);
        ASSERT_TRUE(server.Accept());
        char buf[8];
        Unblocker unblock(server.Client(), timeout + 3.0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(lan.Read(buf, 4), LanPort::Failed) << "no receive time-out on the socket";
        double waited = seconds_since(t0);
        EXPECT_GE(waited, timeout * 0.8);
        EXPECT_LT(waited, timeout + 1.0);
    }
}

// With a time-out of 0 no receive time-out is set: a read waits for the data.
TEST_F(LanPortWin, ZeroTimeoutWaitsForData)
{
    LanPort lan;
    ASSERT_EQ(lan.Connect("127.0.0.1", server.Port(), 0.0), LanPort::Connected);
    ASSERT_TRUE(server.Accept());
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server.Send("late");
    });
    char buf[8];
    auto t0 = std::chrono::steady_clock::now();
    int n = lan.Read(buf, 4);
    double waited = seconds_since(t0);
    later.join();
    EXPECT_EQ(n, 4);
    EXPECT_GE(waited, 0.25);
}

TEST_F(LanPortWin, TimedReadCollectsPiecesAndGivesUpWhenThePeerIsGone)
{
    LanPort lan;
    ASSERT_EQ(lan.Connect("127.0.0.1", server.Port(), 0.9), LanPort::Connected);
    ASSERT_TRUE(server.Accept());
    std::thread pieces([this] {
        server.Send("ab");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        server.Send("cd");
    });
    char buf[5];
    int n = lan.Read(buf, 4, 0.5);
    pieces.join();
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(buf, "abcd");

    // The peer closes: recv gives 0 at once; the read ends at its time-out.
    closesocket(server.TakeClient());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lan.Read(buf, 4, 0.3), LanPort::Failed);
    double waited = seconds_since(t0);
    EXPECT_GE(waited, 0.3);
    EXPECT_LT(waited, 1.5);
}

// Every Connect releases the socket it held: the first peer sees the end.
TEST_F(LanPortWin, ReconnectReleasesThePreviousSocket)
{
    LanPort lan;
    ASSERT_EQ(lan.Connect("127.0.0.1", server.Port(), 0.9), LanPort::Connected);
    ASSERT_TRUE(server.Accept());
    SOCKET first = server.TakeClient();
    ASSERT_EQ(lan.Connect("127.0.0.1", server.Port(), 0.9), LanPort::Connected);
    ASSERT_TRUE(server.Accept());
    EXPECT_TRUE(server.PeerClosed(first));
    closesocket(first);
    EXPECT_EQ(lan.Write("z", 1), 1);
    EXPECT_EQ(server.Receive(1), "z");

    lan.Close();
    EXPECT_TRUE(server.PeerClosed(server.Client()));
    EXPECT_EQ(lan.Staus(), LanPort::Connected); // Close keeps the last connect result
    EXPECT_EQ(lan.Write("z", 1), LanPort::Failed) << "no socket after Close";
}
