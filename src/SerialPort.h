// Serial port (RS232 or USB adapter): POSIX terminal interface / Win32 COM.
#ifndef SERIALPORT_H
#define SERIALPORT_H

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
typedef unsigned long SerialSpeed;   // baud rate in bits per second
#define ZQ_SPEED_9600 9600UL
#define ZQ_SPEED_115200 115200UL
#else
#include <termios.h>
typedef speed_t SerialSpeed;         // terminal speed code (B9600, ...)
#define ZQ_SPEED_9600 B9600
#define ZQ_SPEED_115200 B115200
#endif

class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    int Open(std::string name, SerialSpeed speed, int databits, int stopbits, char parity, char flow);
    void Close();
    int SetSpeed(SerialSpeed speed);
    int SetDatabits(int databits);
    int SetStopbit(int stopbits);
    int SetParity(char parity);
    int SetFlow(char flow, char xon, char xoff);
    int SetOptions(int options);
    int GetParameter(std::string* name, SerialSpeed* speed, int* databits, int* stopbits,
                     char* parity, char* flow);
    std::string GetName();

    int Write(std::string text);
    int WriteB(unsigned char* bytes, int count);
    int Read(char* buffer, int size);
    int ReadB(unsigned char* buffer, int size);
    int ReadB(unsigned char* buffer, int size, double timeout, int minCount);
    int Read(std::string* text);
    int Read(std::string* text, double timeout, char terminator, unsigned short minPos);
    void Flush();
    std::vector<std::string> GetPortList(int count);

private:
#ifdef _WIN32
    DCB dcb;
    COMMTIMEOUTS timeouts;
    HANDLE handle;
#else
    int fd;
    struct termios settings;
#endif
    std::string name;
};

#endif
