// The far end of a LAN test: a TCP listener on a loopback address and the
// connection it accepted, which the test reads and writes as the device.
//
//   TcpPeer peer;                                   // 127.0.0.1, a free port
//   ASSERT_EQ(lan.Connect("127.0.0.1", peer.port, 0.9), 1);
//   ASSERT_NE(peer.Accept(), -1);                   // the server side
//   peer.Send("hello");
//   EXPECT_EQ(peer.Received(), "x");
//
// With a fixed port (the device's 10001 on an address of the test's own,
// SimProcess::NextLoopbackAddress()) the address is bound with SO_REUSEADDR.
// A listener that cannot be set up is a recorded failure; Listening() tells.
// Every descriptor closes on exec and with the object, except a connection
// handed over with Release(). POSIX only.
#ifndef ZQ_TEST_TCPPEER_H
#define ZQ_TEST_TCPPEER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TcpPeer {
public:
    explicit TcpPeer(const std::string& address = "127.0.0.1", unsigned short port = 0,
                     int backlog = 4);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool Listening() const { return listening_; }

    // Takes the next connection, waiting at most timeoutMs for it (-1: as
    // long as it takes), and keeps it as conn (an earlier one is closed).
    // Returns it, or -1.
    int Accept(int timeoutMs = -1);
    // Hands conn over to the caller, who closes it.
    int Release();

    // Peer to port: all of the bytes (the first n); a failed send is a
    // recorded failure.
    void Send(const std::string& bytes);
    void Send(const std::vector<uint8_t>& bytes) { Send(bytes, bytes.size()); }
    void Send(const std::vector<uint8_t>& bytes, size_t n);
    // Port to peer: everything sent, until the line is quiet for quietMs.
    std::string Received(int quietMs = 200);
    // Closes the connection; with reset, aborts it (RST) instead of ending
    // it in order.
    void ClosePeer(bool reset = false);

    std::string address;
    unsigned short port = 0;
    int listener = -1;
    int conn = -1; // the accepted connection

private:
    bool listening_ = false;
};

#endif
