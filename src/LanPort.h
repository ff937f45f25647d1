// TCP client port to a device's network interface (POSIX sockets / Winsock 2.2).
// Close keeps the status, the destination text and the port.
#ifndef LANPORT_H
#define LANPORT_H

#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

class LanPort {
public:
    // Status (Staus, GetDest, result of Connect). The values are fixed: the
    // connection manager passes them on to the connect dialog.
    enum Status : int {
        // No Connect yet (the constructor's value).
        NeverConnected = 0,
        // Write and Read reach the socket in this state only.
        Connected = 1,
        // Creating the socket failed.
        SocketFailed = -2,
        // The TCP connect failed.
        ConnectFailed = -3,
        // Setting the receive time-out failed (or the time-out is out of range).
        TimeoutRefused = -4,
        // Windows: starting Winsock failed, or it did not offer version 2.2.
        SocketLibraryFailed = -5,
    };
    // Result of Write and Read: the port is not connected, the system call
    // failed, or (timed reads) the time-out passed first.
    static constexpr int Failed = -1;

    // Room for the destination text, its terminator included: a longer text is
    // cut to 19 characters (dotted IPv4 addresses need at most 15).
    static const int DestTextSize = 20;

    LanPort();
    ~LanPort();
    LanPort(const LanPort&) = delete;
    LanPort& operator=(const LanPort&) = delete;

    void Close();
    // timeout: receive time-out of the socket in seconds; 0 or less sets none,
    // so that reads wait without limit.
    int Connect(const char* destination, unsigned short port, double timeout);
    int Connect(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                unsigned short port, double timeout);
    int Connect(const unsigned char* address, unsigned short port, double timeout);
    // True when a connection to the IPv4 `address` and `port` is accepted
    // within `timeoutMs`; it is closed again at once, nothing sent.
    static bool Answers(const std::string& address, unsigned short port, int timeoutMs);

    // One send of the data; the count accepted, or Failed (also when not
    // connected).
    int Write(const char* data, unsigned short length);
    int Write(const char* text);
    int Write(std::string text);

    // One receive of at most size bytes; a zero byte is stored behind the data
    // (at index size when size bytes came), so the buffer needs size + 1 bytes.
    int Read(char* buffer, int size);
    // Collects size bytes within timeout seconds in all, however they trickle
    // in; at the time-out, what came so far (Failed when nothing came). The
    // buffer needs size + 1 bytes.
    int Read(char* buffer, int size, double timeout);
    int Read(std::string* text);
    // Collects text until the last terminator stands beyond minPos; returns its
    // index, or Failed when timeout seconds (in all) have passed. The text
    // gathered is stored in every case.
    int Read(std::string* text, double timeout, char terminator, unsigned short minPos);

    int GetDest(std::string* text, unsigned short* port);

    // True once the device closed the connection that Connect made last: a
    // read found the end of the stream, or a read or write was refused by a
    // reset. Connect clears it; Close keeps it, so that whoever closes after
    // a failure can still ask why.
    bool PeerClosed() const { return peerClosed; }

    // True when the caller wants the port to give up waiting (the user
    // stopped).
    typedef bool (*StopFn)();
    // When set, a connect and a timed read look at it at least every 100 ms:
    // once it says stop, a connect fails (ConnectFailed) and a timed read
    // returns what it has. Unset (the default), they wait as long as the
    // system and the time-out say.
    void SetStopCheck(StopFn fn) { stop = fn; }
    // Where the port's own failure lines go. Unset (the default), to
    // standard error as the window program has always shown them.
    typedef void (*DiagnosticFn)(const char* line);
    void SetDiagnosticSink(DiagnosticFn fn) { diagnostic = fn; }
    int Staus();

    // The IPv4 address of a host name or dotted address, as the system's
    // resolver (hosts file, DNS) gives it first; false with the resolver's
    // reason when there is none. Blocks for as long as the resolver takes.
    static bool Resolve(const std::string& host, unsigned char address[4], std::string* error);

private:
    // The steps of Connect. Each platform's own: starting the socket library
    // (Windows; sets the status on failure), creating the socket, setting its
    // receive time-out, connecting (the system's error text on failure), one
    // send and one receive on the socket.
    bool StartSockets();
    bool OpenSocket();
    bool ApplyReceiveTimeout(double timeout);
    bool ConnectSocket(std::string* why);
    // The connect in slices that look at the stop check; false with the
    // reason as ConnectSocket's.
    bool ConnectStoppable(std::string* why);
    int Send(const char* data, unsigned short length);
    int Receive(char* buffer, int size);
    // Whether the error of the last failed send or receive says the peer
    // reset or closed the connection.
    static bool LastErrorIsClosed();
    // Waits at most ms milliseconds for something to receive (data, the end
    // of the stream or an error); false when nothing came.
    bool WaitReadable(int ms);
    // The resolver's first IPv4 address of the host, or its error text.
    static bool LookUp(const std::string& host, unsigned char address[4], std::string* error);
    // Stores the destination text (cut to fit), the port and the address.
    void SetDestination(const char* destination, unsigned short destPort);

    sockaddr_in destAddr;
    StopFn stop = nullptr;
    DiagnosticFn diagnostic = nullptr;
    void Diagnostic(const std::string& line);
    int status;
    bool peerClosed = false;
    unsigned short port;
    char destText[DestTextSize];
#ifdef _WIN32
    WSADATA wsaData;
    int wsaResult;
    bool wsaStarted; // a WSAStartup is outstanding that this object must end
    SOCKET sock;
#else
    int sock;
#endif
};

#endif
