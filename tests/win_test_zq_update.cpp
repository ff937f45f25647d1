// Ctrl+C is not tested here: Wine gives a process started this way no
// console whose Ctrl+C event could be raised, so the console's stop path is
// covered by the Linux tests of the same code only.
//
// The Windows build of zq_update, started as its own process: `info` on an
// update file, `probe` and a whole `write` over LAN into the simulated
// device, and a `write` over a COM port mapped to the device's
// pseudo-terminal. The devices run natively beside Wine, started by
// scripts/test_windows_wine.sh for this test alone; the images they stored
// are compared with the file's byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HexFiles.h"
#include "JsonLines.h"
#include "SimSessions.h"
#include "WinTestEnv.h"

#include <windows.h>

namespace {

using nlohmann::json;

struct Result {
    DWORD status = 0xFFFFFFFF;
    std::string out;
    std::string err;
};

// A command-line argument quoted for CreateProcess: the C runtime splits the
// line again on blanks outside quotes.
std::string quote(const std::string& a)
{
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos)
        return a;
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : a) {
        if (c == '\\') {
            slashes++;
        } else if (c == '"') {
            q.append(slashes * 2 + 1, '\\');
            slashes = 0;
        } else {
            slashes = 0;
        }
        if (c != '"')
            q += c;
        else
            q += '"';
    }
    q.append(slashes, '\\');
    return q + "\"";
}

HANDLE inheritable_file(const std::string& path)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs zq_update.exe with the arguments, its standard output and standard
// error into files of their own (standard input from a file holding `input`
// when given); waits at most two minutes.
Result run_cli(const std::vector<std::string>& args, const std::string& input = std::string())
{
    static int n = 0;
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    const std::string base = std::string(tmp) + "zq_cli_" + std::to_string(GetCurrentProcessId()) +
        "_" + std::to_string(++n);
    Result r;
    HANDLE out = inheritable_file(base + ".out");
    HANDLE err = inheritable_file(base + ".err");
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create the output files at " << base;
        return r;
    }
    HANDLE in = INVALID_HANDLE_VALUE;
    if (!input.empty()) {
        if (!HexFiles::write_text(base + ".in", input)) {
            ADD_FAILURE() << "cannot write " << base << ".in";
            return r;
        }
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        in = CreateFileA((base + ".in").c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::string line = quote(ZQ_UPDATE_CLI);
    for (const std::string& a : args)
        line += " " + quote(a);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in != INVALID_HANDLE_VALUE ? in : GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back('\0');
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
        ADD_FAILURE() << "CreateProcess failed (" << GetLastError() << "): " << line;
    } else {
        if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 99);
            ADD_FAILURE() << "zq_update did not end within two minutes";
        }
        GetExitCodeProcess(pi.hProcess, &r.status);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    if (in != INVALID_HANDLE_VALUE) {
        CloseHandle(in);
        DeleteFileA((base + ".in").c_str());
    }
    r.out = HexFiles::read_text(base + ".out");
    r.err = HexFiles::read_text(base + ".err");
    DeleteFileA((base + ".out").c_str());
    DeleteFileA((base + ".err").c_str());
    return r;
}

struct File {
    const HexFiles::Model* model;
    HexFiles::SparseImage image;
    std::unique_ptr<HexFiles::TempFile> file;
};

File make_file(const std::string& model, uint32_t seed)
{
    File f;
    f.model = &HexFiles::model_by_name(model);
    f.image = HexFiles::random_image(f.model->flashStart, 3000, f.model->word, seed, 60);
    HexFiles::HexOptions crlf;
    crlf.crlf = true;
    f.file.reset(new HexFiles::TempFile(HexFiles::section_text(*f.model, 0x0203, f.image, crlf),
                                        "zq_cli_win"));
    return f;
}

// The number of sessions the device stored in `dir` so far.
int sessions(const std::string& dir)
{
    return static_cast<int>(sim_sessions(dir).size());
}

// Waits for session `number` of the device and compares its image with the
// file's.
void expect_stored(const std::string& dir, int number, const File& f)
{
    SimSession s;
    ASSERT_TRUE(sim_wait_session(dir, number, 3.0, &s)) << "session " << number << " not stored";
    EXPECT_TRUE(sim_session_holds(s, HexFiles::expected_flash(*f.model, 0x0203, f.image)));
}

void expect_written(const Result& r)
{
    EXPECT_EQ(r.status, 0u) << r.err;
    std::vector<json> ev = json_lines(r.out);
    ASSERT_GE(ev.size(), 3u) << r.out;
    // The connecting phase comes first: connect, then the device that
    // identified itself, then the system.
    EXPECT_EQ(ev.front()["event"], "connect");
    auto device =
        std::find_if(ev.begin(), ev.end(), [](const json& e) { return e["event"] == "device"; });
    auto start = std::find_if(ev.begin(), ev.end(),
                              [](const json& e) { return e["event"] == "system_start"; });
    EXPECT_TRUE(device < start && start != ev.end()) << r.out;
    EXPECT_EQ(
        ev.back(),
        json::parse(
            R"({"event":"end","result":"ok","written":1,"failed":0,"not_tried":0,"count":1})"));
    int last = -1;
    for (const json& e : ev)
        if (e["event"] == "progress") {
            EXPECT_GT(e["percent"].get<int>(), last);
            last = e["percent"];
        }
    EXPECT_EQ(last, 100);
    // With -v the core's boot loader line went to standard error, not among
    // the events, as a whole line of its own.
    bool btl = false;
    for (std::string line : HexFiles::lines(r.err)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find("Btl V") != std::string::npos) {
            btl = true;
            EXPECT_EQ(line.rfind("Btl V", 0), 0u) << line;
            EXPECT_EQ(line.back(), ')') << line;
        }
    }
    EXPECT_TRUE(btl) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n') << r.err;
}

} // namespace

TEST(WindowsZqUpdate, InfoAndItsFailures)
{
    File f = make_file("KLV/GRD", 31);
    Result r = run_cli({"info", f.file->Path(), "--json"});
    EXPECT_EQ(r.status, 0u) << r.err;
    json j = json::parse(r.out);
    ASSERT_EQ(j["systems"].size(), 1u);
    EXPECT_EQ(j["systems"][0]["system"], "KLV/GRD");
    EXPECT_EQ(j["systems"][0]["sw"], 0x0203);
    EXPECT_EQ(j["systems"][0]["addressing"], f.model->word ? "word" : "byte");

    Result text = run_cli({"info", f.file->Path()});
    EXPECT_EQ(text.status, 0u);
    EXPECT_NE(text.out.find("End checksum"), std::string::npos) << text.out;

    HexFiles::TempFile bad(":10000000zz\r\n", "zq_cli_win_bad");
    Result b = run_cli({"info", bad.Path()});
    EXPECT_EQ(b.status, 2u);
    EXPECT_NE(b.err.find("line 1: "), std::string::npos) << b.err;
    // A file whose last section lacks its end-of-file record loads, with a
    // warning that it may be truncated.
    std::string cutText =
        HexFiles::update_file_text({HexFiles::random_section("KLV/GRD", 3, 0x40, 34)});
    cutText = cutText.substr(0, cutText.rfind(HexFiles::record(1, 0, {})));
    HexFiles::TempFile cut(cutText, "zq_cli_win_cut");
    Result c = run_cli({"info", cut.Path(), "--json"});
    EXPECT_EQ(c.status, 0u) << c.err;
    EXPECT_NE(c.err.find("may be truncated"), std::string::npos) << c.err;
    EXPECT_NE(json::parse(c.out).value("warning", "").find("may be truncated"), std::string::npos)
        << c.out;

    // The ports that open, and those present that do not, with the reason.
    Result ports = run_cli({"ports", "--json"});
    EXPECT_EQ(ports.status, 0u) << ports.err;
    json pj = json::parse(ports.out);
    EXPECT_TRUE(pj["ports"].is_array());
    EXPECT_TRUE(pj["unavailable"].is_array());

    Result missing = run_cli({"info", "Z:\\no\\such\\file.hex"});
    EXPECT_EQ(missing.status, 2u);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;

    Result usage = run_cli({"probe", "--lan", "10.0.0.300"});
    EXPECT_EQ(usage.status, 2u);
    Result version = run_cli({"--version"});
    EXPECT_EQ(version.status, 0u);
    EXPECT_FALSE(version.out.empty());
}

TEST(WindowsZqUpdate, ProbeAndWriteOverLan)
{
    ZQ_WIN_REQUIRE_ENV(address, "ZQ_WIN_CLI_SIM_LAN");
    ZQ_WIN_REQUIRE_ENV(store, "ZQ_WIN_CLI_SIM_LAN_STORE");

    Result p = run_cli({"probe", "--lan", address, "--json"});
    EXPECT_EQ(p.status, 0u) << p.err;
    json j = json::parse(p.out);
    EXPECT_EQ(j["connected"], true);
    EXPECT_EQ(j["status"], 1);

    // HOST:PORT: the port reaches the connection (nothing listens on 10002),
    // and a name goes through Winsock's resolver.
    Result port = run_cli({"probe", "--lan", std::string(address) + ":10001"});
    EXPECT_EQ(port.status, 0u) << port.out << port.err;
    for (const std::string& elsewhere :
         {std::string(address) + ":10002", std::string("localhost:10002")}) {
        Result other = run_cli({"probe", "--lan", elsewhere});
        EXPECT_EQ(other.status, 3u) << elsewhere << ": " << other.out << other.err;
        EXPECT_NE(other.out.find("port 10002 was refused"), std::string::npos) << other.out;
    }

    File f = make_file("KLV/GRD", 32);
    const int before = sessions(store);
    Result w = run_cli({"write", f.file->Path(), "--lan", address, "--json", "-v"});
    expect_written(w);
    expect_stored(store, before + 1, f);

    ZQ_WIN_REQUIRE_ENV(unused, "ZQ_WIN_UNUSED_LAN");
    Result none = run_cli({"write", f.file->Path(), "--lan", unused, "--json"});
    EXPECT_EQ(none.status, 3u) << none.err;
    EXPECT_EQ(json_lines(none.out).back()["result"], "no connection");
}

// A station fed by scanned lines: two units written, each on record with
// its id, the file's hash (the system's CNG) and the host's name.
TEST(WindowsZqUpdate, StationOverLan)
{
    ZQ_WIN_REQUIRE_ENV(address, "ZQ_WIN_CLI_SIM_LAN");
    ZQ_WIN_REQUIRE_ENV(store, "ZQ_WIN_CLI_SIM_LAN_STORE");

    File f = make_file("KLV/GRD", 34);
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    const std::string log =
        std::string(tmp) + "zq_station_" + std::to_string(GetCurrentProcessId()) + ".log";
    DeleteFileA(log.c_str());
    const int before = sessions(store);
    Result r = run_cli({"station", f.file->Path(), "--lan", address, "--json", "--log", log},
                       "WS-1\r\nWS-2\r\n");
    EXPECT_EQ(r.status, 0u) << r.err;
    std::vector<std::string> units;
    for (const json& e : json_lines(r.out))
        if (e["event"] == "unit_end")
            units.push_back(e["unit_id"].get<std::string>() + " " + e["result"].get<std::string>());
    EXPECT_EQ(units, (std::vector<std::string>{"WS-1 ok", "WS-2 ok"})) << r.out;
    EXPECT_EQ(
        json_lines(r.out).back(),
        json::parse(R"({"event":"station_end","units":2,"passed":2,"failed":0,"not_reached":0})"));
    expect_stored(store, before + 2, f);

    const std::vector<json> rec = json_lines(HexFiles::read_text(log));
    // Each unit: its start line, then its system's line.
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[2]["result"], "started");
    EXPECT_EQ(rec[3]["unit_id"], "WS-2");
    EXPECT_EQ(rec[3]["sha256"].get<std::string>().size(), 64u);
    EXPECT_FALSE(rec[3]["station"].get<std::string>().empty());
    DeleteFileA(log.c_str());
}

TEST(WindowsZqUpdate, WriteOverTheComPort)
{
    ZQ_WIN_REQUIRE_ENV(com, "ZQ_WIN_CLI_SIM_COM");
    ZQ_WIN_REQUIRE_ENV(store, "ZQ_WIN_CLI_SIM_COM_STORE");

    Result p = run_cli({"probe", "--serial", com});
    EXPECT_EQ(p.status, 0u) << p.err;
    EXPECT_NE(p.out.find(com + ": Connected (status 1)"), std::string::npos) << p.out;

    File f = make_file(HexFiles::models().front().name, 33);
    const int before = sessions(store);
    Result w = run_cli({"write", f.file->Path(), "--serial", com, "--json", "-v"});
    expect_written(w);
    expect_stored(store, before + 1, f);
}
