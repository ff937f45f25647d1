/*
 * Turns what a device reports about itself into words for the user, and holds the table of the
 * JSON output's fields. The device part passes the raw reported hardware value down through the
 * functions, and the decoding of it is left to the zqb functions. The schema part goes from a
 * constant table of kind, field and type to a shared vector, and from that vector to plain text,
 * so both forms come from the same rows. Apart from that vector, built once and then only read,
 * the functions keep no state and can be called in any order.
 */
#include "CliSchema.h"

#include <cstdio>
#include <iterator>

#include "zqb.h"

// Takes the value as the device reported it, not one that has already been through here. The rule
// for getting the word out of it stays in zqb, so the texts below follow that rule without
// repeating it.
unsigned cli_hw_word(unsigned reported)
{
    return zqb_hardware_word(reported);
}

// Needs the reported value too: the text made by cli_hw_text shows only the word, so the mode has
// to be asked for separately with the original number.
bool cli_hw_update_mode(unsigned reported)
{
    return zqb_update_mode(reported);
}

// Converts the value itself, so callers pass the reported number; passing the result of
// cli_hw_word would convert it twice.
std::string cli_hw_text(unsigned reported)
{
    // Room to spare: "0x", the eight hex digits of a 32-bit unsigned and the terminating zero take
    // 11 characters.
    char text[16];
    // Four digits are a minimum, filled with zeros, not a limit: a word of 18 gives "0x0012", and
    // 0x12345 would give "0x12345" uncut. The digits are upper case, the "x" is not. The result of
    // snprintf can be ignored because the text always fits the buffer.
    snprintf(text, sizeof text, "0x%04X", cli_hw_word(reported));
    return text;
}

// One line of text without a line feed, which the caller has to add if it wants one. The boot
// loader number is printed in decimal, the hardware word in hex.
std::string cli_device_text(unsigned btl, unsigned reported)
{
    // Both helpers get the same unconverted value. The parentheses around the choice are needed
    // because + binds tighter than ?:, so without them the whole joined text would become the
    // condition. With btl 3 and a word of 0x0012 the result is "boot loader V3, hardware word
    // 0x0012", followed by ", in update mode" only when the mode test says so.
    return "boot loader V" + std::to_string(btl) + ", hardware word " + cli_hw_text(reported) +
        (cli_hw_update_mode(reported) ? ", in update mode" : "");
}

namespace {

// By field, each with every kind that carries it: a field that appears twice
// with two types is the fault this table is here to prevent.
const CliSchemaField SchemaFields[] = {
    {"ports", "event", "string"},
    {"warning", "event", "string"},
    {"connect", "event", "string"},
    {"boot", "event", "string"},
    {"device", "event", "string"},
    {"system_start", "event", "string"},
    {"progress", "event", "string"},
    {"system_end", "event", "string"},
    {"retry", "event", "string"},
    {"reconnect_failed", "event", "string"},
    {"end", "event", "string"},
    {"plan", "event", "string"},
    {"unit_end", "event", "string"},
    {"station_end", "event", "string"},
    {"info", "event", "string"},
    {"probe", "event", "string"},
    {"load_failed", "event", "string"},
    {"wrong_file", "event", "string"},
    {"system_end", "time", "string"},
    {"record", "time", "string"},
    {"report.devices", "time", "string"},
    {"report.devices.systems", "time", "string"},
    {"warning", "file", "string"},
    {"info", "file", "string"},
    {"load_failed", "file", "string"},
    {"wrong_file", "file", "string"},
    {"system_end", "file", "string"},
    {"record", "file", "string"},
    {"report.devices.systems", "file", "string"},
    {"connect", "connection", "string"},
    {"device", "connection", "string"},
    {"probe", "connection", "string"},
    {"plan", "connection", "string"},
    {"system_end", "connection", "string"},
    {"record", "connection", "string"},
    {"report.devices", "connection", "string"},
    {"ports.unavailable", "connection", "string"},
    {"ports", "ports", "array of strings"},
    {"ports", "unavailable", "array of objects"},
    {"ports.unavailable", "errno", "number"},
    {"load_failed", "errno", "number"},
    {"probe", "transport", "string"},
    {"probe", "status", "number"},
    {"probe", "text", "string"},
    {"probe", "connected", "boolean"},
    {"device", "update_mode", "boolean"},
    {"probe", "update_mode", "boolean"},
    {"boot", "round", "number"},
    {"boot", "of", "number"},
    {"device", "btl", "number"},
    {"probe", "btl", "number"},
    {"plan", "btl", "number"},
    {"system_end", "btl", "number"},
    {"record", "btl", "number"},
    {"device", "hw", "number"},
    {"probe", "hw", "number"},
    {"plan", "hw", "number"},
    {"system_end", "hw", "number"},
    {"record", "hw", "number"},
    {"system_start", "number", "number"},
    {"retry", "number", "number"},
    {"reconnect_failed", "number", "number"},
    {"retry", "attempt", "number"},
    {"reconnect_failed", "attempt", "number"},
    {"end", "record", "string"},
    {"end", "record_error", "string"},
    {"progress", "number", "number"},
    {"system_end", "number", "number"},
    {"record", "number", "number"},
    {"report.devices.systems", "number", "number"},
    {"system_start", "count", "number"},
    {"system_end", "count", "number"},
    {"end", "count", "number"},
    {"record", "count", "number"},
    {"report.devices", "count", "number"},
    {"system_start", "system", "string"},
    {"progress", "system", "string"},
    {"system_end", "system", "string"},
    {"info.systems", "system", "string"},
    {"plan.systems", "system", "string"},
    {"record", "system", "string"},
    {"report.devices.systems", "system", "string"},
    {"system_start", "sw", "number"},
    {"system_end", "sw", "number"},
    {"info.systems", "sw", "number"},
    {"plan.systems", "sw", "number"},
    {"record", "sw", "number"},
    {"report.devices.systems", "sw", "number"},
    {"system_start", "system_hw", "number"},
    {"info.systems", "system_hw", "number"},
    {"info.systems", "flash_start", "number"},
    {"info.systems", "flash_end", "number"},
    {"info.systems", "addressing", "string"},
    {"system_start", "bytes", "number"},
    {"system_end", "bytes", "number"},
    {"info.systems", "bytes", "number"},
    {"plan.systems", "bytes", "number"},
    {"record", "bytes", "number"},
    {"progress", "blocks", "number"},
    {"system_end", "blocks", "number"},
    {"record", "blocks", "number"},
    {"system_start", "blocks_total", "number"},
    {"progress", "blocks_total", "number"},
    {"info.systems", "blocks_total", "number"},
    {"plan.systems", "blocks_total", "number"},
    {"info.systems", "undelivered", "number"},
    {"progress", "percent", "number"},
    {"system_start", "checksum", "string"},
    {"system_end", "checksum", "string"},
    {"info.systems", "checksum", "string"},
    {"plan.systems", "checksum", "string"},
    {"record", "checksum", "string"},
    {"system_end", "result", "string"},
    {"record", "result", "string"},
    {"end", "result", "string"},
    {"unit_end", "result", "string"},
    {"load_failed", "result", "string"},
    {"report.devices", "result", "string"},
    {"report.devices.systems", "result", "string"},
    {"system_end", "code", "number"},
    {"record", "code", "number"},
    {"load_failed", "code", "number"},
    {"report.devices", "code", "number"},
    {"report.devices.systems", "code", "number"},
    {"system_end", "reason", "string"},
    {"end", "reason", "string"},
    {"reconnect_failed", "reason", "string"},
    {"probe", "reason", "string"},
    {"load_failed", "reason", "string"},
    {"record", "reason", "string"},
    {"ports.unavailable", "reason", "string"},
    {"load_failed", "line", "number"},
    {"load_failed", "fault", "string"},
    {"load_failed", "model", "string"},
    {"system_end", "seconds", "number"},
    {"record", "seconds", "number"},
    {"end", "failed", "number"},
    {"end", "written", "number"},
    {"end", "not_tried", "number"},
    {"station_end", "failed", "number"},
    {"report", "failed", "number"},
    {"info", "systems", "array of objects"},
    {"plan", "systems", "array of objects"},
    {"report.devices", "systems", "array of objects"},
    {"warning", "warning", "string"},
    {"info", "warning", "string"},
    {"system_start", "attempt", "number"},
    {"progress", "attempt", "number"},
    {"system_end", "attempt", "number"},
    {"record", "attempt", "number"},
    {"system_end", "tool", "string"},
    {"record", "tool", "string"},
    {"system_end", "sha256", "string"},
    {"record", "sha256", "string"},
    {"wrong_file", "sha256", "string"},
    {"wrong_file", "expected", "string"},
    {"system_end", "run", "string"},
    {"record", "run", "string"},
    {"report.devices", "run", "string"},
    {"report.devices.systems", "run", "string"},
    {"connect", "unit", "number"},
    {"boot", "unit", "number"},
    {"device", "unit", "number"},
    {"system_start", "unit", "number"},
    {"progress", "unit", "number"},
    {"system_end", "unit", "number"},
    {"end", "unit", "number"},
    {"unit_end", "unit", "number"},
    {"record", "unit", "number"},
    {"connect", "unit_id", "string"},
    {"boot", "unit_id", "string"},
    {"device", "unit_id", "string"},
    {"system_start", "unit_id", "string"},
    {"progress", "unit_id", "string"},
    {"system_end", "unit_id", "string"},
    {"end", "unit_id", "string"},
    {"unit_end", "unit_id", "string"},
    {"record", "unit_id", "string"},
    {"report.devices", "unit_id", "string"},
    {"system_end", "station", "string"},
    {"record", "station", "string"},
    {"report.devices", "station", "string"},
    {"station_end", "units", "number"},
    {"station_end", "passed", "number"},
    {"plan", "estimate_seconds", "number"},
    {"report", "devices", "array of objects"},
    {"report.devices", "state", "string"},
    {"report.devices", "missing", "array of numbers"},
    {"report.devices.systems", "attempts", "number"},
    {"report.devices", "where", "string"},
    {"report.devices.systems", "where", "string"},
    {"report", "updated", "number"},
    {"station_end", "not_reached", "number"},
    {"report", "not_reached", "number"},
    {"report", "invalid", "array of strings"},
    {"report", "invalid_count", "number"},
};

} // namespace

// The rows come in the table's order, neither sorted nor checked for duplicates. A kind with a dot
// describes the objects inside an array field: "ports" has the field "unavailable" of type "array
// of objects", and the rows of kind "ports.unavailable" give the fields of those objects. A new
// array of objects therefore needs its own row and the rows of its dotted kind.
const std::vector<CliSchemaField>& cli_json_schema()
{
    // Filled on the first call and kept until the program ends; the language makes this first
    // filling safe when several threads call at once. The bounds are taken from the array itself,
    // so a row added to the table needs no count changed here.
    static const std::vector<CliSchemaField> schema(std::begin(SchemaFields),
                                                    std::end(SchemaFields));
    // A reference to the one shared vector, so callers may keep it without copying, and const
    // keeps them from changing it for others.
    return schema;
}

// One line for each row, the last one ended by a line feed as well. Unlike the vector, the text is
// built anew on each call.
std::string cli_json_schema_text()
{
    std::string text;
    // The kind is made a std::string first so that + joins text from there on. The row for "round"
    // of "boot" becomes "boot round number". Types can contain spaces, as in "ports unavailable
    // array of objects", while kinds and fields have none, so a reader of these lines must split
    // at the first two spaces only. A kind or field with a space in it would break that.
    for (const CliSchemaField& f : cli_json_schema())
        text += std::string(f.kind) + " " + f.field + " " + f.type + "\n";
    return text;
}
