/*
 * Reads update records, one JSON object per line, and reports the state of each device as a table,
 * CSV or JSON, with an exit code. LineFeed cuts the input into lines for record_take_line, which
 * parses them and hands entries to record_add; refused lines are counted in the same RecordTally.
 * The tally keeps one run per device, the latest seen so far, so files may be read one after
 * another into it. Once all input is in, record_summarise judges every device, and the report
 * functions work from that summary alone.
 */
#include "CliRecordReport.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <tuple>

#include <nlohmann/json.hpp>

#include "CliExit.h"
#include "CliText.h"
#include "RunRecord.h"
#include "SysFile.h"

namespace {

using Json = nlohmann::json;

// Deeper than any record or event nests; a line beyond it is refused while
// it is parsed, before anything would walk it.
constexpr int MaxDepth = 64;
// More systems than any update file holds: a "count" beyond it is no record's.
constexpr long long MaxSystems = 4096;
// U+FFFD: a writer put it where bytes were not UTF-8; such an id names no unit.
const char* const Replacement = "\xEF\xBF\xBD";

// The length is checked before any byte is read, so a short string fails instead of being read
// past its end. On failure `value` may hold a partial number, so callers must not use it. There is
// no overflow check: `count` has to stay small, and the callers here ask for at most 4 digits.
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

// The order matters: Event to UnitId hold text, Code to Count hold numbers, and LineFields
// compares against these bounds with < and >=. A new field has to go into the right half. Count is
// the key "count", not the number of enumerators.
enum class Field : int {
    None,
    Event,
    Connection,
    Station,
    System,
    Result,
    Time,
    Run,
    File,
    UnitId,
    Code,
    Sw,
    Attempt,
    Unit,
    Number,
    Count
};

// Keys are matched exactly, case included. A key that is not in the table gives None, and its
// value is then passed over whatever its kind.
Field field_of(const std::string& key)
{
    static const std::pair<const char*, Field> fields[] = {
        {"event", Field::Event},     {"connection", Field::Connection},
        {"station", Field::Station}, {"system", Field::System},
        {"result", Field::Result},   {"time", Field::Time},
        {"run", Field::Run},         {"file", Field::File},
        {"unit_id", Field::UnitId},  {"code", Field::Code},
        {"sw", Field::Sw},           {"attempt", Field::Attempt},
        {"unit", Field::Unit},       {"number", Field::Number},
        {"count", Field::Count}};
    for (const auto& f : fields)
        if (key == f.first)
            return f.second;
    return Field::None;
}

// Reads one line as parse events and keeps only the top level's fields that
// the report needs: no document is built, and nothing walks what it nests.
class LineFields : public nlohmann::json_sax<Json> {
public:
    RecordEntry entry;
    std::string event;
    bool hasEvent = false, hasConnection = false, hasResult = false;
    bool notObject = false, tooDeep = false;
    std::string badField; // a field the report reads holds a value of the wrong kind

    // A null is handled as a text without a value: for the connection or the result it counts as
    // missing, and for a numeric field it is left out.
    bool null() override { return Text(nullptr); }
    bool boolean(bool) override { return Other(); }
    bool number_integer(number_integer_t v) override { return Integer(v); }
    // Values above LLONG_MAX are held at LLONG_MAX; a plain cast would turn them negative. For
    // "number" and "count" the range check in record_parse_line then refuses them.
    bool number_unsigned(number_unsigned_t v) override
    {
        return Integer(v > static_cast<number_unsigned_t>(LLONG_MAX) ? LLONG_MAX
                                                                     : static_cast<long long>(v));
    }
    bool number_float(number_float_t, const string_t&) override { return Other(); }
    bool string(string_t& v) override { return Text(&v); }
    bool binary(binary_t&) override { return Other(); }
    bool start_object(std::size_t) override { return Open(); }
    // A line has to be an object, so an array at the top ends the parse, while one further in is
    // entered like an object.
    bool start_array(std::size_t) override { return depth_ == 0 ? Refuse() : Open(); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }
    // Keys of nested objects leave field_ alone; their values are skipped by the depth checks in
    // Text, Integer and Other. When a key is repeated at the top level, the later value overwrites
    // the earlier one.
    bool key(string_t& k) override
    {
        if (depth_ == 1)
            field_ = field_of(k);
        return true;
    }
    // Returning false makes sax_parse return false. Neither notObject nor tooDeep is set here,
    // which is how record_parse_line tells broken JSON from the refusals above.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        return false;
    }

private:
    bool Refuse()
    {
        notObject = true;
        return false;
    }
    bool Open()
    {
        // Tested before the depth goes up: at depth 1 the thing being opened is the value of a
        // top-level key, and no field the report reads may be a list or an object. The line's own
        // object opens at depth 0 and passes.
        if (depth_ == 1)
            Wrong();
        if (++depth_ > MaxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }
    bool Close()
    {
        --depth_;
        return true;
    }
    // Records the fault without stopping the parse, because the line may still turn out to be an
    // event that is ignored, and "event" can come after the bad field.
    void Wrong()
    {
        if (field_ != Field::None && badField.empty())
            badField = "a field the record reads holds a list or an object";
    }
    // Takes values that fit no field: booleans, floats, and integers that Integer could not place.
    // In a text field they make the line bad; in a numeric one they are passed over, so "attempt":
    // 1.5 leaves the attempt unset while "result": 1.5 spoils the line.
    bool Other()
    {
        if (depth_ == 0)
            return Refuse();
        if (depth_ == 1 && field_ >= Field::Event && field_ <= Field::UnitId)
            Wrong();
        return true;
    }
    bool Text(const std::string* v);
    bool Integer(long long v);

    int depth_ = 0;
    Field field_ = Field::None;
};

bool LineFields::Text(const std::string* v)
{
    if (depth_ == 0)
        return Refuse();
    if (depth_ != 1)
        return true;
    // A number left out, or given as text: left out, as it always was.
    if (field_ >= Field::Code)
        return true;
    const std::string text = v ? *v : std::string();
    switch (field_) {
    case Field::Event:
        // Set even for a null, unlike the two flags below: a line with "event": null then has an
        // event that is not "system_end" and is ignored rather than reported as invalid.
        hasEvent = true;
        event = text;
        break;
    case Field::Connection:
        hasConnection = v != nullptr;
        entry.connection = text;
        break;
    case Field::Result:
        hasResult = v != nullptr;
        entry.result = text;
        break;
    case Field::Station:
        entry.station = text;
        break;
    case Field::System:
        entry.system = text;
        break;
    case Field::Time:
        entry.time = text;
        break;
    case Field::Run:
        entry.run = text;
        break;
    case Field::File:
        entry.file = text;
        break;
    case Field::UnitId:
        entry.unitId = text;
        break;
    default:
        break;
    }
    return true;
}

bool LineFields::Integer(long long v)
{
    if (depth_ == 0)
        return Refuse();
    if (depth_ != 1)
        return true;
    switch (field_) {
    case Field::Code:
        // Clamped, since a plain cast of a value outside the range of int would give an unrelated
        // code.
        entry.code =
            static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, v)));
        break;
    case Field::Sw:
        entry.hasSw = true;
        entry.sw = v;
        break;
    case Field::Attempt:
        entry.attempt = v;
        break;
    case Field::Unit:
        entry.unit = v;
        break;
    case Field::Number:
        entry.number = v;
        break;
    case Field::Count:
        entry.count = v;
        break;
    default:
        // An integer in a text field, such as "station": 7, is a value of the wrong kind; Other
        // sorts that out.
        return Other();
    }
    return true;
}

// The key of an entry's device: the station, the connection, and the unit:
// by its id, or by its run and number when it has no usable id.
std::string device_key(const RecordEntry& e)
{
    // The separator keeps neighbouring parts apart, so station "a" with connection "bc" differs
    // from "ab" with "c". The "id" and "run" tags stop a unit id from matching a run's key. With
    // neither an id nor a unit number the key ends after the connection, and all such entries of
    // that station and connection are one device.
    const char sep = '\x1f';
    std::string key = e.station + sep + e.connection + sep;
    if (!e.unitId.empty())
        key += "id" + std::string(1, sep) + e.unitId;
    else if (e.unit != 0)
        key += "run" + std::string(1, sep) + e.run + sep + std::to_string(e.unit);
    return key;
}

// The sort key of an entry: time, then attempt; entries without a time
// compare by their place alone.
bool later_or_same(const RecordEntry& a, const RecordEntry& b)
{
    const long long ta = a.hasInstant ? a.instant : 0;
    const long long tb = b.hasInstant ? b.instant : 0;
    // Equal keys count as later, so of two lines with the same time and attempt the one read last
    // wins. Within the same second attempt 2 beats attempt 1, whichever was read first.
    return std::tie(ta, a.attempt) >= std::tie(tb, b.attempt);
}

// The result of a run's first line (RunRecord.h).
const char* const StartedResult = "started";

// Results of a run that never touched the device.
bool untouched(const std::string& result)
{
    return result == "no connection" || result == "load failed" || result == "wrong file";
}

// Makes `e`'s run the one the device is judged by and drops what the previous run left. Everything
// that merge collects has to be reset here, or results of an old run would leak into the new one.
// The name, station, connection and unit belong to the device and stay.
void start_run(DeviceStatus& d, const RecordEntry& e)
{
    d.run = e.run;
    d.runInstant = e.hasInstant ? e.instant : 0;
    d.systems.clear();
    d.count = 0;
    d.lastRun = RecordEntry();
    d.hasLastRun = false;
    d.started = false;
}

// Finds the system an entry belongs to, or adds it. Numbers decide when both sides have one, so
// two systems of the same name with numbers 1 and 3 stay apart; otherwise the name decides. The
// reference points into d.systems and is valid until the next system is added.
SystemStatus& slot_of(DeviceStatus& d, const RecordEntry& e)
{
    for (SystemStatus& s : d.systems) {
        const bool byNumber = e.number > 0 && s.latest.number > 0;
        if (byNumber ? e.number == s.latest.number : e.system == s.latest.system)
            return s;
    }
    d.systems.push_back(SystemStatus());
    d.systems.back().latest = e;
    return d.systems.back();
}

void merge(DeviceStatus& d, const RecordEntry& e)
{
    // Both values only grow: the run's time becomes that of its latest line, which record_add
    // compares other runs with, and a line without a count does not wipe out one seen earlier.
    if (e.hasInstant)
        d.runInstant = std::max(d.runInstant, e.instant);
    d.count = std::max(d.count, e.count);
    // The run's first line says only that it began: no result of its own.
    if (e.system.empty() && e.result == StartedResult && !d.run.empty()) {
        d.started = true;
        return;
    }
    // A line without a system speaks for the run as a whole, for example that no connection was
    // made. The latest such line is kept apart from the systems, and judge weighs it.
    if (e.system.empty()) {
        if (!d.hasLastRun || later_or_same(e, d.lastRun))
            d.lastRun = e;
        d.hasLastRun = true;
        return;
    }
    SystemStatus& s = slot_of(d, e);
    s.highestAttempt = std::max(s.highestAttempt, e.attempt);
    // Runs without an id are every write of the window's old record: their
    // ends are not one run's attempts, and are not kept.
    if (!d.run.empty()) {
        // Attempt, time and result together identify an end, so the same line read twice, say from
        // a file and its copy, counts once. The list stops growing at RecordEndsKept to bound
        // memory, while endCount goes on.
        const std::string end = std::to_string(e.attempt) + '\x1f' + e.time + '\x1f' + e.result;
        if (std::find(s.ends.begin(), s.ends.end(), end) == s.ends.end()) {
            ++s.endCount;
            if (s.ends.size() < RecordEndsKept)
                s.ends.push_back(end);
        }
    }
    if (later_or_same(e, s.latest)) {
        // A newer line may lack the number an earlier one gave. Without carrying it over, judge
        // would list that system as missing.
        const long long number = s.latest.number;
        s.latest = e;
        if (s.latest.number == 0)
            s.latest.number = number;
    }
}

// Empty means the record gave no number, which is different from a recorded 0.
std::string sw_text(const RecordEntry& e)
{
    return e.hasSw ? std::to_string(e.sw) : std::string();
}

// A table row per device and system, for the text and CSV forms.
struct Row {
    std::string station, device, system, result, sw, time, attempts, run;
};

std::string device_cell(const DeviceStatus& d)
{
    return d.unit.empty() ? d.connection : d.connection + " " + d.unit;
}

// Lays out a device in one of three ways: one row with the run's own result when no system was
// recorded, one "started" row when the run's first line is all there is, or a row per system
// followed by one per missing number, such as "system 3 of 4" with "not recorded". The text and
// CSV reports both use these rows, so they agree.
std::vector<Row> rows_of(const RecordSummary& summary)
{
    std::vector<Row> rows;
    for (const DeviceStatus& d : summary.devices) {
        const std::string device = device_cell(d);
        if (d.systems.empty() && d.hasLastRun) {
            rows.push_back(Row{d.station, device, "", d.lastRun.result, "", d.lastRun.time, "",
                               d.lastRun.run});
            continue;
        }
        if (d.systems.empty() && d.missing.empty())
            rows.push_back(Row{d.station, device, "", StartedResult, "", "", "", d.run});
        for (const SystemStatus& s : d.systems)
            rows.push_back(Row{d.station, device, s.latest.system, s.latest.result,
                               sw_text(s.latest), s.latest.time, std::to_string(s.attempts),
                               s.latest.run});
        for (long long n : d.missing)
            rows.push_back(Row{d.station, device,
                               "system " + std::to_string(n) + " of " + std::to_string(d.count),
                               "not recorded", "", "", "", d.run});
    }
    return rows;
}

std::string plural(long long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The code point at `text[i]` (advancing `i`); a byte that starts no valid
// sequence stands for itself.
unsigned next_code_point(const std::string& text, size_t& i)
{
    // `i` must be below text.size() on entry. It moves on by at least one byte on every path,
    // which the loops of the callers rely on to end.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned c = byte(i);
    const int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more == 0 || i + static_cast<size_t>(more) >= text.size()) {
        ++i;
        return c;
    }
    // The mask keeps the payload bits of the lead byte: 5, 4 or 3 of them for 1, 2 or 3 following
    // bytes. For C3 A9 that is 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    unsigned cp = c & (0x3Fu >> more);
    for (int k = 1; k <= more; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return c;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += static_cast<size_t>(more) + 1;
    return cp;
}

// Terminal columns of one code point: combining marks and zero-width
// characters 0, East Asian wide and full-width characters 2.
int code_point_width(unsigned cp)
{
    static const unsigned zero[][2] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},
                                       {0x0610, 0x061A}, {0x064B, 0x065F}, {0x200B, 0x200F},
                                       {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF},
                                       {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}};
    static const unsigned wide[][2] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
                                       {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
                                       {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
                                       {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
                                       {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
    for (const auto& r : zero)
        if (cp >= r[0] && cp <= r[1])
            return 0;
    for (const auto& r : wide)
        if (cp >= r[0] && cp <= r[1])
            return 2;
    // Control characters land here as well, so text has to go through record_printable before its
    // width means anything on a terminal.
    return 1;
}

std::string escaped_byte(const char* form, unsigned value)
{
    char text[8];
    snprintf(text, sizeof text, form, value);
    return text;
}

// `text` with its control bytes written out; `keep` lists those left as they
// are. The C1 controls and the direction controls are written as \uHHHH.
std::string without_controls(const std::string& text, const char* keep)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t from = i;
        const unsigned cp = next_code_point(text, i);
        // A stray byte is no character of its own: it stays as it came.
        const bool character = i - from > 1 || cp < 0x80;
        // Zero is tested on its own because strchr also finds the terminator of `keep`, and a NUL
        // byte would otherwise pass as one to be kept.
        if (character && cli_unshown_code_point(cp))
            out += escaped_byte("\\u%04X", cp);
        else if ((cp < 0x20 || cp == 0x7F) &&
                 (cp == 0 || strchr(keep, static_cast<int>(cp)) == nullptr))
            out += escaped_byte("\\x%02X", cp);
        else
            out.append(text, from, i - from);
    }
    return out;
}

// A JSON document with the characters a terminal would act on (DEL, the C1
// and the direction controls) written as \u escapes: the same document,
// nothing in it shown other than it is. Raw, they can only stand inside its
// strings, where the escape means the same character.
std::string json_shown(const std::string& dumped)
{
    std::string out;
    out.reserve(dumped.size());
    for (size_t i = 0; i < dumped.size();) {
        const size_t from = i;
        const unsigned cp = next_code_point(dumped, i);
        if (cp == 0x7F || (i - from > 1 && cli_unshown_code_point(cp)))
            out += escaped_byte("\\u%04X", cp);
        else
            out.append(dumped, from, i - from);
    }
    return out;
}

} // namespace

// This name is for display: the run id is cut to 8 characters, so run "0123456789ab" with unit 3
// gives "unit 3 of run 01234567". Devices are told apart by device_key, which uses the whole run
// id. The result is empty when there is neither an id nor a unit number.
std::string record_unit_name(const RecordEntry& e)
{
    if (!e.unitId.empty())
        return e.unitId;
    if (e.unit == 0)
        return std::string();
    std::string name = "unit " + std::to_string(e.unit);
    if (!e.run.empty())
        name += " of run " + e.run.substr(0, 8);
    return name;
}

std::string record_device_name(const RecordEntry& e)
{
    const std::string unit = record_unit_name(e);
    std::string name = unit.empty() ? e.connection : e.connection + " " + unit;
    if (!e.station.empty())
        name += " on " + e.station;
    return name;
}

// Converts a timestamp to seconds since 1970 in UTC. The fields have fixed places, as in
// "2024-05-01T12:00:00+02:00"; for any other form it returns false and leaves `instant` as it was.
bool record_time_instant(const std::string& time, long long& instant)
{
    int y, mo, d, h, mi, s;
    // The order of the tests matters: the length is checked before single characters are indexed,
    // and `||` stops at the first failure, so a short string is not read beyond its end.
    if (!digits(time, 0, 4, y) || time.size() < 20 || time[4] != '-' || !digits(time, 5, 2, mo) ||
        time[7] != '-' || !digits(time, 8, 2, d) || time[10] != 'T' || !digits(time, 11, 2, h) ||
        time[13] != ':' || !digits(time, 14, 2, mi) || time[16] != ':' || !digits(time, 17, 2, s))
        return false;
    // Second 60 admits a leap second; it gives the same instant as second 0 of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    long long offset = 0;
    // The zone has to follow the seconds directly: "Z" or a form like "+02:00". Fractions of a
    // second are therefore refused.
    const std::string zone = time.substr(19);
    if (zone != "Z") {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
            zone[3] != ':' || !digits(zone, 4, 2, om))
            return false;
        // Local time minus offset is UTC: 12:00:00+02:00 has an offset of 7200 seconds and so
        // becomes 10:00:00.
        offset = (oh * 60LL + om) * 60LL * (zone[0] == '-' ? -1 : 1);
    }
    instant =
        run_record_civil_days(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400LL +
        h * 3600LL + mi * 60LL + s - offset;
    return true;
}

// Sorts a line into entry, invalid or ignored. `entry` is written for an entry alone, and `why`
// for an invalid line alone; `why` must not be null.
RecordLineKind record_parse_line(const std::string& line, RecordEntry& entry, std::string* why)
{
    // The carriage return is listed so that an empty line in a file with CRLF ends counts as
    // blank.
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return RecordLineKind::Ignored;
    LineFields f;
    if (!Json::sax_parse(line, &f)) {
        *why = f.tooDeep  ? "nested deeper than " + std::to_string(MaxDepth) + " levels"
            : f.notObject ? "not a JSON object"
                          : "not JSON (or not UTF-8)";
        return RecordLineKind::Invalid;
    }
    // This comes before the field checks, because other events need not have a connection or a
    // result and should not be counted as invalid. A line with no "event" at all is treated as a
    // record.
    if (f.hasEvent && f.event != "system_end")
        return RecordLineKind::Ignored;
    // A record names where it went and how it ended; without these it is
    // nothing this report can count.
    if (!f.badField.empty() || !f.hasConnection || !f.hasResult) {
        *why = f.badField.empty() ? "no connection and result" : f.badField;
        return RecordLineKind::Invalid;
    }
    // Zero passes as "not given": number 5 with count 0 is accepted, number 5 with count 4 is not.
    // The limit on the count also bounds the search for missing systems in judge.
    const RecordEntry& e = f.entry;
    if (e.count < 0 || e.count > MaxSystems || e.number < 0 || e.number > MaxSystems ||
        (e.count > 0 && e.number > e.count)) {
        *why = "number or count out of range";
        return RecordLineKind::Invalid;
    }
    entry = f.entry;
    // An id with U+FFFD lost its bytes on the way: it would join units that
    // differ, so the unit is known by its run instead.
    if (entry.unitId.find(Replacement) != std::string::npos)
        entry.unitId.clear();
    // A time that cannot be read does not spoil the line: the entry stays, its text is still
    // shown, and it is ordered as if it had instant 0.
    if (!entry.time.empty())
        entry.hasInstant = record_time_instant(entry.time, entry.instant);
    return RecordLineKind::Entry;
}

// Files an entry under its device. The index holds positions in tally.devices rather than
// pointers, since the vector moves its elements when it grows. The first entry of a device fixes
// its name, station, connection and unit.
void record_add(RecordTally& tally, const RecordEntry& e)
{
    const std::string key = device_key(e);
    auto found = tally.index.find(key);
    if (found == tally.index.end()) {
        found = tally.index.emplace(key, tally.devices.size()).first;
        tally.devices.push_back(DeviceStatus());
        DeviceStatus& d = tally.devices.back();
        d.name = record_device_name(e);
        d.station = e.station;
        d.connection = e.connection;
        d.unit = record_unit_name(e);
        start_run(d, e);
    }
    DeviceStatus& d = tally.devices[found->second];
    if (e.run != d.run) {
        // Only the latest run counts: an older one is passed over, a newer
        // (or as recent, read later) one replaces what was kept.
        if ((e.hasInstant ? e.instant : 0) < d.runInstant)
            return;
        start_run(d, e);
    }
    merge(d, e);
}

// The count covers all refused lines, while the places and reasons stop at RecordInvalidListed, so
// a file of garbage cannot fill memory. `where` and `why` are filled together and read by the same
// index.
void record_add_invalid(RecordTally& tally, const std::string& where, const std::string& why)
{
    ++tally.invalid.count;
    if (tally.invalid.where.size() < RecordInvalidListed) {
        tally.invalid.where.push_back(where);
        tally.invalid.why.push_back(why);
    }
}

void record_take_line(RecordTally& tally, const std::string& line, const std::string& where)
{
    RecordEntry entry;
    std::string why;
    switch (record_parse_line(line, entry, &why)) {
    case RecordLineKind::Entry:
        // Such a line would pass for the device's latest run and shut out the lines of other runs
        // until that time came, so it is refused rather than merged.
        if (entry.hasInstant && entry.instant > tally.now + RecordFutureSlackSeconds) {
            record_add_invalid(tally, where,
                               "its time " + entry.time +
                                   " lies in the future (check the clock of the computer that "
                                   "wrote it)");
            break;
        }
        entry.where = where;
        record_add(tally, entry);
        break;
    case RecordLineKind::Invalid:
        record_add_invalid(tally, where, why);
        break;
    case RecordLineKind::Ignored:
        break;
    }
}

namespace {

// Splits what a file holds into lines as it comes, keeping at most one line
// (and none longer than RecordLineLimit).
class LineFeed {
public:
    LineFeed(const std::string& name, RecordTally& tally) : name_(name), tally_(tally) { }

    // Accepts pieces cut anywhere: "ab" followed by "c\nd" yields the line "abc" and leaves "d"
    // waiting. The line end itself is not stored.
    void Bytes(const char* data, size_t size)
    {
        while (size > 0) {
            const char* lf = static_cast<const char*>(memchr(data, '\n', size));
            const size_t piece = lf ? static_cast<size_t>(lf - data) : size;
            // Checked before appending, so the buffer does not grow past the limit. The rest of an
            // overlong line is skipped up to its line end, where Line reports it once and clears
            // the flag.
            if (!overlong_ && pending_.size() + piece > RecordLineLimit) {
                overlong_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
            }
            if (!overlong_)
                pending_.append(data, piece);
            if (!lf)
                return;
            Line();
            data = lf + 1;
            size -= piece + 1;
        }
    }
    // Delivers a last line that has no line end; call it once after the last Bytes. Text that ends
    // in a line end leaves nothing pending and adds no empty line.
    void Finish()
    {
        if (!pending_.empty() || overlong_)
            Line();
    }

private:
    void Line()
    {
        const std::string where = name_ + ":" + std::to_string(++number_);
        if (overlong_)
            record_add_invalid(tally_, where,
                               "longer than " + std::to_string(RecordLineLimit) + " bytes");
        else
            record_take_line(tally_, pending_, where);
        pending_.clear();
        overlong_ = false;
    }

    // Both are references: the name and the tally have to outlive the feed.
    const std::string& name_;
    RecordTally& tally_;
    std::string pending_;
    bool overlong_ = false;
    long long number_ = 0;
};

// Derives attempts, order, missing numbers and state from what merge collected. It has to run
// after the last entry, since a later line can still fill a gap or start another run.
void judge(DeviceStatus& d)
{
    // With a run id, the largest of 1, the highest attempt and the number of distinct ends is
    // taken: three ends without attempt numbers give 3, and so does a single end marked attempt 3.
    // Without a run id the ends were not collected, so the latest line's own attempt is used.
    for (SystemStatus& s : d.systems)
        s.attempts = d.run.empty()
            ? static_cast<int>(std::max<long long>(1, s.latest.attempt))
            : static_cast<int>(std::max<long long>({1, s.highestAttempt, s.endCount}));
    // Sorted when every system has a number; a single one without leaves them all in the order
    // they were read.
    const bool numbered = std::all_of(d.systems.begin(), d.systems.end(),
                                      [](const SystemStatus& s) { return s.latest.number > 0; });
    if (numbered)
        std::stable_sort(d.systems.begin(), d.systems.end(),
                         [](const SystemStatus& a, const SystemStatus& b) {
                             return a.latest.number < b.latest.number;
                         });
    d.missing.clear();
    // With a count of 4 and systems 1, 2 and 4 recorded, this gives 3. A count of 0 gives none,
    // and a system without a number fills no gap. The list is held to 1000 entries.
    for (long long n = 1; n <= d.count && d.missing.size() < 1000; ++n)
        if (std::none_of(d.systems.begin(), d.systems.end(),
                         [n](const SystemStatus& s) { return s.latest.number == n; }))
            d.missing.push_back(n);
    if (d.systems.empty()) {
        // A run that began and left no end: cut short, whatever it reached.
        const bool reached = d.started || !untouched(d.lastRun.result);
        d.state = reached ? DeviceState::Failed : DeviceState::NotReached;
        return;
    }
    d.state = DeviceState::Updated;
    for (const SystemStatus& s : d.systems)
        if (s.latest.result != "successful")
            d.state = DeviceState::Failed;
    // A system never recorded, or a line of the run without a system (a
    // connection lost before a retry, a refusal): not all of it was confirmed.
    // The window's records without run ids hold every write of a device: an
    // old "no connection" there says nothing about the systems.
    if (!d.missing.empty() || (d.hasLastRun && !d.run.empty()))
        d.state = DeviceState::Failed;
}

// What went wrong with a failed device, for the list under the table.
std::string failure_of(const DeviceStatus& d)
{
    std::string what;
    auto add = [&what](const std::string& text) { what += (what.empty() ? "" : ", ") + text; };
    for (const SystemStatus& s : d.systems)
        if (s.latest.result != "successful")
            add(s.latest.system + " " + s.latest.result);
    if (!d.missing.empty())
        add("incomplete: " + std::to_string(d.count - static_cast<long long>(d.missing.size())) +
            " of " + std::to_string(d.count) + " systems recorded");
    // The same condition as in judge, so an old run-level line that did not make the device fail
    // is not named as a reason. Without any system it is the one result there is.
    if (d.hasLastRun && (!d.run.empty() || d.systems.empty()))
        add(d.lastRun.result);
    return what;
}

} // namespace

// Takes text already in memory the same way as a file, with `name` standing where the path would
// in the places reported.
void record_read_text(const std::string& text, const std::string& name, RecordTally& tally)
{
    LineFeed feed(name, tally);
    feed.Bytes(text.data(), text.size());
    feed.Finish();
}

// Takes the tally by value and empties it, so callers move theirs in and do not use it again.
// Every device gets one state, so the three counters add up to the number of devices.
RecordSummary record_summarise(RecordTally tally)
{
    RecordSummary summary;
    summary.invalid = std::move(tally.invalid);
    summary.devices = std::move(tally.devices);
    for (DeviceStatus& d : summary.devices) {
        judge(d);
        if (d.state == DeviceState::Updated)
            ++summary.updated;
        else if (d.state == DeviceState::Failed)
            ++summary.failed;
        else
            ++summary.notReached;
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
        return cli_unit_word(CliOutcome::NoConnection);
    }
}

std::string record_printable(const std::string& text)
{
    // With nothing kept, line ends and tabs are written out as well, and the result stays on one
    // line.
    return without_controls(text, "");
}

std::string record_csv_field(const std::string& text)
{
    // Line ends and tabs stay inside the quotes; other control bytes are
    // written out, as on the terminal.
    std::string s = without_controls(text, "\r\n\t");
    // A cell a spreadsheet would evaluate is made text with a leading quote.
    const bool formula = !s.empty() && strchr("=+-@\t\r", s[0]) != nullptr;
    if (formula)
        s.insert(0, 1, '\'');
    // A plain cell goes out as it is; one with a comma, a quote or a line end is wrapped and its
    // quotes doubled, so a"b becomes "a""b".
    if (!formula && s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + "\"";
}

size_t record_display_width(const std::string& text)
{
    size_t width = 0;
    for (size_t i = 0; i < text.size();)
        width += static_cast<size_t>(code_point_width(next_code_point(text, i)));
    return width;
}

std::string record_ellipsize(const std::string& text, size_t columns)
{
    if (record_display_width(text) <= columns)
        return text;
    if (columns == 0)
        return std::string();
    std::string out;
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t from = i;
        const auto w = static_cast<size_t>(code_point_width(next_code_point(text, i)));
        // One column is held back for the ellipsis; columns is at least 1 here, so the subtraction
        // cannot wrap. For three wide characters in 4 columns the budget is 3: one fits, a second
        // would need 4. Combining marks add no width and stay with their character.
        if (width + w > columns - 1)
            break;
        width += w;
        out.append(text, from, i - from);
    }
    return out + "\xE2\x80\xA6"; // …
}

std::string record_report_text(const RecordSummary& summary)
{
    auto cells = [](const Row& r) {
        std::vector<std::string> c{r.station.empty() ? "-" : r.station,
                                   r.device,
                                   r.system.empty() ? "-" : r.system,
                                   r.result,
                                   r.sw,
                                   r.time,
                                   r.attempts,
                                   r.run};
        // Control bytes are written out first, so that the escapes count towards the width and the
        // cut is made on what is really shown.
        for (std::string& cell : c)
            cell = record_ellipsize(record_printable(cell), RecordCellColumns);
        return c;
    };
    std::vector<std::vector<std::string>> table{
        {"STATION", "DEVICE", "SYSTEM", "RESULT", "SW", "TIME", "ATTEMPTS", "RUN"}};
    for (const Row& r : rows_of(summary))
        table.push_back(cells(r));
    std::vector<size_t> width(table[0].size(), 0);
    for (const auto& t : table)
        for (size_t i = 0; i < t.size(); ++i)
            width[i] = std::max(width[i], record_display_width(t[i]));
    std::string out;
    for (const auto& t : table) {
        std::string line;
        for (size_t i = 0; i < t.size(); ++i) {
            line += t[i];
            // Padding is worked out in terminal columns, not bytes, as accented or wide characters
            // would otherwise push the next column out of line. Two blanks separate the columns.
            if (i + 1 < t.size())
                line += std::string(width[i] - record_display_width(t[i]) + 2, ' ');
        }
        // Empty cells at the end leave padding behind, which is removed. For a line of blanks
        // find_last_not_of gives npos, and npos + 1 is 0, so the whole line is cleared.
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    }

    out += "\n" + plural(static_cast<long long>(summary.devices.size()), "device", "devices") +
        ": " + std::to_string(summary.updated) + " updated, " + std::to_string(summary.failed) +
        " failed, " + std::to_string(summary.notReached) + " not reached";
    if (summary.invalid.count > 0)
        out += "; " + plural(summary.invalid.count, "invalid line", "invalid lines");
    out += "\n";
    for (const DeviceStatus& d : summary.devices) {
        if (d.state == DeviceState::Failed)
            out += "failed: " + record_printable(d.name + " (" + failure_of(d) + ")") + "\n";
        else if (d.state == DeviceState::NotReached)
            out +=
                "not reached: " + record_printable(d.name + " (" + d.lastRun.result + ")") + "\n";
    }
    if (summary.devices.empty())
        out += "no record of any device\n";
    return out;
}

// Uses the same rows as the table but does not shorten them. The sw and attempts cells are numbers
// made by std::to_string, or empty, so they skip the quoting; passed through it, a negative number
// would be marked as a formula.
std::string record_report_csv(const RecordSummary& summary)
{
    std::string out = "station,connection,system,result,sw,time,attempts,run\n";
    for (const Row& r : rows_of(summary)) {
        out += record_csv_field(r.station) + "," + record_csv_field(r.device) + "," +
            record_csv_field(r.system) + "," + record_csv_field(r.result) + "," + r.sw + "," +
            record_csv_field(r.time) + "," + r.attempts + "," + record_csv_field(r.run) + "\n";
    }
    return out;
}

namespace {

// Keys appear in the order they are set here, since ordered_json keeps it. A value that is not
// known is left out rather than written as null or 0, so readers have to test for unit_id, count,
// missing, number and sw. The run-level result, code, time and place are present when the run has
// a line without a system.
nlohmann::ordered_json device_json(const DeviceStatus& d)
{
    nlohmann::ordered_json dj;
    dj["station"] = d.station;
    dj["connection"] = d.connection;
    if (!d.unit.empty())
        dj["unit_id"] = d.unit;
    dj["state"] = device_state_name(d.state);
    dj["run"] = d.run;
    if (d.count > 0)
        dj["count"] = d.count;
    if (!d.missing.empty())
        dj["missing"] = d.missing;
    dj["systems"] = nlohmann::ordered_json::array();
    for (const SystemStatus& s : d.systems) {
        nlohmann::ordered_json sj;
        sj["system"] = s.latest.system;
        if (s.latest.number > 0)
            sj["number"] = s.latest.number;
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
    if (d.hasLastRun) {
        dj["result"] = d.lastRun.result;
        dj["code"] = d.lastRun.code;
        dj["time"] = d.lastRun.time;
        dj["where"] = d.lastRun.where;
    }
    return dj;
}

} // namespace

std::string record_report_json(const RecordSummary& summary)
{
    nlohmann::ordered_json doc;
    doc["devices"] = nlohmann::ordered_json::array();
    for (const DeviceStatus& d : summary.devices)
        doc["devices"].push_back(device_json(d));
    doc["updated"] = summary.updated;
    doc["failed"] = summary.failed;
    doc["not_reached"] = summary.notReached;
    // The list holds the places that were kept; invalid_count is the full number and can be
    // larger.
    doc["invalid"] = summary.invalid.where;
    doc["invalid_count"] = summary.invalid.count;
    return json_shown(json_one_line(doc));
}

int record_report_exit(const RecordSummary& summary)
{
    // An empty record is not a success: at least one device is needed, all of them updated, and a
    // single invalid line is enough to fail, since it may have held a result.
    const bool all = !summary.devices.empty() &&
        summary.updated == static_cast<int>(summary.devices.size()) && summary.invalid.count == 0;
    return static_cast<int>(all ? CliExit::Ok : CliExit::Failed);
}

namespace {

// Reads the file at `path` into `tally` line by line; false (with the
// reason on `err`) when it cannot be read.
bool read_record_file(const std::string& path, RecordTally& tally, FILE* err)
{
    std::string why;
    FILE* f = sys_open_regular_file(path.c_str(), &why);
    if (f == nullptr) {
        fprintf(err, "zq_update: cannot read the record %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    LineFeed feed(path, tally);
    std::vector<char> buffer(1 << 16);
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), f)) > 0)
        feed.Bytes(buffer.data(), n);
    // Also done after a read error: what was read up to then stays in the tally. The error flag is
    // fetched before fclose, after which the stream may no longer be used.
    feed.Finish();
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed)
        fprintf(err, "zq_update: cannot read the record %s: read error\n", path.c_str());
    return !failed;
}

void put(const std::string& text, FILE* out)
{
    fwrite(text.data(), 1, text.size(), out);
}

} // namespace

// Reads all files into one tally, so a device whose lines are spread over several files is judged
// once. The complaints go to `err` and the report to `out`, which keeps CSV and JSON output fit
// for another program.
int cli_record_report(const std::vector<std::string>& files, const std::string& format, FILE* out,
                      FILE* err)
{
    RecordTally tally;
    bool unreadable = false;
    // An unreadable file does not stop the others: the report is still written, and the exit code
    // tells of it at the end.
    for (const std::string& path : files)
        if (!read_record_file(path, tally, err))
            unreadable = true;

    const RecordSummary summary = record_summarise(std::move(tally));
    for (size_t i = 0; i < summary.invalid.where.size(); ++i)
        put("zq_update: " + record_printable(summary.invalid.where[i]) +
                ": not a record line: " + summary.invalid.why[i] + "\n",
            err);
    // With 25 invalid lines of which 20 were kept, this is 5, and they are summed up in one
    // message.
    const long long unlisted =
        summary.invalid.count - static_cast<long long>(summary.invalid.where.size());
    if (unlisted > 0)
        put("zq_update: " + plural(unlisted, "more invalid line", "more invalid lines") +
                " not listed\n",
            err);
    // Any format other than "csv" and "json" gives the table. The JSON text has no line end of its
    // own, so one is added.
    if (format == "csv")
        put(record_report_csv(summary), out);
    else if (format == "json")
        put(record_report_json(summary) + "\n", out);
    else
        put(record_report_text(summary), out);
    fflush(out);
    fflush(err);
    // An unreadable file outranks the result of the report, because the devices counted may not be
    // all of them.
    if (unreadable)
        return static_cast<int>(CliExit::Usage);
    return record_report_exit(summary);
}
