#include "Connect.h"

#include <climits>
#include <cstdio>

#include "ConnectManager.h"

ZqBus Zqb;

unsigned char IpAdr[4] = {0, 0, 0, 0};
std::vector<std::string> PortList;

static ZqBus::ProgressFn progressFn = nullptr;

void set_default_ip(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    IpAdr[0] = a;
    IpAdr[1] = b;
    IpAdr[2] = c;
    IpAdr[3] = d;
}

void get_default_ip(unsigned char* a, unsigned char* b, unsigned char* c, unsigned char* d)
{
    *a = IpAdr[0];
    *b = IpAdr[1];
    *c = IpAdr[2];
    *d = IpAdr[3];
}

int ip_text_value(const std::string& text)
{
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            continue;
        const int digit = c - '0';
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    }
    return value;
}

std::string ip_text_digits(const std::string& text)
{
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9')
            digits += c;
    return digits;
}

void connect_set_progress(ZqBus::ProgressFn fn)
{
    progressFn = fn;
}

int connect_init_update(unsigned short hardware, unsigned short software)
{
    // Whatever the transport: a closed serial port costs only the flush's short wait.
    Com.Flush();
    Zqb.SetCallback(progressFn);
    unsigned short hw = hardware;
    unsigned short sw = software;
    int result = Zqb.UpdateStart(hw, sw);
    // After a successful start these hold the device's boot loader version and
    // hardware word; otherwise the values passed in.
    fprintf(stderr, "\nBtl V%u (Hw: %u)", (unsigned)sw, (unsigned)hw);
    fflush(stderr);
    return result;
}

int connect_snd_update(unsigned int address, unsigned char* data, unsigned short length)
{
    return Zqb.Update(address, data, length);
}

int connect_end_update(unsigned int checksum)
{
    return Zqb.UpdateEnd(checksum);
}

void connect_reset_dest()
{
    Zqb.SetCallback(nullptr);
    Zqb.Reset();
}

const char* connect_lan_status_text(int status)
{
    switch (status) {
    case 1:
        return "Connected";
    case 0:
        return "No Connection!";
    case -1:
        return "Device not found!";
    case -2:
        return "Socket create error!";
    case -3:
        return "Connection faild!";
    case -4:
        return "Timeout out of range!";
    case -5:
        return "ws2_32.dll not found!";
    case -6:
        return "Can't open port!";
    default:
        return "Unknown error!";
    }
}

const char* connect_serial_status_text(int status)
{
    switch (status) {
    case 1:
        return "Connected";
    case 0:
        return "Disconnected";
    case -1:
        return "Device not found!";
    case -6:
        return "Can't open port!";
    default:
        return "Unknown state???";
    }
}
