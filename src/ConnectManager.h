// The connection manager: how the device is reached (LAN or serial), opening
// that connection, binding it to the bus and probing the device.
// Every open first clears the name of its kind and the connect type; only a
// successful one sets them again.
#ifndef CONNECTMANAGER_H
#define CONNECTMANAGER_H

#include <string>

#include "LanPort.h"
#include "SerialPort.h"
#include "zqb.h"

class cConnectManager {
public:
    // Status codes of OpenLanPort, OpenSerialPort and Open. The values are
    // fixed: the connect dialog turns them into its texts.
    enum Status : int {
        // Never returned by the manager; the dialog has a text for it all the
        // same.
        NotConnected = 0,
        // The port is open (or was, for a test-only probe) and the device
        // reports update mode.
        Connected = 1,
        // The port opened but every probe failed; the port is closed again.
        DeviceNotFound = -1,
        // Passed on from LanPort::Connect.
        SocketFailed = LanPort::SocketFailed,
        ConnectFailed = LanPort::ConnectFailed,
        TimeoutRefused = LanPort::TimeoutRefused,
        SocketLibraryFailed = LanPort::SocketLibraryFailed,
        // OpenSerialPort: the serial port could not be opened.
        PortNotOpened = -6,
        // Open: no connect type chosen.
        NoConnectType = -6,
    };
    // Connect type (LastConnection, SetConnectType, the settings file).
    enum Type : int {
        TypeNone = 0,
        TypeSerial = 1,
        TypeLan = 2,
    };

    // The device's TCP port, unless a LAN open names another (a device
    // behind a port forward).
    static constexpr unsigned short DefaultLanPort = 10001;

    cConnectManager();
    ~cConnectManager();

    std::string GetPortName();
    void SetPortName(std::string name, bool lan);
    int LastConnection();
    void SetConnectType(int type);
    int OpenLanPort(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                    unsigned short port = DefaultLanPort);
    int OpenLanPort(std::string destination, unsigned short port = DefaultLanPort);
    // The TCP port Open connects to with the LAN destination; a successful
    // LAN open remembers its own.
    void SetLanPort(unsigned short port) { lanPort = port; }
    int OpenLanPort(int connectResult, bool testOnly);
    int OpenSerialPort(std::string name, bool testOnly);
    int Open();
    void Close();
    // The boot loader version and the hardware word (bit 15: update mode)
    // that the device reported to the probe of the last successful open; 0
    // before one, and again from the start of every open until its probe
    // succeeds. Close keeps them.
    unsigned short BootVersion();
    unsigned short BootHardware();
    // True when a probe of the last open had an identification answer with
    // a wrong checksum: something answers, but what it says arrives damaged
    // (noise on the line, another speed, another device). Cleared by every
    // open.
    bool AnswerDamaged() const { return answerDamaged; }
    // True when the device closed the link of the current connection: the
    // LAN peer closed or reset it, or the serial line hung up. A wait that
    // ends without an answer is told apart by it.
    bool LinkClosed() const;
    // The system's error number of the last serial port that did not open
    // (PortNotOpened); 0 when unknown.
    int OpenErrno() const { return openErrno; }
    // Back to the state at program start: no connect type, both names
    // empty, neither port open.
    void Reset();

private:
    // Closes the port of the current connect type (none for type 0).
    void CloseCurrent();
    // Binds the port's adapters into the bus and probes the device: true as
    // soon as one probe finds it in update mode, keeping what it reported.
    bool BindAndProbe(ZqBus::RcvFn rcv, ZqBus::SndFn snd, int probes);

    std::string portName;
    std::string lanDest;
    unsigned short lanPort = DefaultLanPort;
    int connectType;
    unsigned short bootVersion;
    unsigned short bootHardware;
    int openErrno;
    bool answerDamaged = false;
};

// The program's bus object: the manager binds its send and receive to the
// port it opens; the update wrappers of Connect talk through it.
extern ZqBus Zqb;
extern cConnectManager ConnectManager;
extern SerialPort Com;
extern LanPort Lan;

// Transport adapters bound into Zqb.
int connect_lan_rcv(unsigned char* buffer, int count);
int connect_lan_snd(unsigned char* buffer, int count);
int connect_rs232_rcv(unsigned char* buffer, int count);
int connect_rs232_snd(unsigned char* buffer, int count);

#endif
