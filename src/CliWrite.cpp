#include "CliWrite.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "CliIo.h"
#include "CliArgs.h"
#include "CliFaultText.h"
#include "CliHelp.h"
#include "CliPlan.h"
#include "CliReporter.h"
#include "CliSchema.h"
#include "CliSession.h"
#include "ConnectManager.h"
#include "DestSystem.h"
#include "FileHash.h"
#include "SysFile.h"
#include "SysTime.h"
#include "zqb.h"

namespace {

// How long a device that left a system unanswered gets to answer one
// identification before the next system.
const float StillAnswersWait = 2.0f;

double clock_seconds()
{
    return static_cast<double>(sys_now_ns()) / 1e9;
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

// The link stays quiet this long before a retry on it starts; a device
// that kept talking longer than LinkSettleLimit gets its Start anyway.
const double LinkSettleQuiet = 1.0;
const double LinkSettleLimit = 5.0;

// Takes what the device still sends after a refusal, until the link has
// been quiet for a while: a second, late answer to the refused End would
// otherwise be read as the next attempt's End, confirming an image the
// device never took whole.
void settle_link()
{
    const bool lan = ConnectManager.LastConnection() == cConnectManager::TypeLan;
    SysDeadline limit(LinkSettleLimit);
    SysDeadline quiet(LinkSettleQuiet);
    char buffer[ZqBus::FrameSize + 1];
    for (;;) {
        // A timed LAN read that got nothing fails like a closed link: the
        // manager tells the two apart.
        const int n = lan
            ? Lan.Read(buffer, ZqBus::FrameSize, 0.1)
            : Com.ReadWait(reinterpret_cast<unsigned char*>(buffer), ZqBus::FrameSize, 100);
        // A link that is gone has nothing more to give; the Start finds out.
        if (n < 0 && (!lan || ConnectManager.LinkClosed()))
            return;
        if (n > 0)
            quiet.Restart();
        quiet.Check();
        limit.Check();
        if (quiet.Reached() || limit.Reached())
            return;
    }
}

// One identification with a short wait: whether the device still answers
// after a system it left unanswered.
bool still_answers()
{
    const float kept = Zqb.GetTimeout();
    Zqb.SetTimeout(StillAnswersWait);
    unsigned short version = 0;
    unsigned short hardware = 0;
    const int rc = Zqb.Id(&version, &hardware);
    Zqb.SetTimeout(kept);
    // A damaged answer is an answer all the same.
    return rc == ZqBus::Ok || rc == ZqBus::BadChecksum;
}

// The program's own update run, reported by the command line's reporter.
class WriteRun {
public:
    WriteRun(CliSession& session, const CliIo& io, const CliWriteOptions& o,
             const std::list<DestSystem*>& systems, CliReporter& report)
        : session_(session), io_(io), o_(o), systems_(systems), report_(report), target_(o.target)
    { }

    CliWriteResult Run(const UpdateRunRecord& record)
    {
        UpdateRunView view = View(record);
        UpdateRunDevice device;
        device.open = [this] { return Open(); };
        device.settle = [] { settle_link(); };
        device.answers = [] { return still_answers(); };
        CliWriteResult result;
        result.run = update_run(systems_, view, device, record);
        // Why no device was reached is asked only when none was.
        const bool none = result.run.outcome == UpdateRunOutcome::NoConnection;
        const CliWriteEnd end = cli_write_end(result.run.outcome, none && session_.StopNow(),
                                              none ? NoConnection() : std::string(), wrongDevice_);
        report_.SetRecordLost(result.run.recordError);
        report_.End(end.outcome, cli_run_counts(result.run, systems_), end.detail);
        result.outcome = end.outcome;
        return result;
    }

private:
    UpdateRunView View(const UpdateRunRecord& record)
    {
        UpdateRunView view;
        // The run's diagnostic lines begin with a line feed and end without
        // one; standard error gets them as whole lines.
        view.diag = [this](const std::string& line) { session_.Diagnostic(false, line); };
        view.dot = [this] { report_.Dot(); };
        view.retry = [this](int number, int next) {
            attempt_ = next;
            report_.Retry(number, next, o_.retries + 1);
        };
        view.systemStart = [this](int number, int count, DestSystem& system) {
            current_ = number;
            report_.SetAttempt(attempt_);
            attempt_ = 1;
            report_.SystemStart(number, count, cli_system_info(system));
        };
        view.progress = [this](int number, uint64_t sent, uint64_t size, uint32_t blocks) {
            report_.Progress(number, sent, size, blocks);
        };
        view.systemEnd = [this, &record](const UpdateSystemResult& r) {
            report_.SystemEnd(current_, static_cast<int>(systems_.size()), r,
                              run_record_json(record, r));
        };
        view.stop = [this] { return session_.StopNow(); };
        view.identified = [this](unsigned btl, unsigned hw) { return Identified(btl, hw); };
        return view;
    }

    UpdateRunHold Identified(unsigned btl, unsigned hw)
    {
        if (!cli_expected_device(o_, btl, hw, &wrongDevice_))
            return UpdateRunHold::WrongDevice;
        if (!o_.dryRun)
            return UpdateRunHold::Go;
        const std::vector<CliSystemInfo> list = cli_system_infos(systems_);
        const int rounds = session_.BootRoundsSeen();
        report_.Plan(target_.Name(), btl, hw, list,
                     cli_estimate_seconds(list, target_.IsLan(), rounds), rounds);
        return UpdateRunHold::DryRun;
    }

    UpdateRunOpened Open()
    {
        report_.Connecting(target_.Name());
        UpdateRunOpened opened;
        // cli_open_target names the whole connection first: a failed open
        // leaves the manager without one. Each open says anew why it failed: a retry's open may fail otherwise.
        resolveWhy_.clear();
        opened.status = openStatus_ = cli_open_target(io_, target_, &resolveWhy_);
        if (opened.status == cConnectManager::Connected) {
            opened.btl = ConnectManager.BootVersion();
            opened.hw = ConnectManager.BootHardware();
            report_.Device(target_.Name(), opened.btl, opened.hw);
        } else if (attempt_ > 1 && !session_.StopNow()) {
            // A retry's connection: said here, the run then tries again
            // while attempts remain.
            report_.ReconnectFailed(current_, attempt_, NoConnection());
        }
        return opened;
    }

    std::string NoConnection() const
    {
        return cli_no_device_text(target_, openStatus_, session_.BootRoundsSeen(), resolveWhy_);
    }

    CliSession& session_;
    const CliIo& io_;
    const CliWriteOptions& o_;
    const std::list<DestSystem*>& systems_;
    CliReporter& report_;
    const CliTarget& target_;
    int current_ = 0;
    int attempt_ = 1;
    // The last open: its status, and why its host did not resolve.
    int openStatus_ = 0;
    std::string resolveWhy_;
    std::string wrongDevice_;
};

// A record that cannot be written is found out before the device is
// touched, not after the update.
bool record_writable(const std::string& logPath, std::string* why)
{
    errno = 0;
    FILE* f = sys_fopen(logPath.c_str(), "ab");
    if (!f) {
        const int err = errno;
        if (why)
            *why = err ? strerror(err) : "unknown error";
        return false;
    }
    fclose(f);
    return true;
}

void fill_record(const CliWriteOptions& o, UpdateRunRecord& record)
{
    record.file = absolute_path(o.file);
    record.connection = o.target.Name();
    record.logPath = o.logPath;
    record.withAttempt = true;
    record.withStart = true;
    record.retries = o.retries;
    record.run = random_hex(16);
}

// The record line of a write refused before the device was touched.
void record_refusal(CliReporter& report, const UpdateRunRecord& record, const char* result,
                    int code, const std::string& reason)
{
    nlohmann::ordered_json j{{"time", run_record_time(std::time(nullptr))},
                             {"file", record.file},
                             {"connection", record.connection},
                             {"result", result},
                             {"code", code},
                             {"reason", reason}};
    run_record_tail(record, 1, j);
    // A file refused before it was read whole has no digest to record.
    if (record.sha256.empty())
        j.erase("sha256");
    if (!record.logPath.empty() &&
        !run_record_append(record.logPath, json_one_line(j), nullptr).written)
        report.RecordNotWritten(record.logPath);
}

} // namespace

CliWriteEnd cli_write_end(UpdateRunOutcome outcome, bool stopped, const std::string& noConnection,
                          const std::string& wrongDevice)
{
    switch (outcome) {
    case UpdateRunOutcome::NoConnection:
        if (stopped)
            return {CliOutcome::Interrupted, "stopped while connecting, device reset, port closed"};
        return {CliOutcome::NoConnection, noConnection};
    case UpdateRunOutcome::Interrupted:
        return {CliOutcome::Interrupted, std::string()};
    case UpdateRunOutcome::Finished:
        return {CliOutcome::Ok, std::string()};
    case UpdateRunOutcome::WrongDevice:
        return {CliOutcome::WrongDevice, wrongDevice};
    case UpdateRunOutcome::DryRun:
        return {CliOutcome::DryRun, std::string()};
    default:
        return {CliOutcome::Failed, std::string()};
    }
}

CliRunCounts cli_run_counts(const UpdateRunResult& run, const std::list<DestSystem*>& systems)
{
    CliRunCounts counts;
    counts.count = static_cast<int>(systems.size());
    for (const UpdateSystemResult& sr : run.systems) {
        if (sr.status == UpdateSystemStatus::Successful)
            counts.written++;
        else
            counts.failed++;
    }
    int number = 0;
    for (DestSystem* sys : systems) {
        if (++number > static_cast<int>(run.systems.size()))
            counts.notTried.push_back("(" + std::to_string(number) + "/" +
                                      std::to_string(counts.count) + ") " + sys->Id(false));
    }
    counts.notTriedWhy = update_run_cut_text(run.cut);
    return counts;
}

bool cli_expected_device(const CliWriteOptions& o, unsigned btl, unsigned hw, std::string* why)
{
    char text[160];
    // The word is compared without the update-mode bit however it was given
    // (0x8001 and 32769 as a device in update mode shows it, 0x0001, 1).
    if (o.expectHw && cli_hw_word(hw) != cli_hw_word(o.hw)) {
        snprintf(text, sizeof text,
                 "the device reports hardware word 0x%04X, expected 0x%04X; nothing written, "
                 "device reset",
                 cli_hw_word(hw), cli_hw_word(o.hw));
        if (why)
            *why = text;
        return false;
    }
    if (o.expectBtl && btl != o.btl) {
        snprintf(text, sizeof text,
                 "the device reports boot loader V%u, expected V%u; nothing written, device reset",
                 btl, o.btl);
        if (why)
            *why = text;
        return false;
    }
    return true;
}

CliReporter cli_write_reporter(const CliIo& io, const CliWriteOptions& o)
{
    const CliReporter::Mode mode = o.json ? CliReporter::Mode::Json
        : io.terminal                     ? CliReporter::Mode::Terminal
                                          : CliReporter::Mode::Plain;
    // --verbose wins over --quiet.
    CliReporter report(io.out, io.err, mode, o.quiet && !o.verbose, io.width, clock_seconds);
    report.SetErrShared(io.terminal && io.errTerminal);
    report.SetTimes(o.verbose);
    return report;
}

bool cli_write_prepare(CliReporter& report, const CliWriteOptions& o, CliLoadedFile& file,
                       UpdateRunRecord& record, CliExit& refused)
{
    refused = CliExit::Usage;
    std::string why;
    if (!o.logPath.empty() && !record_writable(o.logPath, &why)) {
        report.RecordNotWritten(o.logPath, why);
        return false;
    }
    fill_record(o, record);
    // One read of the file gives both its digest and its systems: what is
    // checked against --expect-sha256 and recorded is what will be written,
    // even when the file is renamed over or rewritten meanwhile.
    const bool loaded = cli_load_file(o.file, file, &why);
    const UpdLoad& load = file.load;
    record.sha256 = load.sha256;
    // A file swapped or edited on a shared drive is refused before any
    // device is opened. A file that cannot be read at all is a load that
    // failed, said below.
    if (!o.expectSha256.empty() && !load.sha256.empty() && load.sha256 != o.expectSha256) {
        upd_clear(file.systems);
        const std::string wrong = o.file + ": SHA-256 is " + load.sha256 + ", expected " +
            o.expectSha256 + "; nothing written";
        record_refusal(report, record, "wrong file", 0, wrong);
        report.WrongFile(o.file, load.sha256, o.expectSha256, wrong);
        return false;
    }
    if (!loaded) {
        // A file refused before it was read whole has no digest: the line
        // says why without one.
        record_refusal(report, record, "load failed", load.result, why);
        report.LoadFailed(o.file, load, why);
        return false;
    }
    // Said before the device is touched, so that the user can still stop.
    if (!file.warning.empty())
        report.FileWarning(o.file, file.warning);
    // The connection is named when the run opens it (cli_open_target).
    return true;
}

CliWriteResult cli_write_once(CliSession& session, const CliIo& io, const CliWriteOptions& o,
                              const CliLoadedFile& file, const UpdateRunRecord& record)
{
    CliReporter report = cli_write_reporter(io, o);
    report.SetRun(record.connection, o.file);
    uint64_t runBlocks = 0;
    for (DestSystem* d : file.systems)
        runBlocks += update_run_block_count(*d);
    report.SetRunBlocks(runBlocks);
    if (record.unit > 0)
        report.SetUnit(record.unit, record.unitId);
    const CliBusHooks hooks(session, io, &report);
    return WriteRun(session, io, o, file.systems, report).Run(record);
}

CliExit cli_write_run(const CliIo& io, const CliWriteOptions& o)
{
    // The core's own lines ("Btl V256 (Hw: 32769)", "Update end error -6")
    // repeat in its words, and its number forms, what the result lines say:
    // only with -v.
    CliSession session(io, o.verbose ? CliVerbosity::Verbose : CliVerbosity::Quiet);
    CliReporter report = cli_write_reporter(io, o);
    UpdateRunRecord record;
    CliLoadedFile file;
    CliExit refused;
    if (!cli_write_prepare(report, o, file, record, refused))
        return refused;
    const CliWriteResult result = cli_write_once(session, io, o, file, record);
    return cli_exit_status(result.outcome, !result.run.recordError.empty());
}

namespace {

// A hardware word or boot loader version: checked and turned into decimal
// as it is parsed, and `given` set.
CLI::Validator word_option(bool& given)
{
    return CLI::Validator(
        [&given](std::string& text) {
            unsigned value = 0;
            if (!cli_parse_word(text, value))
                return "not a number 0 to 65535 (decimal, or hex with 0x): " + text;
            text = std::to_string(value);
            given = true;
            return std::string();
        },
        "", "WORD");
}

// A SHA-256, kept in lower case.
CLI::Validator sha256_option()
{
    return CLI::Validator(
        [](std::string& text) {
            std::string lower;
            if (!cli_parse_sha256(text, lower))
                return "not a SHA-256 (64 hex digits): " + text;
            text = lower;
            return std::string();
        },
        "", "HEX");
}

} // namespace

void cli_write_file_option(CLI::App& command, CliWriteOptions& o)
{
    command.add_option("FILE", o.file, "Intel HEX update file")->required()->type_name("");
}

void cli_write_log_option(CLI::App& command, CliWriteOptions& o)
{
    command.add_option("--log", o.logPath, "Append the run record lines (JSON) to this file")
        ->type_name("FILE");
}

void cli_write_guard_options(CLI::App& command, CliWriteOptions& o)
{
    command
        .add_option("--retries", o.retries,
                    "Write a system that ends in init error, error or end error again "
                    "from its Start, up to N more times (default 0)")
        ->check(CLI::Range(0, 100))
        ->type_name("N");
    command
        .add_option("--expect-sha256", o.expectSha256,
                    "Refuse (exit 2, no device opened) a file whose SHA-256 differs")
        ->transform(sha256_option())
        ->type_name("HEX");
    command
        .add_option("--expect-hw", o.hw,
                    "Write only a device that reports this hardware word (without the "
                    "update-mode bit); otherwise reset it and exit 4")
        ->transform(word_option(o.expectHw))
        ->type_name("WORD");
    command
        .add_option("--expect-btl", o.btl,
                    "Write only a device with this boot loader version; otherwise reset "
                    "it and exit 4")
        ->transform(word_option(o.expectBtl))
        ->type_name("VERSION");
}

CLI::App* cli_write_setup(CLI::App& app, CliWriteOptions& o)
{
    CLI::App* write = app.add_subcommand(
        "write",
        "Write every destination system of an update file into the device, as the "
        "Update button does");
    cli_write_file_option(*write, o);
    cli_target_options(*write, o.target);
    write->add_flag("--json", o.json,
                    "JSON Lines on standard output: connect, boot, device, system_start, "
                    "progress, system_end and end events");
    cli_write_log_option(*write, o);
    write->add_flag("-q,--quiet", o.quiet,
                    "No progress bar, progress lines or progress events: the result lines and the "
                    "summary only");
    write->add_flag("-v,--verbose", o.verbose,
                    "Also the core's own diagnostic lines (boot loader, time-outs, error "
                    "codes) and the time of each phase (connect, boot requests, each system, "
                    "end) on standard error");
    cli_write_guard_options(*write, o);
    write->add_flag("--dry-run", o.dryRun,
                    "Connect, identify the device and show the plan (systems, blocks, bytes, "
                    "End checksum, estimated time); no Start is sent, the device is reset");
    cli_help_footer(*write,
                    std::string(cli_lan_note()) +
                        "\n\nCtrl+C, SIGHUP or a closed standard output stop the write within "
                        "half a second: no End is sent, the device is reset and the port closed.",
                    {CliExit::Ok, CliExit::Failed, CliExit::Usage, CliExit::NoConnection,
                     CliExit::WrongDevice, CliExit::RecordLost, CliExit::Interrupted},
                    {"zq_update write fw.hex --lan 192.168.1.8",
                     "zq_update write fw.hex --lan device-17.example.net:10002 -q",
                     "zq_update write fw.hex --serial /dev/ttyUSB0 --json --log update.log",
                     "zq_update write fw.hex --lan 192.168.1.8 --expect-hw 0x0103 --dry-run"});
    return write;
}
