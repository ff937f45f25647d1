#include "RunRecord.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "Settings.h"
#include "SysFile.h"
#include "SysHost.h"
#include "zqb.h"

const char* const RunRecordFileName = "ZQS_Update.log";

namespace {

// Insertion order: the fields read in the order a technician scans them.
using Json = nlohmann::ordered_json;

bool utf8_valid(const std::string& text)
{
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

Json head(const UpdateRunRecord& record, const std::string& time)
{
    Json j;
    j["time"] = time;
    j["file"] = record.file;
    j["connection"] = record.connection;
    return j;
}


long long seconds_of(const std::tm& tm)
{
    return run_record_civil_days(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon) + 1,
                                 static_cast<unsigned>(tm.tm_mday)) *
        86400LL +
        tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

} // namespace

std::string json_one_line(const nlohmann::ordered_json& j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string run_record_path(const std::string& settingsPath)
{
    // The settings file's folder, cut where the settings path is cut.
    return settings_program_folder(settingsPath.c_str()) + RunRecordFileName;
}

std::string run_record_time(std::time_t t)
{
    // The offset is the difference between the local and the UTC reading of
    // the same moment: no platform's own notation of the zone is needed.
    // Both functions share one buffer: copy each reading at once.
    const std::tm* p = std::localtime(&t);
    if (p == nullptr)
        return std::string();
    const std::tm local = *p;
    p = std::gmtime(&t);
    if (p == nullptr)
        return std::string();
    const std::tm utc = *p;
    long long minutes = (seconds_of(local) - seconds_of(utc)) / 60;
    const char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0)
        minutes = -minutes;
    // Zones lie within a day of UTC.
    const int offset = static_cast<int>(minutes % (24 * 60));
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign,
             offset / 60, offset % 60);
    return text;
}

nlohmann::ordered_json run_record_json(const UpdateRunRecord& record,
                                       const UpdateSystemResult& system)
{
    Json j = head(record, system.time);
    if (system.reported) {
        j["btl"] = system.btl;
        // The word as its model has it, as every output shows it.
        j["hw"] = zqb_hardware_word(system.deviceHw);
    }
    j["system"] = system.name;
    // Which system of how many: a run cut short (power loss, a crash) leaves
    // fewer lines than its count, and a reader can tell.
    if (system.count > 0) {
        j["number"] = system.number;
        j["count"] = system.count;
    }
    j["sw"] = system.sw;
    j["bytes"] = system.bytes;
    j["blocks"] = system.blocks;
    char checksum[16];
    snprintf(checksum, sizeof checksum, "0x%08X", static_cast<unsigned>(system.checksum));
    j["checksum"] = checksum;
    j["result"] = system.result;
    j["code"] = system.code;
    // Milliseconds are all a technician compares.
    j["seconds"] = std::round(system.seconds * 1000.0) / 1000.0;
    run_record_tail(record, system.attempt, j);
    return j;
}

void run_record_tail(const UpdateRunRecord& record, int attempt, nlohmann::ordered_json& j)
{
    j["tool"] = record.tool;
    j["sha256"] = record.sha256;
    j["run"] = record.run;
    if (record.withAttempt)
        j["attempt"] = attempt;
    if (record.unit > 0) {
        j["unit"] = record.unit;
        // An id whose bytes are not UTF-8 (a scanner on a Windows code page,
        // line noise) would be stored with U+FFFD, and two such units would
        // share one id: without it the unit is known by its run and number.
        if (utf8_valid(record.unitId))
            j["unit_id"] = record.unitId;
    }
    // The host that reached the device: the same address seen from two
    // stations is two devices.
    j["station"] = record.station.empty() ? sys_host_name() : record.station;
}

std::string run_record_start_line(const UpdateRunRecord& record, const std::string& time, int count)
{
    Json j = head(record, time);
    j["result"] = "started";
    j["count"] = count;
    run_record_tail(record, 1, j);
    return json_one_line(j);
}

std::string run_record_wrong_device_line(const UpdateRunRecord& record, const std::string& time,
                                         unsigned btl, unsigned hw, int attempt)
{
    Json j = head(record, time);
    j["btl"] = btl;
    // As a system's line has it: the model's word, without the update-mode bit.
    j["hw"] = zqb_hardware_word(hw);
    j["result"] = "wrong device";
    j["code"] = 0;
    run_record_tail(record, attempt, j);
    return json_one_line(j);
}

std::string run_record_line(const UpdateRunRecord& record, const UpdateSystemResult& system)
{
    return json_one_line(run_record_json(record, system));
}

nlohmann::ordered_json run_record_json(const UpdateRunRecord& record, const std::string& time,
                                       int code, bool stopped, int attempt)
{
    Json j = head(record, time);
    j["result"] = stopped ? "interrupted" : "no connection";
    j["code"] = code;
    run_record_tail(record, attempt, j);
    return j;
}

std::string run_record_line(const UpdateRunRecord& record, const std::string& time, int code,
                            bool stopped, int attempt)
{
    return json_one_line(run_record_json(record, time, code, stopped, attempt));
}

SysAppendResult run_record_append(const std::string& path, const std::string& line,
                                  std::string* why)
{
    std::string reason;
    const SysAppendResult result = sys_append_line(path, line, &reason);
    if (!result.written && why)
        *why = path + ": " + reason;
    return result;
}

long long run_record_civil_days(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}
