#include "CliProbe.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "CliApp.h"
#include "CliFaultText.h"
#include "CliHelp.h"
#include "CliReporter.h"
#include "CliSchema.h"
#include "CliSession.h"
#include "CliText.h"
#include "Connect.h"
#include "RunRecord.h"
#include "SysTime.h"

using nlohmann::ordered_json;

namespace {

// Opens the connection as the connect dialog's test does; the status.
int probe_open(const CliIo& io, CliTarget& target)
{
    if (!target.IsLan())
        return ConnectManager.OpenSerialPort(target.serial, true);
    unsigned char ip[4];
    if (!cli_resolve_target(io, target, ip))
        return cConnectManager::ConnectFailed;
    return ConnectManager.OpenLanPort(ip[0], ip[1], ip[2], ip[3], target.port);
}

} // namespace

CLI::App* cli_probe_setup(CLI::App& app, CliProbeOptions& o)
{
    CLI::App* probe = app.add_subcommand(
        "probe", "Connect as the connect dialog's test does and report what the device answers");
    cli_target_options(*probe, o.target);
    probe->add_flag("--json", o.json, "One JSON document instead of text");
    probe->add_flag("-v,--verbose", o.verbose,
                    "Also the connection manager's and the port's own words on a failure");
    cli_help_footer(*probe, cli_lan_note(),
                    {CliExit::Ok, CliExit::Usage, CliExit::NoConnection, CliExit::Interrupted},
                    {"zq_update probe --lan 192.168.1.8",
                     "zq_update probe --lan device-17:10002 --json",
                     "zq_update probe --serial /dev/ttyUSB0"});
    return probe;
}

CliExit cli_probe_run(const CliIo& io, const CliProbeOptions& o)
{
    CliSession session(io, o.verbose ? CliVerbosity::Verbose : CliVerbosity::Normal);
    // The boot requests take up to ten seconds: they are shown as a write
    // shows them, on standard error so that standard output keeps its one
    // line or document.
    const int64_t start = sys_now_ns();
    CliReporter boot(io.err, io.err, CliReporter::Mode::Plain, false, io.width,
                     [start] { return sys_seconds_since(start); });
    // A copy: opening it looks the host up and keeps why that failed.
    CliTarget target = o.target;
    int status;
    bool stopped = false;
    {
        const CliBusHooks hooks(session, io, &boot);
        status = probe_open(io, target);
        stopped = session.StopNow();
    }
    if (stopped && status != cConnectManager::Connected) {
        cli_print_line(io.err, "interrupted while connecting: device reset, port closed");
        return CliExit::Interrupted;
    }
    CliProbe p = cli_probe_opened(target, status, session.BootRoundsSeen());
    p.verbose = o.verbose;
    if (p.connected) {
        // The manager keeps the identification of its last successful probe.
        p.btl = ConnectManager.BootVersion();
        p.hw = ConnectManager.BootHardware();
    }
    cli_print_line(io.out, o.json ? cli_probe_json(p) : cli_probe_text(p));
    return p.connected ? CliExit::Ok : CliExit::NoConnection;
}

CliProbe cli_probe_opened(const CliTarget& target, int status, int bootRounds)
{
    CliProbe p;
    p.lan = target.IsLan();
    p.port = target.Name();
    p.status = status;
    p.text = target.IsLan() ? connect_lan_status_text(status) : connect_serial_status_text(status);
    p.connected = status == cConnectManager::Connected;
    if (!p.connected)
        p.why = !target.resolveError.empty()
            ? target.resolveError
            : cli_no_connection_text(p.lan, status, bootRounds, ConnectManager.OpenErrno(),
                                     target.port, ConnectManager.AnswerDamaged());
    return p;
}

std::string cli_probe_text(const CliProbe& p)
{
    std::string line = p.lan ? "LAN " + p.port : p.port;
    // The manager's own text ("Connection faild!") beside the reason in
    // words says nothing new: only when asked for.
    if (p.connected || p.verbose)
        line += ": " + p.text + " (status " + std::to_string(p.status) + ")";
    if (p.connected)
        line += ", " + cli_device_text(p.btl, p.hw);
    else if (!p.why.empty())
        line += ": " + p.why;
    return line;
}

std::string cli_probe_json(const CliProbe& p)
{
    ordered_json j;
    j["event"] = "probe";
    j["transport"] = p.lan ? "lan" : "serial";
    j["connection"] = p.port;
    j["status"] = p.status;
    j["text"] = p.text;
    j["connected"] = p.connected;
    j["update_mode"] = p.connected && cli_hw_update_mode(p.hw);
    if (p.connected) {
        j["btl"] = p.btl;
        j["hw"] = cli_hw_word(p.hw);
    } else {
        j["reason"] = p.why;
    }
    return json_one_line(j);
}
