// What the Windows build takes from the platform besides the ports: the
// millisecond Sleep behind the program's pauses with the durations asked
// for, the steady clock counting nanoseconds, and the settings file written
// in the C runtime's text mode (CR LF line ends) and read back from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <list>
#include <string>

#include "ConnectManager.h"
#include "DestSystem.h"
#include "HexFiles.h"
#include "Settings.h"
#include "SysTime.h"
#include "SysFile.h"
#include "UpdateFile.h"

#include <windows.h>

namespace {

double qpc_seconds()
{
    LARGE_INTEGER now, freq;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&freq);
    return static_cast<double>(now.QuadPart) / static_cast<double>(freq.QuadPart);
}

std::string read_binary(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// Measured against the system's own performance counter, so that neither a
// wrong unit in the sleep (seconds, microseconds) nor one in the clock's
// nanoseconds goes unseen.
TEST(WindowsPlatform, SleepLastsItsMillisecondsAndTheClockCountsNanoseconds)
{
    for (unsigned ms : {20u, 300u}) {
        SCOPED_TRACE(ms);
        double q0 = qpc_seconds();
        int64_t c0 = sys_now_ns();
        sys_sleep_ms(ms);
        double slept = qpc_seconds() - q0;
        double clock = static_cast<double>(sys_now_ns() - c0) / 1e9;
        EXPECT_GE(slept, ms / 1000.0 * 0.9);
        EXPECT_LT(slept, ms / 1000.0 + 0.25);
        EXPECT_NEAR(clock, slept, 0.02 + slept * 0.05);
    }
}

// The program writes its settings with fopen(..., "w"): on Windows every line
// ends in CR LF. Read back in text mode (as the program does) and in binary
// mode (a file carried to Linux), every value comes back without the CR.
TEST(WindowsPlatform, SettingsFileRoundTripThroughTextMode)
{
    const std::string path = HexFiles::temp_path("zq_settings", ".cfg");
    const unsigned char ip[4] = {192, 168, 0, 7};
    ASSERT_TRUE(settings_write(
        path, settings_format("C:\\Firmware\\fw.hex", ip, "COM5", cConnectManager::TypeSerial),
        nullptr));

    std::string raw = read_binary(path);
    EXPECT_EQ(raw,
              "ZQS update config file\r\n"
              "FILE: C:\\Firmware\\fw.hex\r\n"
              "IP: 192.168.0.7\r\n"
              "PORT: COM5\r\n"
              "CONNECT: 1\r\n");

    for (const char* mode : {"r", "rb"}) {
        SCOPED_TRACE(mode);
        FILE* f = fopen(path.c_str(), mode);
        ASSERT_NE(f, nullptr);
        Settings s = settings_read(f);
        fclose(f);
        EXPECT_TRUE(s.portSeen);
        EXPECT_EQ(s.port, "COM5");
        EXPECT_TRUE(s.ipSeen);
        EXPECT_EQ(s.ipText, "192.168.0.7");
        EXPECT_EQ(s.connect, cConnectManager::TypeSerial);
        ASSERT_EQ(s.files.size(), 1u);
        EXPECT_EQ(s.files[0], "C:\\Firmware\\fw.hex");
    }
    std::remove(path.c_str());

    // Beside the program, whatever separator the runtime's path uses.
    EXPECT_EQ(settings_path("C:\\Program Files\\ZQ\\update_tool.exe"),
              "C:\\Program Files\\ZQ\\ZQS_Update.cfg");
    EXPECT_EQ(settings_path("update_tool"), "ZQS_Update.cfg");
}

// A program in a folder it may write keeps its settings beside it; for one
// that may not, the folder is %APPDATA%\update_tool\, a user name outside
// the code page kept whole.
TEST(WindowsPlatform, SettingsFolderBesideTheProgramOrInAppData)
{
    const std::string program = HexFiles::temp_path("zq_folder", ".exe");
    const std::string beside = settings_program_folder(program.c_str());
    ASSERT_FALSE(beside.empty());
    EXPECT_EQ(settings_folder(program.c_str()), beside);

    const wchar_t* was = _wgetenv(L"APPDATA");
    const std::wstring saved = std::wstring(L"APPDATA=") + (was != nullptr ? was : L"");
    _wputenv(L"APPDATA=C:\\Users\\J\u00fcrgen\\AppData\\Roaming");
    EXPECT_EQ(settings_user_folder(), "C:\\Users\\J\xc3\xbcrgen\\AppData\\Roaming\\update_tool\\");
    _wputenv(L"APPDATA=");
    EXPECT_EQ(settings_user_folder(), "");
    _wputenv(saved.c_str());
}

// The file chooser and the settings file hand over UTF-8 paths; the C
// runtime's fopen would read them in the ANSI code page and miss a folder
// named like "Jürgen".
TEST(WindowsPlatform, UpdateFileWithNonAsciiPathLoads)
{
    const HexFiles::Model& m = HexFiles::model_by_name("KLV/BRK");
    HexFiles::SparseImage img = HexFiles::random_image(m.flashStart, 64, m.word, 7, 0);
    const std::string text = HexFiles::section_text(m, 12, img);

    const std::string path = HexFiles::temp_path("zq_J\xC3\xBCrgen_\xE2\x82\xAC", ".hex");
    FILE* out = sys_fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);

    // The name on disk is the wide form of the UTF-8 text, not mojibake.
    wchar_t wide[MAX_PATH];
    ASSERT_GT(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide, MAX_PATH), 0);
    EXPECT_NE(GetFileAttributesW(wide), INVALID_FILE_ATTRIBUTES);

    std::list<DestSystem*> systems;
    UpdLoad load = upd_load_file(systems, path.c_str());
    EXPECT_EQ(load.result, 0);
    EXPECT_EQ(load.typeText, "KLV/BRK V12");
    upd_clear(systems);
    DeleteFileW(wide);
}
