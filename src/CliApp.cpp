#include "CliApp.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "CliExit.h"
#include "CliHelp.h"
#include "CliInfo.h"
#include "CliPorts.h"
#include "CliProbe.h"
#include "CliReportCmd.h"
#include "CliStation.h"
#include "CliText.h"
#include "CliWrite.h"

namespace {

// The options of every command, each command's own.
struct Options {
    CliInfoOptions info;
    CliPortsOptions ports;
    CliProbeOptions probe;
    CliWriteOptions write;
    CliStationOptions station;
    CliReportOptions report;
};

// A command on the command line and what runs it.
struct Command {
    CLI::App* app;
    std::function<CliExit()> run;
};

std::vector<Command> add_commands(CLI::App& app, Options& o, const CliIo& io)
{
    return {
        {cli_info_setup(app, o.info), [&] { return cli_info_run(io, o.info); }},
        {cli_ports_setup(app, o.ports), [&] { return cli_ports_run(io, o.ports); }},
        {cli_probe_setup(app, o.probe), [&] { return cli_probe_run(io, o.probe); }},
        {cli_write_setup(app, o.write), [&] { return cli_write_run(io, o.write); }},
        {cli_station_setup(app, o.station), [&] { return cli_station_run(io, o.station); }},
        {cli_report_setup(app, o.report), [&] { return cli_report_run(io, o.report); }},
    };
}

// `help [COMMAND]`, added last so that it is listed last, and the program's
// own help after the commands.
void add_help(CLI::App& app, std::string& topic)
{
    CLI::App* help = app.add_subcommand(
        "help", "Print this help, or with a command that command's help (as COMMAND --help)");
    help->add_option("COMMAND", topic, "The command")->type_name("");
    app.footer(cli_exit_status_text() +
               "\nzq_update help COMMAND (or zq_update COMMAND --help) tells a command's options, "
               "exit statuses and examples.\n"
               "\nExamples:\n"
               "  zq_update info fw.hex\n"
               "  zq_update probe --lan 192.168.1.8\n"
               "  zq_update write fw.hex --lan 192.168.1.8\n"
               "  zq_update write fw.hex --serial /dev/ttyUSB0 --json --log update.log\n"
               "  zq_update station fw.hex --lan 192.168.1.8 --log line3.log\n"
               "  zq_update report line3.log\n");
}

bool is_command(const CLI::App& app, const std::string& name)
{
    for (const CLI::App* sub : app.get_subcommands({}))
        if (!name.empty() && sub->get_name() == name)
            return true;
    return false;
}

CliExit usage(const CliIo& io, const CLI::App& app, const std::string& text)
{
    cli_print_line(io.err, "zq_update: " + text + "; the commands are: " + cli_command_list(app));
    return CliExit::Usage;
}

// The arguments as the parser takes them: the command comes first, and
// `help [COMMAND]` is the same as `[COMMAND] --help`. False with the reason
// for a command line that names no command the program has.
bool command_line(const CLI::App& app, int argc, const char* const* argv,
                  std::vector<const char*>& args, std::string* why)
{
    args.assign(argv, argv + argc);
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc < 2) {
        *why = "a command is required";
        return false;
    }
    if (first == "help" && (argc < 3 || argv[2][0] != '-')) {
        if (argc > 3) {
            *why = "help takes one command at most";
            return false;
        }
        if (argc == 3 && !is_command(app, argv[2])) {
            *why = "unknown command '" + std::string(argv[2]) + "'";
            return false;
        }
        args = {argv[0]};
        if (argc == 3)
            args.push_back(argv[2]);
        args.push_back("--help");
    } else if ((first.empty() || first[0] != '-') && !is_command(app, first)) {
        *why = "unknown command '" + first + "'";
        return false;
    }
    return true;
}

// What the parser says of a command line it does not take, or its help
// and version; the exit status.
CliExit parse_error(const CliIo& io, const CLI::App& app, const CLI::ParseError& e)
{
    // Options alone, no command ("zq_update --json").
    if (app.get_subcommands().empty() && dynamic_cast<const CLI::RequiredError*>(&e))
        return usage(io, app, "a command is required");
    std::ostringstream out, err;
    const int rc = app.exit(e, out, err);
    fputs(out.str().c_str(), io.out);
    fputs(err.str().c_str(), io.err);
    fflush(io.out);
    fflush(io.err);
    return rc == 0 ? CliExit::Ok : CliExit::Usage;
}

CliExit run(int argc, const char* const* argv, const CliIo& io)
{
    CLI::App app("Writes firmware update files (Intel HEX) into devices over LAN (TCP, port 10001 "
                 "unless given) or a serial port, as the update program's window does.",
                 "zq_update");
    cli_help_setup(app);
    app.set_version_flag("-V,--version", std::string("zq_update ") + ZQ_VERSION,
                         "Print the program's version and exit");
    app.require_subcommand(1);
    Options o;
    const std::vector<Command> commands = add_commands(app, o, io);
    std::string helpTopic;
    add_help(app, helpTopic);

    std::vector<const char*> args;
    std::string why;
    if (!command_line(app, argc, argv, args, &why))
        return usage(io, app, why);
    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::ParseError& e) {
        return parse_error(io, app, e);
    }
    for (const Command& c : commands)
        if (*c.app)
            return c.run();
    // Only `help` parsed without becoming --help ("help -- write").
    return usage(io, app, "help takes a command name, as zq_update help write");
}

} // namespace

int zq_update_main(int argc, const char* const* argv, const CliIo& io)
{
    return static_cast<int>(run(argc, argv, io));
}
