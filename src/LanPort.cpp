#include "LanPort.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "PortText.h"
#include "SysTime.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace {

// Longest receive time-out we hand to the system; anything above is treated
// as a value the socket refuses.
const double MaxSocketTimeout = 2147483.0;

// A receive that failed at once (stream ended, connection reset, port not
// connected) would otherwise turn the timed loops into a busy spin until their
// time-out; a short pause keeps the processor free and lets a replaced clock
// move on.
const unsigned int IdlePauseMs = 1;

// Longest single wait for the socket inside a timed read.
const int WaitSliceMs = 50;

// Longest wait of a connect between two looks at the stop check.
const int StopSliceMs = 100;

} // namespace

// ---------------------------------------------------------------------------
// Linux: POSIX sockets.
// ---------------------------------------------------------------------------
#ifndef _WIN32

LanPort::LanPort() : destAddr(), status(NeverConnected), port(0), destText(), sock(-1) { }

void LanPort::Close()
{
    if (sock != -1) {
        close(sock);
        sock = -1;
    }
}

bool LanPort::StartSockets()
{
    return true;
}

bool LanPort::OpenSocket()
{
    // Close-on-exec: a program started by this process must not inherit the
    // connection and keep it alive after we close it.
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return sock != -1;
}

bool LanPort::ApplyReceiveTimeout(double timeout)
{
    timeval tv;
    tv.tv_sec = static_cast<time_t>(timeout);
    tv.tv_usec =
        static_cast<suseconds_t>((timeout - static_cast<double>(tv.tv_sec)) * 1000000.0 + 0.5);
    if (tv.tv_usec >= 1000000) { // rounding reached the next second
        tv.tv_sec += 1;
        tv.tv_usec -= 1000000;
    }
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

bool LanPort::ConnectSocket(std::string* why)
{
    if (stop)
        return ConnectStoppable(why);
    int rc;
    do {
        rc = connect(sock, reinterpret_cast<const sockaddr*>(&destAddr), sizeof(destAddr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && why)
        *why = strerror(errno);
    return rc == 0;
}

bool LanPort::ConnectStoppable(std::string* why)
{
    const int flags = fcntl(sock, F_GETFL);
    if (flags == -1 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) == -1) {
        if (why)
            *why = strerror(errno);
        return false;
    }
    int err = 0;
    if (connect(sock, reinterpret_cast<const sockaddr*>(&destAddr), sizeof(destAddr)) != 0) {
        err = errno;
        if (err == EINPROGRESS || err == EINTR) {
            // No time-out of its own, as the blocking connect: only the
            // system's answer or a stop ends it.
            for (;;) {
                if (stop()) {
                    err = ECANCELED;
                    break;
                }
                pollfd p;
                p.fd = sock;
                p.events = POLLOUT;
                p.revents = 0;
                const int r = poll(&p, 1, StopSliceMs);
                if (r < 0 && errno != EINTR) {
                    err = errno;
                    break;
                }
                if (r > 0) {
                    socklen_t len = sizeof err;
                    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                        err = errno;
                    break;
                }
            }
        }
    }
    fcntl(sock, F_SETFL, flags);
    if (err != 0 && why)
        *why = strerror(err);
    return err == 0;
}

int LanPort::Send(const char* data, unsigned short length)
{
    // A device that dropped the connection must give a failed write, not the
    // signal that would end the program.
    return static_cast<int>(send(sock, data, length, MSG_NOSIGNAL));
}

int LanPort::Receive(char* buffer, int size)
{
    return static_cast<int>(recv(sock, buffer, static_cast<size_t>(size), 0));
}

bool LanPort::LastErrorIsClosed()
{
    return errno == ECONNRESET || errno == EPIPE || errno == ECONNABORTED;
}

bool LanPort::WaitReadable(int ms)
{
    pollfd p;
    p.fd = sock;
    p.events = POLLIN;
    p.revents = 0;
    const int r = poll(&p, 1, ms < 0 ? 0 : ms);
    // A failed poll (other than an interruption) is left to the receive to
    // report.
    return r > 0 || (r < 0 && errno != EINTR);
}

bool LanPort::LookUp(const std::string& host, unsigned char address[4], std::string* error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        if (error)
            *error = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
        return false;
    }
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    memcpy(address, &in->sin_addr.s_addr, 4); // network order: most significant first
    freeaddrinfo(found);
    return true;
}

#else
// ---------------------------------------------------------------------------
// Windows: Winsock 2.2, started afresh by every connect.
// ---------------------------------------------------------------------------

namespace {

// The system's text for a Winsock error.
std::string system_error_text(int err)
{
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err), 0, text, sizeof(text), nullptr);
    // The system's texts end in a line break of their own.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
        text[--n] = '\0';
    if (n == 0)
        snprintf(text, sizeof(text), "error %d", err);
    return text;
}

// Waits up to ms for the non-blocking connect of s: 1 it has ended (err 0:
// connected, else why not), 0 it is still under way, -1 the wait itself
// failed (err).
int connect_ended(SOCKET s, int ms, int& err)
{
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    const int r = select(0, nullptr, &writable, &failed, &tv);
    if (r == SOCKET_ERROR) {
        err = WSAGetLastError();
        return -1;
    }
    if (r == 0)
        return 0;
    int soErr = 0;
    int len = sizeof soErr;
    err = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) == 0
        ? soErr
        : WSAGetLastError();
    if (err == 0 && FD_ISSET(s, &failed))
        err = WSAECONNREFUSED;
    return 1;
}

} // namespace

LanPort::LanPort()
    : destAddr(), status(NeverConnected), port(0), destText(), wsaData(), wsaResult(-1),
      wsaStarted(false), sock(INVALID_SOCKET)
{ }

void LanPort::Close()
{
    if (sock != INVALID_SOCKET) {
        closesocket(sock);
        sock = INVALID_SOCKET;
    }
    if (wsaStarted) {
        WSACleanup();
        wsaStarted = false;
    }
}

bool LanPort::StartSockets()
{
    wsaResult = WSAStartup(MAKEWORD(2, 2), &wsaData);
    if (wsaResult != 0) {
        status = SocketLibraryFailed;
        fprintf(stderr, "WSA Startup faild %d", wsaResult);
        fflush(stderr);
        return false;
    }
    if (wsaData.wVersion != 0x0202) {
        WSACleanup();
        status = SocketLibraryFailed;
        fprintf(stderr, "Wrong WSA version%u", static_cast<unsigned>(wsaData.wVersion));
        fflush(stderr);
        return false;
    }
    wsaStarted = true;
    return true;
}

bool LanPort::OpenSocket()
{
    sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock != INVALID_SOCKET)
        return true;
    WSACleanup();
    wsaStarted = false;
    return false;
}

bool LanPort::ApplyReceiveTimeout(double timeout)
{
    DWORD ms = static_cast<DWORD>(timeout * 1000.0);
    // Zero would mean "wait without limit" to Winsock.
    if (ms == 0)
        ms = 1;
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), 4) == 0;
}

bool LanPort::ConnectStoppable(std::string* why)
{
    u_long on = 1;
    if (ioctlsocket(sock, FIONBIO, &on) != 0) {
        if (why)
            *why = system_error_text(WSAGetLastError());
        return false;
    }
    int err = 0;
    if (connect(sock, reinterpret_cast<const sockaddr*>(&destAddr), sizeof(destAddr)) ==
        SOCKET_ERROR) {
        err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            for (;;) {
                if (stop()) {
                    err = WSAECONNABORTED;
                    break;
                }
                if (connect_ended(sock, StopSliceMs, err) != 0)
                    break;
            }
        }
    }
    u_long off = 0;
    ioctlsocket(sock, FIONBIO, &off);
    if (err != 0 && why)
        *why = system_error_text(err);
    return err == 0;
}

bool LanPort::ConnectSocket(std::string* why)
{
    if (stop)
        return ConnectStoppable(why);
    if (connect(sock, reinterpret_cast<const sockaddr*>(&destAddr), sizeof(destAddr)) !=
        SOCKET_ERROR)
        return true;
    if (why)
        *why = system_error_text(WSAGetLastError());
    return false;
}

int LanPort::Send(const char* data, unsigned short length)
{
    return send(sock, data, length, 0);
}

int LanPort::Receive(char* buffer, int size)
{
    return recv(sock, buffer, size, 0);
}

bool LanPort::LastErrorIsClosed()
{
    const int err = WSAGetLastError();
    return err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN;
}

bool LanPort::WaitReadable(int ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    if (ms < 0)
        ms = 0;
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    const int r = select(0, &readable, nullptr, nullptr, &tv);
    return r != 0; // SOCKET_ERROR is left to the receive to report
}

bool LanPort::LookUp(const std::string& host, unsigned char address[4], std::string* error)
{
    // The resolver is part of Winsock: started for this look-up alone.
    WSADATA data;
    const int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        if (error)
            *error = system_error_text(started);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc == 0) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        memcpy(address, &in->sin_addr.s_addr, 4);
        freeaddrinfo(found);
    } else if (error) {
        *error = system_error_text(rc);
    }
    WSACleanup();
    return rc == 0;
}

#endif

// ---------------------------------------------------------------------------
// Both platforms.
// ---------------------------------------------------------------------------

LanPort::~LanPort()
{
    Close();
}

void LanPort::SetDestination(const char* destination, unsigned short destPort)
{
    size_t len = strnlen(destination, DestTextSize - 1);
    memcpy(destText, destination, len);
    destText[len] = '\0';
    port = destPort;
    memset(&destAddr, 0, sizeof(destAddr));
    destAddr.sin_family = AF_INET;
    destAddr.sin_port = htons(destPort);
    destAddr.sin_addr.s_addr = inet_addr(destination);
}

int LanPort::Connect(const char* destination, unsigned short destPort, double timeout)
{
    // The text may come from the settings file: never read past its end nor
    // past our own storage.
    if (!destination)
        destination = "";

    Close();
    peerClosed = false;
    if (!StartSockets())
        return status;
    SetDestination(destination, destPort);
    if (!OpenSocket()) {
        status = SocketFailed;
        return status;
    }
    // 0 or less: no receive time-out at all.
    if (timeout > 0 && !(timeout < MaxSocketTimeout && ApplyReceiveTimeout(timeout))) {
        status = TimeoutRefused;
        Diagnostic("LanPort::Connect Timeout set error");
        return status;
    }
    std::string why;
    if (!ConnectSocket(&why)) {
        Diagnostic("LanPort::Connect failed: " + why);
        status = ConnectFailed;
        return status;
    }
    status = Connected;
    return status;
}

void LanPort::Diagnostic(const std::string& line)
{
    if (diagnostic) {
        diagnostic(line.c_str());
        return;
    }
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
}

int LanPort::Connect(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                     unsigned short destPort, double timeout)
{
    char text[DestTextSize];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>(a), static_cast<unsigned>(b),
             static_cast<unsigned>(c), static_cast<unsigned>(d));
    return Connect(text, destPort, timeout);
}

int LanPort::Connect(const unsigned char* address, unsigned short destPort, double timeout)
{
    if (!address)
        return Connect(static_cast<const char*>(nullptr), destPort, timeout);
    return Connect(address[0], address[1], address[2], address[3], destPort, timeout);
}

int LanPort::Write(const char* data, unsigned short length)
{
    if (status != Connected)
        return Failed;
    if (!data)
        return length == 0 ? 0 : Failed;
    const int n = Send(data, length);
    if (n < 0 && LastErrorIsClosed())
        peerClosed = true;
    return n;
}

int LanPort::Write(const char* text)
{
    if (!text)
        return Write(text, 0);
    return Write(text, static_cast<unsigned short>(strlen(text)));
}

int LanPort::Write(std::string text)
{
    return Write(text.data(), static_cast<unsigned short>(text.size()));
}

int LanPort::Read(char* buffer, int size)
{
    if (status != Connected || !buffer || size < 0)
        return Failed;
    int n = Receive(buffer, size);
    // The end of the stream: the device closed its side.
    if ((n == 0 && size > 0) || (n < 0 && LastErrorIsClosed()))
        peerClosed = true;
    if (n >= 0 && n <= size)
        buffer[n] = '\0';
    else
        buffer[0] = '\0';
    return n;
}

int LanPort::Read(char* buffer, int size, double timeout)
{
    if (status != Connected || !buffer || size < 0)
        return Failed;
    // One deadline for the whole read. Counting from the last byte instead
    // let a device that sends a byte now and then hold a half-second wait
    // open for many seconds; and since a receive would block for the
    // socket's own time-out, each one is made only once the socket has
    // something, waiting no longer than the time left (in short slices, so
    // that a clock run faster in tests is noticed).
    SysDeadline deadline(timeout);
    int count = 0;
    do {
        const double left = timeout - deadline.Elapsed();
        int ms = 0;
        if (left >= WaitSliceMs / 1000.0)
            ms = WaitSliceMs;
        else if (left > 0)
            ms = static_cast<int>(left * 1000.0) + 1;
        if (count < size && WaitReadable(ms)) {
            const int n = Read(buffer + count, size - count);
            // Nothing although the socket looked readable: the peer closed or
            // the socket failed, and nothing more will come.
            if (n > 0)
                count += n;
            else
                sys_sleep_ms(IdlePauseMs);
        }
        deadline.Check();
        if (stop && stop())
            break;
    } while (count < size && !deadline.Reached());
    // The caller (the bus) keeps what came and waits on with its own
    // time-out; only a wait in which nothing came is a failure.
    if (count == 0 && size > 0)
        return Failed;
    return count;
}

int LanPort::Read(std::string* text)
{
    if (status != Connected)
        return Failed;
    char local[256];
    int n = Read(local, 255);
    if (n <= 0)
        return n;
    if (text)
        text->assign(local); // up to the first zero byte
    return n;
}

int LanPort::Read(std::string* text, double timeout, char terminator, unsigned short minPos)
{
    auto readChunk = [this](char* chunk, int size) {
        int n = Read(chunk, size); // stores its own zero byte
        if (n > 0)
            return n;
        // Whatever failed (not connected, the peer closed), the read goes on
        // until its time-out.
        sys_sleep_ms(IdlePauseMs);
        return 0;
    };
    return port_read_text(readChunk, text, timeout, terminator, minPos, Failed);
}

int LanPort::GetDest(std::string* text, unsigned short* destPort)
{
    if (destPort)
        *destPort = port;
    if (text)
        text->assign(destText);
    return status;
}

int LanPort::Staus()
{
    return status;
}

bool LanPort::Resolve(const std::string& host, unsigned char address[4], std::string* error)
{
    if (host.empty()) {
        if (error)
            *error = "no host name";
        return false;
    }
    return LookUp(host, address, error);
}

// ---------------------------------------------------------------------------
// Whether a device listens: a connection that is accepted and closed again
// at once, nothing sent. A non-blocking connect bounds the wait.
// ---------------------------------------------------------------------------
#ifndef _WIN32

bool LanPort::Answers(const std::string& address, unsigned short destPort, int timeoutMs)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(destPort);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return false;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return false;
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int r;
        do
            r = poll(&p, 1, timeoutMs);
        while (r < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof error;
        ok = r > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    close(s);
    return ok;
}

#else

bool LanPort::Answers(const std::string& address, unsigned short destPort, int timeoutMs)
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return false;
    bool ok = false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(destPort);
    const SOCKET s = inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1
        ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)
        : INVALID_SOCKET;
    if (s != INVALID_SOCKET) {
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
            int err = 0;
            ok = connect_ended(s, timeoutMs, err) == 1 && err == 0;
        }
        closesocket(s);
    }
    WSACleanup();
    return ok;
}

#endif
