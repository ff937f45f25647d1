#include "SerialPort.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "PortText.h"
#include "SysTime.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// Reads never wait; a timed read that found nothing pauses this long before
// it asks again, instead of spinning the processor until its time-out.
const unsigned int IdlePauseMs = 1;

char upper(char c)
{
    return static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

} // namespace

// ---------------------------------------------------------------------------
// Linux: the terminal interface on a device file.
// ---------------------------------------------------------------------------
#ifndef _WIN32

SerialPort::SerialPort() : fd(-1), settings(), name() { }

SerialPort::~SerialPort()
{
    Close();
}

void SerialPort::Close()
{
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

int SerialPort::Apply()
{
    return tcsetattr(fd, TCSANOW, &settings);
}

int SerialPort::Open(std::string portName, SerialSpeed speed, int databits, int stopbits,
                     char parity, char flow)
{
    Close();
    name = portName;
    hungUp = false;

    // The name comes from the settings file: it must never make us write into
    // anything but a terminal. Opening does not write; a path that is no
    // terminal is closed again before a single byte goes out.
    fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return OpenFailed;
    if (!isatty(fd)) {
        Close();
        return OpenFailed;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    tcgetattr(fd, &settings);

    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_iflag = IGNPAR;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    for (int i = VINTR; i <= VEOL2 && i < NCCS; ++i)
        settings.c_cc[i] = 0;
    // VMIN stays 0: reads return what has arrived. The descriptor is
    // non-blocking, so VTIME only bounds the one read that sleeps in the
    // driver, ReadAnswer.
    settings.c_cc[VTIME] = AnswerWaitMs / 100;

    int bits = 0;
    if (SetSpeed(speed) != 0)
        bits |= SpeedNotApplied;
    if (SetDatabits(databits) != 0)
        bits |= DatabitsNotApplied;
    if (SetStopbit(stopbits) != 0)
        bits |= StopbitsNotApplied;
    if (SetParity(parity) != 0)
        bits |= ParityNotApplied;
    if (SetFlow(flow, 0x11, 0x13) != 0)
        bits |= FlowNotApplied;
    tcflush(fd, TCIFLUSH);
    if (Apply() != 0)
        bits |= FinalApplyFailed;
    return bits;
}

int SerialPort::SetSpeed(SerialSpeed speed)
{
    int in = cfsetispeed(&settings, speed);
    int out = cfsetospeed(&settings, speed);
    if (fd == -1)
        return NoDevice;
    if (in != 0)
        return in;
    if (out != 0)
        return out;
    return Apply();
}

int SerialPort::SetDatabits(int databits)
{
    tcflag_t size;
    switch (databits) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return fd == -1 ? NoDevice : ValueRefused;
    }
    settings.c_cflag = (settings.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
    if (fd == -1)
        return NoDevice;
    return Apply();
}

int SerialPort::SetStopbit(int stopbits)
{
    if (stopbits == 1)
        settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    else if (stopbits == 2)
        settings.c_cflag |= CSTOPB;
    else
        return fd == -1 ? NoDevice : ValueRefused;
    if (fd == -1)
        return NoDevice;
    return Apply();
}

int SerialPort::SetParity(char parity)
{
    switch (upper(parity)) {
    case 'E':
        settings.c_cflag |= PARENB;
        settings.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        break;
    case 'O':
        settings.c_cflag |= PARENB | PARODD;
        break;
    case 'N':
        settings.c_cflag &= ~static_cast<tcflag_t>(PARENB);
        break;
    default:
        return fd == -1 ? NoDevice : ValueRefused;
    }
    if (fd == -1)
        return NoDevice;
    return Apply();
}

int SerialPort::SetFlow(char flow, char xon, char xoff)
{
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXANY);
    switch (upper(flow)) {
    case 'H':
        settings.c_cflag |= CRTSCTS;
        break;
    case 'S':
        settings.c_iflag |= IXANY;
        settings.c_cc[VSTART] = static_cast<cc_t>(xon);
        settings.c_cc[VSTOP] = static_cast<cc_t>(xoff);
        break;
    case 'N':
        break;
    default:
        return fd == -1 ? NoDevice : ValueRefused;
    }
    if (fd == -1)
        return NoDevice;
    return Apply();
}

int SerialPort::GetParameter(std::string* portName, SerialSpeed* speed, int* databits,
                             int* stopbits, char* parity, char* flow)
{
    if (portName)
        *portName = name;
    if (speed)
        *speed = cfgetispeed(&settings);
    if (databits) {
        switch (settings.c_cflag & CSIZE) {
        case CS5:
            *databits = 5;
            break;
        case CS6:
            *databits = 6;
            break;
        case CS7:
            *databits = 7;
            break;
        default:
            *databits = 8;
            break;
        }
    }
    if (stopbits)
        *stopbits = (settings.c_cflag & CSTOPB) ? 2 : 1;
    if (parity) {
        if (!(settings.c_cflag & PARENB))
            *parity = 'N';
        else
            *parity = (settings.c_cflag & PARODD) ? 'O' : 'E';
    }
    if (flow) {
        if (settings.c_cflag & CRTSCTS)
            *flow = 'H';
        else if (settings.c_iflag & IXANY)
            *flow = 'S';
        else
            *flow = 'N';
    }
    return fd != -1 ? 1 : 0;
}

int SerialPort::Write(std::string text)
{
    return static_cast<int>(write(fd, text.data(), text.size()));
}

int SerialPort::WriteB(unsigned char* bytes, int count)
{
    if (count < 0 || (!bytes && count > 0))
        return -1;
    const ssize_t n = write(fd, bytes, static_cast<size_t>(count));
    // A line whose other end hung up refuses every write with EIO.
    if (n < 0 && errno == EIO)
        hungUp = true;
    return static_cast<int>(n);
}

int SerialPort::Read(char* buffer, int size)
{
    if (size < 0 || (!buffer && size > 0))
        return -1;
    return static_cast<int>(read(fd, buffer, static_cast<size_t>(size)));
}

int SerialPort::ReadB(unsigned char* buffer, int size)
{
    return Read(reinterpret_cast<char*>(buffer), size);
}

int SerialPort::ReadNow(unsigned char* buffer, int size)
{
    if (size <= 0)
        return 0;
    ssize_t n = read(fd, buffer, static_cast<size_t>(size));
    if (n > 0)
        return static_cast<int>(n);
    // Nothing there yet is EAGAIN. End of file means the other end hung up;
    // any other error (EIO, EBADF) leaves nothing to wait for either.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (n == 0 || errno == EIO)
        hungUp = true;
    return Failed;
}

int SerialPort::WaitInput(int ms)
{
    if (fd < 0)
        return Failed;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    int r = poll(&p, 1, ms < 0 ? 0 : ms);
    if (r < 0)
        return errno == EINTR ? 0 : Failed;
    // A hang-up or an error counts as input too: the read that follows
    // reports it.
    return r;
}

int SerialPort::ReadAnswer(unsigned char* buffer, int size)
{
    if (fd < 0)
        return Failed;
    if (size <= 0)
        return 0;
    // A read that sleeps in the terminal driver until a byte arrives or VTIME
    // passes. Its wake-up costs far less than that of a poll with a time-out
    // (which arms a high-resolution timer each time): on a fast line the
    // difference is a large part of each block's round trip. The descriptor
    // is blocking only for this one read.
    fcntl(fd, F_SETFL, 0);
    ssize_t n = read(fd, buffer, static_cast<size_t>(size));
    const int error = errno;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 && (error == EINTR || error == EAGAIN))
        return 0;
    if (n < 0) {
        hungUp = hungUp || error == EIO;
        return Failed;
    }
    // 0 is the time-out, or a line that hung up, which also ends the read at
    // once with 0: a look that does not wait sees the hang-up, and the read
    // after it reports it (or takes a byte that came just now).
    return ReadWait(buffer, size, 0);
}

int SerialPort::PendingOutput()
{
    int pending = 0;
    if (fd < 0 || ioctl(fd, TIOCOUTQ, &pending) != 0)
        return Failed;
    return pending;
}

std::vector<std::string> SerialPort::PortCandidates(int count)
{
    std::vector<std::string> list;
    static const char* const families[] = {"/dev/ttyUSB%d", "/dev/ttyACM%d", "/dev/ttyS%d"};
    for (const char* family : families) {
        for (int i = 0; i < count; ++i) {
            char path[32];
            snprintf(path, sizeof(path), family, i);
            list.push_back(path);
        }
    }
    return list;
}

int SerialPort::ProbePort(const std::string& path)
{
    int probe = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe != -1) {
        close(probe);
        return 0;
    }
    const int err = errno;
    // The kernel makes a ttyS node for every UART it might have; one without
    // hardware behind it says so in its type (0), which anyone may read.
    // Refused permission would otherwise list each of them as a port.
    if ((err == EACCES || err == EPERM) && path.compare(0, 9, "/dev/ttyS") == 0) {
        const std::string type = "/sys/class/tty/" + path.substr(5) + "/type";
        if (FILE* f = fopen(type.c_str(), "r")) {
            int value = -1;
            const int got = fscanf(f, "%d", &value);
            fclose(f);
            if (got == 1 && value == 0)
                return ENODEV;
        }
    }
    return err;
}

#else
// ---------------------------------------------------------------------------
// Windows: the Win32 communication functions on a COM port.
// ---------------------------------------------------------------------------

namespace {

// The parity letters and what each sets in the DCB.
struct ParityRow {
    char letter;
    BYTE parity;
};

const ParityRow Parities[] = {
    {'N', NOPARITY}, {'O', ODDPARITY}, {'E', EVENPARITY}, {'M', MARKPARITY}, {'S', SPACEPARITY},
};

// Parity letter into the DCB; false for a letter that names no parity.
bool dcb_parity(DCB& dcb, char parity)
{
    for (const ParityRow& row : Parities) {
        if (row.letter == upper(parity)) {
            dcb.fParity = row.parity == NOPARITY ? 0 : 1;
            dcb.Parity = row.parity;
            return true;
        }
    }
    dcb.fParity = 1;
    dcb.Parity = NOPARITY;
    return false;
}

// The letter of the DCB's parity; '?' for a value no letter names.
char dcb_parity_letter(const DCB& dcb)
{
    if (!dcb.fParity)
        return 'N';
    for (const ParityRow& row : Parities) {
        if (row.parity == dcb.Parity)
            return row.letter;
    }
    return '?';
}

void dcb_flow(DCB& dcb, char flow, char xon, char xoff)
{
    switch (upper(flow)) {
    case 'H':
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fOutX = 0;
        dcb.fTXContinueOnXoff = 0;
        dcb.XonChar = 0;
        dcb.XoffChar = 0;
        break;
    case 'S':
        dcb.fOutxCtsFlow = 0;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.fOutX = 1;
        dcb.fTXContinueOnXoff = 1;
        dcb.XonChar = xon;
        dcb.XoffChar = xoff;
        break;
    default:
        dcb.fOutxCtsFlow = 0;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.fOutX = 0;
        dcb.fTXContinueOnXoff = 0;
        dcb.XonChar = 0;
        dcb.XoffChar = 0;
        break;
    }
}

HANDLE open_com_path(const char* path)
{
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

SerialPort::SerialPort() : dcb(), timeouts(), handle(nullptr), name()
{
    dcb.DCBlength = sizeof(DCB);
}

SerialPort::~SerialPort()
{
    Close();
}

void SerialPort::Close()
{
    if (handle) {
        CloseHandle(handle);
        handle = nullptr;
    }
}

int SerialPort::Apply()
{
    return SetCommState(handle, &dcb) ? Applied : 0;
}

int SerialPort::Open(std::string portName, SerialSpeed speed, int databits, int stopbits,
                     char parity, char flow)
{
    Close();
    name = portName;
    hungUp = false;

    // The name comes from the settings file: it must fit the device path
    // whole, and be one name, not a path of its own.
    if (name.size() > static_cast<size_t>(DevicePathSize - 5) ||
        name.find('\0') != std::string::npos)
        return OpenFailed;
    // The write time-outs below are computed per baud.
    if (speed == 0)
        return OpenRefused;
    char path[DevicePathSize];
    snprintf(path, sizeof(path), "\\\\.\\%s", name.c_str());
    HANDLE h = open_com_path(path);
    if (h == INVALID_HANDLE_VALUE) {
        handle = nullptr;
        return OpenFailed;
    }
    handle = h;

    // Only a communication device has line settings: anything else is closed
    // again before a byte is written to it.
    if (!GetCommState(handle, &dcb)) {
        Close();
        return OpenRefused;
    }
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = speed;
    dcb.ByteSize = static_cast<BYTE>(databits);
    dcb.StopBits = stopbits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = 1;
    dcb_parity(dcb, parity);
    dcb_flow(dcb, flow, 0x11, 0x13);
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fAbortOnError = 0;
    dcb.fDummy2 = 0;
    dcb.wReserved = 0;
    dcb.XonLim = 0;
    dcb.XoffLim = 0;
    dcb.ErrorChar = 0;
    dcb.EofChar = 0;
    dcb.EvtChar = 0;
    dcb.wReserved1 = 0;

    GetCommTimeouts(handle, &timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD; // a read returns at once with what has arrived
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = static_cast<DWORD>(12000UL / speed + 1);
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(12000UL / speed + 2);

    if (!SetCommState(handle, &dcb) || !SetCommTimeouts(handle, &timeouts)) {
        Close();
        return OpenRefused;
    }
    return Ok;
}

int SerialPort::SetSpeed(SerialSpeed speed)
{
    dcb.BaudRate = speed;
    if (!handle)
        return NoDevice;
    return Apply();
}

int SerialPort::SetDatabits(int databits)
{
    if (databits < 5 || databits > 8)
        return handle ? ValueRefused : NoDevice;
    dcb.ByteSize = static_cast<BYTE>(databits);
    if (!handle)
        return NoDevice;
    return Apply();
}

int SerialPort::SetStopbit(int stopbits)
{
    if (stopbits == 1)
        dcb.StopBits = ONESTOPBIT;
    else if (stopbits == 2)
        dcb.StopBits = TWOSTOPBITS;
    else
        return handle ? ValueRefused : NoDevice;
    if (!handle)
        return NoDevice;
    return Apply();
}

int SerialPort::SetParity(char parity)
{
    DCB changed = dcb;
    if (!dcb_parity(changed, parity))
        return handle ? ValueRefused : NoDevice;
    dcb = changed;
    if (!handle)
        return NoDevice;
    return Apply();
}

int SerialPort::SetFlow(char flow, char xon, char xoff)
{
    dcb_flow(dcb, flow, xon, xoff);
    if (!handle)
        return NoDevice;
    return Apply();
}

int SerialPort::GetParameter(std::string* portName, SerialSpeed* speed, int* databits,
                             int* stopbits, char* parity, char* flow)
{
    if (portName)
        *portName = name;
    if (speed)
        *speed = dcb.BaudRate;
    if (databits)
        *databits = dcb.ByteSize;
    if (stopbits)
        *stopbits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
    if (parity)
        *parity = dcb_parity_letter(dcb);
    if (flow) {
        if (dcb.fOutxCtsFlow)
            *flow = 'H';
        else if (dcb.fOutX)
            *flow = 'S';
        else
            *flow = 'N';
    }
    return handle ? 1 : 0;
}

int SerialPort::Write(std::string text)
{
    // A failed write still reports what went out before it failed.
    DWORD written = 0;
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return static_cast<int>(written);
}

int SerialPort::WriteB(unsigned char* bytes, int count)
{
    if (count < 0 || (!bytes && count > 0))
        return 0;
    DWORD written = 0;
    if (!WriteFile(handle, bytes, static_cast<DWORD>(count), &written, nullptr) &&
        handle != nullptr)
        hungUp = true; // the adapter pulled out
    return static_cast<int>(written);
}

int SerialPort::Read(char* buffer, int size)
{
    if (size < 0 || (!buffer && size > 0))
        return 0;
    DWORD got = 0;
    ReadFile(handle, buffer, static_cast<DWORD>(size), &got, nullptr);
    return static_cast<int>(got);
}

int SerialPort::ReadB(unsigned char* buffer, int size)
{
    return Read(reinterpret_cast<char*>(buffer), size);
}

int SerialPort::ReadNow(unsigned char* buffer, int size)
{
    if (size <= 0)
        return 0;
    DWORD got = 0;
    // Fails without a handle, and when the device went away (a USB adapter
    // pulled out).
    if (!ReadFile(handle, buffer, static_cast<DWORD>(size), &got, nullptr)) {
        hungUp = handle != nullptr;
        return Failed;
    }
    return static_cast<int>(got);
}

int SerialPort::WaitInput(int ms)
{
    // Reads return at once (ReadIntervalTimeout MAXDWORD) and the handle is
    // not overlapped, so there is nothing to block on: look at the input
    // queue every millisecond. A plain Sleep(1) would last a whole 15.6 ms
    // timer tick; the fine pause lets an answer be noticed within about a
    // millisecond of its arrival.
    if (handle == nullptr)
        return Failed;
    SysDeadline deadline(ms / 1000.0);
    for (;;) {
        COMSTAT st;
        DWORD errors = 0;
        if (!ClearCommError(handle, &errors, &st))
            return Failed;
        if (st.cbInQue > 0)
            return 1;
        if (ms <= 0)
            return 0;
        deadline.Check();
        if (deadline.Reached())
            return 0;
        sys_fine_sleep_ms(1);
    }
}

int SerialPort::ReadAnswer(unsigned char* buffer, int size)
{
    return ReadWait(buffer, size, AnswerWaitMs);
}

int SerialPort::PendingOutput()
{
    COMSTAT st;
    DWORD errors = 0;
    if (handle == nullptr || !ClearCommError(handle, &errors, &st))
        return Failed;
    return static_cast<int>(st.cbOutQue);
}

std::vector<std::string> SerialPort::PortCandidates(int count)
{
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) {
        char portName[DevicePathSize];
        snprintf(portName, sizeof(portName), "COM%d", i);
        list.push_back(portName);
    }
    return list;
}

int SerialPort::ProbePort(const std::string& name)
{
    char path[DevicePathSize];
    snprintf(path, sizeof(path), "\\\\.\\%s", name.c_str());
    HANDLE h = open_com_path(path);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return 0;
    }
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        // A COM port is opened by one program at a time; another holds it.
        return EBUSY;
    default:
        return EIO;
    }
}

#endif

// ---------------------------------------------------------------------------
// Both platforms.
// ---------------------------------------------------------------------------

std::vector<SerialPortEntry> SerialPort::ListPorts(const std::vector<std::string>& candidates,
                                                   PortProbeFn probe)
{
    std::vector<SerialPortEntry> list;
    for (const std::string& path : candidates) {
        const int err = probe(path);
        // Not there, or a name without a device behind it: no port.
        if (err == ENOENT || err == ENODEV || err == ENXIO || err == EIO)
            continue;
        SerialPortEntry e;
        e.name = path;
        e.openErrno = err;
        list.push_back(e);
    }
    return list;
}

std::vector<SerialPortEntry> SerialPort::GetPortEntries(int count)
{
    return ListPorts(PortCandidates(count), ProbePort);
}

std::vector<std::string> SerialPort::GetPortList(int count)
{
    std::vector<std::string> list;
    for (const SerialPortEntry& e : GetPortEntries(count))
        if (e.openErrno == 0)
            list.push_back(e.name);
    return list;
}

int SerialPort::SetOptions(int options)
{
    if (!IsOpen())
        return NoDevice;
    if (options != 0)
        return options;
    return Apply();
}

std::string SerialPort::GetName()
{
    return name;
}

int SerialPort::ReadB(unsigned char* buffer, int size, double timeout, int minCount)
{
    if (size < 0 || (!buffer && size > 0))
        return Failed;
    SysDeadline deadline(timeout);
    int count = 0;
    for (;;) {
        int n = 0;
        if (size - count > 0)
            n = ReadNow(buffer + count, size - count);
        if (n == Failed)
            return Failed; // hung up, or no device: nothing more will come
        if (n > 0)
            count += n;
        else
            sys_sleep_ms(IdlePauseMs);
        deadline.Check();
        if (count >= minCount)
            return count; // what was read is reported, even on the last tick
        if (deadline.Reached())
            return Failed;
    }
}

int SerialPort::Read(std::string* text)
{
    char local[256];
    int n = Read(local, 255);
    if (n > 0) {
        local[n] = '\0';
        if (text)
            text->assign(local); // up to the first zero byte
    }
    return n;
}

int SerialPort::Read(std::string* text, double timeout, char terminator, unsigned short minPos)
{
    auto readChunk = [this](char* chunk, int size) {
        int n = ReadNow(reinterpret_cast<unsigned char*>(chunk), size);
        if (n == 0)
            sys_sleep_ms(IdlePauseMs);
        return n; // Failed ends the read: the line hung up
    };
    return port_read_text(readChunk, text, timeout, terminator, minPos, Failed);
}

int SerialPort::ReadWait(unsigned char* buffer, int size, int ms)
{
    int ready = WaitInput(ms);
    if (ready <= 0)
        return ready;
    return ReadNow(buffer, size);
}

void SerialPort::Flush()
{
    unsigned char local[256];
    while (ReadB(local, 255, 0.1, 1) > 250) { }
}

int SerialPort::Drain(unsigned int ms)
{
    // The system's own drain (tcdrain, FlushFileBuffers) has no time-out: a
    // USB adapter that stops taking data would hold it for ever. Watch the
    // output queue instead, and give up after ms.
    SysDeadline deadline(ms / 1000.0);
    for (;;) {
        int pending = PendingOutput();
        if (pending <= 0)
            return pending == 0 ? Ok : Failed;
        deadline.Check();
        if (deadline.Reached())
            return Failed;
        sys_sleep_ms(IdlePauseMs);
    }
}

// ---------------------------------------------------------------------------
// Whether a port is there: it opens (and is closed again at once, its
// settings untouched).
// ---------------------------------------------------------------------------
#ifndef _WIN32

bool SerialPort::Present(const std::string& portName)
{
    const int fd = open(portName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

#else

bool SerialPort::Present(const std::string& portName)
{
    if (portName.size() > static_cast<size_t>(DevicePathSize - 5) ||
        portName.find('\0') != std::string::npos)
        return false;
    char path[DevicePathSize];
    snprintf(path, sizeof(path), "\\\\.\\%s", portName.c_str());
    HANDLE h = open_com_path(path);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

#endif
