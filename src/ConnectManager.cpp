#include "ConnectManager.h"

#include <cstring>

#include "Connect.h"
#include "SysTime.h"

// Constructed in this order, destroyed in the reverse one.
cConnectManager ConnectManager;
SerialPort Com;
LanPort Lan;

namespace {

const unsigned short LanTcpPort = 10001;
const double LanSocketTimeout = 0.9; // receive time-out of the socket
const double LanReadWait = 0.5;      // the receive adapter's inactivity wait
const int LanProbes = 5;
const int SerialProbes = 3;

// Probes the device on the port just bound into the bus: true as soon as one
// probe finds it in update mode, with what it reported.
bool ProbeDevice(int probes, unsigned short* version, unsigned short* hardware)
{
    for (int i = 0; i < probes; ++i) {
        if (Zqb.Boot(version, hardware) == ZqBus::Ok)
            return true;
    }
    return false;
}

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
    // The bus calls this back to back while it waits for a frame. A short
    // wait for input keeps that loop from taking the processor away from
    // the line (and from the device on the other end of a local pty); it
    // returns as soon as a byte arrives, so no answer is delayed.
    Com.WaitInput(1);
    return Com.ReadB(buffer, count);
}

int connect_rs232_snd(unsigned char* buffer, int count)
{
    return Com.WriteB(buffer, count);
}

cConnectManager::cConnectManager()
    : portName(), lanDest(), connectType(TypeNone), bootVersion(0), bootHardware(0)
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

int cConnectManager::OpenLanPort(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    CloseCurrent();
    int result = Lan.Connect(a, b, c, d, LanTcpPort, LanSocketTimeout);
    return OpenLanPort(result, true);
}

int cConnectManager::OpenLanPort(std::string destination)
{
    CloseCurrent();
    int result = Lan.Connect(destination.c_str(), LanTcpPort, LanSocketTimeout);
    return OpenLanPort(result, false);
}

int cConnectManager::OpenLanPort(int connectResult, bool testOnly)
{
    lanDest.clear();
    connectType = TypeNone;
    bootVersion = 0;
    bootHardware = 0;
    if (connectResult != LanPort::Connected) {
        // A failed connect may still hold its socket; nothing will use it.
        Lan.Close();
        return connectResult;
    }
    Zqb.Open(connect_lan_rcv, connect_lan_snd);
    unsigned short version = 0;
    unsigned short hardware = 0;
    if (!ProbeDevice(LanProbes, &version, &hardware)) {
        Lan.Close();
        return DeviceNotFound;
    }
    bootVersion = version;
    bootHardware = hardware;
    Lan.GetDest(&lanDest, nullptr);
    connectType = TypeLan;
    if (testOnly)
        Lan.Close();
    return Connected;
}

int cConnectManager::OpenSerialPort(std::string name, bool testOnly)
{
    CloseCurrent();
    portName.clear();
    connectType = TypeNone;
    bootVersion = 0;
    bootHardware = 0;
    if (Com.Open(name, ZQ_SPEED_9600, 8, 1, 'N', 'N') != SerialPort::Ok) {
        // A device whose settings were not all applied stays open in the port;
        // it is of no use to us.
        Com.Close();
        return PortNotOpened;
    }
    // The device's text interface listens at 9600 baud; after this text it
    // switches its line to 115200 baud.
    Com.Write("\nUpdate\n");
    // The text must be on the line before the speed changes: a write only
    // queues it, and a USB adapter can hold it back longer than the pause.
    Com.Drain();
    SysSleepMs(20);
    Com.SetSpeed(ZQ_SPEED_115200);
    SysSleepMs(2);
    Com.Write("  ");
    SysSleepMs(10);
    Zqb.Open(connect_rs232_rcv, connect_rs232_snd);
    unsigned short version = 0;
    unsigned short hardware = 0;
    if (!ProbeDevice(SerialProbes, &version, &hardware)) {
        Com.Close();
        return DeviceNotFound;
    }
    bootVersion = version;
    bootHardware = hardware;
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
    if (connectType == TypeLan) {
        CloseCurrent();
        int result = Lan.Connect(lanDest.c_str(), LanTcpPort, LanSocketTimeout);
        return OpenLanPort(result, false);
    }
    return NoConnectType;
}

void cConnectManager::Close()
{
    CloseCurrent();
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
    connectType = TypeNone;
    bootVersion = 0;
    bootHardware = 0;
}
