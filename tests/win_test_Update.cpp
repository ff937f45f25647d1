// Whole updates from the Windows build: the program's own update run
// (update_run with the connection manager, the bus and the Windows ports)
// writes a loaded update file into the simulated device, which runs natively
// beside Wine (started by scripts/test_windows_wine.sh) once on a loopback
// address and once behind COM6, a pseudo-terminal of the Wine prefix. The
// image the device stored is compared with the file's byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConnectManager.h"
#include "DestSystem.h"
#include "HexFiles.h"
#include "RunTexts.h"
#include "SysTime.h"
#include "SystemList.h"
#include "UpdateRun.h"
#include "SimSessions.h"
#include "WinTestEnv.h"

#include <windows.h>

namespace {

// The protocol's long pauses (500 ms between boot Start frames, 1 s after each
// system) are skipped; the short ones of the serial speed switch and the
// ports' idle pauses keep their real length, taken with Windows' own Sleep.
// The clock stays real, since the sockets' time-outs are real.
void short_pauses_only(unsigned int ms)
{
    if (ms < 100)
        Sleep(ms);
}

class WindowsUpdate : public ::testing::Test {
protected:
    void SetUp() override { sys_time_set_hooks(nullptr, short_pauses_only); }
    void TearDown() override { sys_time_set_hooks(nullptr, nullptr); }
};

// Loads the one system of an update file written for `model`, with the line
// ends files get on Windows.
bool load_crlf_system(const std::string& model, uint32_t seed, DestSystem& sys)
{
    HexFiles::HexOptions crlf;
    crlf.crlf = true;
    return load_system(
        HexFiles::update_file_text({HexFiles::random_section(model, 0x0203, 3000, seed)}, crlf),
        sys);
}


// The run's texts and diagnostic lines; the boot loader line, which the
// start wrapper writes to standard error itself, is kept as one more
// diagnostic entry.
UpdateRunResult run_one(DestSystem& sys, RunTexts& rec)
{
    std::list<DestSystem*> systems{&sys};
    testing::internal::CaptureStderr();
    UpdateRunResult r = update_run(systems, rec.View());
    rec.diag.push_back(testing::internal::GetCapturedStderr());
    return r;
}

void expect_finished(const UpdateRunResult& r, const RunTexts& rec)
{
    EXPECT_EQ(r.outcome, UpdateRunOutcome::Finished);
    ASSERT_EQ(r.systems.size(), 1u);
    EXPECT_EQ(r.systems[0].status, UpdateSystemStatus::Successful) << "code " << r.systems[0].code;
    ASSERT_FALSE(rec.shown.empty());
    EXPECT_EQ(rec.shown.back(), "Update finish");
    EXPECT_NE(std::find(rec.shown.begin(), rec.shown.end(), "Update successful"), rec.shown.end());
    std::string diag;
    for (const std::string& d : rec.diag)
        diag += d;
    EXPECT_NE(diag.find("\nBtl V"), std::string::npos) << diag;
}

void expect_stored(const std::string& store, int session, const DestSystem& sys)
{
    SimSession s;
    ASSERT_TRUE(sim_wait_session(store, session, 3.0, &s))
        << "session " << session << " not stored";
    EXPECT_EQ(s.verdict, "ok");
    const std::vector<uint8_t> stored = sim_session_image(s);
    ASSERT_EQ(stored.size(), sys.Size()) << "no image stored at " << s.imagePath;
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), sys.Data()))
        << "the device holds another image";
}

// Parses "a.b.c.d".
bool parse_address(const std::string& text, unsigned char out[4])
{
    unsigned a, b, c, d;
    char extra;
    if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 ||
        c > 255 || d > 255)
        return false;
    out[0] = static_cast<unsigned char>(a);
    out[1] = static_cast<unsigned char>(b);
    out[2] = static_cast<unsigned char>(c);
    out[3] = static_cast<unsigned char>(d);
    return true;
}

} // namespace

TEST_F(WindowsUpdate, WholeUpdateOverTcp)
{
    ZQ_WIN_REQUIRE_ENV(address, "ZQ_WIN_SIM_LAN");
    ZQ_WIN_REQUIRE_ENV(store, "ZQ_WIN_SIM_LAN_STORE");
    DestSystem sys;
    ASSERT_TRUE(load_crlf_system("KLV/GRD", 21, sys));

    // The connect dialog's test-only probe first, then the run's own open.
    unsigned char ip[4];
    ASSERT_TRUE(parse_address(address, ip));
    ASSERT_EQ(ConnectManager.OpenLanPort(ip[0], ip[1], ip[2], ip[3]), 1);
    EXPECT_EQ(ConnectManager.LastConnection(), 2);
    EXPECT_EQ(ConnectManager.GetPortName(), address);

    RunTexts rec;
    UpdateRunResult r = run_one(sys, rec);
    expect_finished(r, rec);
    expect_stored(store, 1, sys);
    EXPECT_EQ(Lan.Write("x", 1), -1) << "the LAN port was left open";
}

TEST_F(WindowsUpdate, WholeUpdateOverTheComPort)
{
    ZQ_WIN_REQUIRE_ENV(com, "ZQ_WIN_SIM_COM");
    ZQ_WIN_REQUIRE_ENV(store, "ZQ_WIN_SIM_COM_STORE");
    ZQ_WIN_REQUIRE_ENV(log, "ZQ_WIN_SIM_COM_LOG");
    DestSystem sys;
    ASSERT_TRUE(load_crlf_system(HexFiles::models().front().name, 22, sys));

    // As the connect dialog does: the serial connect stays open ...
    ASSERT_EQ(ConnectManager.OpenSerialPort(com, false), 1);
    EXPECT_EQ(ConnectManager.LastConnection(), 1);
    EXPECT_EQ(ConnectManager.GetPortName(), com);
    EXPECT_EQ(Com.GetParameter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);

    // ... and the run reopens it (closing the dialog's handle first).
    RunTexts rec;
    UpdateRunResult r = run_one(sys, rec);
    expect_finished(r, rec);
    expect_stored(store, 1, sys);
    EXPECT_EQ(Com.GetParameter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0)
        << "the COM port was left open";

    // The device saw the switch text at 9600 baud and every frame at 115200
    // (each log line of the pseudo-terminal carries the line's speed then).
    std::istringstream lines(HexFiles::read_text(log));
    std::string line;
    int switches = 0, frames = 0;
    while (std::getline(lines, line)) {
        if (line.find("text cmd=\"Update\"") != std::string::npos) {
            ++switches;
            EXPECT_NE(line.find("speed=9600"), std::string::npos) << line;
        } else if (line.find(" frame ") != std::string::npos) {
            ++frames;
            EXPECT_NE(line.find("speed=115200"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(switches, 2) << "one switch for the dialog's connect, one for the run";
    EXPECT_GT(frames, 20);
}

// Connections that cannot be made end in the manager's codes and leave no
// connection chosen, on the Windows ports as on Linux.
TEST_F(WindowsUpdate, ConnectionsThatCannotBeMade)
{
    ZQ_WIN_REQUIRE_ENV(unused, "ZQ_WIN_UNUSED_LAN");
    unsigned char ip[4];
    ASSERT_TRUE(parse_address(unused, ip));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ConnectManager.OpenLanPort(ip[0], ip[1], ip[2], ip[3]), -3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("LanPort::Connect failed: ", 0), 0u) << err;
    EXPECT_EQ(ConnectManager.LastConnection(), 0);

    EXPECT_EQ(ConnectManager.OpenSerialPort("COM9", false), -6);
    EXPECT_EQ(ConnectManager.LastConnection(), 0);
    EXPECT_EQ(ConnectManager.Open(), -6);

    DestSystem sys;
    ASSERT_TRUE(load_crlf_system("KLV/GRD", 23, sys));
    RunTexts rec;
    UpdateRunResult r = run_one(sys, rec);
    EXPECT_EQ(r.outcome, UpdateRunOutcome::NoConnection);
    ASSERT_FALSE(rec.shown.empty());
    EXPECT_EQ(rec.shown.back(), "No connection, aboard");
}
