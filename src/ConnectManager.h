// The connection manager: how the device is reached (LAN or serial), opening
// that connection, binding it to the bus and probing the device.
//
// Status codes of OpenLanPort, OpenSerialPort and Open:
//    1  connected: the port is open (or was, for a test-only probe) and the
//       device reports update mode
//   -1  the port opened but every probe failed; the port is closed again
//   -2 .. -5  passed on from LanPort::Connect (socket, connect, time-out,
//       Windows socket library)
//   -6  the serial port could not be opened, or (Open) no connect type chosen
// Connect type: 0 none, 1 serial, 2 LAN. Every open first clears the name of
// its kind and the type; only a successful one sets them again.
#ifndef CONNECTMANAGER_H
#define CONNECTMANAGER_H

#include <string>

#include "LanPort.h"
#include "SerialPort.h"

class cConnectManager {
public:
    cConnectManager();
    ~cConnectManager();

    std::string GetPortName();
    void SetPortName(std::string name, bool lan);
    int LastConnection();
    void SetConnectType(int type);
    int OpenLanPort(unsigned char a, unsigned char b, unsigned char c, unsigned char d);
    int OpenLanPort(std::string destination);
    int OpenLanPort(int connectResult, bool testOnly);
    int OpenSerialPort(std::string name, bool testOnly);
    int Open();
    void Close();
    // Back to the state at program start: no connect type, both names
    // empty, neither port open.
    void Reset();

private:
    // Closes the port of the current connect type (none for type 0).
    void CloseCurrent();

    std::string portName;
    std::string lanDest;
    int connectType;
};

extern cConnectManager ConnectManager;
extern SerialPort Com;
extern LanPort Lan;

// Transport adapters bound into Zqb.
int connect_lan_rcv(unsigned char* buffer, int count);
int connect_lan_snd(unsigned char* buffer, int count);
int connect_rs232_rcv(unsigned char* buffer, int count);
int connect_rs232_snd(unsigned char* buffer, int count);

#endif
