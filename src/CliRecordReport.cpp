#include "CliRecordReport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "CliReport.h"
#include "RunRecord.h"
#include "SysFile.h"

namespace {

using Json = nlohmann::json;

bool digits(const std::string& s, size_t from, size_t count, int& value)
{
    if (from + count > s.size())
        return false;
    value = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

std::string text_of(const Json& j)
{
    if (j.is_string())
        return j.get<std::string>();
    if (j.is_null())
        return std::string();
    return j.dump();
}

// The sort key of an entry: time, then attempt; entries without a time
// compare by their place alone.
bool later_or_same(const RecordEntry& a, const RecordEntry& b)
{
    const long long ta = a.hasInstant ? a.instant : 0;
    const long long tb = b.hasInstant ? b.instant : 0;
    return std::tie(ta, a.attempt) >= std::tie(tb, b.attempt);
}

// What makes two entries the same end: the system_end event and the record
// line of one attempt carry the same fields.
std::tuple<std::string, std::string, std::string, std::string, long long, std::string>
identity(const RecordEntry& e)
{
    return std::make_tuple(record_device_name(e), e.system, e.time, e.run, e.attempt, e.result);
}

std::string csv_field(const std::string& s)
{
    if (s.find_first_of(",\"\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + "\"";
}

std::string sw_text(const RecordEntry& e)
{
    return e.hasSw ? std::to_string(e.sw) : std::string();
}

// A table row per device and system, for the text and CSV forms.
struct Row {
    std::string connection, system, result, sw, time, attempts, run;
};

std::vector<Row> rows_of(const RecordSummary& summary)
{
    std::vector<Row> rows;
    for (const DeviceStatus& d : summary.devices) {
        if (d.systems.empty()) {
            rows.push_back(
                Row{d.name, "", d.lastRun.result, "", d.lastRun.time, "", d.lastRun.run});
            continue;
        }
        for (const SystemStatus& s : d.systems)
            rows.push_back(Row{d.name, s.latest.system, s.latest.result, sw_text(s.latest),
                               s.latest.time, std::to_string(s.attempts), s.latest.run});
    }
    return rows;
}

std::string plural(int n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::string record_device_name(const RecordEntry& entry)
{
    return entry.unit.empty() ? entry.connection : entry.connection + " " + entry.unit;
}

bool record_time_instant(const std::string& time, long long& instant)
{
    int y, mo, d, h, mi, s;
    if (!digits(time, 0, 4, y) || time.size() < 20 || time[4] != '-' || !digits(time, 5, 2, mo) ||
        time[7] != '-' || !digits(time, 8, 2, d) || time[10] != 'T' || !digits(time, 11, 2, h) ||
        time[13] != ':' || !digits(time, 14, 2, mi) || time[16] != ':' || !digits(time, 17, 2, s))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    long long offset = 0;
    const std::string zone = time.substr(19);
    if (zone != "Z") {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
            zone[3] != ':' || !digits(zone, 4, 2, om))
            return false;
        offset = (oh * 60LL + om) * 60LL * (zone[0] == '-' ? -1 : 1);
    }
    instant =
        run_record_civil_days(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400LL +
        h * 3600LL + mi * 60LL + s - offset;
    return true;
}

RecordLineKind record_parse_line(const std::string& line, RecordEntry& entry)
{
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return RecordLineKind::Ignored;
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return RecordLineKind::Invalid;
    if (j.contains("event") && j["event"] != "system_end")
        return RecordLineKind::Ignored;
    // A record names where it went and how it ended; without these it is
    // nothing this report can count.
    if (!j.contains("connection") || !j["connection"].is_string() || !j.contains("result") ||
        !j["result"].is_string())
        return RecordLineKind::Invalid;
    entry = RecordEntry();
    entry.connection = j["connection"].get<std::string>();
    entry.result = j["result"].get<std::string>();
    if (j.contains("system"))
        entry.system = text_of(j["system"]);
    if (j.contains("code") && j["code"].is_number_integer())
        entry.code = j["code"].get<int>();
    if (j.contains("sw") && j["sw"].is_number_integer()) {
        entry.hasSw = true;
        entry.sw = j["sw"].get<long long>();
    }
    if (j.contains("time")) {
        entry.time = text_of(j["time"]);
        entry.hasInstant = record_time_instant(entry.time, entry.instant);
    }
    if (j.contains("run"))
        entry.run = text_of(j["run"]);
    if (j.contains("attempt") && j["attempt"].is_number_integer())
        entry.attempt = j["attempt"].get<long long>();
    if (j.contains("file"))
        entry.file = text_of(j["file"]);
    if (j.contains("unit_id") && j["unit_id"].is_string() &&
        !j["unit_id"].get<std::string>().empty())
        entry.unit = j["unit_id"].get<std::string>();
    else if (j.contains("unit") && !j["unit"].is_null())
        entry.unit = "unit " + text_of(j["unit"]);
    return RecordLineKind::Entry;
}

void record_read_text(const std::string& text, const std::string& name, RecordInput& input)
{
    size_t from = 0;
    int number = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        ++number;
        RecordEntry entry;
        const std::string where = name + ":" + std::to_string(number);
        switch (record_parse_line(text.substr(from, end - from), entry)) {
        case RecordLineKind::Entry:
            entry.where = where;
            input.entries.push_back(entry);
            break;
        case RecordLineKind::Invalid:
            input.invalid.push_back(where);
            break;
        case RecordLineKind::Ignored:
            break;
        }
        from = end + 1;
    }
}

RecordSummary record_summarise(const RecordInput& input)
{
    RecordSummary summary;
    summary.invalid = input.invalid;

    std::map<std::string, size_t> deviceIndex;
    std::set<decltype(identity(RecordEntry()))> seen;
    // Per device and system: the attempts seen of each run.
    std::map<std::tuple<std::string, std::string, std::string>, std::set<long long>> attempts;
    std::map<std::tuple<std::string, std::string, std::string>, long long> ends;

    for (const RecordEntry& e : input.entries) {
        if (!seen.insert(identity(e)).second)
            continue;
        const std::string name = record_device_name(e);
        auto found = deviceIndex.find(name);
        if (found == deviceIndex.end()) {
            found = deviceIndex.emplace(name, summary.devices.size()).first;
            summary.devices.push_back(DeviceStatus());
            summary.devices.back().name = name;
            summary.devices.back().connection = e.connection;
            summary.devices.back().unit = e.unit;
        }
        DeviceStatus& d = summary.devices[found->second];
        if (e.system.empty()) {
            if (d.lastRun.result.empty() || later_or_same(e, d.lastRun))
                d.lastRun = e;
            continue;
        }
        if (!e.run.empty()) {
            const auto key = std::make_tuple(name, e.system, e.run);
            attempts[key].insert(e.attempt);
            ++ends[key];
        }
        SystemStatus* s = nullptr;
        for (SystemStatus& known : d.systems)
            if (known.latest.system == e.system)
                s = &known;
        if (s == nullptr) {
            d.systems.push_back(SystemStatus());
            d.systems.back().latest = e;
        } else if (later_or_same(e, s->latest)) {
            s->latest = e;
        }
    }

    for (DeviceStatus& d : summary.devices) {
        for (SystemStatus& s : d.systems) {
            s.attempts = 1;
            if (!s.latest.run.empty()) {
                const auto key = std::make_tuple(d.name, s.latest.system, s.latest.run);
                const std::set<long long>& numbers = attempts[key];
                // Attempts are numbered from 1; an older writer of the same
                // run may have left the number out: then every end counts.
                const long long highest = *numbers.rbegin();
                s.attempts = static_cast<int>(std::max<long long>(highest, ends[key]));
            } else if (s.latest.attempt > 0) {
                s.attempts = static_cast<int>(s.latest.attempt);
            }
        }
        if (d.systems.empty()) {
            d.state = DeviceState::NotReached;
            ++summary.notReached;
            continue;
        }
        d.state = DeviceState::Updated;
        for (const SystemStatus& s : d.systems)
            if (s.latest.result != "successful")
                d.state = DeviceState::Failed;
        if (d.state == DeviceState::Updated)
            ++summary.updated;
        else
            ++summary.failed;
    }
    return summary;
}

const char* device_state_name(DeviceState state)
{
    switch (state) {
    case DeviceState::Updated:
        return "updated";
    case DeviceState::Failed:
        return "failed";
    default:
        return "not reached";
    }
}

std::string record_report_text(const RecordSummary& summary)
{
    const std::vector<Row> rows = rows_of(summary);
    Row head{"DEVICE", "SYSTEM", "RESULT", "SW", "TIME", "ATTEMPTS", "RUN"};
    std::vector<size_t> width(7, 0);
    auto cells = [](const Row& r) {
        return std::vector<std::string>{
            r.connection, r.system.empty() ? "-" : r.system, r.result, r.sw, r.time, r.attempts,
            r.run};
    };
    std::vector<std::vector<std::string>> table{cells(head)};
    for (const Row& r : rows)
        table.push_back(cells(r));
    for (const auto& t : table)
        for (size_t i = 0; i < t.size(); ++i)
            width[i] = std::max(width[i], t[i].size());
    std::string out;
    for (const auto& t : table) {
        std::string line;
        for (size_t i = 0; i < t.size(); ++i) {
            line += t[i];
            if (i + 1 < t.size())
                line += std::string(width[i] - t[i].size() + 2, ' ');
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    }

    out += "\n" + plural(static_cast<int>(summary.devices.size()), "device", "devices") + ": " +
        std::to_string(summary.updated) + " updated, " + std::to_string(summary.failed) +
        " failed, " + std::to_string(summary.notReached) + " not reached";
    if (!summary.invalid.empty())
        out += "; " +
            plural(static_cast<int>(summary.invalid.size()), "invalid line", "invalid lines");
    out += "\n";
    for (const DeviceStatus& d : summary.devices) {
        if (d.state == DeviceState::Failed) {
            std::string what;
            for (const SystemStatus& s : d.systems)
                if (s.latest.result != "successful")
                    what += (what.empty() ? "" : ", ") + s.latest.system + " " + s.latest.result;
            out += "failed: " + d.name + " (" + what + ")\n";
        } else if (d.state == DeviceState::NotReached) {
            out += "not reached: " + d.name + " (" + d.lastRun.result + ")\n";
        }
    }
    if (summary.devices.empty())
        out += "no record of any device\n";
    return out;
}

std::string record_report_csv(const RecordSummary& summary)
{
    std::string out = "connection,system,result,sw,time,attempts,run\n";
    for (const Row& r : rows_of(summary)) {
        out += csv_field(r.connection) + "," + csv_field(r.system) + "," + csv_field(r.result) +
            "," + r.sw + "," + csv_field(r.time) + "," + r.attempts + "," + csv_field(r.run) + "\n";
    }
    return out;
}

std::string record_report_json(const RecordSummary& summary)
{
    nlohmann::ordered_json doc;
    doc["devices"] = nlohmann::ordered_json::array();
    for (const DeviceStatus& d : summary.devices) {
        nlohmann::ordered_json dj;
        dj["connection"] = d.connection;
        if (!d.unit.empty())
            dj["unit"] = d.unit;
        dj["state"] = device_state_name(d.state);
        dj["systems"] = nlohmann::ordered_json::array();
        for (const SystemStatus& s : d.systems) {
            nlohmann::ordered_json sj;
            sj["system"] = s.latest.system;
            sj["result"] = s.latest.result;
            sj["code"] = s.latest.code;
            if (s.latest.hasSw)
                sj["sw"] = s.latest.sw;
            sj["time"] = s.latest.time;
            sj["attempts"] = s.attempts;
            sj["run"] = s.latest.run;
            sj["file"] = s.latest.file;
            sj["where"] = s.latest.where;
            dj["systems"].push_back(sj);
        }
        if (d.systems.empty()) {
            dj["result"] = d.lastRun.result;
            dj["code"] = d.lastRun.code;
            dj["time"] = d.lastRun.time;
            dj["where"] = d.lastRun.where;
        }
        doc["devices"].push_back(dj);
    }
    doc["updated"] = summary.updated;
    doc["failed"] = summary.failed;
    doc["not_reached"] = summary.notReached;
    doc["invalid"] = summary.invalid;
    return json_one_line(doc);
}

int record_report_exit(const RecordSummary& summary)
{
    const bool all =
        !summary.devices.empty() && summary.updated == static_cast<int>(summary.devices.size());
    return static_cast<int>(all ? CliExit::Ok : CliExit::Failed);
}

int cli_record_report(const std::vector<std::string>& files, const std::string& format, FILE* out,
                      FILE* err)
{
    RecordInput input;
    bool unreadable = false;
    for (const std::string& path : files) {
        const char* reason = nullptr;
        errno = 0;
        FILE* f = sys_open_regular_file(path.c_str(), &reason);
        if (f == nullptr) {
            const int e = errno;
            fprintf(err, "zq_update: cannot read the record %s: %s\n", path.c_str(),
                    reason ? reason : (e ? strerror(e) : "unknown error"));
            unreadable = true;
            continue;
        }
        std::string text;
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        const bool failed = ferror(f) != 0;
        fclose(f);
        if (failed) {
            fprintf(err, "zq_update: cannot read the record %s: read error\n", path.c_str());
            unreadable = true;
            continue;
        }
        record_read_text(text, path, input);
    }

    const RecordSummary summary = record_summarise(input);
    for (const std::string& where : summary.invalid)
        fprintf(err, "zq_update: %s: not a record line (not JSON, or no connection and result)\n",
                where.c_str());
    std::string text;
    if (format == "csv")
        text = record_report_csv(summary);
    else if (format == "json")
        text = record_report_json(summary) + "\n";
    else
        text = record_report_text(summary);
    fputs(text.c_str(), out);
    fflush(out);
    fflush(err);
    if (unreadable)
        return static_cast<int>(CliExit::Usage);
    return record_report_exit(summary);
}
