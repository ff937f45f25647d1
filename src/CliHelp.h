// The help of zq_update, as its argument parser (CLI11) lays it out, wrapped
// at 80 columns: the program's help, each command's help (with the exit
// statuses it can end with and its examples at the end), and the manual
// page, which is made from that help. Every command gets the same layout by
// being added to the program after cli_help_setup and giving its footer
// through cli_help_footer.
#ifndef CLIHELP_H
#define CLIHELP_H

#include <string>
#include <vector>

#include "CliExit.h"
#include "CliText.h"

namespace CLI {
class App;
}

// Gives the program (and every command added to it afterwards) the help's
// layout.
void cli_help_setup(CLI::App& app);

// The end of a command's help: `notes` (paragraphs, may be empty), the exit
// statuses it can end with in its own words (cli_exit_status_text), and its
// examples, one command line each.
void cli_help_footer(CLI::App& command, const std::string& notes,
                     const std::vector<CliExit>& statuses,
                     const std::vector<std::string>& examples);

// The commands of the program in the order they were added: "info, ports,
// probe, write, station, report, help".
std::string cli_command_list(const CLI::App& app);

// "Exit status:" and one status a line ("  3    no connection: ..."),
// wrapped at 80 columns: the whole table when `statuses` is empty, else
// those statuses in the words of `command`.
std::string cli_exit_status_text(const std::vector<CliExit>& statuses = {},
                                 const std::string& command = std::string());

#endif
