#include "CliApp.h"

#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "AppCore.h"
#include "CliReport.h"
#include "Connect.h"
#include "ConnectManager.h"
#include "DestSystem.h"
#include "IntelHex.h"
#include "SysTime.h"
#include "UpdateRun.h"

#ifndef ZQ_VERSION
#define ZQ_VERSION "1.0.0"
#endif

namespace {

// The dialog offers the ports of this many numbers per family.
const int PortListCount = 50;

double clockSeconds()
{
    return (double)SysNowNs() / 1e9;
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
// loader's code, completed by the first bad line and its fault.
bool loadFile(const std::string& path, LoadedFile& file, CliLoadFault& fault)
{
    UpdLoad load = upd_load_file(file.systems, path.c_str());
    fault = CliLoadFault();
    fault.result = load.result;
    fault.openErrno = load.openErrno;
    if (load.result == UPD_LOAD_CORRUPT) {
        // The loader only says that a line failed; the line check tells which.
        if (FILE* f = SysFopen(path.c_str(), "rb")) {
            IntelHex check;
            int code = 0;
            fault.line = check.PrfFile(f, &code);
            fault.lineCode = code;
            fclose(f);
        }
    }
    if (load.result == UPD_LOAD_NO_SYSTEM) {
        // A model may well be known and its section hold a record the reader
        // refuses; the reader leaves the file at that record's line.
        if (FILE* f = SysFopen(path.c_str(), "rb")) {
            DestSystem first;
            if (first.Read(f) == -2) {
                fault.refusedModel = first.Id(false);
                const long at = ftell(f);
                if (at >= 0) {
                    rewind(f);
                    int line = 1;
                    for (long i = 0; i < at; i++)
                        if (fgetc(f) == '\n')
                            line++;
                    fault.line = line;
                }
            }
            fclose(f);
        }
    }
    return load.result == UPD_LOAD_OK;
}

CliSystemInfo systemInfo(DestSystem* d)
{
    CliSystemInfo s;
    s.name = d->Id(false);
    s.sw = d->SwVersion();
    s.hw = d->HwVersion();
    s.flashStart = d->FlashStart();
    s.flashEnd = d->FlashEnd();
    s.word = d->AdrMod();
    s.bytes = (uint32_t)d->Num();
    s.checksum = d->PrfSum();
    s.undelivered = (uint32_t)d->NumUndelivered();
    // The blocks the run will send: the same walk with the same room.
    unsigned char block[256];
    uint32_t adr = 0;
    int len = (int)sizeof block;
    d->SetAdr(0);
    while (d->Get(&adr, block, &len)) {
        s.blocks++;
        len = (int)sizeof block;
    }
    d->SetAdr(0);
    return s;
}

void printLine(FILE* f, const std::string& text)
{
    fputs(text.c_str(), f);
    if (text.empty() || text.back() != '\n')
        fputc('\n', f);
    fflush(f);
}

// Reports a file that does not load; returns the exit status for it.
int loadFailed(const CliIo& io, const std::string& path, const CliLoadFault& fault, bool json)
{
    if (json)
        printLine(io.out, cli_load_failure_json(path, fault));
    printLine(io.err, "zq_update: " + cli_load_failure_text(path, fault));
    return CliExitUsage;
}

// ---------------------------------------------------------------------------
// Commands

int cmdInfo(const CliIo& io, const std::string& path, bool json)
{
    LoadedFile file;
    CliLoadFault fault;
    if (!loadFile(path, file, fault))
        return loadFailed(io, path, fault, json);
    std::vector<CliSystemInfo> list;
    for (DestSystem* d : file.systems)
        list.push_back(systemInfo(d));
    printLine(io.out, json ? cli_info_json(path, list) : cli_info_text(path, list));
    return CliExitOk;
}

int cmdPorts(const CliIo& io, bool json)
{
    const std::vector<std::string> ports = Com.GetPortList(PortListCount);
    if (json) {
        printLine(io.out,
                  nlohmann::json{{"ports", ports}}.dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace));
        return CliExitOk;
    }
    for (const std::string& p : ports)
        printLine(io.out, p);
    if (ports.empty())
        printLine(io.err, "zq_update: no serial ports found");
    return CliExitOk;
}

// What the device said to the probe of the connect.
struct ProbeAnswer {
    bool known = false;
    unsigned version = 0;
    unsigned hardware = 0;
};

// The connection manager does not yet keep the boot loader version and the
// hardware word of its last probe.
ProbeAnswer probeAnswer()
{
    return ProbeAnswer();
}

struct Target {
    std::string lan;
    std::string serial;
    bool IsLan() const { return !lan.empty(); }
    std::string Text() const { return IsLan() ? "LAN " + lan : serial; }
};

int cmdProbe(const CliIo& io, const Target& target, bool json)
{
    int status;
    if (target.IsLan()) {
        unsigned char ip[4];
        cli_parse_ipv4(target.lan, ip); // checked by the parser
        status = ConnectManager.OpenLanPort(ip[0], ip[1], ip[2], ip[3]);
    } else {
        status = ConnectManager.OpenSerialPort(target.serial, true);
    }
    const bool connected = status == 1;
    const std::string text =
        target.IsLan() ? connect_lan_status_text(status) : connect_serial_status_text(status);
    const ProbeAnswer a = probeAnswer();

    if (json) {
        nlohmann::ordered_json j;
        j["connection"] = target.IsLan() ? "lan" : "serial";
        j["port"] = target.IsLan() ? target.lan : target.serial;
        j["status"] = status;
        j["text"] = text;
        j["connected"] = connected;
        j["update_mode"] = a.known ? nlohmann::ordered_json((a.hardware & 0x8000) != 0)
                                   : nlohmann::ordered_json(connected);
        j["btl"] = a.known ? nlohmann::ordered_json(a.version) : nlohmann::ordered_json();
        j["hw"] = a.known ? nlohmann::ordered_json(a.hardware) : nlohmann::ordered_json();
        printLine(io.out, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        std::string line = target.Text() + ": " + text + " (status " + std::to_string(status) + ")";
        if (a.known)
            line += ", boot loader V" + std::to_string(a.version) + ", hardware word " +
                std::to_string(a.hardware) +
                ((a.hardware & 0x8000) ? ", in update mode" : ", not in update mode");
        else if (connected)
            line += ", in update mode";
        printLine(io.out, line);
    }
    return connected ? CliExitOk : CliExitNoConnection;
}

// ---------------------------------------------------------------------------
// Write

CliReporter* dotTarget = nullptr;

void reporterDot()
{
    if (dotTarget)
        dotTarget->Dot();
}

// Code the stopped steps return to the run: below every bus code and the
// run's own.
const int StoppedCode = -8;

// Follows the run through its device steps and reports each system.
class WriteRun {
public:
    WriteRun(const std::list<DestSystem*>& systems, CliReporter& report, const CliIo& io,
             const std::string& file, const std::string& connection, const std::string& logPath)
        : report_(report), io_(io), logPath_(logPath)
    {
        for (DestSystem* d : systems)
            systems_.push_back(d);
        context_.file = file;
        context_.connection = connection;
    }

    CliOutcome Run(const std::list<DestSystem*>& systems)
    {
        UpdateRunView view;
        view.show = [](const std::string&) {}; // the window's texts; reported from the steps
        view.diag = [this](const std::string& line) {
            if (!stopped_) {
                report_.ErrWritten();
                fputs(line.c_str(), io_.err);
                fflush(io_.err);
            }
        };
        UpdateRunDevice device;
        device.open = [this] {
            openStatus_ = ConnectManager.Open();
            return openStatus_;
        };
        device.init = [this](unsigned short hw, unsigned short sw) { return Init(hw, sw); };
        device.send = [this](unsigned int adr, unsigned char* data, unsigned short len) {
            return Send(adr, data, len);
        };
        device.end = [this](unsigned int sum) { return End(sum); };
        device.reset = [this] {
            if (!stopped_)
                SkipUntil((int)systems_.size());
            connect_reset_dest();
        };

        UpdateRunResult r = update_run(systems, view, device);
        if (r.outcome == UpdateRunOutcome::NoConnection) {
            const std::string text = ConnectManager.LastConnection() == 1 || !lanTarget_
                ? connect_serial_status_text(openStatus_)
                : connect_lan_status_text(openStatus_);
            report_.End(CliOutcome::NoConnection, 0, (int)systems_.size(),
                        context_.connection + ": " + text + " (status " +
                            std::to_string(openStatus_) + ")");
            return CliOutcome::NoConnection;
        }
        const CliOutcome outcome = stopped_                          ? CliOutcome::Interrupted
            : failed_ > 0 || r.outcome != UpdateRunOutcome::Finished ? CliOutcome::Failed
                                                                     : CliOutcome::Ok;
        report_.End(outcome, failed_, (int)systems_.size());
        return outcome;
    }

    void SetLanTarget(bool lan) { lanTarget_ = lan; }

private:
    bool Stop()
    {
        if (!stopped_ && io_.stopRequested && io_.stopRequested())
            stopped_ = true;
        return stopped_;
    }

    static bool Deliverable(DestSystem* d)
    {
        return d->Data() && d->Size() != 0 && d->NumUndelivered() == 0;
    }

    void Start(int index)
    {
        current_ = index;
        DestSystem* d = systems_[(size_t)index];
        report_.SystemStart(index + 1, (int)systems_.size(), systemInfo(d));
        sent_ = 0;
        blocks_ = 0;
        started_ = clockSeconds();
        open_ = true;
    }

    void Finish(const std::string& status, int code, const std::string& result)
    {
        if (!open_)
            return;
        open_ = false;
        DestSystem* d = systems_[(size_t)current_];
        CliSystemRecord r = context_;
        r.number = current_ + 1;
        r.count = (int)systems_.size();
        r.name = d->Id(false);
        r.status = status;
        r.code = code;
        r.blocks = blocks_;
        r.sw = d->SwVersion();
        r.bytes = (uint32_t)d->Num();
        r.checksum = d->PrfSum();
        r.seconds = clockSeconds() - started_;
        r.time = cli_utc_now();
        r.result = result;
        if (status != "successful" && status != "interrupted")
            failed_++;
        if (status != "successful")
            report_.ErrWritten(); // a wait that timed out says so on its own
        report_.SystemEnd(r);
        if (!logPath_.empty() && !cli_record_append(logPath_, r) && !logWarned_) {
            logWarned_ = true;
            printLine(io_.err, "zq_update: cannot append to the log " + logPath_);
        }
    }

    // Systems the run passes over without a step of the device: those whose
    // image cannot be sent whole.
    void SkipUntil(int index)
    {
        for (int i = current_ + 1; i < index; i++) {
            Start(i);
            Finish("not deliverable", UpdateRunNotDeliverable,
                   "error (" + systems_[(size_t)i]->Id(false) + ")");
        }
        current_ = std::max(current_, index - 1);
    }

    int Init(unsigned short hw, unsigned short sw)
    {
        if (stopped_)
            return StoppedCode; // the rest of the list is not started
        int next = current_ + 1;
        while (next < (int)systems_.size() && !Deliverable(systems_[(size_t)next]))
            next++;
        SkipUntil(next);
        Start(next);
        if (Stop()) {
            Finish("interrupted", 0, "interrupted");
            return StoppedCode;
        }
        const int rc = connect_init_update(hw, sw);
        report_.ErrWritten(); // the boot loader line
        if (rc != 0)
            Finish("init error", rc, "init error!");
        return rc;
    }

    int Send(unsigned int adr, unsigned char* data, unsigned short len)
    {
        if (Stop()) {
            Finish("interrupted", 0, "interrupted");
            return StoppedCode;
        }
        const int rc = connect_snd_update(adr, data, len);
        if (rc != 0) {
            Finish("error", rc, "error (" + systems_[(size_t)current_]->Id(false) + ")");
            return rc;
        }
        blocks_++;
        sent_ += len;
        report_.Progress(current_ + 1, sent_, (uint64_t)systems_[(size_t)current_]->Num(), blocks_);
        return 0;
    }

    int End(unsigned int checksum)
    {
        if (Stop()) {
            Finish("interrupted", 0, "interrupted");
            return StoppedCode;
        }
        const int rc = connect_end_update(checksum);
        if (rc != 0)
            Finish("end error", rc, "end error");
        else
            Finish("successful", 0, "successful");
        return rc;
    }

    std::vector<DestSystem*> systems_;
    CliReporter& report_;
    const CliIo& io_;
    std::string logPath_;
    CliSystemRecord context_;
    bool lanTarget_ = false;
    int openStatus_ = 0;
    int current_ = -1;
    bool open_ = false;
    bool stopped_ = false;
    bool logWarned_ = false;
    int failed_ = 0;
    uint64_t sent_ = 0;
    uint32_t blocks_ = 0;
    double started_ = 0;
};

int cmdWrite(const CliIo& io, const std::string& path, const Target& target, bool json, bool quiet,
             const std::string& logPath)
{
    LoadedFile file;
    CliLoadFault fault;
    if (!loadFile(path, file, fault))
        return loadFailed(io, path, fault, json);

    if (target.IsLan())
        ConnectManager.SetPortName(target.lan, true);
    else
        ConnectManager.SetPortName(target.serial, false);
    ConnectManager.SetConnectType(target.IsLan() ? 2 : 1);

    const CliReporter::Mode mode = json ? CliReporter::Mode::Json
        : io.terminal                   ? CliReporter::Mode::Terminal
                                        : CliReporter::Mode::Plain;
    CliReporter report(io.out, io.err, mode, quiet, io.width, clockSeconds);
    report.SetErrShared(io.terminal && io.errTerminal);
    WriteRun run(file.systems, report, io, path, target.Text(), logPath);
    run.SetLanTarget(target.IsLan());

    dotTarget = &report;
    connect_set_progress(reporterDot);
    if (io.catchInterrupt)
        io.catchInterrupt(true);
    const CliOutcome outcome = run.Run(file.systems);
    if (io.catchInterrupt)
        io.catchInterrupt(false);
    connect_set_progress(nullptr);
    dotTarget = nullptr;
    return cli_exit_status(outcome);
}

std::string checkIpv4(const std::string& text)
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
    app.set_version_flag("--version", ZQ_VERSION, "Print the program's version and exit");
    app.footer(std::string("\n") + CliExitStatusText);
    app.require_subcommand(1);

    std::string file, lan, serial, logPath;
    bool json = false, quiet = false;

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

    const CLI::Validator ipv4(checkIpv4, "", "IPv4");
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
    write->add_flag("--quiet", quiet, "No progress bar, progress lines or progress events");
    write->footer(std::string("\n") + CliExitStatusText +
                  "\nCtrl+C stops the write between two frames: no End is sent, the device "
                  "is reset and the port closed.\n");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int rc = app.exit(e, out, err);
        fputs(out.str().c_str(), io.out);
        fputs(err.str().c_str(), io.err);
        fflush(io.out);
        fflush(io.err);
        return rc == 0 ? CliExitOk : CliExitUsage;
    }

    Target target{lan, serial};
    if (*info)
        return cmdInfo(io, file, json);
    if (*ports)
        return cmdPorts(io, json);
    if (*probe)
        return cmdProbe(io, target, json);
    return cmdWrite(io, file, target, json, quiet, logPath);
}
