// TCP client port to a device's network interface (POSIX sockets / Winsock 2.2).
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
    LanPort();
    ~LanPort();
    LanPort(const LanPort&) = delete;
    LanPort& operator=(const LanPort&) = delete;

    void Close();
    int Connect(const char* destination, unsigned short port, double timeout);
    int Connect(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                unsigned short port, double timeout);
    int Connect(const unsigned char* address, unsigned short port, double timeout);

    int Write(const char* data, unsigned short length);
    int Write(const char* text);
    int Write(std::string text);

    int Read(char* buffer, int size);
    int Read(char* buffer, int size, double timeout);
    int Read(std::string* text);
    int Read(std::string* text, double timeout, char terminator, unsigned short minPos);

    int GetDest(std::string* text, unsigned short* port);
    int Staus();

private:
    sockaddr_in destAddr;
    int status;
    unsigned short port;
    char destText[20];
#ifdef _WIN32
    WSADATA wsaData;
    int wsaResult;
    SOCKET sock;
#else
    int sock;
#endif
};

#endif
