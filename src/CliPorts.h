// `zq_update ports`: the serial ports present, as the connect dialog lists
// them, and those that do not open with the reason.
#ifndef CLIPORTS_H
#define CLIPORTS_H

#include <string>
#include <vector>

#include "CliExit.h"
#include "SerialPort.h"

struct CliIo;
namespace CLI {
class App;
}

struct CliPortsOptions {
    bool json = false;
};

CLI::App* cli_ports_setup(CLI::App& app, CliPortsOptions& o);
CliExit cli_ports_run(const CliIo& io, const CliPortsOptions& o);

// One port a line; a port this user cannot open is followed by
// "  cannot open: " and the reason.
std::string cli_ports_text(const std::vector<SerialPortEntry>& ports);
// {"ports":[names that open],"unavailable":[{"connection","errno","reason"}]}
std::string cli_ports_json(const std::vector<SerialPortEntry>& ports);

#endif
