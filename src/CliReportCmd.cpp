/*
 * Declares the `report` subcommand to CLI11, with its options stored straight into the caller's
 * CliReportOptions, and later runs the record summary on them.
 */
#include "CliReportCmd.h"

#include <CLI/CLI.hpp>

#include "CliIo.h"
#include "CliHelp.h"
#include "CliRecordReport.h"

CLI::App* cli_report_setup(CLI::App& app, CliReportOptions& o)
{
    CLI::App* report = app.add_subcommand(
        "report",
        "Sum up run records (record files, --log files, gathered --json output): "
        "per device and system the latest result; totals");
    // CLI11 fills `o.records` and `o.format` by reference during the parse, so `o` must outlive
    // it; an omitted --format leaves the preset "text".
    report->add_option("RECORD", o.records, "Record file")->required()->type_name("");
    report->add_option("--format", o.format, "text (a table), csv or json")
        ->check(CLI::IsMember({"text", "csv", "json"}))
        ->type_name("FORMAT");
    cli_help_footer(*report, "", {CliExit::Ok, CliExit::Failed, CliExit::Usage},
                    {"zq_update report ZQS_Update.log line3.log",
                     "zq_update report logs/*/*.jsonl --format csv > rollout.csv"});
    return report;
}

CliExit cli_report_run(const CliIo& io, const CliReportOptions& o)
{
    return static_cast<CliExit>(cli_record_report(o.records, o.format, io.out, io.err));
}
