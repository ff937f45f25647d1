/*
 * Plays the remote side of a connection over plain IPv4 sockets: the constructor binds and
 * listens, Accept puts a connection in conn, and Send and Received work on whatever conn holds. A
 * test therefore has to accept before it sends or reads. Release and ClosePeer set conn back to
 * -1, so neither the destructor nor a later Accept closes that descriptor a second time.
 */
#include "TcpPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Descriptors.h"

TcpPeer::TcpPeer(const std::string& address, unsigned short port, int backlog) : address(address)
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (port != 0) {
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = inet_addr(address.c_str());
    if (listener == -1 || bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        listen(listener, backlog) != 0) {
        ADD_FAILURE() << "cannot listen on " << address << ":" << port << ": " << strerror(errno);
        return;
    }
    // With port 0 the kernel picks a free port at bind, so the number is read back for the test to
    // connect to.
    socklen_t len = sizeof(sa);
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    this->port = ntohs(sa.sin_port);
    listening_ = true;
}

TcpPeer::~TcpPeer()
{
    if (conn != -1)
        close(conn);
    if (listener != -1)
        close(listener);
}

int TcpPeer::Accept(int timeoutMs)
{
    if (timeoutMs >= 0) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return -1;
    }
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1)
        return -1;
    // The earlier connection is closed only once a new one is in hand; a timeout leaves it open.
    if (conn != -1)
        close(conn);
    conn = fd;
    return conn;
}

int TcpPeer::Release()
{
    int fd = conn;
    conn = -1;
    return fd;
}

void TcpPeer::Send(const std::string& bytes)
{
    if (!write_all(conn, bytes))
        ADD_FAILURE() << "send to the port: " << strerror(errno);
}

void TcpPeer::Send(const std::vector<uint8_t>& bytes, size_t n)
{
    if (!write_all(conn, bytes.data(), n))
        ADD_FAILURE() << "send to the port: " << strerror(errno);
}

std::string TcpPeer::Received(int quietMs)
{
    return read_until_quiet(conn, quietMs);
}

void TcpPeer::ClosePeer(bool reset)
{
    if (conn == -1)
        return;
    if (reset) {
        // Lingering with a zero timeout makes close() drop unsent data and send RST.
        linger lg{1, 0};
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    close(conn);
    conn = -1;
}
