#include "CliHelp.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

namespace {

// Where the descriptions of options and commands start.
const size_t DescColumn = 24;

// "  left          description", the description wrapped in its column (on
// the next line when the left part reaches into it); line feeds in the
// description start new lines in the column.
std::string two_columns(const std::string& left, const std::string& desc)
{
    std::string out = "  " + left;
    if (desc.empty())
        return out + "\n";
    if (out.size() + 1 > DescColumn)
        out += "\n" + std::string(DescColumn, ' ');
    else
        out.resize(DescColumn, ' ');
    std::istringstream lines(desc);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        if (!first)
            out += std::string(DescColumn, ' ');
        // Wrapped as if it stood in the column from the start of the line.
        const std::string wrapped =
            cli_wrap_line(std::string(DescColumn, ' ') + line, CliHelpWidth, DescColumn);
        out += wrapped.substr(DescColumn) + "\n";
        first = false;
    }
    return out;
}

class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter()
    {
        column_width(DescColumn);
        label("SUBCOMMAND", "COMMAND");
    }

    std::string make_option(const CLI::Option* opt, bool positional) const override
    {
        return two_columns(make_option_name(opt, positional) + make_option_opts(opt),
                           make_option_desc(opt));
    }

    // "-q, --quiet": the names apart, as the manual page's maker reads them.
    std::string make_option_name(const CLI::Option* opt, bool positional) const override
    {
        std::string name = CLI::Formatter::make_option_name(opt, positional);
        for (size_t at = name.find(','); at != std::string::npos; at = name.find(',', at + 2))
            name.replace(at, 1, ", ");
        return name;
    }

    std::string make_subcommand(const CLI::App* sub) const override
    {
        return two_columns(sub->get_name(), sub->get_description());
    }

    // The commands under one heading, whatever group they were added in;
    // option groups (the connection) as groups of options, with whether one
    // of them is required.
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode) const override
    {
        std::string groups, commands;
        for (const CLI::App* sub : app->get_subcommands({})) {
            if (!sub->get_name().empty()) {
                commands += make_subcommand(sub);
                continue;
            }
            const std::vector<const CLI::Option*> opts =
                sub->get_options([sub](const CLI::Option* o) {
                    return !o->get_group().empty() && o != sub->get_help_ptr() &&
                        o != sub->get_help_all_ptr();
                });
            if (opts.empty())
                continue;
            std::string title = sub->get_group();
            if (sub->get_require_option_min() == 1 && sub->get_require_option_max() == 1)
                title += " (exactly one of them)";
            groups += "\n" + title + ":\n";
            if (!sub->get_description().empty())
                groups += cli_wrap_lines("  " + sub->get_description()) + "\n";
            for (const CLI::Option* o : opts)
                groups += make_option(o, false);
        }
        if (!commands.empty())
            commands = "\nCommands:\n" + commands;
        return groups + commands;
    }

    std::string make_description(const CLI::App* app) const override
    {
        return cli_wrap_lines(CLI::Formatter::make_description(app));
    }

    // The footer ends the help with its last line, no blank line after it.
    std::string make_footer(const CLI::App* app) const override
    {
        std::string footer = app->get_footer();
        while (!footer.empty() && footer.back() == '\n')
            footer.pop_back();
        return footer.empty() ? footer : cli_wrap_lines(footer) + "\n";
    }
};

} // namespace

std::string cli_exit_status_text(const std::vector<CliExit>& statuses, const std::string& command)
{
    // "  130  " and the meaning wrapped behind it.
    const size_t indent = 7;
    std::string text = "Exit status:\n";
    for (const CliExitStatusRow& row : cli_exit_status_table()) {
        if (!statuses.empty() &&
            std::find(statuses.begin(), statuses.end(), row.status) == statuses.end())
            continue;
        std::string line = "  " + std::to_string(static_cast<int>(row.status));
        line.resize(indent, ' ');
        text += cli_wrap_line(line + cli_exit_status_meaning(row, command), CliHelpWidth, indent) +
            "\n";
    }
    return text;
}

void cli_help_setup(CLI::App& app)
{
    app.formatter(std::make_shared<HelpFormatter>());
}

void cli_help_footer(CLI::App& command, const std::string& notes,
                     const std::vector<CliExit>& statuses, const std::vector<std::string>& examples)
{
    std::string footer;
    if (!notes.empty())
        footer += notes + (notes.back() == '\n' ? "\n" : "\n\n");
    footer += cli_exit_status_text(statuses, command.get_name());
    if (!examples.empty()) {
        footer += "\nExamples:\n";
        for (const std::string& e : examples)
            footer += "  " + e + "\n";
    }
    command.footer(footer);
}

std::string cli_command_list(const CLI::App& app)
{
    std::string list;
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name().empty())
            continue;
        list += (list.empty() ? "" : ", ") + sub->get_name();
    }
    return list;
}
