// What the command-line program zq_update decides and prints, without any
// device or file: exit statuses, the words for a file that does not load,
// the LAN address, the `info` listing, and the report of a write (progress
// bar on a terminal, plain lines otherwise, JSON Lines with --json).
//
// Everything is written to the stream it is given and timed by the clock it
// is given, so the tests drive it line by line.
#ifndef CLIREPORT_H
#define CLIREPORT_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SerialPort.h"
#include "UpdateFile.h"
#include "UpdateRun.h"

// ---------------------------------------------------------------------------
// Exit statuses

enum class CliExit : int {
    Ok = 0,           // every system written and confirmed
    Failed = 1,       // at least one system failed
    Usage = 2,        // bad usage, or an update file that does not load
    NoConnection = 3, // the device could not be reached in update mode
    WrongDevice = 4,  // the device is not the one --expect-hw/--expect-btl name
    Interrupted = 130 // stopped on request (Ctrl+C, SIGTERM, SIGHUP, output closed)
};

// How a write ended, as the end event and the summary name it. DryRun: the
// plan was shown, nothing written (exit 0).
enum class CliOutcome : int { Ok, Failed, NoConnection, Interrupted, WrongDevice, DryRun };

int cli_exit_status(CliOutcome outcome);
// "ok", "failed", "no connection", "interrupted", "wrong device", "dry run"
const char* cli_outcome_word(CliOutcome outcome);

// The exit statuses and what they mean: the one table that --help of the
// program and of each command and the manual page show. `byCommand`: the
// words of a command for which the status means something narrower.
struct CliExitStatusRow {
    CliExit status;
    const char* meaning;
    std::vector<std::pair<std::string, std::string>> byCommand; // command, its words
};
const std::vector<CliExitStatusRow>& cli_exit_status_table();
// "Exit status:" and one status a line ("  3    no connection: ..."),
// wrapped at 80 columns: the whole table when `statuses` is empty, else
// those statuses in the words of `command`.
std::string cli_exit_status_text(const std::vector<CliExit>& statuses = {},
                                 const std::string& command = std::string());

// ---------------------------------------------------------------------------
// Arguments

// A dotted IPv4 address: four decimal numbers 0..255, nothing else (no
// leading zeros beyond a single 0, no blanks, no host names).
bool cli_parse_ipv4(const std::string& text, unsigned char out[4]);

// ---------------------------------------------------------------------------
// Update file

// One destination system of a loaded file, as `info` lists it and as a write
// announces it.
struct CliSystemInfo {
    std::string name; // without version
    uint16_t sw = 0;
    uint16_t hw = 0;
    uint32_t flashStart = 0;  // address units
    uint32_t flashEnd = 0;    // inclusive
    bool word = false;        // word addressing
    uint32_t bytes = 0;       // programmed bytes (not 0xFF)
    uint32_t blocks = 0;      // Block and ShortBlock frames the image needs
    uint32_t checksum = 0;    // the End frame's image checksum
    uint32_t undelivered = 0; // programmed bytes no block can carry
};

std::string cli_info_text(const std::string& path, const std::vector<CliSystemInfo>& systems);
// One JSON document (one line) with the file and its systems, and the
// warning about the file when there is one.
std::string cli_info_json(const std::string& path, const std::vector<CliSystemInfo>& systems,
                          const std::string& warning = std::string());
// {"event":"warning","file":PATH,"warning":TEXT}
std::string cli_warning_json(const std::string& path, const std::string& warning);
// {"file":PATH,"error":TEXT,...} for a file that does not load.
std::string cli_load_failure_json(const std::string& path, const UpdLoad& load);

// ---------------------------------------------------------------------------
// Ports and probe

// Why a serial port does not open, with what to try: "Permission denied;
// add yourself to the group that owns the port ...".
std::string cli_port_open_fault_text(int openErrno);
// One port a line; a port this user cannot open is followed by
// "  cannot open: " and the reason.
std::string cli_ports_text(const std::vector<SerialPortEntry>& ports);
// {"ports":[names that open],"unavailable":[{"connection","errno","reason"}]}
std::string cli_ports_json(const std::vector<SerialPortEntry>& ports);

// What the probe of a connection found.
struct CliProbe {
    bool lan = false;
    std::string port; // the LAN address or the serial port's name
    int status = 0;   // the connection manager's status
    std::string text; // the connect dialog's text for it
    bool connected = false;
    std::string why; // not connected: what happened and what to try
    // What the device reported when connected (which is always in update
    // mode): boot loader version and hardware word.
    unsigned btl = 0;
    unsigned hw = 0;
};
// "LAN 10.0.0.2: TEXT (status 1), boot loader V7, hardware word 32771, in
// update mode"; without the device's part when not connected.
std::string cli_probe_text(const CliProbe& probe);
// One JSON document: connection, port, status, text, connected, update_mode,
// and btl and hw (null when not connected).
std::string cli_probe_json(const CliProbe& probe);

// ---------------------------------------------------------------------------
// Guards and the dry run

// A hardware word or boot loader version as given on the command line:
// decimal or 0x hex, 0 .. 0xFFFF.
bool cli_parse_word(const std::string& text, unsigned& value);
// 64 hex digits (either case), returned in lower case; false otherwise.
bool cli_parse_sha256(const std::string& text, std::string& lower);

// What a write of these systems takes on this link, in seconds: the frames
// on the wire (serial: 115200 baud, 10 bits a byte), a round trip per frame,
// and the device's pause after every system.
double cli_estimate_seconds(const std::vector<CliSystemInfo>& systems, bool lan);

// The plan of a dry run: the device's identity, then one line per system
// (name, blocks, programmed bytes, End checksum) and the estimate.
std::string cli_plan_text(const std::string& connection, unsigned btl, unsigned hw,
                          const std::vector<CliSystemInfo>& systems, double estimate);
// The same as one JSON event: {"event":"plan",...}.
nlohmann::ordered_json cli_plan_json(const std::string& connection, unsigned btl, unsigned hw,
                                     const std::vector<CliSystemInfo>& systems, double estimate);

// ---------------------------------------------------------------------------
// Write report

// Why a write or probe reached no device in update mode: the connection's
// status, whether the device answered the boot requests (rounds seen), and
// the system's reason when a serial port did not open.
std::string cli_no_connection_text(bool lan, int status, int bootRounds, int openErrno,
                                   unsigned lanPort = 10001);

// Pieces of the progress bar.
std::string cli_rate_text(double bytesPerSecond); // "812 B/s", "11.2 kB/s", "1.5 MB/s"
std::string cli_duration_text(double seconds);    // "0:07", "12:34", "1:02:03"
// The bar line: label, bar, percentage, blocks, rate and time left (rate and
// time left only when rate > 0) in width - 1 columns: on a narrow terminal
// the rate, the blocks and the time left are left out and the bar shrinks,
// rather than a word being cut.
std::string cli_progress_line(const std::string& label, int percent, uint32_t blocks,
                              uint32_t totalBlocks, double bytesPerSecond, double secondsLeft,
                              int width);

class CliReporter {
public:
    enum class Mode { Terminal, Plain, Json };

    // out: the program's output; err: where a run that reached no device
    // or was interrupted says so (with --json the end event on out as well).
    // clock: seconds of a monotonic clock. quiet: no progress of any kind
    // (no bar, no progress lines, no progress events).
    CliReporter(FILE* out, FILE* err, Mode mode, bool quiet, int width,
                std::function<double()> clock);

    // The phase before the first system: opening the connection (a status
    // line on a terminal, one line in plain output, a connect event), each
    // of the bus's boot requests (redrawn status, boot events), and the
    // device that identified itself in update mode.
    void Connecting(const std::string& connection);
    void BootRound(int round, int rounds);
    void Device(const std::string& connection, unsigned btl, unsigned hw);
    // A write to `out` failed (a closed pipe): the write is to stop, and the
    // summary goes to `err`.
    bool OutputLost() const;

    void SystemStart(int number, int count, const CliSystemInfo& system);
    // Bytes of the current image sent so far, its programmed bytes and the
    // blocks acknowledged. The percentage shown is capped at 100.
    void Progress(int number, uint64_t sent, uint64_t size, uint32_t blocks);
    // The device keeps the program waiting (more than 2 s without a frame).
    void Dot();
    // System `number` of `count` ended; `record` is its run record, whose
    // fields the system_end event carries.
    void SystemEnd(int number, int count, const UpdateSystemResult& result,
                   const nlohmann::ordered_json& record);
    // The summary (or the end event). `detail`: what the connection said
    // when there was none.
    void End(CliOutcome outcome, int failed, int count, const std::string& detail = std::string());

    // Standard error shows on the same terminal: the core's diagnostic
    // lines (each begins with a line feed and ends without one) land on the
    // bar's line.
    void SetErrShared(bool shared) { errShared_ = shared; }
    bool Quiet() const { return quiet_; }
    // Where the write goes and from which file, for the summary; the run's
    // time counts from here.
    void SetRun(const std::string& connection, const std::string& file);
    // Something was written to standard error: the bar stays where it was
    // and the next one starts on a line of its own.
    void ErrWritten();
    // The coming system_start and progress events belong to this attempt of
    // their system (1: the first write).
    void SetAttempt(int attempt) { attempt_ = attempt; }
    // A station's unit: every JSON event carries "unit" and "unit_id".
    void SetUnit(int unit, const std::string& id)
    {
        unit_ = unit;
        unitId_ = id;
    }
    // Writes one JSON event (with the unit's fields) to the output.
    void EmitJson(const nlohmann::ordered_json& j);
    // Also the time of each phase on `err`, a whole line each: connect, the
    // boot requests, each system, the end (reset and closing) with the
    // run's total.
    void SetTimes(bool on) { times_ = on; }
    // The blocks of all systems of the run, for the time left of the whole
    // run (without it, of the current system).
    void SetRunBlocks(uint64_t blocks) { runBlocks_ = blocks; }

private:
    void Draw(bool force);
    void ClearLine();
    void NewLineIfDue();
    std::string Label() const;

    FILE* out_;
    FILE* err_;
    Mode mode_;
    bool quiet_;
    int width_;
    std::function<double()> clock_;

    // The system in progress.
    int number_ = 0;
    int count_ = 0;
    CliSystemInfo system_;
    int shownPercent_ = -1; // capped
    int plainTenth_ = 0;    // tenths already reported as plain lines
    uint32_t blocks_ = 0;
    uint64_t sent_ = 0;
    uint64_t size_ = 0;
    bool haveRateStart_ = false;
    double rateStartTime_ = 0;
    uint64_t rateStartSent_ = 0;
    int dots_ = 0;
    bool barShown_ = false;
    double lastDraw_ = -1;
    bool errShared_ = false;
    bool newLineDue_ = false;
    // The status line before the first system, in shorter forms for a
    // narrow terminal.
    std::vector<std::string> phase_;
    uint32_t rateStartBlocks_ = 0;
    // Blocks of the whole run, and of the systems before the current one.
    uint64_t runBlocks_ = 0;
    uint64_t doneBlocks_ = 0;
    std::string connection_;
    std::string file_;
    double runStart_ = -1;
    int attempt_ = 1;
    int unit_ = 0;
    std::string unitId_;
    bool times_ = false;
    // The phase being timed and when it began.
    std::string timedPhase_;
    double phaseStart_ = 0;
    void PhaseEnds(const std::string& name, const std::string& next);
};

#endif
