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

#include "CliReport.h"
#include "Connect.h"
#include "ConnectManager.h"
#include "DestSystem.h"
#include "RunRecord.h"
#include "SysTime.h"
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

// Loads the file as the File button does. On failure the fault holds the
// loader's code, completed by the first bad line and its fault. A file that
// loaded but may be cut off gives its warning.
bool load_file(const std::string& path, LoadedFile& file, CliLoadFault& fault,
               std::string* warning = nullptr)
{
    UpdLoad load = upd_load_file(file.systems, path.c_str());
    if (warning)
        *warning =
            load.result == UpdLoad::Ok && load.truncated ? cli_truncated_text(path) : std::string();
    fault = CliLoadFault();
    fault.result = load.result;
    fault.openErrno = load.openErrno;
    fault.detail = load.failText;
    if (load.result == UpdLoad::Corrupt) {
        fault.line = load.line;
        fault.lineCode = load.lineCode;
    }
    if (load.result == UpdLoad::NoSystem) {
        fault.refusedModel = load.refusedModel;
        fault.line = load.line;
    }
    if (load.result != UpdLoad::Ok && load.result != UpdLoad::OpenFailed) {
        // Two causes the loader's codes hide: nothing in the file at all, and
        // the byte-order mark some editors put before the first ':'.
        if (FILE* f = sys_fopen(path.c_str(), "rb")) {
            unsigned char head[3] = {0, 0, 0};
            const size_t n = fread(head, 1, sizeof head, f);
            fclose(f);
            if (n == 0)
                fault.cause = "the file is empty";
            else if (n == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
                fault.cause = "it starts with a UTF-8 byte-order mark; save it without one "
                              "(plain ASCII)";
        }
    }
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
int load_failed(const CliIo& io, const std::string& path, const CliLoadFault& fault, bool json)
{
    if (json)
        print_line(io.out, cli_load_failure_json(path, fault));
    print_line(io.err, "zq_update: " + cli_load_failure_text(path, fault));
    return static_cast<int>(CliExit::Usage);
}

// ---------------------------------------------------------------------------
// Commands

int cmd_info(const CliIo& io, const std::string& path, bool json)
{
    LoadedFile file;
    CliLoadFault fault;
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

struct Target {
    std::string lan;
    std::string serial;
    bool IsLan() const { return !lan.empty(); }
};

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
        p.why = cli_no_connection_text(p.lan, status, bootRoundsSeen, ConnectManager.OpenErrno());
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

int cmd_probe(const CliIo& io, const Target& target, bool json)
{
    int status;
    bool stopped = false;
    {
        BusHooks hooks(io, nullptr);
        if (target.IsLan()) {
            unsigned char ip[4];
            cli_parse_ipv4(target.lan, ip); // checked by the parser
            status = ConnectManager.OpenLanPort(ip[0], ip[1], ip[2], ip[3]);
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

// The program's own update run, reported by the command line's reporter.
CliOutcome write_run(const std::list<DestSystem*>& systems, const Target& target,
                     const UpdateRunRecord& record, CliReporter& report)
{
    UpdateRunView view;
    // The run's diagnostic lines begin with a line feed and end without
    // one; standard error gets them as whole lines.
    view.diag = [](const std::string& line) { diagnostic_line(false, line); };
    view.dot = [&report] { report.Dot(); };
    int current = 0;
    view.systemStart = [&](int number, int count, DestSystem& system) {
        current = number;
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
    int openStatus = 0;
    UpdateRunDevice device;
    device.open = [&] {
        report.Connecting(connection);
        openStatus = ConnectManager.Open();
        if (openStatus == cConnectManager::Connected)
            report.Device(connection, ConnectManager.BootVersion(), ConnectManager.BootHardware());
        return openStatus;
    };

    const UpdateRunResult r = update_run(systems, view, device, record);
    const int count = static_cast<int>(systems.size());
    switch (r.outcome) {
    case UpdateRunOutcome::NoConnection:
        if (stop_now()) {
            report.End(CliOutcome::Interrupted, 0, count,
                       "stopped while connecting, device reset, port closed");
            return CliOutcome::Interrupted;
        }
        report.End(CliOutcome::NoConnection, 0, count, no_connection(target, openStatus));
        return CliOutcome::NoConnection;
    case UpdateRunOutcome::Interrupted:
        report.End(CliOutcome::Interrupted, r.errors, count);
        return CliOutcome::Interrupted;
    case UpdateRunOutcome::Finished:
        report.End(CliOutcome::Ok, 0, count);
        return CliOutcome::Ok;
    default:
        report.End(CliOutcome::Failed, r.errors, count);
        return CliOutcome::Failed;
    }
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

int cmd_write(const CliIo& io, const std::string& path, const Target& target, bool json,
              Verbosity v, const std::string& logPath)
{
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

    UpdateRunRecord record;
    record.file = absolute_path(path);
    record.connection = target.IsLan() ? target.lan : target.serial;
    record.logPath = logPath;

    LoadedFile file;
    CliLoadFault fault;
    std::string warning;
    if (!load_file(path, file, fault, &warning)) {
        if (!logPath.empty() &&
            !run_record_append(logPath,
                               json_one_line(nlohmann::ordered_json{
                                   {"time", run_record_time(std::time(nullptr))},
                                   {"file", record.file},
                                   {"connection", record.connection},
                                   {"result", "load failed"},
                                   {"code", fault.result},
                                   {"reason", cli_load_failure_text(path, fault)}})))
            print_line(io.err, "zq_update: cannot write the record " + logPath);
        return load_failed(io, path, fault, json);
    }
    // Said before the device is touched, so that the user can still stop.
    if (!warning.empty()) {
        if (json)
            print_line(io.out, cli_warning_json(path, warning));
        print_line(io.err, "zq_update: warning: " + warning);
    }

    if (target.IsLan())
        ConnectManager.SetPortName(target.lan, true);
    else
        ConnectManager.SetPortName(target.serial, false);
    ConnectManager.SetConnectType(target.IsLan() ? cConnectManager::TypeLan
                                                 : cConnectManager::TypeSerial);

    const CliReporter::Mode mode = json ? CliReporter::Mode::Json
        : io.terminal                   ? CliReporter::Mode::Terminal
                                        : CliReporter::Mode::Plain;
    CliReporter report(io.out, io.err, mode, v == Verbosity::Quiet, io.width, clock_seconds);
    report.SetErrShared(io.terminal && io.errTerminal);
    report.SetTimes(v == Verbosity::Verbose);
    report.SetRun(record.connection, path);
    uint64_t runBlocks = 0;
    for (DestSystem* d : file.systems)
        runBlocks += update_run_block_count(*d);
    report.SetRunBlocks(runBlocks);

    CliOutcome outcome;
    {
        BusHooks hooks(io, &report);
        outcome = write_run(file.systems, target, record, report);
    }
    return cli_exit_status(outcome);
}

std::string check_ipv4(const std::string& text)
{
    unsigned char ip[4];
    if (cli_parse_ipv4(text, ip))
        return std::string();
    return "not an IPv4 address (four numbers 0 to 255, as 192.168.1.20): " + text;
}

} // namespace

int zq_update_main(int argc, const char* const* argv, const CliIo& io)
{
    CLI::App app("Writes firmware update files (Intel HEX) into devices over LAN (TCP port "
                 "10001) or a serial port, as the update program's window does.",
                 "zq_update");
    app.set_version_flag("-V,--version", std::string("zq_update ") + ZQ_VERSION,
                         "Print the program's version and exit");
    app.footer(std::string("\n") + CliExitStatusText);
    app.require_subcommand(1);

    std::string file, lan, serial, logPath;
    bool json = false, quiet = false, verbose = false;

    CLI::App* info = app.add_subcommand(
        "info",
        "List the destination systems of an update file: name, software version, "
        "hardware value, flash range and addressing, programmed bytes, Block frames "
        "and End checksum");
    info->add_option("FILE", file, "Intel HEX update file")->required()->type_name("");
    info->add_flag("--json", json, "One JSON document instead of text");
    info->footer(std::string("\n") +
                 "Exit status: 0 listed; 2 the file does not load (the "
                 "reason, with the failing line, on standard error).");

    CLI::App* ports = app.add_subcommand("ports",
                                         "List the serial ports present, as the "
                                         "connect dialog lists them");
    ports->add_flag("--json", json, "One JSON document instead of one port a line");

    const CLI::Validator ipv4(check_ipv4, "", "IPv4");
    auto addTarget = [&](CLI::App* cmd) {
        CLI::Option_group* g = cmd->add_option_group("connection", "How the device is reached");
        g->add_option("--lan", lan, "The device's IPv4 address (TCP port 10001)")
            ->check(ipv4)
            ->type_name("ADDRESS");
        g->add_option("--serial", serial, "The serial port (/dev/ttyUSB0, COM3, ...)")
            ->type_name("PORT");
        g->require_option(1);
    };

    CLI::App* probe = app.add_subcommand(
        "probe", "Connect as the connect dialog's test does and report what the device answers");
    addTarget(probe);
    probe->add_flag("--json", json, "One JSON document instead of text");
    probe->footer(std::string("\n") +
                  "Exit status: 0 the device answered in update mode; 2 bad "
                  "usage; 3 no connection.");

    CLI::App* write = app.add_subcommand(
        "write",
        "Write every destination system of an update file into the device, as the "
        "Update button does");
    write->add_option("FILE", file, "Intel HEX update file")->required()->type_name("");
    addTarget(write);
    write->add_flag("--json", json,
                    "JSON Lines on standard output: system_start, progress, system_end "
                    "and end events");
    write->add_option("--log", logPath, "Append the run record lines (JSON) to this file")
        ->type_name("FILE");
    write->add_flag("-q,--quiet", quiet,
                    "No progress bar, progress lines or progress events, no diagnostic lines");
    write->add_flag("-v,--verbose", verbose,
                    "Also the bus's own diagnostic lines (time-outs) and the time of each "
                    "phase (connect, boot requests, each system, end) on standard error");
    write->footer(std::string("\n") + CliExitStatusText +
                  "\nCtrl+C, SIGHUP or a closed standard output stop the write within half a\n"
                  "second: no End is sent, the device is reset and the port closed.\n"
                  "\nExamples:\n"
                  "  zq_update write fw.hex --lan 192.168.1.8\n"
                  "  zq_update write fw.hex --serial /dev/ttyUSB0 --json --log update.log\n");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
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

    Target target{lan, serial};
    if (*info)
        return cmd_info(io, file, json);
    if (*ports)
        return cmd_ports(io, json);
    if (*probe)
        return cmd_probe(io, target, json);
    return cmd_write(io, file, target, json, v, logPath);
}
