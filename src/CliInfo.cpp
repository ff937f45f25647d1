/*
 * Registers the info command and prints the systems found in an update file, as text or as one
 * JSON document. cli_info_setup binds the options to a CliInfoOptions, which cli_info_run reads
 * once the command line is parsed. The run loads the file, turns its systems into CliSystemInfo
 * values and passes these to cli_info_text or cli_info_json, which build a string and print
 * nothing. Results go to io.out, the reason for a failed load and the warning to io.err.
 */
#include "CliInfo.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "CliIo.h"
#include "CliHelp.h"
#include "CliSession.h"
#include "CliText.h"
#include "RunRecord.h"

using nlohmann::ordered_json;

// The parser writes into o through references while it parses, so o must outlive the parse.
CLI::App* cli_info_setup(CLI::App& app, CliInfoOptions& o)
{
    CLI::App* info = app.add_subcommand(
        "info",
        "List the destination systems of an update file: name, software version, "
        "hardware value, flash range and addressing, programmed bytes, Block frames "
        "and End checksum");
    // The empty type name keeps CLI11 from adding its own type label to FILE in the help.
    info->add_option("FILE", o.file, "Intel HEX update file")->required()->type_name("");
    info->add_flag("--json", o.json, "One JSON document instead of text");
    cli_help_footer(
        *info, "", {CliExit::Ok, CliExit::Usage},
        {"zq_update info fw.hex", "zq_update info fw.hex --json | jq '.systems[].name'"});
    return info;
}

CliExit cli_info_run(const CliIo& io, const CliInfoOptions& o)
{
    const CliSession session(io, CliVerbosity::Normal);
    CliLoadedFile file;
    std::string why;
    if (!cli_load_file(o.file, file, &why)) {
        // With --json a failed load still puts a document on standard output; the plain sentence
        // goes to standard error in both modes.
        if (o.json)
            cli_print_line(io.out, cli_load_failure_json(o.file, file.load, why));
        cli_print_line(io.err, "zq_update: " + why);
        return CliExit::Usage;
    }
    // A file that may be cut off is still listed and ends with Ok.
    if (!file.warning.empty())
        cli_print_line(io.err, "zq_update: warning: " + file.warning);
    const std::vector<CliSystemInfo> list = cli_system_infos(file.systems);
    cli_print_line(
        io.out, o.json ? cli_info_json(o.file, list, file.warning) : cli_info_text(o.file, list));
    return CliExit::Ok;
}

std::string cli_info_text(const std::string& path, const std::vector<CliSystemInfo>& systems)
{
    std::string t = path + ": " + std::to_string(systems.size()) + " destination system" +
        (systems.size() == 1 ? "" : "s") + "\n";
    int k = 0;
    for (const CliSystemInfo& s : systems) {
        k++;
        // The end address sets the width for both ends of the range: an end of 0x01FFFF asks for
        // six digits, 0x01000000 for eight.
        const int digits = s.flashEnd > 0xFFFFFF ? 8 : 6;
        t += std::to_string(k) + ". " + s.name + "\n";
        t += "   software version  " + std::to_string(s.sw) + "\n";
        t += "   hardware value    " + cli_hex(s.hw, 4) + " (" + std::to_string(s.hw) + ")\n";
        t += "   flash range       " + cli_hex(s.flashStart, digits) + ".." +
            cli_hex(s.flashEnd, digits) + (s.word ? ", word addressing" : ", byte addressing") +
            "\n";
        t += "   programmed bytes  " + std::to_string(s.bytes) + "\n";
        t += "   Block frames      " + std::to_string(s.blocks) + "\n";
        t += "   End checksum      " + cli_hex(s.checksum) + "\n";
        if (s.undelivered)
            t += "   not deliverable   " + std::to_string(s.undelivered) +
                " programmed bytes at the end of the flash range fit no block;"
                " a write refuses this system\n";
    }
    return t;
}

std::string cli_info_json(const std::string& path, const std::vector<CliSystemInfo>& systems,
                          const std::string& warning)
{
    // ordered_json writes the keys in the order they are set here, so moving a line changes the
    // output.
    ordered_json j;
    j["event"] = "info";
    j["file"] = path;
    ordered_json list = ordered_json::array();
    for (const CliSystemInfo& s : systems) {
        ordered_json o;
        o["system"] = s.name;
        o["sw"] = s.sw;
        o["system_hw"] = s.hw;
        o["flash_start"] = s.flashStart;
        o["flash_end"] = s.flashEnd;
        o["addressing"] = s.word ? "word" : "byte";
        o["bytes"] = s.bytes;
        o["blocks_total"] = s.blocks;
        o["checksum"] = cli_hex(s.checksum);
        // Written even when 0, unlike the text, which then drops its line.
        o["undelivered"] = s.undelivered;
        list.push_back(o);
    }
    j["systems"] = list;
    if (!warning.empty())
        j["warning"] = warning;
    return json_one_line(j);
}
