#include "CliApp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "CliHelp.h"
#include "CliRecordReport.h"
#include "CliReport.h"
#include "CliStation.h"
#include "Connect.h"
#include "ConnectManager.h"
#include "DestSystem.h"
#include "FileHash.h"
#include "LanPort.h"
#include "RunRecord.h"
#include "SerialPort.h"
#include "SysTime.h"
#include "SysFile.h"
#include "SysHost.h"
#include "UpdateFile.h"
#include "UpdateRun.h"
#include "zqb.h"

namespace {

// The most boot requests one probe of the connection sent: the device
// answered them, so it is there but does not enter update mode.
int bootRoundsSeen = 0;

double clock_seconds()
{
    return static_cast<double>(sys_now_ns()) / 1e9;
}

// Owns the systems of the loaded file for the length of a command.
struct LoadedFile {
    std::list<DestSystem*> systems;
    LoadedFile() = default;
    LoadedFile(const LoadedFile&) = delete;
    LoadedFile& operator=(const LoadedFile&) = delete;
    ~LoadedFile() { upd_clear(systems); }
};

// Loads the file as the File button does. A file that loaded but may be cut
// off gives its warning.
bool load_file(const std::string& path, LoadedFile& file, UpdLoad& load,
               std::string* warning = nullptr)
{
    load = upd_load_file(file.systems, path.c_str());
    if (warning)
        *warning =
            load.result == UpdLoad::Ok && load.truncated ? upd_truncated_text(path) : std::string();
    return load.result == UpdLoad::Ok;
}

CliSystemInfo system_info(DestSystem& d)
{
    CliSystemInfo s;
    s.name = d.Id(false);
    s.sw = d.SwVersion();
    s.hw = d.HwVersion();
    s.flashStart = d.FlashStart();
    s.flashEnd = d.FlashEnd();
    s.word = d.AdrMod();
    s.bytes = static_cast<uint32_t>(d.Num());
    s.checksum = d.PrfSum();
    s.undelivered = static_cast<uint32_t>(d.NumUndelivered());
    s.blocks = update_run_block_count(d);
    return s;
}

void print_line(FILE* f, const std::string& text)
{
    fputs(text.c_str(), f);
    if (text.empty() || text.back() != '\n')
        fputc('\n', f);
    fflush(f);
}

// Reports a file that does not load; returns the exit status for it.
int load_failed(const CliIo& io, const std::string& path, const UpdLoad& fault, bool json)
{
    if (json)
        print_line(io.out, cli_load_failure_json(path, fault));
    print_line(io.err, "zq_update: " + upd_load_failure_text(path, fault));
    return static_cast<int>(CliExit::Usage);
}

// ---------------------------------------------------------------------------
// Commands

int cmd_info(const CliIo& io, const std::string& path, bool json)
{
    LoadedFile file;
    UpdLoad fault;
    std::string warning;
    if (!load_file(path, file, fault, &warning))
        return load_failed(io, path, fault, json);
    if (!warning.empty())
        print_line(io.err, "zq_update: warning: " + warning);
    std::vector<CliSystemInfo> list;
    for (DestSystem* d : file.systems)
        list.push_back(system_info(*d));
    print_line(io.out, json ? cli_info_json(path, list, warning) : cli_info_text(path, list));
    return static_cast<int>(CliExit::Ok);
}

int cmd_ports(const CliIo& io, bool json)
{
    // The connect dialog's list, and the ports it leaves out because they
    // do not open.
    const std::vector<SerialPortEntry> ports = Com.GetPortEntries(50);
    if (json) {
        print_line(io.out, cli_ports_json(ports));
        return static_cast<int>(CliExit::Ok);
    }
    if (!ports.empty()) {
        fputs(cli_ports_text(ports).c_str(), io.out);
        fflush(io.out);
    }
    if (ports.empty())
        print_line(io.err, "zq_update: no serial ports found");
    return static_cast<int>(CliExit::Ok);
}

// Splits --lan's HOST[:PORT]: a dotted IPv4 address or a host name, and a
// TCP port 1..65535 (the device's own when none is given). Empty when the
// text is well formed, else what is wrong with it.
std::string split_lan_target(const std::string& text, std::string& host, unsigned short& port)
{
    host = text;
    port = cConnectManager::DefaultLanPort;
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string digits = text.substr(colon + 1);
        unsigned long number = 0;
        bool ok = !digits.empty() && digits.size() <= 5 &&
            digits.find_first_not_of("0123456789") == std::string::npos;
        if (ok)
            number = std::stoul(digits);
        if (!ok || number < 1 || number > 65535)
            return "not a TCP port (a number 1 to 65535) after the ':' in " + text;
        port = static_cast<unsigned short>(number);
    }
    if (host.empty())
        return "no host before the ':' in " + text;
    // Only digits and dots: meant as an address, and then a whole one.
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        unsigned char ip[4];
        if (!cli_parse_ipv4(host, ip))
            return "not an IPv4 address (four numbers 0 to 255, as 192.168.1.20): " + host;
        return std::string();
    }
    // A host name: labels of letters, digits, '-' and '_', joined by dots.
    bool ok = host.size() <= 253 &&
        host.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
            std::string::npos;
    size_t from = 0;
    while (ok && from <= host.size()) {
        size_t dot = host.find('.', from);
        if (dot == std::string::npos)
            dot = host.size();
        const size_t length = dot - from;
        // A trailing dot (an absolute name) is allowed.
        const bool last = dot == host.size();
        ok = (length >= 1 && length <= 63 && host[from] != '-' && host[dot - 1] != '-') ||
            (last && length == 0 && from > 0);
        from = dot + 1;
    }
    if (!ok)
        return "not a host name or IPv4 address: " + host;
    return std::string();
}

struct Target {
    std::string lan; // --lan as given: the device's name in messages, events and the record
    std::string serial;
    std::string host;
    unsigned short port = cConnectManager::DefaultLanPort;
    // A host that did not resolve: "cannot resolve NAME: reason".
    std::string resolveError;
    bool IsLan() const { return !lan.empty(); }
};

// Resolves the target's host to its IPv4 address, through the resolver the
// entry point or a test gave, else the system's.
bool resolve_target(const CliIo& io, Target& target, unsigned char ip[4])
{
    std::string why;
    const bool ok =
        io.resolve ? io.resolve(target.host, ip, why) : LanPort::Resolve(target.host, ip, &why);
    if (!ok)
        target.resolveError = "cannot resolve " + target.host + ": " + why;
    return ok;
}

// "a.b.c.d" of an address, most significant byte first.
std::string dotted_ipv4(const unsigned char ip[4])
{
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

// Opens the write's connection as the update run asks for it: a LAN host is
// looked up at this moment (after "connecting to"), each time.
int open_target(const CliIo& io, Target& target)
{
    if (target.IsLan()) {
        unsigned char ip[4];
        if (!resolve_target(io, target, ip))
            return cConnectManager::ConnectFailed;
        ConnectManager.SetPortName(dotted_ipv4(ip), true);
        ConnectManager.SetLanPort(target.port);
    }
    return ConnectManager.Open();
}

// What opening the target answered, without the device's identification.
CliProbe opened(const Target& target, int status)
{
    CliProbe p;
    p.lan = target.IsLan();
    p.port = target.IsLan() ? target.lan : target.serial;
    p.status = status;
    p.text = target.IsLan() ? connect_lan_status_text(status) : connect_serial_status_text(status);
    p.connected = status == cConnectManager::Connected;
    if (!p.connected)
        p.why = !target.resolveError.empty()
            ? target.resolveError
            : cli_no_connection_text(p.lan, status, bootRoundsSeen, ConnectManager.OpenErrno(),
                                     target.port);
    return p;
}

std::string no_connection(const Target& target, int status)
{
    return cli_probe_text(opened(target, status));
}

// ---------------------------------------------------------------------------
// Stop requests and the bus's boot requests, for the bus's plain function
// pointers: the command in progress and its reporter.

const CliIo* activeIo = nullptr;
CliReporter* activeReport = nullptr;

// How much of the core's diagnostics standard error gets: nothing with
// --quiet, the boot loader line and the run's error lines by default, the
// bus's long waits and the phases' times as well with --verbose.
enum class Verbosity { Quiet, Normal, Verbose };
Verbosity verbosity = Verbosity::Normal;
FILE* diagnosticStream = nullptr;

// Writes one diagnostic line, whole, unless the verbosity hides it.
void diagnostic_line(bool detail, const std::string& text)
{
    if (!diagnosticStream || verbosity == Verbosity::Quiet ||
        (detail && verbosity != Verbosity::Verbose))
        return;
    // A bar drawn on the same terminal is left where it is.
    if (activeReport)
        activeReport->ErrWritten();
    const size_t from = text.find_first_not_of('\n');
    if (from != std::string::npos)
        print_line(diagnosticStream, text.substr(from));
}

void core_diagnostic(ZqBus::DiagLevel level, const char* text)
{
    diagnostic_line(level == ZqBus::DiagLevel::Detail, text);
}

// The core's diagnostic lines go to the command's standard error, whole, for
// the length of a command.
class DiagnosticSink {
public:
    DiagnosticSink(FILE* err, Verbosity v)
    {
        diagnosticStream = err;
        verbosity = v;
        Zqb.SetDiagnosticSink(core_diagnostic);
    }
    ~DiagnosticSink()
    {
        Zqb.SetDiagnosticSink(nullptr);
        diagnosticStream = nullptr;
        verbosity = Verbosity::Normal;
    }
    DiagnosticSink(const DiagnosticSink&) = delete;
    DiagnosticSink& operator=(const DiagnosticSink&) = delete;
};

bool stop_now()
{
    return (activeIo && activeIo->stopRequested && activeIo->stopRequested()) ||
        (activeReport && activeReport->OutputLost());
}

void boot_round(int round, int rounds)
{
    if (round > bootRoundsSeen)
        bootRoundsSeen = round;
    if (activeReport)
        activeReport->BootRound(round, rounds);
}

// The bus asks for stop requests during its pauses and waits, and tells the
// reporter of its boot requests, while one command talks to a device.
class BusHooks {
public:
    BusHooks(const CliIo& io, CliReporter* report)
    {
        activeIo = &io;
        activeReport = report;
        bootRoundsSeen = 0;
        Zqb.SetStopCheck(stop_now);
        // The LAN port's own waits (a connect, a read) end on a stop as well.
        Lan.SetStopCheck(stop_now);
        Zqb.SetBootRoundCallback(boot_round);
        if (io.catchInterrupt)
            io.catchInterrupt(true);
    }
    ~BusHooks()
    {
        if (activeIo->catchInterrupt)
            activeIo->catchInterrupt(false);
        Zqb.SetStopCheck(nullptr);
        Lan.SetStopCheck(nullptr);
        Zqb.SetBootRoundCallback(nullptr);
        activeIo = nullptr;
        activeReport = nullptr;
    }
    BusHooks(const BusHooks&) = delete;
    BusHooks& operator=(const BusHooks&) = delete;
};

// ---------------------------------------------------------------------------
// Write

int cmd_probe(const CliIo& io, Target& target, bool json)
{
    int status;
    bool stopped = false;
    {
        BusHooks hooks(io, nullptr);
        if (target.IsLan()) {
            unsigned char ip[4];
            if (resolve_target(io, target, ip))
                status = ConnectManager.OpenLanPort(ip[0], ip[1], ip[2], ip[3], target.port);
            else
                status = cConnectManager::ConnectFailed;
        } else {
            status = ConnectManager.OpenSerialPort(target.serial, true);
        }
        stopped = stop_now();
    }
    if (stopped && status != cConnectManager::Connected) {
        print_line(io.err, "interrupted while connecting: device reset, port closed");
        return static_cast<int>(CliExit::Interrupted);
    }
    CliProbe p = opened(target, status);
    if (p.connected) {
        // The manager keeps the identification of its last successful probe.
        p.btl = ConnectManager.BootVersion();
        p.hw = ConnectManager.BootHardware();
    }
    print_line(io.out, json ? cli_probe_json(p) : cli_probe_text(p));
    return static_cast<int>(p.connected ? CliExit::Ok : CliExit::NoConnection);
}

// How a write goes, from the command line (write and station).
struct WriteOptions {
    Target target;
    bool json = false;
    bool quiet = false;
    bool verbose = false; // the time of each phase on standard error
    std::string logPath;
    int retries = 0;
    std::string expectSha256; // lower case; empty: any file
    bool expectHw = false;
    unsigned hw = 0;
    bool expectBtl = false;
    unsigned btl = 0;
    bool dryRun = false;
};

struct WriteResult {
    CliOutcome outcome = CliOutcome::Failed;
    UpdateRunResult run{UpdateRunOutcome::Busy, 0, {}};
    std::string detail; // why there was no connection, or which device it was
};

// Whether the device that identified itself is the one expected; `why`
// names what differs.
bool expected_device(const WriteOptions& o, unsigned btl, unsigned hw, std::string& why)
{
    char text[160];
    if (o.expectHw && hw != o.hw) {
        snprintf(text, sizeof text,
                 "the device reports hardware word 0x%04X, expected 0x%04X; nothing written, "
                 "device reset",
                 hw, o.hw);
        why = text;
        return false;
    }
    if (o.expectBtl && btl != o.btl) {
        snprintf(text, sizeof text,
                 "the device reports boot loader V%u, expected V%u; nothing written, device reset",
                 btl, o.btl);
        why = text;
        return false;
    }
    return true;
}

// The program's own update run, reported by the command line's reporter.
WriteResult write_run(const std::list<DestSystem*>& systems, const WriteOptions& o,
                      const UpdateRunRecord& record, CliReporter& report, const CliIo& io)
{
    // A copy: opening it looks the host up and keeps why that failed.
    Target target = o.target;
    WriteResult result;
    UpdateRunView view;
    // The run's diagnostic lines begin with a line feed and end without
    // one; standard error gets them as whole lines.
    view.diag = [](const std::string& line) { diagnostic_line(false, line); };
    view.dot = [&report] { report.Dot(); };
    int current = 0;
    int attempt = 1;
    view.retry = [&](int number, int next) {
        attempt = next;
        if (!o.json && !o.quiet) {
            // A bar on the terminal ends its line first.
            report.ErrWritten();
            print_line(io.out,
                       "retrying system " + std::to_string(number) + ": attempt " +
                           std::to_string(next) + " of " + std::to_string(o.retries + 1));
        }
    };
    view.systemStart = [&](int number, int count, DestSystem& system) {
        current = number;
        report.SetAttempt(attempt);
        attempt = 1;
        report.SystemStart(number, count, system_info(system));
    };
    view.progress = [&](int number, uint64_t sent, uint64_t size, uint32_t blocks) {
        report.Progress(number, sent, size, blocks);
    };
    view.systemEnd = [&](const UpdateSystemResult& r) {
        report.SystemEnd(current, static_cast<int>(systems.size()), r, run_record_json(record, r));
    };
    view.stop = stop_now;

    const std::string connection = target.IsLan() ? target.lan : target.serial;
    view.identified = [&](unsigned& btl, unsigned& hw) {
        btl = ConnectManager.BootVersion();
        // Without the update-mode bit: the word as the device's model has it.
        hw = ConnectManager.BootHardware() & 0x7FFFu;
        if (!expected_device(o, btl, hw, result.detail))
            return UpdateRunHold::WrongDevice;
        if (!o.dryRun)
            return UpdateRunHold::Go;
        std::vector<CliSystemInfo> list;
        for (DestSystem* d : systems)
            list.push_back(system_info(*d));
        const double estimate = cli_estimate_seconds(list, target.IsLan());
        if (o.json)
            report.EmitJson(cli_plan_json(connection, btl, hw, list, estimate));
        else
            print_line(io.out, cli_plan_text(connection, btl, hw, list, estimate));
        return UpdateRunHold::DryRun;
    };

    int openStatus = 0;
    UpdateRunDevice device;
    device.open = [&] {
        report.Connecting(connection);
        openStatus = open_target(io, target);
        if (openStatus == cConnectManager::Connected)
            report.Device(connection, ConnectManager.BootVersion(), ConnectManager.BootHardware());
        return openStatus;
    };

    result.run = update_run(systems, view, device, record);
    const UpdateRunResult& r = result.run;
    const int count = static_cast<int>(systems.size());
    switch (r.outcome) {
    case UpdateRunOutcome::NoConnection:
        if (stop_now()) {
            report.End(CliOutcome::Interrupted, 0, count,
                       "stopped while connecting, device reset, port closed");
            result.outcome = CliOutcome::Interrupted;
            break;
        }
        result.detail = no_connection(target, openStatus);
        report.End(CliOutcome::NoConnection, 0, count, result.detail);
        result.outcome = CliOutcome::NoConnection;
        break;
    case UpdateRunOutcome::Interrupted:
        report.End(CliOutcome::Interrupted, r.errors, count);
        result.outcome = CliOutcome::Interrupted;
        break;
    case UpdateRunOutcome::Finished:
        report.End(CliOutcome::Ok, 0, count);
        result.outcome = CliOutcome::Ok;
        break;
    case UpdateRunOutcome::WrongDevice:
        report.End(CliOutcome::WrongDevice, 0, count, result.detail);
        result.outcome = CliOutcome::WrongDevice;
        break;
    case UpdateRunOutcome::DryRun:
        report.End(CliOutcome::DryRun, 0, count);
        result.outcome = CliOutcome::DryRun;
        break;
    default:
        report.End(CliOutcome::Failed, r.errors, count);
        result.outcome = CliOutcome::Failed;
        break;
    }
    return result;
}

// The file's absolute path, as the record keeps it; the path as given when
// it cannot be resolved.
std::string absolute_path(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(std::filesystem::u8path(path), ec);
    if (ec)
        return path;
    return full.lexically_normal().u8string();
}

// What write and station do before the device is touched: the record file
// is checked, the file hashed (against --expect-sha256) and loaded, the
// record's fields filled and the connection chosen. -1 to go on, otherwise
// the exit status.
int prepare_write(const CliIo& io, const std::string& path, const WriteOptions& o, LoadedFile& file,
                  UpdateRunRecord& record)
{
    const std::string& logPath = o.logPath;
    // A record that cannot be written is found out before the device is
    // touched, not after the update.
    if (!logPath.empty()) {
        errno = 0;
        FILE* f = sys_fopen(logPath.c_str(), "ab");
        if (!f) {
            const int err = errno;
            print_line(io.err,
                       "zq_update: cannot write the record " + logPath + ": " +
                           (err ? strerror(err) : "unknown error"));
            return static_cast<int>(CliExit::Usage);
        }
        fclose(f);
    }

    record.file = absolute_path(path);
    record.connection = o.target.IsLan() ? o.target.lan : o.target.serial;
    record.logPath = logPath;
    record.withAttempt = true;
    record.retries = o.retries;
    record.run = random_hex(16);
    std::string hashError;
    if (!sha256_file(path, &record.sha256, &hashError))
        record.sha256.clear();
    auto recordRefusal = [&](const char* result, int code, const std::string& reason) {
        nlohmann::ordered_json j{{"time", run_record_time(std::time(nullptr))},
                                 {"file", record.file},
                                 {"connection", record.connection},
                                 {"result", result},
                                 {"code", code},
                                 {"reason", reason}};
        run_record_tail(record, 1, j);
        if (!logPath.empty() && !run_record_append(logPath, json_one_line(j)))
            print_line(io.err, "zq_update: cannot write the record " + logPath);
    };

    // A file swapped or edited on a shared drive is refused before any
    // device is opened.
    if (!o.expectSha256.empty() && record.sha256 != o.expectSha256) {
        const std::string why = record.sha256.empty() ? "cannot hash " + path + ": " + hashError
                                                      : path + ": SHA-256 is " + record.sha256 +
                ", expected " + o.expectSha256 + "; nothing written";
        recordRefusal("wrong file", 0, why);
        if (o.json)
            print_line(io.out,
                       json_one_line(nlohmann::ordered_json{{"event", "wrong_file"},
                                                            {"file", path},
                                                            {"sha256", record.sha256},
                                                            {"expected", o.expectSha256}}));
        print_line(io.err, "zq_update: " + why);
        return static_cast<int>(CliExit::Usage);
    }

    UpdLoad fault;
    std::string warning;
    if (!load_file(path, file, fault, &warning)) {
        recordRefusal("load failed", fault.result, upd_load_failure_text(path, fault));
        return load_failed(io, path, fault, o.json);
    }
    // Said before the device is touched, so that the user can still stop.
    if (!warning.empty()) {
        if (o.json)
            print_line(io.out, cli_warning_json(path, warning));
        print_line(io.err, "zq_update: warning: " + warning);
    }

    // The LAN address is set when the run opens the connection.
    if (!o.target.IsLan())
        ConnectManager.SetPortName(o.target.serial, false);
    ConnectManager.SetConnectType(o.target.IsLan() ? cConnectManager::TypeLan
                                                   : cConnectManager::TypeSerial);
    return -1;
}

// One write of the loaded file, reported on the command line's streams; a
// station's unit when the record names one.
WriteResult write_once(const CliIo& io, const std::string& path, const WriteOptions& o,
                       const LoadedFile& file, const UpdateRunRecord& record)
{
    const CliReporter::Mode mode = o.json ? CliReporter::Mode::Json
        : io.terminal                     ? CliReporter::Mode::Terminal
                                          : CliReporter::Mode::Plain;
    CliReporter report(io.out, io.err, mode, o.quiet, io.width, clock_seconds);
    report.SetErrShared(io.terminal && io.errTerminal);
    report.SetTimes(o.verbose);
    report.SetRun(record.connection, path);
    uint64_t runBlocks = 0;
    for (DestSystem* d : file.systems)
        runBlocks += update_run_block_count(*d);
    report.SetRunBlocks(runBlocks);
    if (record.unit > 0)
        report.SetUnit(record.unit, record.unitId);
    BusHooks hooks(io, &report);
    return write_run(file.systems, o, record, report, io);
}

int cmd_write(const CliIo& io, const std::string& path, const WriteOptions& o)
{
    UpdateRunRecord record;
    LoadedFile file;
    const int refused = prepare_write(io, path, o, file, record);
    if (refused >= 0)
        return refused;
    return cli_exit_status(write_once(io, path, o, file, record).outcome);
}

struct StationOptions {
    StationNext next = StationNext::Lines;
    double goneSeconds = 3;
    int units = 0;
    int maxFailures = 0;
};

int cmd_station(const CliIo& io, const std::string& path, const WriteOptions& o,
                const StationOptions& so)
{
    UpdateRunRecord record;
    LoadedFile file;
    const int refused = prepare_write(io, path, o, file, record);
    if (refused >= 0)
        return refused;
    record.station = sys_host_name();

    // Ctrl+C is a stop request for as long as the station runs: between units
    // it ends the station with its totals, during one it stops that write.
    if (io.catchInterrupt)
        io.catchInterrupt(true);
    CliIo unitIo = io;
    unitIo.catchInterrupt = nullptr;

    StationSetup setup;
    setup.next = so.next;
    setup.goneSeconds = so.goneSeconds;
    setup.units = so.units;
    setup.maxFailures = so.maxFailures;
    setup.json = o.json;
    setup.colour = io.terminal && getenv("NO_COLOR") == nullptr;
    setup.prompt = io.inTerminal;

    StationHooks hooks;
    hooks.out = io.out;
    hooks.err = io.err;
    hooks.stopRequested = [&io] { return io.stopRequested && io.stopRequested(); };
    hooks.clock = clock_seconds;
    hooks.sleep = [](unsigned ms) { sys_fine_sleep_ms(ms); };
    hooks.readLine = [&io](std::string& line) {
        if (io.readLine)
            return io.readLine(line);
        line.clear();
        char buf[512];
        while (fgets(buf, sizeof buf, io.in)) {
            line += buf;
            if (!line.empty() && line.back() == '\n')
                return 1;
        }
        return line.empty() ? 0 : 1;
    };
    Target target = o.target;
    hooks.present = [&target, &io] {
        if (!target.IsLan())
            return SerialPort::Present(target.serial);
        // Looked up at every probe: a name may move to another address while
        // the station waits.
        unsigned char ip[4];
        if (!resolve_target(io, target, ip))
            return false;
        return LanPort::Answers(dotted_ipv4(ip), target.port, 500);
    };
    hooks.writeUnit = [&](int unit, const std::string& id) {
        UpdateRunRecord unitRecord = record;
        unitRecord.unit = unit;
        unitRecord.unitId = id;
        unitRecord.run = random_hex(16);
        const double begin = clock_seconds();
        const WriteResult w = write_once(unitIo, path, o, file, unitRecord);
        StationUnitResult r;
        r.outcome = w.outcome;
        r.systems = static_cast<int>(file.systems.size());
        r.seconds = clock_seconds() - begin;
        for (const UpdateSystemResult& s : w.run.systems)
            if (s.status != UpdateSystemStatus::Successful &&
                s.status != UpdateSystemStatus::Interrupted) {
                r.failed = s.name;
                r.result = s.result;
                break;
            }
        if (r.failed.empty() && w.outcome != CliOutcome::Ok)
            r.result = cli_outcome_word(w.outcome);
        return r;
    };

    const int status = station_run(setup, hooks);
    if (io.catchInterrupt)
        io.catchInterrupt(false);
    return status;
}

std::string check_lan_target(const std::string& text)
{
    std::string host;
    unsigned short port;
    return split_lan_target(text, host, port);
}

bool is_command(const CLI::App& app, const std::string& name)
{
    for (const CLI::App* sub : app.get_subcommands({}))
        if (!name.empty() && sub->get_name() == name)
            return true;
    return false;
}

} // namespace

int zq_update_main(int argc, const char* const* argv, const CliIo& io)
{
    CLI::App app("Writes firmware update files (Intel HEX) into devices over LAN (TCP, port 10001 "
                 "unless given) or a serial port, as the update program's window does.",
                 "zq_update");
    cli_help_setup(app);
    app.set_version_flag("-V,--version", std::string("zq_update ") + ZQ_VERSION,
                         "Print the program's version and exit");
    app.require_subcommand(1);

    std::string file, lan, serial, logPath;
    bool json = false, quiet = false, verbose = false;
    int retries = 0;
    std::string expectSha256, expectHw, expectBtl;
    bool dryRun = false;
    std::string next = "lines";
    double goneSeconds = 3;
    int units = 0, maxFailures = 0;

    CLI::App* info = app.add_subcommand(
        "info",
        "List the destination systems of an update file: name, software version, "
        "hardware value, flash range and addressing, programmed bytes, Block frames "
        "and End checksum");
    info->add_option("FILE", file, "Intel HEX update file")->required()->type_name("");
    info->add_flag("--json", json, "One JSON document instead of text");
    cli_help_footer(
        *info, "", {CliExit::Ok, CliExit::Usage},
        {"zq_update info fw.hex", "zq_update info fw.hex --json | jq '.systems[].name'"});

    CLI::App* ports = app.add_subcommand("ports",
                                         "List the serial ports present, as the "
                                         "connect dialog lists them");
    ports->add_flag("--json", json, "One JSON document instead of one port a line");
    cli_help_footer(*ports, "", {CliExit::Ok, CliExit::Usage}, {"zq_update ports"});

    const CLI::Validator lanTarget(check_lan_target, "", "HOST[:PORT]");
    auto addTarget = [&](CLI::App* cmd) {
        CLI::Option_group* g = cmd->add_option_group("Connection");
        g->add_option("--lan", lan,
                      "The device on the network: its IPv4 address or host name (resolved "
                      "to IPv4), with :PORT for a device behind a port forward (TCP port "
                      "10001 when none is given)")
            ->check(lanTarget)
            ->type_name("HOST[:PORT]");
        g->add_option("--serial", serial, "The serial port (/dev/ttyUSB0, COM3, ...)")
            ->type_name("PORT");
        g->require_option(1);
    };
    const char* const lanNote =
        "A --lan host name that does not resolve ends with status 3 (\"cannot resolve NAME: "
        "reason\"); a malformed HOST[:PORT], or a port outside 1 to 65535, with status 2.";

    const CLI::Validator word(
        [](const std::string& text) {
            unsigned v = 0;
            return cli_parse_word(text, v)
                ? std::string()
                : "not a number 0 to 65535 (decimal, or hex with 0x): " + text;
        },
        "", "WORD");
    const CLI::Validator sha(
        [](const std::string& text) {
            std::string lower;
            return cli_parse_sha256(text, lower) ? std::string()
                                                 : "not a SHA-256 (64 hex digits): " + text;
        },
        "", "HEX");
    // Retries and the guards, for write and station.
    auto addGuards = [&](CLI::App* cmd) {
        cmd->add_option("--retries", retries,
                        "Write a system that ends in init error, error or end error again "
                        "from its Start, up to N more times (default 0)")
            ->check(CLI::Range(0, 100))
            ->type_name("N");
        cmd->add_option("--expect-sha256", expectSha256,
                        "Refuse (exit 2, no device opened) a file whose SHA-256 differs")
            ->check(sha)
            ->type_name("HEX");
        cmd->add_option("--expect-hw", expectHw,
                        "Write only a device that reports this hardware word (without the "
                        "update-mode bit); otherwise reset it and exit 4")
            ->check(word)
            ->type_name("WORD");
        cmd->add_option("--expect-btl", expectBtl,
                        "Write only a device with this boot loader version; otherwise reset "
                        "it and exit 4")
            ->check(word)
            ->type_name("VERSION");
    };

    CLI::App* probe = app.add_subcommand(
        "probe", "Connect as the connect dialog's test does and report what the device answers");
    addTarget(probe);
    probe->add_flag("--json", json, "One JSON document instead of text");
    cli_help_footer(
        *probe, lanNote, {CliExit::Ok, CliExit::Usage, CliExit::NoConnection, CliExit::Interrupted},
        {"zq_update probe --lan 192.168.1.8", "zq_update probe --lan device-17:10002 --json",
         "zq_update probe --serial /dev/ttyUSB0"});

    CLI::App* write = app.add_subcommand(
        "write",
        "Write every destination system of an update file into the device, as the "
        "Update button does");
    write->add_option("FILE", file, "Intel HEX update file")->required()->type_name("");
    addTarget(write);
    write->add_flag("--json", json,
                    "JSON Lines on standard output: connect, boot, device, system_start, "
                    "progress, system_end and end events");
    write->add_option("--log", logPath, "Append the run record lines (JSON) to this file")
        ->type_name("FILE");
    write->add_flag("-q,--quiet", quiet,
                    "No progress bar, progress lines or progress events, no diagnostic lines");
    write->add_flag("-v,--verbose", verbose,
                    "Also the bus's own diagnostic lines (time-outs) and the time of each "
                    "phase (connect, boot requests, each system, end) on standard error");
    addGuards(write);
    write->add_flag("--dry-run", dryRun,
                    "Connect, identify the device and show the plan (systems, blocks, bytes, "
                    "End checksum, estimated time); no Start is sent, the device is reset");
    cli_help_footer(*write,
                    std::string(lanNote) +
                        "\n\nCtrl+C, SIGHUP or a closed standard output stop the write within "
                        "half a second: no End is sent, the device is reset and the port closed.",
                    {CliExit::Ok, CliExit::Failed, CliExit::Usage, CliExit::NoConnection,
                     CliExit::WrongDevice, CliExit::Interrupted},
                    {"zq_update write fw.hex --lan 192.168.1.8",
                     "zq_update write fw.hex --lan device-17.example.net:10002 -q",
                     "zq_update write fw.hex --serial /dev/ttyUSB0 --json --log update.log",
                     "zq_update write fw.hex --lan 192.168.1.8 --expect-hw 0x0103 --dry-run"});

    CLI::App* station = app.add_subcommand(
        "station",
        "A test station: load the file once, then write unit after unit as write does, "
        "with a verdict line and running totals for each");
    station->add_option("FILE", file, "Intel HEX update file")->required()->type_name("");
    addTarget(station);
    station
        ->add_option("--next", next,
                     "What starts the next unit: lines (a line on standard input, e.g. from a "
                     "barcode scanner, is the unit's id; the default) or reconnect (a device "
                     "that answers; written once, then the station waits until it is gone)")
        ->check(CLI::IsMember({"lines", "reconnect"}))
        ->type_name("lines|reconnect");
    station
        ->add_option("--gone", goneSeconds,
                     "reconnect: seconds the device must stay away before the next unit "
                     "(default 3)")
        ->check(CLI::Range(0.0, 3600.0))
        ->type_name("SECONDS");
    station->add_option("--units", units, "End after N units")
        ->check(CLI::Range(1, 100000000))
        ->type_name("N");
    station
        ->add_option("--max-failures", maxFailures,
                     "Stop the line after N failed units in a row (exit 1)")
        ->check(CLI::Range(1, 100000000))
        ->type_name("N");
    addGuards(station);
    station->add_flag("--json", json,
                      "JSON Lines: the events of write, each with unit and unit_id, a unit_end "
                      "after every unit and a station_end at the end");
    station->add_option("--log", logPath, "Append the run record lines (JSON) to this file")
        ->type_name("FILE");
    cli_help_footer(
        *station,
        std::string(lanNote) +
            "\n\nCtrl+C between units ends the station with its totals; Ctrl+D (end of "
            "input) ends it in lines mode. A unit that cannot be reached, or is the wrong "
            "device, counts as failed. NO_COLOR set: no colours.",
        {CliExit::Ok, CliExit::Failed, CliExit::Usage, CliExit::Interrupted},
        {"zq_update station fw.hex --lan 192.168.1.8 --log line3.log",
         "zq_update station fw.hex --serial /dev/ttyUSB0 --next reconnect --gone 5"});

    std::vector<std::string> records;
    std::string reportFormat = "text";
    CLI::App* report = app.add_subcommand(
        "report",
        "Sum up run records (record files, --log files, gathered --json output): "
        "per device and system the latest result; totals");
    report->add_option("RECORD", records, "Record file")->required()->type_name("");
    report->add_option("--format", reportFormat, "text (a table), csv or json")
        ->check(CLI::IsMember({"text", "csv", "json"}))
        ->type_name("FORMAT");
    cli_help_footer(*report, "", {CliExit::Ok, CliExit::Failed, CliExit::Usage},
                    {"zq_update report ZQS_Update.log line3.log",
                     "zq_update report logs/*/*.jsonl --format csv > rollout.csv"});

    // Added last, so that it is listed last.
    CLI::App* help = app.add_subcommand(
        "help", "Print this help, or with a command that command's help (as COMMAND --help)");
    std::string helpTopic;
    help->add_option("COMMAND", helpTopic, "The command")->type_name("");

    app.footer(cli_exit_status_text() +
               "\nzq_update help COMMAND (or zq_update COMMAND --help) tells a command's options, "
               "exit statuses and examples.\n"
               "\nExamples:\n"
               "  zq_update info fw.hex\n"
               "  zq_update probe --lan 192.168.1.8\n"
               "  zq_update write fw.hex --lan 192.168.1.8\n"
               "  zq_update write fw.hex --serial /dev/ttyUSB0 --json --log update.log\n"
               "  zq_update station fw.hex --lan 192.168.1.8 --log line3.log\n"
               "  zq_update report line3.log\n");

    auto usage = [&](const std::string& text) {
        print_line(io.err, "zq_update: " + text + "; the commands are: " + cli_command_list(app));
        return static_cast<int>(CliExit::Usage);
    };
    // The command comes first; `help [COMMAND]` is the same as `[COMMAND] --help`.
    std::vector<const char*> args(argv, argv + argc);
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc < 2)
        return usage("a command is required");
    if (first == "help" && (argc < 3 || argv[2][0] != '-')) {
        if (argc > 3)
            return usage("help takes one command at most");
        if (argc == 3 && !is_command(app, argv[2]))
            return usage("unknown command '" + std::string(argv[2]) + "'");
        args = {argv[0]};
        if (argc == 3)
            args.push_back(argv[2]);
        args.push_back("--help");
    } else if (first.empty() || first[0] != '-') {
        if (!is_command(app, first))
            return usage("unknown command '" + first + "'");
    }

    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::ParseError& e) {
        // Options alone, no command ("zq_update --json").
        if (app.get_subcommands().empty() && dynamic_cast<const CLI::RequiredError*>(&e))
            return usage("a command is required");
        std::ostringstream out, err;
        const int rc = app.exit(e, out, err);
        fputs(out.str().c_str(), io.out);
        fputs(err.str().c_str(), io.err);
        fflush(io.out);
        fflush(io.err);
        return static_cast<int>(rc == 0 ? CliExit::Ok : CliExit::Usage);
    }

    // The core's diagnostic lines would otherwise go to the process's
    // streams as the window program writes them (standard output included,
    // which is this program's report), without line ends.
    const Verbosity v = verbose ? Verbosity::Verbose : quiet ? Verbosity::Quiet : Verbosity::Normal;
    DiagnosticSink sink(io.err, v);

    Target target;
    target.lan = lan;
    target.serial = serial;
    if (target.IsLan())
        split_lan_target(lan, target.host, target.port); // checked by the parser
    if (*info)
        return cmd_info(io, file, json);
    if (*ports)
        return cmd_ports(io, json);
    if (*probe)
        return cmd_probe(io, target, json);
    if (*report)
        return cli_record_report(records, reportFormat, io.out, io.err);
    WriteOptions o;
    o.target = target;
    o.json = json;
    o.quiet = v == Verbosity::Quiet;
    o.verbose = v == Verbosity::Verbose;
    o.logPath = logPath;
    o.retries = retries;
    if (!expectSha256.empty())
        cli_parse_sha256(expectSha256, o.expectSha256);
    o.expectHw = !expectHw.empty() && cli_parse_word(expectHw, o.hw);
    o.expectBtl = !expectBtl.empty() && cli_parse_word(expectBtl, o.btl);
    o.dryRun = dryRun;
    if (*station) {
        StationOptions so;
        so.next = next == "reconnect" ? StationNext::Reconnect : StationNext::Lines;
        so.goneSeconds = goneSeconds;
        so.units = units;
        so.maxFailures = maxFailures;
        return cmd_station(io, file, o, so);
    }
    return cmd_write(io, file, o);
}
