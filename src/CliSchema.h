// The one shape of zq_update's JSON: every event and document by its name,
// each field with its JSON type, and the one way every output shows the
// device's hardware word. Scripts read these: a field keeps one name, one
// type and one meaning wherever it appears.
#ifndef CLISCHEMA_H
#define CLISCHEMA_H

#include <string>
#include <vector>

// The hardware word as a device reports it carries the update-mode bit (15),
// which no model's hardware version has. Every output and every comparison
// uses the word without it and says "update mode" apart.
unsigned cli_hw_word(unsigned reported);
bool cli_hw_update_mode(unsigned reported);
// "0x0001" for a reported 0x8001.
std::string cli_hw_text(unsigned reported);
// "boot loader V256, hardware word 0x0001, in update mode": the device as
// the text outputs name it.
std::string cli_device_text(unsigned btl, unsigned reported);

// One field of one kind: the kind is an event's name, `ports` or `report`
// for the documents so named, `record` for a run record line, and
// KIND.FIELD for the objects inside an array field ("info.systems").
// `type` is one of "string", "number", "boolean", "array of objects",
// "array of strings", "array of numbers".
struct CliSchemaField {
    const char* kind;
    const char* field;
    const char* type;
};

const std::vector<CliSchemaField>& cli_json_schema();
// "KIND FIELD TYPE" a line, sorted as the table holds them.
std::string cli_json_schema_text();

#endif
