// The connect dialog's window-free helpers: IP field values, the port to
// preselect, port names as menu entries, and the texts of the manager's
// status codes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Connect.h"
#include "ConnectManager.h"

// ---------------------------------------------------------------------------
// Connect dialog helpers

TEST(IpFieldByte, TruncatedLowestEightBits)
{
    // The fraction is dropped toward zero first and the low eight bits are kept after that: 300 is
    // 256 + 44 and gives 44, -1 wraps to 255, but -0.5 becomes 0 before any wrapping. NaN and the
    // infinities give 0. 1e30 and -1e300 fit no integer type, so their expected bytes come from
    // fmod; the final % 256 turns a sum of 256 back into 0.
    struct Case {
        double value;
        int byte;
    } cases[] = {
        {0, 0},
        {192, 192},
        {255, 255},
        {255.9, 255},
        {256, 0},
        {300, 44},
        {-1, 255},
        {-0.5, 0},
        {-256, 0},
        {1e30, static_cast<int>(std::fmod(1e30, 256.0))},
        {-1e300, static_cast<int>(256 + std::fmod(-1e300, 256.0)) % 256},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ip_field_byte(c.value), c.byte) << c.value;
}

TEST(PortPreselect, LastEqualNameElseFirst)
{
    const std::vector<std::string> ports = {"/dev/ttyUSB0", "/dev/ttyS0", "/dev/ttyS1"};
    EXPECT_EQ(port_preselect(ports, "/dev/ttyS0"), 1);
    EXPECT_EQ(port_preselect(ports, "/dev/ttyS1"), 2);
    // A remembered name that is not in the list, or an empty one, falls back to index 0.
    EXPECT_EQ(port_preselect(ports, "COM3"), 0);
    EXPECT_EQ(port_preselect(ports, ""), 0);
    // With duplicates the later entry wins: "A" stands at 0 and 2, and 2 is returned.
    EXPECT_EQ(port_preselect({"A", "B", "A"}, "A"), 2);
    // An empty list has no first entry to fall back to, so the result is -1 and must not be used
    // as an index.
    EXPECT_EQ(port_preselect({}, "A"), -1);
}

TEST(MenuEscape, SpecialCharactersOfMenuPaths)
{
    EXPECT_EQ(menu_escape("COM3"), "COM3");
    EXPECT_EQ(menu_escape("/dev/ttyS0"), "\\/dev\\/ttyS0");
    // The backslash is escaped like the other special characters, so a\b_c&d becomes a\\b\_c\&d
    // once the literal's own doubling is undone.
    EXPECT_EQ(menu_escape("a\\b_c&d"), "a\\\\b\\_c\\&d");
}

TEST(StatusText, EveryCodeOnBothSides)
{
    struct Case {
        int status;
        const char* lan;
        const char* serial;
    } cases[] = {
        {cConnectManager::Connected, "Connected", "Connected"},
        {cConnectManager::NotConnected, "No Connection!", "Disconnected"},
        {cConnectManager::DeviceNotFound, "Device not found!", "Device not found!"},
        {cConnectManager::SocketFailed, "Socket create error!", "Unknown state???"},
        {cConnectManager::ConnectFailed, "Connection faild!", "Unknown state???"},
        {cConnectManager::TimeoutRefused, "Timeout out of range!", "Unknown state???"},
        {cConnectManager::SocketLibraryFailed, "ws2_32.dll not found!", "Unknown state???"},
        {cConnectManager::PortNotOpened, "Can't open port!", "Can't open port!"},
        {2, "Unknown error!", "Unknown state???"},
        {-7, "Unknown error!", "Unknown state???"},
    };
    for (const Case& c : cases) {
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
        // addresses.
        EXPECT_STREQ(connect_lan_status_text(c.status), c.lan) << c.status;
        EXPECT_STREQ(connect_serial_status_text(c.status), c.serial) << c.status;
    }
}
