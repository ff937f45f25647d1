/*
 * Forwards an update's start, data blocks and end to the bus object Zqb, and turns dialog input
 * and connection status codes into values and texts. A start flushes the serial port, installs the
 * stored progress function and calls UpdateStart; blocks and the final checksum then pass straight
 * through, with the bus's result handed back unchanged. No port is opened here, so the connection
 * manager must have bound its adapters to Zqb beforehand.
 */
#include "Connect.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "ConnectManager.h"

unsigned char IpAdr[4] = {0, 0, 0, 0};
std::vector<std::string> PortList;

// Leaves PortList as it is; the caller has to store the result there.
std::vector<std::string> connect_port_list()
{
    return Com.GetPortList(50);
}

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
        // The limit is tested before multiplying, because signed overflow is undefined. With a
        // 32-bit int, 214748364 followed by 7 still gives 2147483647, while a following 8 lowers
        // the limit to 214748363 and the value sticks at INT_MAX.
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
    // Zqb keeps its present callback until the next start installs this one.
    progressFn = fn;
}

int connect_start_update(unsigned short& hardware, unsigned short& software)
{
    // Whatever the transport: a closed serial port costs only the flush's short wait.
    Com.Flush();
    // Needed at each start, since connect_reset_dest takes the callback out of Zqb while
    // progressFn stays set.
    Zqb.SetCallback(progressFn);
    int result = Zqb.UpdateStart(hardware, software);
    // After a successful start these hold the device's boot loader version and
    // hardware word; otherwise the values passed in.
    char line[48];
    snprintf(line, sizeof line, "Btl V%u (Hw: %u)", static_cast<unsigned>(software),
             static_cast<unsigned>(hardware));
    Zqb.Diagnostic(ZqBus::DiagLevel::Note, stderr, line);
    return result;
}

int connect_init_update(unsigned short hardware, unsigned short software)
{
    unsigned short hw = hardware;
    unsigned short sw = software;
    return connect_start_update(hw, sw);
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

namespace {

// What each status of the manager reads as in the dialog, side by side for
// the two kinds of connection; nullptr where the serial side has no own text.
struct StatusTexts {
    int status;
    const char* lan;
    const char* serial;
};

// PortNotOpened and NoConnectType share the value -6, so an Open without a connect type also reads
// as a port that can't be opened.
const StatusTexts ConnectStatusTexts[] = {
    {cConnectManager::Connected, "Connected", "Connected"},
    {cConnectManager::NotConnected, "No Connection!", "Disconnected"},
    {cConnectManager::DeviceNotFound, "Device not found!", "Device not found!"},
    {cConnectManager::SocketFailed, "Socket create error!", nullptr},
    {cConnectManager::ConnectFailed, "Connection faild!", nullptr},
    {cConnectManager::TimeoutRefused, "Timeout out of range!", nullptr},
    {cConnectManager::SocketLibraryFailed, "ws2_32.dll not found!", nullptr},
    {cConnectManager::PortNotOpened, "Can't open port!", "Can't open port!"},
};

const StatusTexts* status_texts(int status)
{
    for (const StatusTexts& row : ConnectStatusTexts) {
        if (row.status == status)
            return &row;
    }
    return nullptr;
}

} // namespace

const char* connect_lan_status_text(int status)
{
    const StatusTexts* row = status_texts(status);
    return row ? row->lan : "Unknown error!";
}

const char* connect_serial_status_text(int status)
{
    const StatusTexts* row = status_texts(status);
    // A row without a serial text ends up with the same words as an unknown status.
    return row && row->serial ? row->serial : "Unknown state???";
}

// ---------------------------------------------------------------------------
// Connect dialog helpers

unsigned char ip_field_byte(double value)
{
    if (!std::isfinite(value))
        return 0;
    // Reduced before the cast, as converting an out-of-range double is undefined. The remainder
    // keeps the sign: -300.7 becomes -300, then -44, and adding 256 gives 212.
    double m = std::fmod(std::trunc(value), 256.0); // integral, in (-256, 256)
    if (m < 0)
        m += 256.0;
    return static_cast<unsigned char>(m);
}

int port_preselect(const std::vector<std::string>& ports, const std::string& current)
{
    if (ports.empty())
        return -1;
    int selected = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (ports[i] == current)
            selected = static_cast<int>(i);
    }
    return selected;
}

std::string menu_escape(const std::string& name)
{
    std::string out;
    out.reserve(name.size() + 8);
    for (char c : name) {
        // For example, /dev/ttyS0 becomes \/dev\/ttyS0.
        if (c == '/' || c == '\\' || c == '_' || c == '&')
            out += '\\';
        out += c;
    }
    return out;
}
