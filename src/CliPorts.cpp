/*
 * Registers the ports command and prints the serial ports that Com reports, as text or as one JSON
 * document. cli_ports_run fetches the entries once and hands them to cli_ports_text or
 * cli_ports_json. Both tell ports that open from those that do not by openErrno, where 0 means the
 * port opens.
 */
#include "CliPorts.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "CliIo.h"
#include "CliFaultText.h"
#include "CliHelp.h"
#include "CliSession.h"
#include "CliText.h"
#include "ConnectManager.h"
#include "RunRecord.h"

using nlohmann::ordered_json;

CLI::App* cli_ports_setup(CLI::App& app, CliPortsOptions& o)
{
    CLI::App* ports = app.add_subcommand("ports",
                                         "List the serial ports present, as the "
                                         "connect dialog lists them");
    ports->add_flag("--json", o.json, "One JSON document instead of one port a line");
    cli_help_footer(*ports, "", {CliExit::Ok, CliExit::Usage}, {"zq_update ports"});
    return ports;
}

CliExit cli_ports_run(const CliIo& io, const CliPortsOptions& o)
{
    const CliSession session(io, CliVerbosity::Normal);
    // The connect dialog's list, and the ports it leaves out because they
    // do not open.
    const std::vector<SerialPortEntry> ports = Com.GetPortEntries(50);
    // JSON is tested first, so an empty list still gives a document there. In text mode the
    // message goes to standard error and standard output stays empty; the status is Ok either way.
    if (o.json)
        cli_print_line(io.out, cli_ports_json(ports));
    else if (ports.empty())
        cli_print_line(io.err, "zq_update: no serial ports found");
    else
        cli_print_line(io.out, cli_ports_text(ports));
    return CliExit::Ok;
}

std::string cli_ports_text(const std::vector<SerialPortEntry>& ports)
{
    std::string text;
    for (const SerialPortEntry& p : ports) {
        text += p.name;
        if (p.openErrno != 0)
            text += "  cannot open: " + cli_port_open_fault_text(p.openErrno);
        text += "\n";
    }
    return text;
}

std::string cli_ports_json(const std::vector<SerialPortEntry>& ports)
{
    // Made as arrays from the start, because a default ordered_json is null and an empty list
    // would print as null instead of [].
    ordered_json names = ordered_json::array();
    ordered_json unavailable = ordered_json::array();
    for (const SerialPortEntry& p : ports) {
        if (p.openErrno == 0)
            names.push_back(p.name);
        else
            unavailable.push_back(ordered_json{{"connection", p.name},
                                               {"errno", p.openErrno},
                                               {"reason", cli_port_open_fault_text(p.openErrno)}});
    }
    return json_one_line(
        ordered_json{{"event", "ports"}, {"ports", names}, {"unavailable", unavailable}});
}
