// The settings reader over arbitrary files.
//
// Checked: reading from a stream gives what parsing the text gives; what was
// read stays within the format's limits (a port name of at most 255
// characters without blanks, an address text that spells the four numbers);
// and what the program would write back for those values reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Settings.h"

namespace {

void Fail(const char* what, const std::string& detail = std::string())
{
    fprintf(stderr, "fuzz_settings: %s [%s]\n", what, detail.c_str());
    abort();
}

bool Same(const Settings& a, const Settings& b)
{
    return a.portSeen == b.portSeen && a.port == b.port && a.ipSeen == b.ipSeen &&
        a.ip[0] == b.ip[0] && a.ip[1] == b.ip[1] && a.ip[2] == b.ip[2] && a.ip[3] == b.ip[3] &&
        a.ipText == b.ipText && a.connect == b.connect && a.files == b.files;
}

bool HasControl(const std::string& s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Settings parsed = settings_parse(text);

    if (size > 0) {
        if (FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb")) {
            const Settings read = settings_read(f);
            fclose(f);
            if (!Same(read, parsed))
                Fail("stream and text give different settings");
        }
    }

    if (parsed.portSeen) {
        if (parsed.port.empty() || parsed.port.size() > 255)
            Fail("port name length", parsed.port);
        for (char c : parsed.port)
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
                c == '\0')
                Fail("port name holds a blank", parsed.port);
    }
    if (parsed.ipSeen) {
        char buf[20];
        snprintf(buf, sizeof buf, "%u.%u.%u.%u", parsed.ip[0], parsed.ip[1], parsed.ip[2],
                 parsed.ip[3]);
        if (parsed.ipText != buf)
            Fail("address text does not spell the address", parsed.ipText);
    }
    for (const std::string& f : parsed.files)
        if (f.empty() || f.find('\n') != std::string::npos || f.find('\0') != std::string::npos)
            Fail("file value with a line end or NUL", f);

    // Written back and read again, the values survive.
    const std::string file = parsed.files.empty() ? std::string() : parsed.files.back();
    const std::string port = parsed.portSeen ? parsed.port : std::string("none");
    const std::string again = settings_format(file, parsed.ip, port, parsed.connect);
    const Settings back = settings_parse(again);
    if (!back.portSeen || back.port != port)
        Fail("port does not survive writing", again);
    if (!back.ipSeen || back.ipText != (parsed.ipSeen ? parsed.ipText : std::string("0.0.0.0")))
        Fail("address does not survive writing", again);
    if (back.connect != parsed.connect)
        Fail("connect type does not survive writing", again);
    if (!file.empty() && !HasControl(file) && (back.files.size() != 1 || back.files[0] != file))
        Fail("file does not survive writing", again);

    // Applying chooses a connection only for the types that have their value.
    const bool chosen = settings_apply(parsed, [](const std::string&) {});
    if (chosen !=
        ((parsed.connect == 1 && parsed.portSeen) || (parsed.connect == 2 && parsed.ipSeen)))
        Fail("connection chosen without its value");
    return 0;
}
