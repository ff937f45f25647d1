/*
 * Turns the events of a write run into a redrawn status bar, plain lines or JSON Lines.
 * Connecting, BootRound and Device cover the time before the first system; SystemStart then resets
 * the per-system state that Progress and Dot update and Draw reads, SystemEnd reports that
 * system's result, and End gives the run's summary. Device, SystemEnd and End erase the bar before
 * they print, so no line lands on top of it. PhaseEnds runs alongside as a stopwatch, one phase
 * ending where the next begins.
 */
#include "CliReporter.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "CliPlan.h"
#include "CliProgress.h"
#include "CliSchema.h"
#include "CliText.h"
#include "RunRecord.h"

using nlohmann::ordered_json;

namespace {

// "(k/n) NAME" for one system of several, "NAME" for a file of one.
std::string system_label(int number, int count, const std::string& name)
{
    if (count > 1)
        return "(" + std::to_string(number) + "/" + std::to_string(count) + ") " + name;
    return name;
}

// Seconds with two decimals, for the phases' times.
std::string seconds2(double seconds)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", seconds);
    return buf;
}

} // namespace

// A width of 0 or less means unknown and becomes 80; 1 to 7 are raised to 8. The drawing code can
// therefore count on `width_ - 1` being at least 7.
CliReporter::CliReporter(FILE* out, FILE* err, Mode mode, bool quiet, int width,
                         std::function<double()> clock)
    : out_(out), err_(err), mode_(mode), quiet_(quiet), width_(width > 0 ? std::max(width, 8) : 80),
      clock_(std::move(clock))
{ }

std::string CliReporter::Label() const
{
    return system_label(number_, count_, system_.name);
}

void CliReporter::ErrWritten()
{
    if (mode_ != Mode::Terminal || !errShared_ || !barShown_)
        return;
    // The line goes where the bar was; the next draw puts the bar below it.
    ClearLine();
    // The two streams are buffered separately: without the flush the blanks could reach the
    // terminal after the error text and wipe it.
    fflush(out_);
}

void CliReporter::NewLineIfDue()
{
    if (newLineDue_) {
        fputc('\n', out_);
        newLineDue_ = false;
    }
}

void CliReporter::ClearLine()
{
    NewLineIfDue();
    if (!barShown_)
        return;
    // Prints an empty string padded to width_ - 1 blanks, 79 for a width of 80, then returns to
    // column one. The last column stays free because filling it can make a terminal wrap, and a
    // carriage return would then no longer reach the bar's line.
    fprintf(out_, "\r%*s\r", width_ - 1, "");
    barShown_ = false;
}

void CliReporter::Draw(bool force)
{
    const double now = clock_();
    // Unforced draws are held to about ten a second. A negative lastDraw_ means nothing was drawn
    // yet for this system, so that draw is not held back.
    if (!force && lastDraw_ >= 0 && now - lastDraw_ < 0.1)
        return;
    lastDraw_ = now;
    NewLineIfDue();
    std::string line;
    // number_ stays 0 until the first SystemStart, so up to then the line shows the connection
    // phase.
    if (number_ == 0) {
        line = cli_first_that_fits(phase_, width_ - 1);
    } else if (shownPercent_ < 0) {
        // No Progress has come yet for this system. The dots count the waits Dot reported, at most
        // 20 of them shown so that the line stops growing.
        const std::string dots(static_cast<size_t>(std::min(dots_, 20)), '.');
        line =
            cli_first_that_fits({Label() + ": starting" + dots, system_.name + ": starting" + dots,
                                 system_.name, "starting" + dots},
                                width_ - 1);
    } else {
        double bps = 0, left = 0;
        // A rate needs a first sample, time passed since and bytes sent since; this also keeps
        // both divisions off zero. With 500 bytes at 10 s and 4500 at 14 s, bps is 4000 / 4 =
        // 1000. Otherwise bps stays 0 and the bar shows no rate or time left.
        if (haveRateStart_ && now > rateStartTime_ && sent_ > rateStartSent_) {
            bps = static_cast<double>(sent_ - rateStartSent_) / (now - rateStartTime_);
            // Time left for the whole run: the blocks of this system and of
            // those still to come, at this system's pace.
            const double blockRate =
                static_cast<double>(blocks_ - rateStartBlocks_) / (now - rateStartTime_);
            // Without SetRunBlocks runBlocks_ is 0, and the maximum falls back to the systems done
            // plus this one. With 300 blocks in the run, 100 done before, 50 done here and 5
            // blocks a second, 150 remain and `left` is 30 s.
            const uint64_t total = std::max<uint64_t>(runBlocks_, doneBlocks_ + system_.blocks);
            const uint64_t done = doneBlocks_ + blocks_;
            // Bytes can move before another block is acknowledged; the block rate is then 0, and
            // the estimate uses the bytes left of this system alone.
            if (blockRate > 0)
                left = done < total ? static_cast<double>(total - done) / blockRate : 0;
            else
                left = sent_ < size_ ? static_cast<double>(size_ - sent_) / bps : 0;
        }
        line =
            cli_progress_line(Label(), shownPercent_, blocks_, system_.blocks, bps, left, width_);
    }
    // Padding to the full width overwrites what a longer previous line left behind. No line feed
    // is written, so the next draw starts on the same row.
    fprintf(out_, "\r%-*s", width_ - 1, line.c_str());
    fflush(out_);
    barShown_ = true;
}

void CliReporter::SetRun(const std::string& connection, const std::string& file)
{
    connection_ = connection;
    file_ = file;
    // runStart_ is negative until this call, which is how End knows whether there is a total time
    // to report.
    runStart_ = clock_();
}

void CliReporter::EmitJson(const nlohmann::ordered_json& j)
{
    // Unit 0 means no station, and the event goes out unchanged. The fields are added to a copy
    // because the caller's event is const.
    if (unit_ > 0) {
        ordered_json u = j;
        u["unit"] = unit_;
        u["unit_id"] = unitId_;
        cli_print_line(out_, json_one_line(u));
    } else {
        cli_print_line(out_, json_one_line(j));
    }
}

// Ends phase `name` and starts `next` at the same clock reading, so no time falls between them. An
// empty `name` prints nothing but still restarts the stopwatch. ErrWritten comes before the line
// so that a bar sharing the terminal is erased first.
void CliReporter::PhaseEnds(const std::string& name, const std::string& next)
{
    const double now = clock_();
    if (times_ && !name.empty()) {
        ErrWritten();
        cli_print_line(err_, "time: " + name + " " + seconds2(now - phaseStart_) + " s");
    }
    timedPhase_ = next;
    phaseStart_ = now;
}

void CliReporter::Connecting(const std::string& connection)
{
    PhaseEnds(std::string(), "connect");
    if (mode_ == Mode::Json) {
        EmitJson(ordered_json{{"event", "connect"}, {"connection", connection}});
        return;
    }
    if (quiet_)
        return;
    // Longest form first: Draw offers them in this order to a narrow terminal, and plain output
    // takes the front one.
    phase_ = {"connecting to " + connection + " ...", "connecting ..."};
    if (mode_ == Mode::Terminal)
        Draw(true);
    else
        cli_print_line(out_, phase_.front());
}

void CliReporter::BootRound(int round, int rounds)
{
    // Only the first round ends the connect phase; later rounds belong to the same "boot requests"
    // time.
    if (round == 1)
        PhaseEnds(timedPhase_, "boot requests");
    if (quiet_)
        return;
    switch (mode_) {
    case Mode::Json:
        EmitJson(ordered_json{{"event", "boot"}, {"round", round}, {"of", rounds}});
        break;
    case Mode::Plain:
        if (round == 1) {
            cli_print_line(out_,
                           "asking the device to enter update mode (" + std::to_string(rounds) +
                               " requests, half a second each)");
        }
        break;
    case Mode::Terminal: {
        const std::string count = std::to_string(round) + "/" + std::to_string(rounds);
        phase_ = {"asking the device to enter update mode, " + count,
                  "entering update mode, " + count, "update mode " + count};
        Draw(true);
    } break;
    }
}

void CliReporter::Device(const std::string& connection, unsigned btl, unsigned hw)
{
    // Ends "boot requests", or "connect" when no BootRound came. The next name is empty, so the
    // time up to the first SystemStart is not printed.
    PhaseEnds(timedPhase_, std::string());
    if (mode_ == Mode::Json) {
        EmitJson(ordered_json{{"event", "device"},
                              {"connection", connection},
                              {"btl", btl},
                              {"hw", cli_hw_word(hw)},
                              {"update_mode", cli_hw_update_mode(hw)}});
        return;
    }
    ClearLine();
    phase_.clear();
    if (quiet_)
        return;
    cli_print_line(out_, "device: " + cli_device_text(btl, hw));
}

bool CliReporter::OutputLost() const
{
    // The stream's error flag stays set after a failed write. Since output is buffered, a closed
    // pipe may show only once the buffer is flushed.
    return ferror(out_) != 0;
}

void CliReporter::SystemStart(int number, int count, const CliSystemInfo& system)
{
    // Must run before system_ is replaced, as it still holds the previous system here. The first
    // call finds number_ at 0 and adds nothing; after a first system of 100 blocks the second call
    // leaves doneBlocks_ at 100.
    if (number_ > 0)
        doneBlocks_ += system_.blocks;
    number_ = number;
    count_ = count;
    system_ = system;
    // -1 differs from every percentage, so Draw shows "starting" and the first Progress counts as
    // a change even at 0 %.
    shownPercent_ = -1;
    plainTenth_ = 0;
    blocks_ = 0;
    sent_ = 0;
    size_ = system.bytes;
    haveRateStart_ = false;
    dots_ = 0;
    lastDraw_ = -1;
    PhaseEnds(timedPhase_, system_label(number, count, system.name));

    switch (mode_) {
    // system_start is sent under quiet too, which silences only the boot and progress events in
    // JSON mode.
    case Mode::Json: {
        ordered_json j;
        j["event"] = "system_start";
        j["number"] = number;
        j["count"] = count;
        j["system"] = system.name;
        j["sw"] = system.sw;
        j["system_hw"] = system.hw;
        j["bytes"] = system.bytes;
        j["blocks_total"] = system.blocks;
        j["checksum"] = cli_hex(system.checksum);
        j["attempt"] = attempt_;
        EmitJson(j);
        break;
    }
    case Mode::Plain:
        if (!quiet_)
            cli_print_line(out_,
                           Label() + " V" + std::to_string(system.sw) + ": start, " +
                               std::to_string(system.bytes) + " bytes in " +
                               std::to_string(system.blocks) + " blocks");
        break;
    case Mode::Terminal:
        if (!quiet_)
            Draw(true);
        break;
    }
    fflush(out_);
}

void CliReporter::Progress(int number, uint64_t sent, uint64_t size, uint32_t blocks)
{
    // A report for a system other than the one started would mix its counts into the wrong bar, so
    // it is dropped.
    if (number != number_)
        return;
    const double now = clock_();
    // The first report is the baseline and not part of the rate, so the wait before it does not
    // pull the speed down.
    if (!haveRateStart_) {
        haveRateStart_ = true;
        rateStartTime_ = now;
        rateStartSent_ = sent;
        rateStartBlocks_ = blocks;
    }
    sent_ = sent;
    size_ = size;
    blocks_ = blocks;
    // Blocks, not bytes: the blocks carry erased bytes that the programmed
    // byte count leaves out, so bytes would reach 100 % blocks early.
    const int percent = std::min(100, update_run_percent(blocks, system_.blocks));
    // Reports arrive more often than the percentage moves; JSON sends an event only when it does.
    // The state is stored before the quiet check, so it stays current without output.
    const bool changed = percent != shownPercent_;
    shownPercent_ = percent;
    if (quiet_)
        return;

    switch (mode_) {
    case Mode::Json:
        if (changed) {
            ordered_json j;
            j["event"] = "progress";
            j["number"] = number_;
            j["system"] = system_.name;
            j["percent"] = percent;
            j["blocks"] = blocks;
            j["blocks_total"] = system_.blocks;
            j["attempt"] = attempt_;
            EmitJson(j);
        }
        break;
    case Mode::Plain:
        // Prints once per tenth reached, and only the highest one: a step from 9 to 34 gives 34 /
        // 10 = 3 and prints "30%", with no lines for 10 and 20. 0 % is not printed, as plainTenth_
        // starts at 0.
        if (percent / 10 > plainTenth_) {
            plainTenth_ = percent / 10;
            cli_print_line(out_, Label() + ": " + std::to_string(plainTenth_ * 10) + "%");
        }
        break;
    case Mode::Terminal:
        Draw(false);
        break;
    }
}

void CliReporter::Dot()
{
    // Counted even when nothing is drawn. The dots show only before the first Progress; after it,
    // the redraw refreshes the rate and the time left, which change as time passes without new
    // bytes.
    dots_++;
    if (mode_ == Mode::Terminal && !quiet_ && number_ > 0)
        Draw(false);
}

void CliReporter::SystemEnd(int number, int count, const UpdateSystemResult& r,
                            const nlohmann::ordered_json& record)
{
    PhaseEnds(timedPhase_, "end");
    if (mode_ == Mode::Json) {
        ordered_json j;
        j["event"] = "system_end";
        j["number"] = number;
        // Record fields are copied after `event` and `number`, so a record key of the same name
        // replaces the value set above.
        for (auto it = record.begin(); it != record.end(); ++it)
            j[it.key()] = it.value();
        const std::string reason = update_system_failure_text(r);
        if (!reason.empty())
            j["reason"] = reason;
        // The record's own attempt wins; the one from SetAttempt only fills a gap.
        if (!j.contains("attempt"))
            j["attempt"] = attempt_;
        EmitJson(j);
        return;
    }
    ClearLine();
    std::string line = system_label(number, count, r.name) + ": " + r.result;
    // Code 0 is success. The other results are split by status, because an interrupted system has
    // no failure text to give, only how far it came.
    if (r.code == 0) {
        line += ", " + std::to_string(r.blocks) + " blocks, " + std::to_string(r.bytes) +
            " bytes, " + cli_fixed1(r.seconds) + " s";
        if (r.reported)
            line += ", boot loader V" + std::to_string(r.btl);
    } else if (r.status == UpdateSystemStatus::Interrupted) {
        line += " after " + std::to_string(r.blocks) + " blocks, no End sent";
    } else {
        line += " after " + std::to_string(r.blocks) + " blocks: " + update_system_failure_text(r) +
            " (code " + std::to_string(r.code) + ")";
    }
    cli_print_line(out_, line);
}

namespace {

// "2 not tried: (2/3) KLV/XS (3), (3/3) KLV/BRK (the device stopped
// answering)", or empty when every system was started.
std::string not_tried_text(const CliRunCounts& counts, bool withWhy)
{
    if (counts.notTried.empty())
        return std::string();
    std::string text = std::to_string(counts.notTried.size()) + " not tried: ";
    for (size_t i = 0; i < counts.notTried.size(); i++)
        text += (i ? ", " : "") + counts.notTried[i];
    // The caller leaves the reason out where its own sentence already gives it, as for an
    // interrupted run.
    if (withWhy && !counts.notTriedWhy.empty())
        text += " (" + counts.notTriedWhy + ")";
    return text;
}

} // namespace

// Builds the one-line summary without printing, so End can send the same words to either stream.
std::string CliReporter::Summary(CliOutcome outcome, const CliRunCounts& counts,
                                 const std::string& detail) const
{
    const int count = counts.count;
    std::string text;
    // A run that ended before some of its systems names them; a run that
    // never reached the device has tried none, which its own words say.
    const bool started = counts.written + counts.failed > 0;
    // With 3 systems, 1 written, 1 failed and 1 left over, Failed reads "failed: 1 of 3 systems
    // written, 1 failed, 1 not tried: (3/3) NAME (why)".
    const std::string notTried = started ? not_tried_text(counts, true) : std::string();
    switch (outcome) {
    case CliOutcome::Ok:
        // `count` stands on both sides and counts.written is not consulted, so Ok may be passed
        // only when every system was written.
        text = "ok: " + std::to_string(count) + " of " + std::to_string(count) +
            (count == 1 ? " system" : " systems") + " written and confirmed";
        // The target, file and time are known only after SetRun; without a connection name the
        // sentence ends here.
        if (!connection_.empty())
            text += " to " + connection_ + " from " + file_ + " in " +
                cli_fixed1(clock_() - runStart_) + " s";
        break;
    case CliOutcome::Failed:
        text = "failed: " + std::to_string(counts.written) + " of " + std::to_string(count) +
            (count == 1 ? " system" : " systems") + " written, " + std::to_string(counts.failed) +
            " failed" + (notTried.empty() ? std::string() : ", " + notTried);
        break;
    case CliOutcome::NoConnection:
        text = "no connection" + (detail.empty() ? std::string() : ": " + detail);
        break;
    case CliOutcome::Interrupted:
        text = "interrupted: " +
            (detail.empty() ? std::string("stopped between two frames, no End sent, device reset")
                            : detail);
        if (started && !counts.notTried.empty())
            text += "; " + not_tried_text(counts, false);
        break;
    case CliOutcome::WrongDevice:
        text = "wrong device: " + detail + (notTried.empty() ? std::string() : "; " + notTried);
        break;
    case CliOutcome::DryRun:
        text = "dry run: nothing written, device reset";
        break;
    }
    return text;
}

void CliReporter::End(CliOutcome outcome, const CliRunCounts& counts, const std::string& detail)
{
    // Taken before the timing lines, so the seconds in the text are read at the moment the run
    // ends.
    const std::string text = Summary(outcome, counts, detail);
    PhaseEnds(timedPhase_, std::string());
    if (times_ && runStart_ >= 0)
        cli_print_line(err_, "time: total " + seconds2(clock_() - runStart_) + " s");

    // Output that can no longer be written (a closed pipe) still gets its
    // summary: on standard error.
    const bool toErr = outcome == CliOutcome::NoConnection || outcome == CliOutcome::Interrupted ||
        outcome == CliOutcome::WrongDevice || OutputLost();
    if (mode_ == Mode::Json) {
        ordered_json j;
        j["event"] = "end";
        j["result"] = cli_outcome_word(outcome);
        j["written"] = counts.written;
        j["failed"] = counts.failed;
        j["not_tried"] = static_cast<int>(counts.notTried.size());
        j["count"] = counts.count;
        // An interrupted run gets no `reason` here; its detail is in the text sent to standard
        // error.
        if ((outcome == CliOutcome::NoConnection || outcome == CliOutcome::WrongDevice) &&
            !detail.empty())
            j["reason"] = detail;
        else if (outcome == CliOutcome::Failed && !counts.notTried.empty() &&
                 !counts.notTriedWhy.empty())
            j["reason"] = "not tried: " + counts.notTriedWhy;
        if (!recordLost_.empty()) {
            j["record"] = "not written";
            j["record_error"] = recordLost_;
        }
        EmitJson(j);
        // The event on `out` is for programs, the same text on `err` for whoever watches; a
        // success or plain failure needs no second copy while `out` still works.
        if (toErr)
            cli_print_line(err_, text);
        RecordLostLine();
        return;
    }
    ClearLine();
    // The text may go to `err`, so the erased bar must reach the terminal first.
    fflush(out_);
    cli_print_line(toErr ? err_ : out_, text);
    RecordLostLine();
}

void CliReporter::RecordLostLine()
{
    // A run missing from its record is said even under --quiet: the record
    // is what the line and the fleet trust.
    if (!recordLost_.empty())
        cli_print_line(err_,
                       "zq_update: the run record was not written (" + recordLost_ +
                           "); this run is missing from it");
}

void CliReporter::Retry(int number, int attempt, int attempts)
{
    // Quiet is not consulted here: a retry is reported in every mode.
    if (mode_ == Mode::Json) {
        // Before the link is opened again: a retry whose connection fails
        // still has its event.
        EmitJson(ordered_json{{"event", "retry"}, {"number", number}, {"attempt", attempt}});
        return;
    }
    // A bar on the terminal ends its line first.
    ClearLine();
    cli_print_line(out_,
                   "retrying system " + std::to_string(number) + ": attempt " +
                       std::to_string(attempt) + " of " + std::to_string(attempts));
}

void CliReporter::ReconnectFailed(int number, int attempt, const std::string& why)
{
    // The attempt to connect is over, so its time is closed here; no new phase starts until the
    // next Connecting or SystemStart.
    PhaseEnds(timedPhase_, std::string());
    if (mode_ == Mode::Json) {
        EmitJson(ordered_json{{"event", "reconnect_failed"},
                              {"number", number},
                              {"attempt", attempt},
                              {"reason", why}});
        return;
    }
    ClearLine();
    phase_.clear();
    if (quiet_)
        return;
    cli_print_line(out_,
                   "retrying system " + std::to_string(number) + ": attempt " +
                       std::to_string(attempt) + " found no device: " + why);
}

void CliReporter::Plan(const std::string& connection, unsigned btl, unsigned hw,
                       const std::vector<CliSystemInfo>& systems, double estimate, int bootRounds)
{
    // `bootRounds` appears only in the text form; the JSON event is built without it.
    if (mode_ == Mode::Json)
        EmitJson(cli_plan_json(connection, btl, hw, systems, estimate));
    else
        cli_print_line(out_, cli_plan_text(connection, btl, hw, systems, estimate, bootRounds));
}

void CliReporter::WrongFile(const std::string& path, const std::string& sha256,
                            const std::string& expected, const std::string& why)
{
    // Printed directly and not through EmitJson, so the event carries no unit fields. The line on
    // `err` follows in every mode, as in LoadFailed and FileWarning.
    if (mode_ == Mode::Json)
        cli_print_line(out_,
                       json_one_line(ordered_json{{"event", "wrong_file"},
                                                  {"file", path},
                                                  {"sha256", sha256},
                                                  {"expected", expected}}));
    cli_print_line(err_, "zq_update: " + why);
}

void CliReporter::LoadFailed(const std::string& path, const UpdLoad& load,
                             const std::string& reason)
{
    if (mode_ == Mode::Json)
        cli_print_line(out_, cli_load_failure_json(path, load, reason));
    cli_print_line(err_, "zq_update: " + reason);
}

void CliReporter::FileWarning(const std::string& path, const std::string& warning)
{
    if (mode_ == Mode::Json)
        cli_print_line(out_, cli_warning_json(path, warning));
    cli_print_line(err_, "zq_update: warning: " + warning);
}

void CliReporter::RecordNotWritten(const std::string& logPath, const std::string& why)
{
    // Goes to `err` in JSON mode too and sends no event, so `out` stays pure JSON Lines.
    cli_print_line(err_,
                   "zq_update: cannot write the record " + logPath +
                       (why.empty() ? std::string() : ": " + why));
}
