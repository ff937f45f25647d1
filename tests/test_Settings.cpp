// The settings file: its path, reading, writing, and applying what it holds
// to the connection manager and the connect dialog's default address.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Connect.h"
#include "ConnectManager.h"
#include "HexFiles.h"
#include "ScratchDir.h"
#include "Settings.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Settings file: path

TEST(SettingsPath, BesideTheProgram)
{
    // The directory part of the program path is kept as written, "./" included, and only the
    // program's name is replaced. A program path without a directory gives the bare file name,
    // which the system then resolves against the working directory.
    struct Case {
        const char* program;
        const char* path;
    } cases[] = {
        {"/opt/zq/update_tool", "/opt/zq/ZQS_Update.cfg"},
        {"update_tool", "ZQS_Update.cfg"},
        {"./update_tool", "./ZQS_Update.cfg"},
        {"C:\\Program Files\\ZQ\\update_tool.exe", "C:\\Program Files\\ZQ\\ZQS_Update.cfg"},
        {"/srv/x'y", "/srv/x'ZQS_Update.cfg"},
        {"", "ZQS_Update.cfg"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settings_path(c.program), c.path) << c.program;
    // A null program path has to count as an empty one and must not be dereferenced.
    EXPECT_EQ(settings_path(nullptr), "ZQS_Update.cfg");
}

// ---------------------------------------------------------------------------
// Settings file: reading

namespace {

// What a parse yielded, as one line to compare.
std::string describe(const Settings& s)
{
    // The parts come out in a fixed order (port, address, type, files), whatever the order of the
    // lines parsed, so expected strings must be written in that order.
    std::string d;
    if (s.portSeen)
        d += "port=" + s.port + ";";
    if (s.ipSeen) {
        d += "ip=" + s.ipText + ";";
        // Four numbers of at most three digits, three dots and the closing zero need 16 bytes.
        char bytes[32];
        snprintf(bytes, sizeof bytes, "%u.%u.%u.%u", s.ip[0], s.ip[1], s.ip[2], s.ip[3]);
        EXPECT_EQ(s.ipText, bytes) << "text and bytes must agree";
    }
    // The type has no seen flag. 0 stands for none, so "CONNECT: 0" and a missing CONNECT line
    // look the same here.
    if (s.connect != 0)
        d += "connect=" + std::to_string(s.connect) + ";";
    // The brackets make a blank or carriage return left at either end of a path show up in a
    // failed comparison.
    for (const std::string& f : s.files)
        d += "file=[" + f + "];";
    return d;
}

} // namespace

TEST(SettingsParse, EachPatternAsScanfReadsIt)
{
    // A key counts only in capitals, from the first column and with its colon directly after it.
    // Numbers follow C notation, so 010 is 8 and 0x1F is 31. 4294967297 is 2^32 + 1 and would
    // become a valid 1 if it were cut to 32 bits, so it has to void the address. An over-large
    // CONNECT number is held at INT_MAX instead of being refused.
    struct Case {
        std::string line;
        // Empty means that the line left the settings untouched.
        std::string seen;
    } cases[] = {
        // PORT: one word
        {"PORT: /dev/ttyUSB0", "port=/dev/ttyUSB0;"},
        {"PORT:COM3", "port=COM3;"},
        {"PORT: \t COM3 and more", "port=COM3;"},
        {"PORT: ", ""},
        {"port: COM3", ""},
        {" PORT: COM3", ""},
        {"PORTS: COM3", ""},
        // IP: four numbers in C notation, each 0..255
        {"IP: 192.168.1.20", "ip=192.168.1.20;"},
        {"IP:10.0.0.1", "ip=10.0.0.1;"},
        {"IP: 010.0x1F.0.1", "ip=8.31.0.1;"},
        {"IP: 0.0.0.0", "ip=0.0.0.0;"},
        {"IP: 256.1.1.1", ""},
        {"IP: 1.1.1.300", ""},
        {"IP: -1.1.1.1", ""},
        {"IP: 1.2.3", ""},
        {"IP: 1.2.3.", ""},
        {"IP: 1 .2.3.4", ""},
        {"IP: 99999999999999999999.1.1.1", ""},
        {"IP: 4294967297.0.0.1", ""},
        // FILE: the rest of the line
        {"FILE: /home/tech/fw.hex", "file=[/home/tech/fw.hex];"},
        {"FILE:\t/x.hex", "file=[/x.hex];"},
        {"FILE: C:\\Users\\Jane Doe\\fw 2.hex", "file=[C:\\Users\\Jane Doe\\fw 2.hex];"},
        {"FILE: /a b.hex\r", "file=[/a b.hex];"},
        {"FILE: ", ""},
        {"FILE:\r", ""},
        {"file: /x.hex", ""},
        // CONNECT: one integer
        {"CONNECT: 2", "connect=2;"},
        {"CONNECT:1", "connect=1;"},
        {"CONNECT: 0x2", "connect=2;"},
        {"CONNECT: 010", "connect=8;"},
        {"CONNECT: -1", "connect=-1;"},
        {"CONNECT: 2\r", "connect=2;"},
        {"CONNECT: x", ""},
        {"CONNECT: 99999999999999999999", "connect=" + std::to_string(INT_MAX) + ";"},
        // anything else
        {"ZQS update config file", ""},
        {"", ""},
        {"\r", ""},
        {"NAME: x", ""},
    };
    for (const Case& c : cases) {
        // Each row needs a fresh object, because parsing a line adds to what the object already
        // holds: a value from the row before would show up in this one's description.
        Settings s;
        settings_parse_line(c.line, s);
        EXPECT_EQ(describe(s), c.seen) << "line: " << c.line;
    }
}

TEST(SettingsParse, LastKeyWinsAndEveryFileLineCounts)
{
    Settings s = settings_parse("PORT: A\n"
                                "FILE: /one.hex\n"
                                "PORT: B\n"
                                "IP: 1.1.1.1\n"
                                "IP: 300.1.1.1\n" // void: the address before stays
                                "CONNECT: 2\n"
                                "CONNECT: junk\n" // no number: the type before stays
                                "FILE: /two.hex\n");
    EXPECT_EQ(describe(s), "port=B;ip=1.1.1.1;connect=2;file=[/one.hex];file=[/two.hex];");
}

TEST(SettingsParse, CrLfLinesAndALastLineWithoutLineFeed)
{
    // FILE takes the rest of the line, blanks included, so a carriage return that was not stripped
    // would become part of the path.
    Settings crlf = settings_parse("ZQS update config file\r\n"
                                   "FILE: C:\\fw files\\a.hex\r\n"
                                   "IP: 192.168.1.20\r\n"
                                   "PORT: COM3\r\n"
                                   "CONNECT: 1\r\n");
    EXPECT_EQ(describe(crlf), "port=COM3;ip=192.168.1.20;connect=1;file=[C:\\fw files\\a.hex];");

    Settings noEnd = settings_parse("PORT: COM4\nCONNECT: 1");
    EXPECT_EQ(describe(noEnd), "port=COM4;connect=1;");
}

TEST(SettingsParse, OverLongValuesNeverOverrunOrSplit)
{
    // A PORT value beyond 255 characters is cut to its room.
    Settings port = settings_parse("PORT: " + std::string(300, 'p') + "\n");
    EXPECT_EQ(port.port, std::string(255, 'p'));

    // A long line is one line: its tail is not read as a key of its own.
    const std::string longPort = "PORT: " + std::string(5000, 'x') + "CONNECT: 2";
    const std::string longFile = "FILE: /" + std::string(9000, 'f') + "\nIP: 1.2.3.4";
    Settings a = settings_parse(longPort + "\n");
    // The type stays 0 because "CONNECT: 2" is glued to the long word and belongs to the port
    // value. Reading the line in pieces and matching each piece by itself could turn it into a
    // key.
    EXPECT_EQ(a.connect, 0);
    EXPECT_EQ(a.port.size(), 255u);
    Settings b = settings_parse(longFile);
    ASSERT_EQ(b.files.size(), 1u);
    // One slash and 9000 letters make 9001; the limit of 255 characters applies to PORT, not to
    // FILE.
    EXPECT_EQ(b.files[0].size(), 9001u) << "a long path is kept whole";
    // The line after the long one must still be found.
    EXPECT_TRUE(b.ipSeen);

    // The same through a stream.
    ScratchDir dir("zq_settings");
    const std::string path = dir.File("long.cfg");
    ASSERT_TRUE(HexFiles::write_text(path, longPort + "\n" + longFile + "\n")) << path;
    // Binary mode hands over the bytes as they were written, without line end translation on any
    // platform.
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Settings c = settings_read(f);
    // The caller closes the stream, so settings_read must leave it open.
    fclose(f);
    EXPECT_EQ(c.connect, 0);
    EXPECT_EQ(c.port.size(), 255u);
    ASSERT_EQ(c.files.size(), 1u);
    EXPECT_EQ(c.files[0].size(), 9001u);
}

TEST(SettingsParse, NulByteEndsTheLineForThePatterns)
{
    // The explicit length is needed because a string built from the literal alone would stop at
    // the zero byte. The literal is split because "\07" would be read as a single octal escape.
    // The 23 bytes are 9 for "PORT: COM", the zero byte, 2 for "7" and its line feed, and 11 for
    // the CONNECT line. Only the rest of the first line is lost.
    Settings s = settings_parse(std::string("PORT: COM\0"
                                            "7\nCONNECT: 1\n",
                                            23));
    EXPECT_EQ(describe(s), "port=COM;connect=1;");
}

// ---------------------------------------------------------------------------
// Settings file: writing

TEST(SettingsFormat, FiveLinesInOrder)
{
    const unsigned char none[4] = {0, 0, 0, 0};
    EXPECT_EQ(settings_format("", none, "", 0),
              "ZQS update config file\nFILE: \nIP: 0.0.0.0\nPORT: \nCONNECT: 0\n");

    const unsigned char ip[4] = {192, 168, 1, 20};
    // For a LAN connection the port name is the address itself, so it stands in both lines.
    EXPECT_EQ(settings_format("/home/tech/fw.hex", ip, "192.168.1.20", 2),
              "ZQS update config file\nFILE: /home/tech/fw.hex\nIP: 192.168.1.20\n"
              "PORT: 192.168.1.20\nCONNECT: 2\n");
}

TEST(SettingsFormat, RoundTripKeepsEveryValue)
{
    struct Case {
        std::string file;
        unsigned char ip[4];
        std::string port;
        int connect;
    } cases[] = {
        {"/home/tech/fw.hex", {10, 0, 0, 7}, "/dev/ttyUSB0", 1},
        {"C:\\Users\\Jane Doe\\Firmware 2024\\a.hex", {255, 255, 255, 255}, "COM12", 1},
        {"/tmp/with  two  blanks.hex", {127, 0, 0, 1}, "127.0.0.1", 2},
    };
    ScratchDir dir("zq_settings");
    const std::string path = dir.File("ZQS_Update.cfg");
    // Every case writes to the same path, so each file also replaces the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(
            settings_write(path, settings_format(c.file, c.ip, c.port, c.connect), nullptr));
        FILE* f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        Settings s = settings_read(f);
        fclose(f);
        ASSERT_EQ(s.files.size(), 1u);
        EXPECT_EQ(s.files[0], c.file);
        EXPECT_TRUE(s.ipSeen);
        EXPECT_EQ(memcmp(s.ip, c.ip, 4), 0);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.connect, c.connect);
    }
}

TEST(SettingsWrite, UnwritablePathLeavesNothingBehind)
{
    ScratchDir dir("zq_settings");
    // The directories do not exist, and writing the settings must not create them.
    const std::string missing = dir.File("no/such/dir/ZQS_Update.cfg");
    std::string why;
    EXPECT_FALSE(settings_write(missing, "x\n", &why));
    // Finding the text at position 0 makes this a prefix test: the reason has to start with the
    // path.
    EXPECT_EQ(why.rfind(missing + ": ", 0), 0u) << why;
    EXPECT_NE(why.find("; no settings file was made"), std::string::npos) << why;
    EXPECT_FALSE(settings_write(dir.Path(), "x\n", nullptr)) << "a directory is not a file";
    // The failed write must not have removed or replaced the directory that stood at the path.
    EXPECT_TRUE(fs::is_directory(dir.Path()));
}

TEST(SettingsWrite, ReplacesEarlierContent)
{
    ScratchDir dir("zq_settings");
    const std::string path = dir.File("ZQS_Update.cfg");
    // The old content is longer than the new six bytes, so any remainder left in the file would
    // show.
    ASSERT_TRUE(HexFiles::write_text(path, std::string(1000, 'x'))) << path;
    ASSERT_TRUE(settings_write(path, "short\n", nullptr));
    EXPECT_EQ(read_all(path), "short\n");
}

// ---------------------------------------------------------------------------
// Settings file: applying what was read

class SettingsApply : public ::testing::Test {
protected:
    void SetUp() override { ResetManager(); }
    void TearDown() override { ResetManager(); }
    // The connection manager and the default address are global and outlive a test. They are
    // cleared before and after each one, so that no result depends on the order of the tests.
    static void ResetManager()
    {
        ConnectManager.Reset();
        set_default_ip(0, 0, 0, 0);
    }
};

TEST_F(SettingsApply, SerialTypeWithPortChoosesTheConnection)
{
    Settings s = settings_parse("PORT: /dev/ttyUSB3\nCONNECT: 1\n");
    EXPECT_TRUE(settings_apply(s, nullptr));
    EXPECT_EQ(ConnectManager.LastConnection(), 1);
    EXPECT_EQ(ConnectManager.GetPortName(), "/dev/ttyUSB3");
}

TEST_F(SettingsApply, LanTypeWithAddressChoosesTheConnection)
{
    // The numbers are in C notation here too: 001 is 1 and 0x14 is 20. With type 2 the address
    // becomes the port name, and COM1 is passed over.
    Settings s = settings_parse("IP: 192.168.001.0x14\nPORT: COM1\nCONNECT: 2\n");
    EXPECT_TRUE(settings_apply(s, nullptr));
    EXPECT_EQ(ConnectManager.LastConnection(), 2);
    EXPECT_EQ(ConnectManager.GetPortName(), "192.168.1.20");
    EXPECT_EQ(IpAdr[0], 192);
    EXPECT_EQ(IpAdr[1], 168);
    EXPECT_EQ(IpAdr[2], 1);
    EXPECT_EQ(IpAdr[3], 20);
}

TEST_F(SettingsApply, TypeWithoutItsNameChoosesNothing)
{
    // Types 0 and 3 and a missing type choose nothing even when both port and address are given.
    // An address with a number above 255 counts as no address.
    const char* texts[] = {
        "IP: 10.0.0.1\nCONNECT: 1\n",   // serial without a port
        "PORT: COM3\nCONNECT: 2\n",     // LAN without an address
        "IP: 10.0.0.256\nCONNECT: 2\n", // LAN with a void address
        "PORT: COM3\nIP: 1.2.3.4\nCONNECT: 0\n",
        "PORT: COM3\nIP: 1.2.3.4\nCONNECT: 3\n",
        "PORT: COM3\nIP: 1.2.3.4\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Without this, a connection chosen by one text would still be there when the next is
        // checked.
        ResetManager();
        EXPECT_FALSE(settings_apply(settings_parse(text), nullptr));
        EXPECT_EQ(ConnectManager.LastConnection(), 0);
    }
}

TEST_F(SettingsApply, EveryFileLineIsLoadedInOrder)
{
    std::vector<std::string> loaded;
    Settings s = settings_parse("FILE: /a.hex\nFILE: /b c.hex\n");
    // The result is not checked: with no CONNECT line no connection is chosen, yet the files must
    // still be handed to the loader.
    settings_apply(s, [&](const std::string& f) { loaded.push_back(f); });
    EXPECT_EQ(loaded, (std::vector<std::string>{"/a.hex", "/b c.hex"}));
}

TEST_F(SettingsApply, CurrentStateWrittenBackReadsTheSame)
{
    set_default_ip(172, 16, 0, 9);
    ConnectManager.SetPortName("/dev/ttyACM0", false);
    ConnectManager.SetConnectType(1);

    // Only the file path is passed in; address, port name and type come from the global state set
    // above.
    const std::string text = settings_current_text("/fw/a b.hex");
    EXPECT_EQ(text,
              "ZQS update config file\nFILE: /fw/a b.hex\nIP: 172.16.0.9\n"
              "PORT: /dev/ttyACM0\nCONNECT: 1\n");

    // Clearing the state first means that the values checked below can only have come from the
    // text.
    ResetManager();
    std::vector<std::string> loaded;
    EXPECT_TRUE(
        settings_apply(settings_parse(text), [&](const std::string& f) { loaded.push_back(f); }));
    EXPECT_EQ(ConnectManager.LastConnection(), 1);
    EXPECT_EQ(ConnectManager.GetPortName(), "/dev/ttyACM0");
    // The default address is restored although the type is serial; after the reset this byte was
    // 0.
    EXPECT_EQ(IpAdr[3], 9);
    EXPECT_EQ(loaded, std::vector<std::string>{"/fw/a b.hex"});
}
