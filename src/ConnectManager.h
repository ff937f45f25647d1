// The connection manager: how the device is reached (LAN or serial), opening
// that connection, binding it to the bus and probing the device.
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

private:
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
