// The station's unit-id reader over arbitrary scanned lines.
//
// Checked: an id taken is the trimmed line, printable UTF-8 of at most
// StationIdMaxChars characters; a line refused has a reason; and the escaped
// form that names a line in messages never holds a byte a terminal would
// act on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CliStationId.h"

namespace {

void Fail(const char* what, const std::string& line)
{
    fprintf(stderr, "fuzz_station_id: %s [%s]\n", what, station_escape_id(line).c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::string id = "stale", why;
    const bool ok = station_read_id(line, id, &why);
    if (ok) {
        if (id != station_trim(line))
            Fail("the id is not the trimmed line", line);
        size_t chars = 0;
        for (unsigned char c : id) {
            if (c < 0x20 || c == 0x7F)
                Fail("a control byte in an id taken", line);
            if ((c & 0xC0) != 0x80)
                chars++;
        }
        if (chars > StationIdMaxChars)
            Fail("an id taken beyond the length limit", line);
    } else if (why.empty() || !id.empty()) {
        Fail("a refusal without a reason, or with an id", line);
    }
    for (unsigned char c : station_escape_id(line))
        if (c < 0x20 || c >= 0x7F)
            Fail("a raw byte in the escaped form", line);
    return 0;
}
