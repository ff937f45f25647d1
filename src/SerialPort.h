// Serial port (RS232 or USB adapter): POSIX terminal interface / Win32 COM.
//
// Parity letters N, E, O (Windows also M, S); flow letters N, H (RTS/CTS),
// S (XON/XOFF); either case.
#ifndef SERIALPORT_H
#define SERIALPORT_H

#include <string>
#include <vector>

#ifdef _WIN32
// Keep the old socket header out, so that the LAN port's winsock2.h can follow.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
typedef unsigned long SerialSpeed; // baud rate in bits per second
#define ZQ_SPEED_9600 9600UL
#define ZQ_SPEED_115200 115200UL
#else
#include <termios.h>
typedef speed_t SerialSpeed; // terminal speed code (B9600, ...)
#define ZQ_SPEED_9600 B9600
#define ZQ_SPEED_115200 B115200
#endif

// A serial port found on the system, and whether this user can open it.
struct SerialPortEntry {
    std::string name;
    int openErrno = 0; // 0: it opens; else why not (EACCES, EBUSY, ...)
};

class SerialPort {
public:
    // Results. The values are fixed; a name of its own for each meaning, even
    // where two meanings share a value.
    enum Result : int {
        Ok = 0,
        // Open: the device could not be opened (on Linux also: the path is not
        // a terminal device). No device is open afterwards.
        OpenFailed = -1,
        // Open, Windows: the settings or time-outs were refused (or the speed
        // is zero); the device is closed again.
        OpenRefused = -2,
        // Open, Linux: failure bits, or-ed together; the device stays open
        // whatever bits are set.
        SpeedNotApplied = 1,
        DatabitsNotApplied = 2,
        StopbitsNotApplied = 4,
        ParityNotApplied = 8,
        FlowNotApplied = 16,
        FinalApplyFailed = 0x4000,
        // Setters and SetOptions: no device is open (a setter still records
        // a valid value in the settings record).
        NoDevice = -2,
        // Setters: the value is refused while a device is open.
        ValueRefused = -1,
        // Timed reads: the time-out passed first, or the line hung up.
        // WaitInput, ReadWait, Drain: failed, or no device open.
        Failed = -1,
    };
    // Otherwise a setter returns the result of applying the settings record:
    // on Linux that of tcsetattr (0 applied, -1 not), on Windows that of
    // SetCommState (non-zero applied, 0 not).
#ifdef _WIN32
    static constexpr int Applied = 1;
#else
    static constexpr int Applied = 0;
#endif

#ifdef _WIN32
    // The device path "\\.\" + name must fit this buffer with its terminator.
    static const int DevicePathSize = 32;
#endif

    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    int Open(std::string name, SerialSpeed speed, int databits, int stopbits, char parity,
             char flow);
    void Close();
    int SetSpeed(SerialSpeed speed);
    int SetDatabits(int databits);
    int SetStopbit(int stopbits);
    int SetParity(char parity);
    int SetFlow(char flow, char xon, char xoff);
    // 0 applies the settings record as it stands; any other value is returned
    // unchanged without applying anything.
    int SetOptions(int options);
    // Any pointer may be null. Returns whether a device is open (1 or 0).
    int GetParameter(std::string* name, SerialSpeed* speed, int* databits, int* stopbits,
                     char* parity, char* flow);
    std::string GetName();

    // Plain input and output: one system call each, never waiting.
    // Linux: -1 when nothing has arrived or no device is open; Windows: 0.
    int Write(std::string text);
    int WriteB(unsigned char* bytes, int count);
    int Read(char* buffer, int size);
    int ReadB(unsigned char* buffer, int size);
    // Reads until at least minCount bytes have arrived (a last read may bring up
    // to size); Failed when timeout seconds passed first, or at once when the
    // line hung up.
    int ReadB(unsigned char* buffer, int size, double timeout, int minCount);
    int Read(std::string* text);
    // Collects text until the last terminator stands beyond minPos; returns its
    // index, or Failed when timeout seconds (in all) have passed or the line
    // hung up. The text gathered is stored in every case.
    int Read(std::string* text, double timeout, char terminator, unsigned short minPos);
    // Discards pending input.
    void Flush();
    // Waits up to ms milliseconds for input, waking when it arrives: >0
    // input waiting (on Linux also a hang-up, which the next read reports),
    // 0 none, Failed (no device).
    int WaitInput(int ms);
    // One wait of up to ms milliseconds for input, then one read of what has
    // arrived, at most size bytes: the count; 0 when nothing came; Failed
    // when no device is open or the line hung up (nothing more will come).
    int ReadWait(unsigned char* buffer, int size, int ms);
    // The wait for an answer that is due: one read that returns as soon as
    // input arrives, or after AnswerWaitMs with 0; Failed as ReadWait. On
    // Linux the terminal's own read time-out (VTIME) bounds it, so the bound
    // is a whole number of tenths of a second.
    int ReadAnswer(unsigned char* buffer, int size);
    static const int AnswerWaitMs = 100;
    // True once a read or WriteB of the device opened last found that the
    // other end hung up (end of file, or the line gone: EIO; on Windows a
    // read or write that failed, as when the adapter is pulled out). Open clears it; Close
    // keeps it, so that whoever closes after a failure can still ask.
    bool HungUp() const
    {
        return hungUp;
    }
    // Waits until the output queue is empty, at most ms milliseconds: Ok, or
    // Failed (still not empty, or no device).
    int Drain(unsigned int ms);
    // Names of the ports that can be opened, numbers 0 .. count-1 of each
    // family (Linux: ttyUSB, then ttyACM, then ttyS).
    std::vector<std::string> GetPortList(int count);
    // True when the port `portName` can be opened now (it is closed again at
    // once, its settings untouched): the adapter or device is there.
    static bool Present(const std::string& portName);
    // The same ports and those present that this user cannot open, with
    // the reason, in the same order.
    std::vector<SerialPortEntry> GetPortEntries(int count);

    // What opening a candidate gives: 0, or the errno of the failure.
    typedef int (*PortProbeFn)(const std::string& path);
    // The candidates that are ports: those that open and those that fail
    // for a reason other than not being there (no such file, no device
    // behind the name).
    static std::vector<SerialPortEntry> ListPorts(const std::vector<std::string>& candidates,
                                                  PortProbeFn probe);
    // The system's candidates (numbers 0 .. count-1 of each family) and its
    // way of trying one.
    static std::vector<std::string> PortCandidates(int count);
    static int ProbePort(const std::string& path);

private:
    // Applies the settings record to the open device (the setters' result).
    int Apply();
    // One read that never waits: the count, 0 when nothing has arrived,
    // Failed when the line hung up, failed, or no device is open.
    int ReadNow(unsigned char* buffer, int size);
    // Bytes written but not yet sent, or Failed.
    int PendingOutput();
#ifdef _WIN32
    bool IsOpen() const
    {
        return handle != nullptr;
    }
    DCB dcb;
    COMMTIMEOUTS timeouts;
    HANDLE handle;
#else
    bool IsOpen() const
    {
        return fd != -1;
    }
    int fd;
    struct termios settings;
#endif
    std::string name;
    bool hungUp = false;
};

#endif
