/*
 * Turns the outcomes, failures and progress of the zq_update commands into exit statuses, text and
 * one-line JSON, and parses a few argument values. The free functions work from their arguments
 * and leave the writing to their caller; CliReporter writes to its two streams and keeps the state
 * of a run. Its calls follow the run: SetRun, Connecting, BootRound, Device, then SystemStart,
 * Progress and SystemEnd for a system, and End last. The mode decides whether a call becomes a
 * JSON event, a plain line or a redrawn bar. The bar is a line without a line break, so ClearLine
 * has to come before ordinary text.
 */
#include "CliReport.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "IntelHex.h"
#include "RunRecord.h"
#include "UpdateFile.h"
#include "UpdateRun.h"
#include "ConnectManager.h"
#include "zqb.h"

using nlohmann::ordered_json;

namespace {

// `digits` is a minimum, not a limit: hex32(0x1A, 4) gives "0x001A", while hex32(0x123456, 4)
// still shows all six digits.
std::string hex32(uint32_t v, int digits = 8)
{
    // The longest result is "0x", eight digits and the terminator, 11 bytes, as long as `digits`
    // stays at 8 or below.
    char buf[16];
    snprintf(buf, sizeof buf, "0x%0*X", digits, static_cast<unsigned>(v));
    return buf;
}

std::string fixed1(double v)
{
    // snprintf cuts a number too long for the buffer instead of writing past it.
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// "(k/n) NAME" for one system of several, "NAME" for a file of one.
std::string system_label(int number, int count, const std::string& name)
{
    if (count > 1)
        return "(" + std::to_string(number) + "/" + std::to_string(count) + ") " + name;
    return name;
}

} // namespace

// ---------------------------------------------------------------------------
// Exit statuses

const std::vector<CliExitStatusRow>& cli_exit_status_table()
{
    // Built on the first call and kept, so the returned reference stays valid. The order here is
    // the order of the help text. A row with an empty command list has the same meaning for every
    // command; the others replace the general meaning for the commands they name.
    static const std::vector<CliExitStatusRow> table = {
        {CliExit::Ok,
         "success",
         {{"info", "the file loaded; its systems are listed"},
          {"ports", "listed (also when there are none)"},
          {"probe", "the device answered in update mode"},
          {"write",
           "every system written and confirmed by the device (with --dry-run: the plan shown, "
           "nothing written)"},
          {"station", "every unit passed"},
          {"report", "every device's latest result for every system is successful"}}},
        {CliExit::Failed,
         "at least one system failed (write), a unit failed (station), or a device is not "
         "fully updated (report)",
         {{"write", "at least one system failed"},
          {"station",
           "a unit failed, or the line stopped after --max-failures failed units in a row"},
          {"report",
           "a device's latest result for a system is not successful, or no device is "
           "recorded"}}},
        {CliExit::Usage,
         "bad usage (an unknown command or option, a malformed --lan), an update file that does "
         "not load, or a record file that cannot be written",
         {{"info",
           "bad usage, or the file does not load (the reason, with the failing line, on standard "
           "error)"},
          {"ports", "bad usage"},
          {"probe", "bad usage (a malformed --lan HOST[:PORT], both --lan and --serial)"},
          {"write",
           "bad usage, an update file that does not load or does not match --expect-sha256, or "
           "a record file that cannot be written; nothing was opened"},
          {"station",
           "bad usage, an update file that does not load or does not match --expect-sha256, or "
           "a record file that cannot be written; nothing was opened"},
          {"report", "bad usage, or a record file that cannot be read (the others are reported)"}}},
        {CliExit::NoConnection,
         "no connection: the device did not answer in update mode, or its host name does not "
         "resolve",
         {}},
        {CliExit::WrongDevice,
         "wrong device: it reports another hardware word or boot loader than --expect-hw or "
         "--expect-btl name; nothing written, device reset",
         {}},
        {CliExit::Interrupted,
         "stopped (Ctrl+C, SIGTERM, SIGHUP or standard output closed): no End sent, device "
         "reset, port closed",
         {{"probe",
           "stopped while connecting (Ctrl+C, SIGTERM or SIGHUP): device reset, port "
           "closed"},
          {"station",
           "stopped during a unit (as write); Ctrl+C between units ends the station with its "
           "totals and status 0 or 1"}}},
    };
    return table;
}

// Lists the rows whose status is in `statuses`, or the whole table when `statuses` is empty. A
// command without wording of its own in a row gets the general meaning.
std::string cli_exit_status_text(const std::vector<CliExit>& statuses, const std::string& command)
{
    // "  130  " and the meaning wrapped behind it.
    const size_t indent = 7;
    const size_t width = 80;
    std::string text = "Exit status:\n";
    for (const CliExitStatusRow& row : cli_exit_status_table()) {
        if (!statuses.empty() &&
            std::find(statuses.begin(), statuses.end(), row.status) == statuses.end())
            continue;
        std::string meaning = row.meaning;
        for (const auto& own : row.byCommand)
            if (own.first == command)
                meaning = own.second;
        std::string line = "  " + std::to_string(static_cast<int>(row.status));
        // Pads the status to the indent, so that "  0" and "  130" both start their meaning in
        // column 8, in line with the wrapped lines below.
        line.resize(indent, ' ');
        size_t from = 0;
        while (from < meaning.size()) {
            size_t end = meaning.size();
            if (line.size() + (end - from) > width) {
                // With an indent of 7 there is room for 73 characters. The search starts at the
                // character just behind them, so a space there still allows a line of exactly 80
                // columns.
                const size_t cut = meaning.rfind(' ', from + (width - line.size()));
                // Without a space to break at, the rest goes out as one overlong line. `end` must
                // stay greater than `from`, or the loop would not advance.
                end = cut == std::string::npos || cut <= from ? end : cut;
            }
            line += meaning.substr(from, end - from);
            text += line + "\n";
            line.assign(indent, ' ');
            // Steps over the space the line was broken at, so that the next line does not begin
            // with it.
            from = end < meaning.size() ? end + 1 : end;
        }
    }
    return text;
}

int cli_exit_status(CliOutcome outcome)
{
    // Stays Failed for a value outside the enumeration, so an unknown outcome never ends as
    // success.
    CliExit exit = CliExit::Failed;
    switch (outcome) {
    case CliOutcome::Ok:
        exit = CliExit::Ok;
        break;
    case CliOutcome::Failed:
        exit = CliExit::Failed;
        break;
    case CliOutcome::NoConnection:
        exit = CliExit::NoConnection;
        break;
    case CliOutcome::Interrupted:
        exit = CliExit::Interrupted;
        break;
    case CliOutcome::WrongDevice:
        exit = CliExit::WrongDevice;
        break;
    case CliOutcome::DryRun:
        // A dry run that reached its plan is a success for the caller, although nothing was
        // written; only cli_outcome_word tells the two apart.
        exit = CliExit::Ok;
        break;
    }
    return static_cast<int>(exit);
}

// These words are the "result" of the JSON "end" event, so programs that read the output depend on
// their spelling.
const char* cli_outcome_word(CliOutcome outcome)
{
    switch (outcome) {
    case CliOutcome::Ok:
        return "ok";
    case CliOutcome::Failed:
        return "failed";
    case CliOutcome::NoConnection:
        return "no connection";
    case CliOutcome::Interrupted:
        return "interrupted";
    case CliOutcome::WrongDevice:
        return "wrong device";
    case CliOutcome::DryRun:
        return "dry run";
    }
    return "failed";
}

// ---------------------------------------------------------------------------
// Arguments

bool cli_parse_ipv4(const std::string& text, unsigned char out[4])
{
    // Parsed into a local array first: `out` is left as it was when the text is refused, even if
    // the first numbers were good.
    unsigned char v[4];
    size_t pos = 0;
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            pos++;
        }
        size_t begin = pos;
        unsigned n = 0;
        // At most three digits are taken, so `n` cannot pass 999. A fourth digit stays unread and
        // fails the next check: in "1.2.3.4567" the 7 is left over, and the end of the text is not
        // reached.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 3) {
            n = n * 10 + static_cast<unsigned>(text[pos] - '0');
            pos++;
        }
        const size_t digits = pos - begin;
        // A leading zero would read as octal to some tools and as decimal to
        // others: refused rather than guessed.
        if (digits == 0 || n > 255 || (digits > 1 && text[begin] == '0'))
            return false;
        v[i] = static_cast<unsigned char>(n);
    }
    // Refuses anything behind the fourth number, such as a port or a space.
    if (pos != text.size())
        return false;
    memcpy(out, v, 4);
    return true;
}

// ---------------------------------------------------------------------------
// Update file

std::string cli_info_text(const std::string& path, const std::vector<CliSystemInfo>& systems)
{
    std::string t = path + ": " + std::to_string(systems.size()) + " destination system" +
        (systems.size() == 1 ? "" : "s") + "\n";
    int k = 0;
    for (const CliSystemInfo& s : systems) {
        k++;
        // One width for both ends of the range, chosen by the higher address: an end of 0x01000000
        // gives both eight digits, an end of 0xFFFFFF gives both six.
        const int digits = s.flashEnd > 0xFFFFFF ? 8 : 6;
        t += std::to_string(k) + ". " + s.name + "\n";
        t += "   software version  " + std::to_string(s.sw) + "\n";
        t += "   hardware value    " + hex32(s.hw, 4) + " (" + std::to_string(s.hw) + ")\n";
        t += "   flash range       " + hex32(s.flashStart, digits) + ".." +
            hex32(s.flashEnd, digits) + (s.word ? ", word addressing" : ", byte addressing") + "\n";
        t += "   programmed bytes  " + std::to_string(s.bytes) + "\n";
        t += "   Block frames      " + std::to_string(s.blocks) + "\n";
        t += "   End checksum      " + hex32(s.checksum) + "\n";
        // Shown only when there are such bytes; the JSON form always carries the count, zero
        // included.
        if (s.undelivered)
            t += "   not deliverable   " + std::to_string(s.undelivered) +
                " programmed bytes at the end of the flash range fit no block;"
                " a write refuses this system\n";
    }
    return t;
}

std::string cli_warning_json(const std::string& path, const std::string& warning)
{
    ordered_json j;
    j["event"] = "warning";
    j["file"] = path;
    j["warning"] = warning;
    return json_one_line(j);
}

std::string cli_info_json(const std::string& path, const std::vector<CliSystemInfo>& systems,
                          const std::string& warning)
{
    ordered_json j;
    j["event"] = "info";
    j["file"] = path;
    ordered_json list = ordered_json::array();
    for (const CliSystemInfo& s : systems) {
        ordered_json o;
        o["name"] = s.name;
        o["sw"] = s.sw;
        o["system_hw"] = s.hw;
        o["flash_start"] = s.flashStart;
        o["flash_end"] = s.flashEnd;
        o["addressing"] = s.word ? "word" : "byte";
        o["bytes"] = s.bytes;
        o["blocks_total"] = s.blocks;
        // The checksum goes out as a hex string, as in the text form, while the addresses and
        // hardware values are plain numbers.
        o["checksum"] = hex32(s.checksum);
        o["undelivered"] = s.undelivered;
        list.push_back(o);
    }
    j["systems"] = list;
    // The key is absent, not empty, when there is no warning.
    if (!warning.empty())
        j["warning"] = warning;
    return json_one_line(j);
}

std::string cli_load_failure_json(const std::string& path, const UpdLoad& f)
{
    ordered_json j;
    j["event"] = "load_failed";
    j["file"] = path;
    j["result"] = "load failed";
    j["code"] = f.result;
    j["reason"] = upd_load_failure_text(path, f);
    // The optional keys depend on the kind of failure: "errno" comes only with a file that could
    // not be opened, so a reader must not expect it in every load_failed event.
    if (f.result == UpdLoad::OpenFailed)
        j["errno"] = f.openErrno;
    // A line of 0 or less means that no line is known; the fault text is then left out as well,
    // since it describes that line.
    if (f.result == UpdLoad::Corrupt && f.line > 0) {
        j["line"] = f.line;
        j["fault"] = upd_line_fault_text(f.lineCode);
    }
    // Names the refused model when the loader recorded one. The line is added only if it is known
    // too.
    if (f.result == UpdLoad::NoSystem && !f.refusedModel.empty()) {
        j["model"] = f.refusedModel;
        if (f.line > 0)
            j["line"] = f.line;
    }
    return json_one_line(j);
}

// ---------------------------------------------------------------------------
// Ports and probe

std::string cli_port_open_fault_text(int openErrno)
{
    // An errno of 0 carries no cause, and strerror would word it as success. The system's own text
    // comes first and the advice is appended, so an errno without advice still gives a usable
    // message.
    std::string why = openErrno ? strerror(openErrno) : "unknown reason";
    if (openErrno == EACCES || openErrno == EPERM)
        why += "; add yourself to the group that owns the port (dialout on Debian: "
               "sudo adduser $USER dialout) and log in again";
    else if (openErrno == ENOENT || openErrno == ENODEV || openErrno == ENXIO)
        why += "; check the port's name (zq_update ports lists them) and that the adapter is "
               "plugged in";
    else if (openErrno == ENOTTY)
        why += "; this is not a serial device";
    else if (openErrno == EBUSY)
        why += "; another program uses the port";
    return why;
}

std::string cli_ports_text(const std::vector<SerialPortEntry>& ports)
{
    // A port that cannot be opened stays in the list with its reason behind it. Without ports the
    // text is empty, with no message of its own.
    std::string text;
    for (const SerialPortEntry& p : ports) {
        text += p.name;
        if (p.openErrno != 0)
            text += "  cannot open: " + cli_port_open_fault_text(p.openErrno);
        text += "\n";
    }
    return text;
}

std::string cli_ports_json(const std::vector<SerialPortEntry>& ports)
{
    ordered_json names = ordered_json::array();
    ordered_json unavailable = ordered_json::array();
    for (const SerialPortEntry& p : ports) {
        // An errno of 0 marks a port that could be opened. Each port lands in exactly one of the
        // two lists, and both keys are present even when their lists are empty.
        if (p.openErrno == 0)
            names.push_back(p.name);
        else
            unavailable.push_back(ordered_json{{"connection", p.name},
                                               {"errno", p.openErrno},
                                               {"reason", cli_port_open_fault_text(p.openErrno)}});
    }
    return json_one_line(ordered_json{{"ports", names}, {"unavailable", unavailable}});
}

std::string cli_probe_text(const CliProbe& p)
{
    std::string line = (p.lan ? "LAN " + p.port : p.port) + ": " + p.text + " (status " +
        std::to_string(p.status) + ")";
    // The boot loader and hardware word are printed only for a connected device. Otherwise the
    // reason follows, and an empty reason leaves the line ending at the status.
    if (p.connected)
        line += ", boot loader V" + std::to_string(p.btl) + ", hardware word " +
            std::to_string(p.hw) + ", in update mode";
    else if (!p.why.empty())
        line += ": " + p.why;
    return line;
}

std::string cli_probe_json(const CliProbe& p)
{
    ordered_json j;
    j["event"] = "probe";
    j["transport"] = p.lan ? "lan" : "serial";
    j["connection"] = p.port;
    j["status"] = p.status;
    j["text"] = p.text;
    j["connected"] = p.connected;
    // The connection manager reports a connection only for a device in
    // update mode.
    j["update_mode"] = p.connected;
    // Without a connection these are null rather than missing or 0, so a reader finds the same
    // keys either way and cannot take a default for a device's value.
    j["btl"] = p.connected ? ordered_json(p.btl) : ordered_json();
    j["hw"] = p.connected ? ordered_json(p.hw) : ordered_json();
    if (!p.connected)
        j["reason"] = p.why;
    return json_one_line(j);
}

// ---------------------------------------------------------------------------
// Guards and the dry run

bool cli_parse_word(const std::string& text, unsigned& value)
{
    // "0x" alone is not taken as hex, since it has no digit behind the prefix; it is then read as
    // decimal and fails at the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // The length limit keeps `v` from overflowing before the range check: at most 0xFFFF in hex
    // and 99999 in decimal. Leading zeros count as digits, so "00042" is 42 but "000042" is
    // refused.
    if (digits.empty() || digits.size() > (hex ? 4u : 5u))
        return false;
    unsigned v = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            return false;
        v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
    }
    // Only decimal input can get here with too large a value: "65535" passes, "65536" does not.
    if (v > 0xFFFF)
        return false;
    // Written only on success, so a caller's default survives a refused text.
    value = v;
    return true;
}

bool cli_parse_sha256(const std::string& text, std::string& lower)
{
    if (text.size() != 64)
        return false;
    std::string l;
    for (char c : text) {
        // Upper-case digits are folded, so that a hash can later be compared as plain text
        // whichever case it was typed in.
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
        l += c;
    }
    // Set only when all 64 characters were hex digits; a refused text leaves `lower` unchanged.
    lower = l;
    return true;
}

double cli_estimate_seconds(const std::vector<CliSystemInfo>& systems, bool lan)
{
    // A Block frame: header, address, 256 data bytes, checksum; its answer
    // 4 bytes. The round trip is what a device takes to store a block.
    const double frameBytes = 4 + 4 + 256 + 4 + 4;
    // Ten bits on the line for each byte at 115200 baud: 272 bytes take about 23.6 ms. On LAN the
    // wire time is neglected and only the round trip counts.
    const double wireSeconds = lan ? 0 : frameBytes * 10 / 115200.0;
    const double roundTrip = lan ? 0.004 : 0.006;
    double seconds = 0;
    for (const CliSystemInfo& s : systems)
        seconds += (s.blocks + 2) * (wireSeconds + roundTrip) + 1.0;
    return seconds;
}

std::string cli_plan_text(const std::string& connection, unsigned btl, unsigned hw,
                          const std::vector<CliSystemInfo>& systems, double estimate)
{
    std::string t = "dry run: device at " + connection + ": boot loader V" + std::to_string(btl) +
        ", hardware word " + hex32(hw, 4) + "\n";
    int k = 0;
    for (const CliSystemInfo& s : systems)
        t += "  " + std::to_string(++k) + ". " + s.name + " V" + std::to_string(s.sw) + ": " +
            std::to_string(s.blocks) + " blocks, " + std::to_string(s.bytes) +
            " programmed bytes, End checksum " + hex32(s.checksum) + "\n";
    // The last line has no line break, unlike those of cli_info_text; the caller has to end it.
    t += "estimated time on this link: " + cli_duration_text(estimate);
    return t;
}

nlohmann::ordered_json cli_plan_json(const std::string& connection, unsigned btl, unsigned hw,
                                     const std::vector<CliSystemInfo>& systems, double estimate)
{
    // Returned as an object rather than a finished line, the form EmitJson takes, which can still
    // add the unit to it.
    ordered_json j;
    j["event"] = "plan";
    j["connection"] = connection;
    j["btl"] = btl;
    j["hw"] = hw;
    ordered_json list = ordered_json::array();
    for (const CliSystemInfo& s : systems)
        list.push_back(ordered_json{{"system", s.name},
                                    {"sw", s.sw},
                                    {"blocks_total", s.blocks},
                                    {"bytes", s.bytes},
                                    {"checksum", hex32(s.checksum)}});
    j["systems"] = list;
    // Rounded to tenths, so 30.67 goes out as 30.7; the estimate is no more exact than that.
    j["estimate_seconds"] = std::round(estimate * 10) / 10;
    return j;
}

// ---------------------------------------------------------------------------
// Failures in words

std::string cli_no_connection_text(bool lan, int status, int bootRounds, int openErrno,
                                   unsigned lanPort)
{
    // This status covers two cases. A positive `bootRounds` means the device did answer but stayed
    // out of update mode, so advice about cables or addresses would mislead.
    if (status == cConnectManager::DeviceNotFound) {
        if (bootRounds > 0)
            return "the device answered but did not enter update mode after " +
                std::to_string(bootRounds) +
                " requests; switch it off and on, or check that it has a boot loader";
        return lan ? "no device answered at this address; check the address, that the device "
                     "is powered and that nothing else is connected to it"
                   : "no device answered on this port; check the cable, that the device is "
                     "powered and that this is its port";
    }
    // `openErrno` is used for this serial case alone, and `lanPort` only for the refused
    // connection below.
    if (!lan && status == cConnectManager::PortNotOpened) {
        return "the port cannot be opened: " + cli_port_open_fault_text(openErrno);
    }
    if (lan && status == cConnectManager::ConnectFailed)
        return "the connection to port " + std::to_string(lanPort) +
            " was refused or timed out; check the address and the network";
    // A status without wording here gives an empty text; End then prints "no connection" without a
    // colon.
    return std::string();
}

// ---------------------------------------------------------------------------
// Progress bar

std::string cli_rate_text(double bps)
{
    // Written as a negation so that a NaN, for which every comparison is false, also ends here and
    // never reaches the cast.
    if (!(bps > 0))
        return "0 B/s";
    if (bps < 1000)
        return std::to_string(static_cast<int>(bps)) + " B/s";
    if (bps < 1e6)
        return fixed1(bps / 1e3) + " kB/s";
    return fixed1(bps / 1e6) + " MB/s";
}

std::string cli_duration_text(double seconds)
{
    // Catches NaN as well as negative times.
    if (!(seconds > 0))
        seconds = 0;
    // 359999 s is 99:59:59. The cap also turns an infinite or huge estimate into a value that the
    // cast to long can hold.
    if (seconds > 359999)
        seconds = 359999;
    // Rounded up, so a remaining 0.2 s shows as 0:01 and not as finished, and 59.2 s shows as
    // 1:00.
    const long s = static_cast<long>(std::ceil(seconds));
    char buf[32];
    if (s >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

namespace {

// The first of the forms that fits in room columns; the last one cut to
// fit when none does.
std::string first_that_fits(const std::vector<std::string>& forms, int room)
{
    // The forms must be ordered from most to least wanted, as the first that fits wins. Length is
    // counted in bytes, so a form with non-ASCII characters counts as wider than it looks.
    for (const std::string& f : forms)
        if (static_cast<int>(f.size()) <= room)
            return f;
    std::string last = forms.empty() ? std::string() : forms.back();
    // `room` can be zero or negative on a very narrow terminal; it is raised to 0 before the cast,
    // which would otherwise make it a huge size.
    if (static_cast<int>(last.size()) > room)
        last.resize(static_cast<size_t>(std::max(0, room)));
    return last;
}

} // namespace

std::string cli_progress_line(const std::string& label, int percent, uint32_t blocks,
                              uint32_t totalBlocks, double bps, double secondsLeft, int width)
{
    // The clamp keeps the filled part between 0 and the bar's width. A value outside it would make
    // one of the two string lengths below negative.
    percent = std::max(0, std::min(100, percent));
    char pct[8];
    snprintf(pct, sizeof pct, "%3d%%", percent);
    const std::string blockText =
        std::to_string(blocks) + "/" + std::to_string(totalBlocks) + " blocks";
    // A rate of 0 means that none is known yet. Both texts are then left out, but their room is
    // still reserved below, so the bar does not shrink when they appear.
    const std::string rate = bps > 0 ? cli_rate_text(bps) : std::string();
    const std::string left = bps > 0 ? cli_duration_text(secondsLeft) + " left" : std::string();
    // The longest each figure gets, so that the bar keeps its length while
    // they grow.
    const size_t totalDigits = std::to_string(totalBlocks).size();
    // Both numbers are taken at the width of the total: for 1000 blocks that is 2 * 4 + 8 = 16,
    // the length of "1000/1000 blocks".
    const size_t blocksLongest = 2 * totalDigits + std::string("/ blocks").size();
    const size_t rateLongest = std::string("999.9 kB/s").size();
    const size_t leftLongest = std::string("99:99 left").size();

    // What is dropped first on a narrow terminal: the rate, then the blocks,
    // then the time left; the bar shrinks from 40 columns to 10 before each
    // step, then down to 3, then goes; the label goes last but one.
    struct Figures {
        bool blocks, rate, left;
    };
    const Figures sets[] = {
        {true, true, true}, {true, false, true}, {false, false, true}, {false, false, false}};
    // The last column stays free, since many terminals wrap the cursor to the next line once it is
    // filled, and a carriage return would then no longer reach the bar's start.
    const int room = std::max(0, width - 1);
    for (const Figures& f : sets) {
        std::string stats = pct;
        size_t longest = 4;
        if (f.blocks) {
            stats += "  " + blockText;
            longest += 2 + blocksLongest;
        }
        if (f.rate && !rate.empty())
            stats += "  " + rate;
        if (f.rate)
            longest += 2 + rateLongest;
        if (f.left && !left.empty())
            stats += "  " + left;
        if (f.left)
            longest += 2 + leftLongest;
        const bool last = !f.blocks && !f.left;
        const int minBar = last ? 3 : 10;
        // The 4 stands for " [" and "] ". The actual text counts if it is longer than the reserve,
        // so an unusually long figure narrows the bar instead of overrunning the line.
        const int fixed =
            static_cast<int>(label.size()) + 4 + static_cast<int>(std::max(longest, stats.size()));
        // With a label of 10 characters and 1000 blocks the figures reserve 46 columns. Width 80
        // leaves 79 - 60 = 19 for the bar, so all of them stay. Width 60 leaves -1, so the rate
        // goes, and 59 - 48 = 11 is enough.
        const int barWidth = std::min(40, room - fixed);
        if (barWidth < minBar)
            continue;
        const int filled = barWidth * percent / 100;
        return label + " [" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(barWidth - filled), '-') + "] " + stats;
    }
    // No bar fits at all: the label with the percentage, then the percentage alone, cut if even
    // that is too long.
    return first_that_fits({label + " " + pct, std::string(pct)}, room);
}

// ---------------------------------------------------------------------------
// Reporter

CliReporter::CliReporter(FILE* out, FILE* err, Mode mode, bool quiet, int width,
                         std::function<double()> clock)
    : out_(out), err_(err), mode_(mode), quiet_(quiet), width_(width > 0 ? std::max(width, 8) : 80),
      clock_(std::move(clock))
{ }

std::string CliReporter::Label() const
{
    return system_label(number_, count_, system_.name);
}

// Needed before a line goes to standard error, as PhaseEnds does it. It matters only when both
// streams share the terminal and a bar is on it: the text would otherwise be appended to the bar.
void CliReporter::ErrWritten()
{
    if (mode_ != Mode::Terminal || !errShared_ || !barShown_)
        return;
    // The line goes where the bar was; the next draw puts the bar below it.
    ClearLine();
    // The erasing has to reach the terminal before the other stream's text does, as the two
    // streams are buffered separately.
    fflush(out_);
}

// Pays an owed line break once; the flag is cleared, so further calls write nothing.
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
    // Overwrites the line with blanks and returns to its start, so shorter text printed next
    // leaves no remains of the bar.
    fprintf(out_, "\r%*s\r", width_ - 1, "");
    barShown_ = false;
}

// Redraws the one status line. What it shows follows from the state: the connection phase before
// the first system, "starting" until a system's first Progress, then the bar. `force` skips the
// rate limit for changes that must be seen at once.
void CliReporter::Draw(bool force)
{
    const double now = clock_();
    // At most ten redraws a second. A negative `lastDraw_` means that nothing was drawn since the
    // system started, so the first draw is not held back.
    if (!force && lastDraw_ >= 0 && now - lastDraw_ < 0.1)
        return;
    lastDraw_ = now;
    NewLineIfDue();
    std::string line;
    if (number_ == 0) {
        line = first_that_fits(phase_, width_ - 1);
    } else if (shownPercent_ < 0) {
        // The dots stop growing at 20, however many times Dot is called.
        const std::string dots(static_cast<size_t>(std::min(dots_, 20)), '.');
        line = first_that_fits({Label() + ": starting" + dots, system_.name + ": starting" + dots,
                                system_.name, "starting" + dots},
                               width_ - 1);
    } else {
        double bps = 0, left = 0;
        // A rate needs a later time and more bytes than at the system's first Progress. This also
        // rules out a division by zero and an unsigned difference that wraps.
        if (haveRateStart_ && now > rateStartTime_ && sent_ > rateStartSent_) {
            bps = static_cast<double>(sent_ - rateStartSent_) / (now - rateStartTime_);
            // Time left for the whole run: the blocks of this system and of
            // those still to come, at this system's pace.
            const double blockRate =
                static_cast<double>(blocks_ - rateStartBlocks_) / (now - rateStartTime_);
            // The maximum keeps the total from falling below what is known when `runBlocks_` is
            // unset or too small. Example: blocks went from 16 to 96 in 10 s, so 8 per second;
            // with 500 blocks in the run and no earlier system, 404 / 8 = 50.5 s are left.
            const uint64_t total = std::max<uint64_t>(runBlocks_, doneBlocks_ + system_.blocks);
            const uint64_t done = doneBlocks_ + blocks_;
            if (blockRate > 0)
                left = done < total ? static_cast<double>(total - done) / blockRate : 0;
            else
                left = sent_ < size_ ? static_cast<double>(size_ - sent_) / bps : 0;
        }
        line =
            cli_progress_line(Label(), shownPercent_, blocks_, system_.blocks, bps, left, width_);
    }
    // Padded to the full width, so that a shorter line covers the longer one before it.
    fprintf(out_, "\r%-*s", width_ - 1, line.c_str());
    fflush(out_);
    barShown_ = true;
}

// Starts the clock for the total time and keeps the names for End's success line. Without a
// connection name End leaves out the "to ... from ... in" part.
void CliReporter::SetRun(const std::string& connection, const std::string& file)
{
    connection_ = connection;
    file_ = file;
    runStart_ = clock_();
}

void CliReporter::EmitJson(const nlohmann::ordered_json& j)
{
    // Only a positive unit number adds the unit's keys. They go into a copy, as the caller's
    // object is const.
    if (unit_ > 0) {
        ordered_json u = j;
        u["unit"] = unit_;
        u["unit_id"] = unitId_;
        fprintf(out_, "%s\n", json_one_line(u).c_str());
    } else {
        fprintf(out_, "%s\n", json_one_line(j).c_str());
    }
    // Flushed after each event, so that a program reading a pipe gets it at once, and so that a
    // write error shows up in OutputLost without waiting for the buffer to fill.
    fflush(out_);
}

// Closes the phase `name`, printing its time if times are wanted, and starts `next`. An empty
// `name` prints nothing; an empty `next` leaves the time until the following call unreported.
void CliReporter::PhaseEnds(const std::string& name, const std::string& next)
{
    const double now = clock_();
    if (times_ && !name.empty()) {
        ErrWritten();
        fprintf(err_, "time: %s %.2f s\n", name.c_str(), now - phaseStart_);
        fflush(err_);
    }
    // Must come after the printing: callers pass `timedPhase_` itself as `name`, by reference, so
    // this assignment changes `name` too.
    timedPhase_ = next;
    phaseStart_ = now;
}

void CliReporter::Connecting(const std::string& connection)
{
    // The empty name drops whatever ran before, so the timing starts with the connection attempt.
    PhaseEnds(std::string(), "connect");
    // Handled before the quiet check: this event goes out in JSON mode even when quiet, unlike the
    // boot and progress events.
    if (mode_ == Mode::Json) {
        EmitJson(ordered_json{{"event", "connect"}, {"connection", connection}});
        return;
    }
    if (quiet_)
        return;
    // From longest to shortest for first_that_fits; plain mode prints the first one whole.
    phase_ = {"connecting to " + connection + " ...", "connecting ..."};
    if (mode_ == Mode::Terminal)
        Draw(true);
    else
        fprintf(out_, "%s\n", phase_.front().c_str());
    fflush(out_);
}

void CliReporter::BootRound(int round, int rounds)
{
    // Only the first round ends the "connect" phase, so all rounds together are timed as "boot
    // requests".
    if (round == 1)
        PhaseEnds(timedPhase_, "boot requests");
    if (quiet_)
        return;
    switch (mode_) {
    case Mode::Json:
        EmitJson(ordered_json{{"event", "boot"}, {"round", round}, {"of", rounds}});
        break;
    case Mode::Plain:
        // One line announces all the rounds, since plain output cannot take a line back to update
        // it.
        if (round == 1) {
            fprintf(out_,
                    "asking the device to enter update mode (%d requests, half a second "
                    "each)\n",
                    rounds);
            fflush(out_);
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
    // No phase follows, so the time between this and the first SystemStart is not reported.
    PhaseEnds(timedPhase_, std::string());
    if (mode_ == Mode::Json) {
        EmitJson(ordered_json{{"event", "device"},
                              {"connection", connection},
                              {"btl", btl},
                              {"hw", hw},
                              {"update_mode", true}});
        return;
    }
    // Before the quiet check, so that a bar on the screen is removed in either case.
    ClearLine();
    phase_.clear();
    if (quiet_)
        return;
    fprintf(out_, "device: boot loader V%u, hardware word %s, in update mode\n", btl,
            hex32(hw, 4).c_str());
    fflush(out_);
}

bool CliReporter::OutputLost() const
{
    // The error flag stays set once a write has failed, so this can be asked at any later time.
    // Buffered text has to be flushed before its failure is seen here.
    return ferror(out_) != 0;
}

void CliReporter::SystemStart(int number, int count, const CliSystemInfo& system)
{
    // Adds the previous system's blocks while `system_` still describes it, so this must precede
    // the assignment below. The system counts whole even if it failed part-way, because its
    // remaining blocks are no longer to come.
    if (number_ > 0)
        doneBlocks_ += system_.blocks;
    number_ = number;
    count_ = count;
    system_ = system;
    // -1 means no Progress yet, which makes Draw show "starting". As no percentage equals it, the
    // first Progress always counts as a change, even at 0 %.
    shownPercent_ = -1;
    plainTenth_ = 0;
    blocks_ = 0;
    sent_ = 0;
    size_ = system.bytes;
    // Each system gets a rate of its own, measured from its first Progress.
    haveRateStart_ = false;
    dots_ = 0;
    lastDraw_ = -1;
    // Prints the time of the phase before, if one was running, and times this system under its
    // label.
    PhaseEnds(timedPhase_, system_label(number, count, system.name));

    switch (mode_) {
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
        j["checksum"] = hex32(system.checksum);
        j["attempt"] = attempt_;
        EmitJson(j);
        break;
    }
    case Mode::Plain:
        if (!quiet_)
            fprintf(out_, "%s V%u: start, %u bytes in %u blocks\n", Label().c_str(),
                    static_cast<unsigned>(system.sw), static_cast<unsigned>(system.bytes),
                    static_cast<unsigned>(system.blocks));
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
    // Reports for any number but the current system's are dropped, as they would mix its figures
    // with another's.
    if (number != number_)
        return;
    const double now = clock_();
    // The rate is measured from the first report and not from SystemStart, so the time a system
    // takes before its first block does not lower it.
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
    const bool changed = percent != shownPercent_;
    // The state is kept up to date even when quiet; only the output below is skipped.
    shownPercent_ = percent;
    if (quiet_)
        return;

    switch (mode_) {
    case Mode::Json:
        // One event per changed percentage, however many blocks a system has.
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
        // One line per ten percent reached. A jump from 9 to 34 % prints only "30%", and 0 % is
        // never printed, as the counter starts at 0.
        if (percent / 10 > plainTenth_) {
            plainTenth_ = percent / 10;
            fprintf(out_, "%s: %d%%\n", Label().c_str(), plainTenth_ * 10);
            fflush(out_);
        }
        break;
    case Mode::Terminal:
        Draw(false);
        break;
    }
}

void CliReporter::Dot()
{
    // Counted in every mode, but visible only while the system shows "starting"; once Progress has
    // been called the dots have no effect on the line.
    dots_++;
    if (mode_ == Mode::Terminal && !quiet_ && number_ > 0)
        Draw(false);
}

void CliReporter::SystemEnd(int number, int count, const UpdateSystemResult& r,
                            const nlohmann::ordered_json& record)
{
    // Ends the system's own time; what follows until the next SystemStart or End is timed as
    // "end".
    PhaseEnds(timedPhase_, "end");
    if (mode_ == Mode::Json) {
        ordered_json j;
        j["event"] = "system_end";
        j["number"] = number;
        // The record's fields are copied whole, so the event can be read like a record line. A key
        // already set above would be overwritten by the record's value.
        for (auto it = record.begin(); it != record.end(); ++it)
            j[it.key()] = it.value();
        const std::string reason = update_system_failure_text(r);
        if (!reason.empty())
            j["reason"] = reason;
        // The reporter's own attempt number fills in only where the record gives none.
        if (!j.contains("attempt"))
            j["attempt"] = attempt_;
        EmitJson(j);
        return;
    }
    ClearLine();
    std::string line = system_label(number, count, r.name) + ": " + r.result;
    // Code 0 is the success form, with size and duration. The other two say how many blocks were
    // done before the end. Quiet is not consulted: a system's result is printed in any case.
    if (r.code == 0) {
        line += ", " + std::to_string(r.blocks) + " blocks, " + std::to_string(r.bytes) +
            " bytes, " + fixed1(r.seconds) + " s";
        // The boot loader is named only when the device reported it.
        if (r.reported)
            line += ", boot loader V" + std::to_string(r.btl);
    } else if (r.status == UpdateSystemStatus::Interrupted) {
        line += " after " + std::to_string(r.blocks) + " blocks, no End sent";
    } else {
        line += " after " + std::to_string(r.blocks) + " blocks: " + update_system_failure_text(r) +
            " (code " + std::to_string(r.code) + ")";
    }
    fprintf(out_, "%s\n", line.c_str());
    fflush(out_);
}

void CliReporter::End(CliOutcome outcome, int failed, int count, const std::string& detail)
{
    // Composed in every mode, since JSON mode also prints it on standard error for some outcomes.
    std::string text;
    switch (outcome) {
    case CliOutcome::Ok:
        text = "ok: " + std::to_string(count) + " of " + std::to_string(count) +
            (count == 1 ? " system" : " systems") + " written and confirmed";
        if (!connection_.empty())
            text += " to " + connection_ + " from " + file_ + " in " +
                fixed1(clock_() - runStart_) + " s";
        break;
    case CliOutcome::Failed:
        text = "failed: " + std::to_string(failed) + " of " + std::to_string(count) +
            (count == 1 ? " system" : " systems") + " failed";
        break;
    case CliOutcome::NoConnection:
        text = "no connection" + (detail.empty() ? std::string() : ": " + detail);
        break;
    case CliOutcome::Interrupted:
        text = "interrupted: " +
            (detail.empty() ? std::string("stopped between two frames, no End sent, device reset")
                            : detail);
        break;
    case CliOutcome::WrongDevice:
        text = "wrong device: " + detail;
        break;
    case CliOutcome::DryRun:
        text = "dry run: nothing written, device reset";
        break;
    }

    // Closes the last timed phase before the total, so that the total is the last of the time
    // lines.
    PhaseEnds(timedPhase_, std::string());
    // A negative start means that no run was begun, and a total would be meaningless.
    if (times_ && runStart_ >= 0) {
        fprintf(err_, "time: total %.2f s\n", clock_() - runStart_);
        fflush(err_);
    }

    // Output that can no longer be written (a closed pipe) still gets its
    // summary: on standard error.
    const bool toErr = outcome == CliOutcome::NoConnection || outcome == CliOutcome::Interrupted ||
        outcome == CliOutcome::WrongDevice || OutputLost();
    if (mode_ == Mode::Json) {
        ordered_json j;
        j["event"] = "end";
        j["result"] = cli_outcome_word(outcome);
        j["failed"] = failed;
        j["systems"] = count;
        // Only these two outcomes carry their detail into the event; for an interrupted run it
        // appears on standard error alone.
        if ((outcome == CliOutcome::NoConnection || outcome == CliOutcome::WrongDevice) &&
            !detail.empty())
            j["reason"] = detail;
        EmitJson(j);
        // The event stays on standard output, and people watching standard error get the summary
        // in words as well.
        if (toErr) {
            fprintf(err_, "%s\n", text.c_str());
            fflush(err_);
        }
        return;
    }
    ClearLine();
    // The erased bar must reach the terminal before the summary, which may go out on the other
    // stream.
    fflush(out_);
    FILE* f = toErr ? err_ : out_;
    fprintf(f, "%s\n", text.c_str());
    fflush(f);
}
