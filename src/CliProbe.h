// `zq_update probe`: connect as the connect dialog's test does and report
// what the device answers.
#ifndef CLIPROBE_H
#define CLIPROBE_H

#include <string>

#include "CliExit.h"
#include "CliTarget.h"

struct CliIo;
namespace CLI {
class App;
}

struct CliProbeOptions {
    CliTarget target;
    bool json = false;
    bool verbose = false;
};

CLI::App* cli_probe_setup(CLI::App& app, CliProbeOptions& o);
CliExit cli_probe_run(const CliIo& io, const CliProbeOptions& o);

// What the probe of a connection found.
struct CliProbe {
    bool lan = false;
    std::string port; // the LAN address or the serial port's name
    int status = 0;   // the connection manager's status
    std::string text; // the connect dialog's text for it
    bool connected = false;
    std::string why;      // not connected: what happened and what to try
    bool verbose = false; // the text names the connection manager's own words too
    // What the device reported when connected: boot loader version and the
    // hardware word as reported, update-mode bit included.
    unsigned btl = 0;
    unsigned hw = 0;
};

// What opening the target answered, without the device's identification;
// `bootRounds`: the boot requests the device answered; `resolveWhy`: why
// its host did not resolve, if it did not.
CliProbe cli_probe_opened(const CliTarget& target, int status, int bootRounds,
                          const std::string& resolveWhy);
// "LAN 10.0.0.2: Connected (status 1), boot loader V7, hardware word 0x0003,
// in update mode"; not connected, "LAN 10.0.0.2: WHY" (with
// the connection manager's text and status when verbose).
std::string cli_probe_text(const CliProbe& probe);
// One JSON document: connection, port, status, text, connected, update_mode,
// and btl and hw (absent when not connected).
std::string cli_probe_json(const CliProbe& probe);

#endif
