/*
 * Turns the command line into a filled SimOptions and builds the help text. sim_parse_options
 * walks argv once; a Parser shares its position with that loop, so taking an option's value also
 * moves the loop past it. Numeric values go through parse_number with a per-option upper limit
 * before they are narrowed to the field's type. The first mistake ends parsing with a message in
 * *error, and by then earlier options have already been stored, so the result is usable only on
 * return value 0. A check that involves two options waits until the loop is done.
 */
#include "SimOptions.h"

#include "SimModels.h"

#include <cstdio>
#include <cstring>

namespace {

// Decimal, or hexadecimal with a 0x prefix. A leading zero does not mean
// octal: "010" is ten, as a person typing a version would expect.
bool parse_number(const std::string& text, uint64_t max, uint64_t* out)
{
    if (text.empty())
        return false;
    size_t i = 0;
    int base = 10;
    // At least one digit must follow the prefix. A bare "0x" stays in base 10 and is refused at
    // the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // The limit is tested after every digit, so v is at most max before the next
        // multiplication. The largest max used here is 0xFFFFFFFF, which leaves ample room in 64
        // bits, so a long digit string cannot wrap around to a small value. With max 65535,
        // "70000" passes 7, 70, 700 and 7000 and is refused at the last digit.
        v = v * base + d;
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

// The cursor over argv. i stands on the option being handled; Value moves it on to that option's
// value, and the loop's own ++ then reaches the next option.
struct Parser {
    int argc;
    char** argv;
    int i;
    std::string* error;

    bool Value(const char* flag, std::string* out)
    {
        // Only the end of argv counts as a missing value. A following word that starts with a dash
        // is taken as the value: "--log --pty" logs to a file named "--pty" and does not turn the
        // pseudo-terminal on.
        if (i + 1 >= argc) {
            *error = std::string(flag) + " needs a value";
            return false;
        }
        *out = argv[++i];
        return true;
    }

    // The caller's max must fit in T, since the cast at the end narrows without a check: 0xFFFF
    // for the 16-bit fields, 0xFFFFFFFF at most for the 32-bit ones. On failure *out keeps its old
    // value and *error says why.
    template <typename T> bool Number(const char* flag, uint64_t max, T* out)
    {
        std::string text;
        if (!Value(flag, &text))
            return false;
        uint64_t v;
        if (!parse_number(text, max, &v)) {
            *error =
                std::string(flag) + ": not a number from 0 to " + std::to_string(max) + ": " + text;
            return false;
        }
        *out = static_cast<T>(v);
        return true;
    }
};

} // namespace

std::string sim_help_text()
{
    std::string t =
        "Usage: zq_device_sim [options]\n"
        "\n"
        "A simulated device for update_tool: it speaks the device's side of the\n"
        "bus protocol (text commands, identification, boot requests, update\n"
        "sessions with Start, Block, ShortBlock and End frames, reset) over a TCP\n"
        "server or a pseudo-terminal, stores each finished session's memory image\n"
        "and writes one log line per event.\n"
        "\n"
        "When it is ready it prints one line to standard output, then nothing more:\n"
        "  READY tcp ADDRESS:PORT      or      READY pty /dev/pts/N\n"
        "SIGTERM or SIGINT stop it cleanly (connections closed, link removed, exit 0).\n"
        "\n"
        "Transport:\n"
        "  --tcp ADDRESS[:PORT]  listen on this IPv4 address (default 127.0.0.1:10001);\n"
        "                        one connection at a time, any number in a row; the\n"
        "                        device state survives a reconnect. Port 0: a free\n"
        "                        port the system picks, named in the READY line\n"
        "  --pty                 use a pseudo-terminal instead of TCP; the device keeps\n"
        "                        a slave descriptor of its own open, so the host may\n"
        "                        close and reopen the slave at will\n"
        "  --link PATH           (with --pty) keep a symbolic link PATH to the slave,\n"
        "                        also across --close-after; removed on exit\n"
        "\n"
        "Output:\n"
        "  --log FILE            event log, one line per event, written out before\n"
        "                        every answer, pause or wait for input\n"
        "                        (default: standard error)\n"
        "  --out DIR             store each finished session (one that got its End\n"
        "                        frame) as DIR/session-NNN.bin: the model's whole flash\n"
        "                        range as raw bytes in image order (erased = 0xFF);\n"
        "                        beside it DIR/session-NNN.txt with key=value lines:\n"
        "                        model, hardware, software, flash_start, flash_end,\n"
        "                        addressing, bytes, programmed, blocks, host_checksum,\n"
        "                        device_checksum, verdict (ok, mismatch,\n"
        "                        forced-refusal), answer (ack, refused, none).\n"
        "                        NNN counts every session opened, also those that a\n"
        "                        reset or a new Start cut short\n"
        "\n"
        "Identity:\n"
        "  --btl-version V       boot loader version in the identification answer\n"
        "                        (default 0x0100)\n"
        "  --hw-word W           hardware word, bits 0-14 (default 0x0001); bit 15 is\n"
        "                        set by the device while it is in update mode\n"
        "  --next-hw-word W      hardware word from the second connection on: another\n"
        "                        device answering at the same address after a reconnect\n"
        "  --boot-starts N       boot Start frames (values 0xFFFF, 0x0000) needed before\n"
        "                        update mode (default 1; 0 = in update mode at once)\n"
        "  --never-update        acknowledge boot Start frames but never enter update mode\n"
        "\n"
        "Fault injection (block numbers count the Block and ShortBlock frames of each\n"
        "session from 1; every session is affected):\n"
        "  --noise N             send N noise bytes (never 0x13 or 0x14) before every answer\n"
        "  --split               write every answer byte by byte, about 1 ms apart\n"
        "  --trickle MS          write every answer byte by byte, MS ms apart (a slow\n"
        "                        line or a device that hangs mid-answer)\n"
        "  --ack-delay MS        wait MS ms before every acknowledgement or refusal\n"
        "  --start-delay MS      wait MS ms before acknowledging a model's Start frame\n"
        "                        (boot Start frames are not delayed)\n"
        "  --drop-ack N          store block N but send no acknowledgement for it\n"
        "  --refuse-block N      refuse block N (not stored)\n"
        "  --refuse-end          refuse every End frame, even with matching checksums\n"
        "  --refuse-start HW     refuse the Start frame of the model with hardware\n"
        "                        version HW (may be given more than once)\n"
        "  --fault-sessions LIST limit --drop-ack, --refuse-block, --refuse-end and\n"
        "                        --close-after to the sessions of LIST (comma-separated\n"
        "                        session numbers, counted from 1 over the device's\n"
        "                        life, as in session-NNN), so that a retry can pass\n"
        "  --silent              never answer anything (still parses and logs)\n"
        "  --close-after N       after acknowledging block N, drop the connection: TCP:\n"
        "                        close the socket; pty: close the master and the\n"
        "                        device's slave descriptor, so the host's descriptor\n"
        "                        gets end-of-file / EIO, then open a new pseudo-terminal\n"
        "                        (logged as pty-reopen, --link moved to it)\n"
        "  --reset-down MS       (TCP) after a reset, drop the connection and refuse\n"
        "                        connections for MS ms, as a device that restarts\n"
        "  --bad-id-checksum     send identification answers with a wrong checksum\n"
        "\n"
        "Other:\n"
        "  --frame-timeout MS    give up a frame or text line that is not complete after\n"
        "                        MS ms and resynchronise (default 1000)\n"
        "  --noise-seed S        seed of the noise bytes (default 1)\n"
        "  --help                show this text\n"
        "\n"
        "Numbers are decimal or hexadecimal with a 0x prefix.\n"
        "\n"
        "Behaviour: the device starts in its text command interface. \"\\nUPDATE\\n\" (and,\n"
        "on the pseudo-terminal, \"\\nUpdate\\n\") switch it to bus mode; \"\\n*RST\\n\" and\n"
        "the Reset frame restart it (text mode, boot count 0, open session dropped).\n"
        "Frames begin with 0x13 or 0x14 followed by 0x00, text commands with a line\n"
        "feed; other bytes between them are skipped and logged. In text mode frames\n"
        "are parsed and logged but not answered. A model's Start frame is accepted in\n"
        "update mode only and opens a session; blocks are checked (frame checksum,\n"
        "length, address inside the flash range) and placed into an erased image of\n"
        "the model's range; End compares the host's image checksum (complement of the\n"
        "32-bit sum of the image's little-endian words) with the device's own.\n"
        "On the pseudo-terminal every log line carries speed=N, the input speed the\n"
        "host had set when the bytes were read.\n"
        "\n"
        "Models (hardware version, name, flash range in address units, addressing):\n";
    // The model rows come from the table the device itself uses, so a model added there shows up
    // in the help without an edit here.
    size_t n;
    const SimModel* m = sim_models(&n);
    for (size_t k = 0; k < n; ++k) {
        char line[128];
        // The name is padded to 11 columns so that the address ranges line up. A longer name would
        // shift its row; one too long for the buffer would be cut, not overrun it.
        std::snprintf(line, sizeof line, "  0x%04X  %-11s 0x%08X-0x%08X  %s\n", m[k].hw, m[k].name,
                      m[k].flashStart, m[k].flashEnd, m[k].wordAddressing ? "word" : "byte");
        t += line;
    }
    return t;
}

// An option given twice overwrites its earlier value, except --refuse-start and --fault-sessions,
// whose lists grow.
int sim_parse_options(int argc, char** argv, SimOptions* opt, std::string* error)
{
    // Starts at 1 because argv[0] is the program name.
    Parser p{argc, argv, 1, error};
    for (; p.i < argc; ++p.i) {
        std::string a = argv[p.i];
        // Options without a value leave this true; the others replace it with the result of Value
        // or Number.
        bool ok = true;
        if (a == "--help" || a == "-h") {
            // Ends parsing at once: options after --help are not looked at, but a mistake before
            // it has already returned 2. The caller prints the text.
            return 1;
        } else if (a == "--tcp") {
            std::string v;
            ok = p.Value("--tcp", &v);
            if (ok) {
                size_t colon = v.rfind(':');
                opt->tcpAddress = v.substr(0, colon);
                if (colon != std::string::npos) {
                    uint64_t port;
                    if (!parse_number(v.substr(colon + 1), 65535, &port)) {
                        *error = "--tcp: bad port in " + v;
                        return 2;
                    }
                    opt->tcpPort = static_cast<uint16_t>(port);
                }
                // Reached by a value such as ":10001", so a port alone does not fall back to the
                // default address.
                if (opt->tcpAddress.empty()) {
                    *error = "--tcp: missing address in " + v;
                    return 2;
                }
            }
        } else if (a == "--pty") {
            opt->pty = true;
        } else if (a == "--link") {
            ok = p.Value("--link", &opt->link);
        } else if (a == "--log") {
            ok = p.Value("--log", &opt->logFile);
        } else if (a == "--out") {
            ok = p.Value("--out", &opt->outDir);
        } else if (a == "--btl-version") {
            ok = p.Number("--btl-version", 0xFFFF, &opt->btlVersion);
        } else if (a == "--hw-word") {
            // The limit keeps bit 15 free, since that bit is the update-mode flag. 0x8000 and
            // above are refused, not masked.
            ok = p.Number("--hw-word", 0x7FFF, &opt->hwWord);
        } else if (a == "--next-hw-word") {
            ok = p.Number("--next-hw-word", 0x7FFF, &opt->nextHwWord);
            // A flag of its own is needed because 0 is a permitted hardware word and so cannot
            // mean "not given".
            opt->nextHw = true;
        } else if (a == "--boot-starts") {
            ok = p.Number("--boot-starts", 1000000, &opt->bootStarts);
        } else if (a == "--never-update") {
            opt->neverUpdate = true;
        } else if (a == "--noise") {
            ok = p.Number("--noise", 4096, &opt->noise);
        } else if (a == "--split") {
            opt->split = true;
        } else if (a == "--trickle") {
            // 3600000 ms is one hour, the upper limit for all the time options. It also fits in an
            // int, which matters where a time is passed on to poll as one.
            ok = p.Number("--trickle", 3600000, &opt->trickleMs);
        } else if (a == "--ack-delay") {
            ok = p.Number("--ack-delay", 3600000, &opt->ackDelayMs);
        } else if (a == "--start-delay") {
            ok = p.Number("--start-delay", 3600000, &opt->startDelayMs);
        } else if (a == "--drop-ack") {
            // 0 is accepted and means off, the same as leaving the option out, because blocks
            // count from 1. The same holds for --refuse-block and --close-after.
            ok = p.Number("--drop-ack", 0xFFFFFFFF, &opt->dropAckBlock);
        } else if (a == "--refuse-block") {
            ok = p.Number("--refuse-block", 0xFFFFFFFF, &opt->refuseBlock);
        } else if (a == "--refuse-end") {
            opt->refuseEnd = true;
        } else if (a == "--refuse-start") {
            // Read into a local first, so that a bad number adds nothing to the list.
            uint16_t hw = 0;
            ok = p.Number("--refuse-start", 0xFFFF, &hw);
            if (ok)
                opt->refuseStart.push_back(hw);
        } else if (a == "--fault-sessions") {
            std::string v;
            ok = p.Value("--fault-sessions", &v);
            size_t from = 0;
            // Skipped when the value is missing; otherwise left only by the break after the last
            // item or by the error return.
            while (ok) {
                size_t comma = v.find(',', from);
                uint64_t n = 0;
                // For "2,5" the first round finds the comma at 1 and reads "2", then from becomes
                // 2. The second finds none, and substr cuts the oversized length down to the end
                // of the text, giving "5". A trailing comma leaves an empty last item, which is
                // refused. So is 0, since sessions count from 1.
                if (!parse_number(v.substr(from, comma - from), 0xFFFFFFFF, &n) || n == 0) {
                    *error = "--fault-sessions: bad session number in " + v;
                    return 2;
                }
                opt->faultSessions.push_back(static_cast<unsigned>(n));
                if (comma == std::string::npos)
                    break;
                from = comma + 1;
            }
        } else if (a == "--silent") {
            opt->silent = true;
        } else if (a == "--close-after") {
            ok = p.Number("--close-after", 0xFFFFFFFF, &opt->closeAfterBlocks);
        } else if (a == "--reset-down") {
            ok = p.Number("--reset-down", 3600000, &opt->resetDownMs);
        } else if (a == "--bad-id-checksum") {
            opt->badIdChecksum = true;
        } else if (a == "--frame-timeout") {
            ok = p.Number("--frame-timeout", 3600000, &opt->frameTimeoutMs);
            // Number has no lower limit, so 0 needs this test of its own. For this option 0 does
            // not mean off.
            if (ok && opt->frameTimeoutMs == 0) {
                *error = "--frame-timeout must be at least 1";
                return 2;
            }
        } else if (a == "--noise-seed") {
            ok = p.Number("--noise-seed", 0xFFFFFFFF, &opt->noiseSeed);
        } else {
            *error = "unknown option: " + a + " (see --help)";
            return 2;
        }
        // The message is already in *error, written by Value or Number.
        if (!ok)
            return 2;
    }
    // Tested after the loop so that --link and --pty may come in either order.
    if (!opt->link.empty() && !opt->pty) {
        *error = "--link needs --pty";
        return 2;
    }
    return 0;
}
