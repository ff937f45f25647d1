#include "ConnectManager.h"

#include <cerrno>
#include <cstring>

#include "SysTime.h"

// Constructed in this order, destroyed in the reverse one.
ZqBus Zqb;
cConnectManager ConnectManager;
SerialPort Com;
LanPort Lan;

namespace {

const double LanSocketTimeout = 0.9; // receive time-out of the socket
const double LanReadWait = 0.5;      // the receive adapter's inactivity wait
const int LanProbes = 5;
const int SerialProbes = 3;
const int SerialRcvWaitMs = 1; // the serial receive adapter's wait for input
// "\nUpdate\n" takes 8 x 10 bits / 9600 baud, about 8.3 ms, on the line; an
// output queue still not empty a few hundred ms after that will not empty.
const unsigned int SwitchTextDrainMs = 9 + 300;

// Set by each send of the serial adapter, cleared by a receive that waited
// for the answer in vain.
bool serialAnswerDue = false;


} // namespace

int connect_lan_rcv(unsigned char* buffer, int count)
{
    if (!buffer || count <= 0)
        return LanPort::Failed;
    // The LAN read stores a zero byte behind the data; the bus hands over
    // exactly count bytes of room, so read through a buffer of our own.
    char local[ZqBus::FrameSize + 1];
    if (count > ZqBus::FrameSize)
        count = ZqBus::FrameSize;
    int n = Lan.Read(local, count, LanReadWait);
    if (n > 0)
        memcpy(buffer, local, static_cast<size_t>(n));
    return n;
}

int connect_lan_snd(unsigned char* buffer, int count)
{
    return Lan.Write(reinterpret_cast<const char*>(buffer), static_cast<unsigned short>(count));
}

int connect_rs232_rcv(unsigned char* buffer, int count)
{
    // The bus calls this back to back while it waits for a frame. Right after
    // a send the answer is due: wait for it in one read of up to a tenth of a
    // second, the cheapest wake-up the line offers. Once a tenth has passed
    // in silence, each call waits at most a millisecond, so that the bus's
    // time-out still ends on time; either way the loop leaves the processor
    // to the line (and to the device on the other end of a local pty)
    // without delaying an answer.
    int n;
    if (serialAnswerDue) {
        n = Com.ReadAnswer(buffer, count);
        serialAnswerDue = n > 0;
    } else {
        n = Com.ReadWait(buffer, count, SerialRcvWaitMs);
    }
    // A line that hung up answers every look at once; the bus still waits
    // out its time-out, so pause here instead of letting it spin.
    if (n == SerialPort::Failed)
        sys_sleep_ms(SerialRcvWaitMs);
    return n;
}

int connect_rs232_snd(unsigned char* buffer, int count)
{
    serialAnswerDue = true;
    return Com.WriteB(buffer, count);
}

cConnectManager::cConnectManager()
    : portName(), lanDest(), connectType(TypeNone), bootVersion(0), bootHardware(0), openErrno(0)
{ }

cConnectManager::~cConnectManager() { }

std::string cConnectManager::GetPortName()
{
    if (connectType == TypeLan)
        return lanDest;
    if (connectType == TypeSerial)
        return portName;
    return lanDest.empty() ? portName : lanDest;
}

void cConnectManager::SetPortName(std::string name, bool lan)
{
    if (lan)
        lanDest = name;
    else
        portName = name;
}

int cConnectManager::LastConnection()
{
    return connectType;
}

void cConnectManager::SetConnectType(int type)
{
    if (type == TypeSerial || type == TypeLan)
        connectType = type;
}

void cConnectManager::CloseCurrent()
{
    if (connectType == TypeSerial)
        Com.Close();
    else if (connectType == TypeLan)
        Lan.Close();
}

int cConnectManager::OpenLanPort(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                                 unsigned short port)
{
    CloseCurrent();
    int result = Lan.Connect(a, b, c, d, port, LanSocketTimeout);
    return OpenLanPort(result, true);
}

int cConnectManager::OpenLanPort(std::string destination, unsigned short port)
{
    CloseCurrent();
    int result = Lan.Connect(destination.c_str(), port, LanSocketTimeout);
    return OpenLanPort(result, false);
}

int cConnectManager::OpenLanPort(int connectResult, bool testOnly)
{
    lanDest.clear();
    connectType = TypeNone;
    bootVersion = 0;
    bootHardware = 0;
    answerDamaged = false;
    if (connectResult != LanPort::Connected) {
        // A failed connect may still hold its socket; nothing will use it.
        Lan.Close();
        return connectResult;
    }
    if (!BindAndProbe(connect_lan_rcv, connect_lan_snd, LanProbes)) {
        Lan.Close();
        return DeviceNotFound;
    }
    Lan.GetDest(&lanDest, &lanPort);
    connectType = TypeLan;
    if (testOnly)
        Lan.Close();
    return Connected;
}

bool cConnectManager::BindAndProbe(ZqBus::RcvFn rcv, ZqBus::SndFn snd, int probes)
{
    Zqb.Open(rcv, snd);
    // The boot fields keep 0 unless a probe found the device in update mode:
    // a failed probe may have filled the locals halfway.
    unsigned short version = 0;
    unsigned short hardware = 0;
    const unsigned damaged = Zqb.DamagedAnswers();
    for (int i = 0; i < probes && !Zqb.StopRequested(); ++i) {
        if (Zqb.Boot(&version, &hardware) == ZqBus::Ok) {
            bootVersion = version;
            bootHardware = hardware;
            return true;
        }
    }
    answerDamaged = Zqb.DamagedAnswers() != damaged;
    return false;
}

int cConnectManager::OpenSerialPort(std::string name, bool testOnly)
{
    CloseCurrent();
    portName.clear();
    connectType = TypeNone;
    bootVersion = 0;
    bootHardware = 0;
    answerDamaged = false;
    openErrno = 0;
    errno = 0;
    if (Com.Open(name, ZQ_SPEED_9600, 8, 1, 'N', 'N') != SerialPort::Ok) {
        // A device whose settings were not all applied stays open in the port;
        // it is of no use to us.
        openErrno = errno;
        Com.Close();
        return PortNotOpened;
    }
    // The device's text interface listens at 9600 baud; after this text it
    // switches its line to 115200 baud.
    Com.Write("\nUpdate\n");
    // The text must be on the line before the speed changes: a write only
    // queues it, and a USB adapter can hold it back longer than the pause.
    Com.Drain(SwitchTextDrainMs);
    sys_sleep_ms(20);
    Com.SetSpeed(ZQ_SPEED_115200);
    sys_sleep_ms(2);
    Com.Write("  ");
    sys_sleep_ms(10);
    if (!BindAndProbe(connect_rs232_rcv, connect_rs232_snd, SerialProbes)) {
        Com.Close();
        return DeviceNotFound;
    }
    portName = name;
    connectType = TypeSerial;
    if (testOnly)
        Com.Close();
    return Connected;
}

int cConnectManager::Open()
{
    if (connectType == TypeSerial)
        return OpenSerialPort(std::string(portName), false);
    if (connectType == TypeLan)
        return OpenLanPort(std::string(lanDest), lanPort);
    return NoConnectType;
}

void cConnectManager::Close()
{
    CloseCurrent();
}

bool cConnectManager::LinkClosed() const
{
    if (connectType == TypeLan)
        return Lan.PeerClosed();
    if (connectType == TypeSerial)
        return Com.HungUp();
    return false;
}

unsigned short cConnectManager::BootVersion()
{
    return bootVersion;
}

unsigned short cConnectManager::BootHardware()
{
    return bootHardware;
}

void cConnectManager::Reset()
{
    Com.Close();
    Lan.Close();
    portName.clear();
    lanDest.clear();
    lanPort = DefaultLanPort;
    connectType = TypeNone;
    bootVersion = 0;
    bootHardware = 0;
    answerDamaged = false;
}
