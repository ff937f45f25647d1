// The report of a write of zq_update, and its only printer: the phases
// before the first system, a progress bar on a terminal, plain lines
// otherwise, JSON Lines with --json, the retries, a dry run's plan and the
// summary; --quiet leaves out the progress of every kind.
//
// Everything is written to the streams it is given and timed by the clock
// it is given, so the tests drive it line by line.
#ifndef CLIREPORTER_H
#define CLIREPORTER_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CliExit.h"
#include "CliLoad.h"
#include "UpdateFile.h"
#include "UpdateRun.h"

// How the systems of a run ended, for its summary and its end event: each
// system of the file is written (confirmed), failed (started and not
// confirmed) or not tried (never started).
struct CliRunCounts {
    int count = 0;
    int written = 0;
    int failed = 0;
    // The systems never started, as the summary names them ("(2/3) KLV/BRK"),
    // and why, when the run ended before them ("the device stopped
    // answering"); no reason when no connection was made at all.
    std::vector<std::string> notTried;
    std::string notTriedWhy;
};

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
    void End(CliOutcome outcome, const CliRunCounts& counts,
             const std::string& detail = std::string());
    // System `number` is written again: attempt `attempt` of `attempts`.
    // Said also under --quiet: a result line followed by another for the
    // same system needs it.
    void Retry(int number, int attempt, int attempts);
    // The connection a retry opened anew reached no device: `why` says
    // what the connection said ("LAN 10.0.0.2: the connection ... was
    // refused"). Not under --quiet; its event always.
    void ReconnectFailed(int number, int attempt, const std::string& why);
    // A dry run's plan, in place of the write; `bootRounds`: the boot
    // requests the device needed, which the estimate counts.
    void Plan(const std::string& connection, unsigned btl, unsigned hw,
              const std::vector<CliSystemInfo>& systems, double estimate, int bootRounds = 0);
    // Before the device is touched: a file whose SHA-256 is not the one
    // expected (`why` says so), a file that does not load, and the warning
    // about a file that loaded but may be cut off.
    void WrongFile(const std::string& path, const std::string& sha256, const std::string& expected,
                   const std::string& why);
    // `reason`: what cli_load_file gave for the load.
    void LoadFailed(const std::string& path, const UpdLoad& load, const std::string& reason);
    void FileWarning(const std::string& path, const std::string& warning);
    // A run record that cannot be written: said whatever the verbosity.
    void RecordNotWritten(const std::string& logPath, const std::string& why = std::string());
    // A line of the run's record was lost during the run (`why`: the path and
    // the reason): End says so whatever the verbosity, its event too.
    void SetRecordLost(const std::string& why) { recordLost_ = why; }

    // Standard error shows on the same terminal: the core's diagnostic
    // lines (each begins with a line feed and ends without one) land on the
    // bar's line.
    void SetErrShared(bool shared) { errShared_ = shared; }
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
    void RecordLostLine();
    void ClearLine();
    void NewLineIfDue();
    std::string Label() const;

    FILE* out_;
    FILE* err_;
    Mode mode_;
    bool quiet_;
    std::string recordLost_;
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
    // The summary's words.
    std::string Summary(CliOutcome outcome, const CliRunCounts& counts,
                        const std::string& detail) const;
};

#endif
