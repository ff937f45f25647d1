// The run record: one JSON object per line (UTF-8, LF) for every destination
// system an update run came to, and one for a run whose connection could not
// be opened, appended to "ZQS_Update.log" beside the settings file (or to a
// file a command-line front end names). It keeps what the window shows only
// briefly, and what goes to a standard error that Windows does not show.
//
// A system's line, in this order (btl and hw only when the device reported
// them after the start):
//   {"time":"2026-12-15T09:12:03+01:00","file":"/path/of/update.hex",
//    "connection":"192.168.1.8","btl":7,"hw":32771,"system":"KLV/BRK",
//    "number":1,"count":2,"sw":12,"bytes":12270,"blocks":122,"checksum":"0x4F96C953",
//    "result":"successful","code":0,"seconds":1.84,"tool":"1.4.0",
//    "sha256":"9f86d0...","run":"5c1e...","attempt":1,"unit":3,
//    "unit_id":"SN0042","station":"bench-2"}
// "tool", "sha256", "run" and "station" (the host that ran it) are on every
// line; "attempt" on the command line's; "unit" and "unit_id" on a station's
// ("unit_id" only when the id is valid UTF-8). "number" and "count" say which
// system of how many of the run the line is; lines of earlier versions lack
// them.
// A run that identified its device and is about to write it (a record that
// asks for it, UpdateRunRecord::withStart): first of all its lines, time,
// file, connection, "result":"started" and "count" (the systems it will
// write), then the same tail (run, sha256, station, unit, unit_id). A run
// that has this line and not one line for each of its systems was cut short;
// records of earlier versions lack the line.
// A run without connection: time, file, connection, "result":"no connection"
// (or "interrupted" when the front end stopped the connect) and the
// connection manager's code, then the same tail. A device that was not the
// one expected: "result":"wrong device", its "btl" and "hw".
#ifndef RUNRECORD_H
#define RUNRECORD_H

#include <ctime>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "SysFile.h"
#include "UpdateResult.h"

extern const char* const RunRecordFileName; // "ZQS_Update.log"

// The record beside the settings file at `settingsPath`: its folder part (up
// to and including the last of "'/\\") followed by the record's name.
std::string run_record_path(const std::string& settingsPath);

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar), for
// the offsets of the record's times.
long long run_record_civil_days(long long year, unsigned month, unsigned day);

// Local time `t` as ISO 8601 with the offset from UTC, e.g.
// "2026-12-15T09:12:03+01:00".
std::string run_record_time(std::time_t t);

// Any JSON document as one line (without its line feed): the record's lines
// and the command line's own output. Paths come from the file chooser, the
// settings file and the command line; one in a Windows code page is not
// valid UTF-8 and would make the serialiser throw: such bytes become U+FFFD,
// so the line is still valid JSON.
std::string json_one_line(const nlohmann::ordered_json& j);

// The record of a system that ended, as an object (for front ends that report
// its fields) and as the line written to the file (without its line feed).
nlohmann::ordered_json run_record_json(const UpdateRunRecord& record,
                                       const UpdateSystemResult& system);
std::string run_record_line(const UpdateRunRecord& record, const UpdateSystemResult& system);
// The record of a run whose connection could not be opened at `time`; `code`
// is the connection manager's status, `stopped` that the front end asked to
// stop while it was being opened.
// `attempt`: the write of the run's system that needed the connection (a
// retry opens the link again).
nlohmann::ordered_json run_record_json(const UpdateRunRecord& record, const std::string& time,
                                       int code, bool stopped = false, int attempt = 1);
std::string run_record_line(const UpdateRunRecord& record, const std::string& time, int code,
                            bool stopped = false, int attempt = 1);
// The first line of a run that is about to write its `count` systems.
std::string run_record_start_line(const UpdateRunRecord& record, const std::string& time,
                                  int count);
// The record of a run held after the device identified itself as another
// than the one expected; `hw` as the device reported it.
std::string run_record_wrong_device_line(const UpdateRunRecord& record, const std::string& time,
                                         unsigned btl, unsigned hw, int attempt = 1);
// Appends the fields every line ends with (tool, sha256, run, attempt, unit,
// unit_id, station) to `j`; `attempt` counts only where the record says. The
// station is this host's name when the record names none.
void run_record_tail(const UpdateRunRecord& record, int attempt, nlohmann::ordered_json& j);

// Appends `line` and a line feed to the file at the UTF-8 `path` (created when
// missing) as one whole line: processes sharing the record never interleave,
// and a write the disk cuts short is taken back. The line is on the disk when
// this returns. When it cannot be written, the result keeps the system's
// errno and *why (if given) says "PATH: reason".
SysAppendResult run_record_append(const std::string& path, const std::string& line,
                                  std::string* why);

#endif
