// A station's unit id as a barcode scanner types it: one line of outside
// input, taken only when it is printable UTF-8 of a sane length, and named in
// messages only escaped, so no scanned byte reaches a terminal raw.
#ifndef CLISTATIONID_H
#define CLISTATIONID_H

#include <string>

// The longest id taken, in characters: serial numbers and labels are far
// shorter; anything longer is a misread or not a label at all.
const size_t StationIdMaxChars = 64;

// A scanned line without its line end and surrounding blanks.
std::string station_trim(const std::string& line);

// The unit id in `line` (trimmed); false with the reason when it holds
// control bytes, is not valid UTF-8 or is longer than StationIdMaxChars.
bool station_read_id(const std::string& line, std::string& id, std::string* why);

// `text` quoted for a message: printable ASCII as it is, a quote and a
// backslash escaped, every other byte as \xNN; at most the first 32 bytes,
// then "..." and the length.
std::string station_escape_id(const std::string& text);

#endif
