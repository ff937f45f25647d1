/*
 * Answers questions about how a command ended from two constant tables: one gives the help words
 * for each exit status, the other ties each write outcome to its status and word. Status and word
 * lookups both go through outcome_row, so they come from the same row and cannot drift apart. The
 * record-lost and unit-word variants build on the plain lookups and change a single case each.
 */
#include "CliExit.h"

namespace {

// Rows are handed out in this order. The names in the inner lists are compared exactly with the
// command's name, so a misspelt one silently yields the general words; an empty list means that
// every command uses them. The vector is filled during static initialisation, so initialisers in
// other source files must not rely on it.
const std::vector<CliExitStatusRow> ExitStatusTable = {
    {CliExit::Ok,
     "success",
     {{"info", "the file loaded; its systems are listed"},
      {"ports", "listed (also when there are none)"},
      {"probe", "the device answered in update mode"},
      {"write",
       "every system written and confirmed by the device (with --dry-run: the plan shown, "
       "nothing written)"},
      {"station", "every unit passed"},
      {"report", "every device's latest result for every system is successful"}}},
    {CliExit::Failed,
     "at least one system failed (write), a unit failed (station), or a device is not "
     "fully updated (report)",
     {{"write", "at least one system failed"},
      {"station",
       "a unit failed (also one not reached, or another device than --expect-hw or "
       "--expect-btl name), a scan was refused, or the line stopped after --max-failures "
       "failed units in a row"},
      {"report",
       "a device's latest result for a system is not successful, or no device is "
       "recorded"}}},
    {CliExit::Usage,
     "bad usage (an unknown command or option, a malformed --lan), an update file that does "
     "not load, or a record file that cannot be written",
     {{"info",
       "bad usage, or the file does not load (the reason, with the failing line, on standard "
       "error)"},
      {"ports", "bad usage"},
      {"probe", "bad usage (a malformed --lan HOST[:PORT], both --lan and --serial)"},
      {"write",
       "bad usage, an update file that does not load or does not match --expect-sha256, or "
       "a record file that cannot be written; nothing was opened"},
      {"station",
       "bad usage, an update file that does not load or does not match --expect-sha256, or "
       "a record file that cannot be written; nothing was opened"},
      {"report", "bad usage, or a record file that cannot be read (the others are reported)"}}},
    {CliExit::NoConnection,
     "no connection: the device did not answer in update mode, or its host name does not "
     "resolve",
     {}},
    {CliExit::WrongDevice,
     "wrong device: it reports another hardware word or boot loader than --expect-hw or "
     "--expect-btl name; nothing written, device reset",
     {}},
    {CliExit::RecordLost,
     "record not written: the write succeeded, every system confirmed, but its lines could "
     "not be appended to the --log file (full disk, removed folder); the reason on standard "
     "error and in the end event",
     {{"station",
       "every unit passed, but a unit's record line could not be appended to the --log "
       "file; said on standard error at that unit"}}},
    {CliExit::Interrupted,
     "stopped (Ctrl+C, SIGTERM, SIGHUP or standard output closed): no End sent, device "
     "reset, port closed",
     {{"probe",
       "stopped while connecting (Ctrl+C, SIGTERM or SIGHUP): device reset, port "
       "closed"},
      {"station",
       "stopped during a unit (as write); Ctrl+C between units ends the station with its "
       "totals and status 0, 1 or 5"}}},
};

} // namespace

// The reference is to the table itself, which lives as long as the program, so a caller may keep
// it.
const std::vector<CliExitStatusRow>& cli_exit_status_table()
{
    return ExitStatusTable;
}

std::string cli_exit_status_meaning(const CliExitStatusRow& row, const std::string& command)
{
    // The first match wins. For the Failed row, "write" gives "at least one system failed", while
    // "probe" has no entry there and gets the row's general meaning.
    for (const auto& own : row.byCommand)
        if (own.first == command)
            return own.second;
    return row.meaning;
}

namespace {

// Each outcome of a write: its exit status and its word.
struct OutcomeRow {
    CliOutcome outcome;
    CliExit exit;
    const char* word;
};
// Ok and DryRun share exit status 0, so only the word tells them apart. The Failed row must stay
// second, because outcome_row falls back to it by index. A new CliOutcome value needs a row here,
// or it is reported as failed.
const OutcomeRow Outcomes[] = {
    {CliOutcome::Ok, CliExit::Ok, "ok"},
    {CliOutcome::Failed, CliExit::Failed, "failed"},
    {CliOutcome::NoConnection, CliExit::NoConnection, "no connection"},
    {CliOutcome::Interrupted, CliExit::Interrupted, "interrupted"},
    {CliOutcome::WrongDevice, CliExit::WrongDevice, "wrong device"},
    {CliOutcome::DryRun, CliExit::Ok, "dry run"},
};

const OutcomeRow& outcome_row(CliOutcome outcome)
{
    for (const OutcomeRow& row : Outcomes)
        if (row.outcome == outcome)
            return row;
    // An outcome without a row counts as a failure, so it can never pass for a success.
    return Outcomes[1]; // failed
}

} // namespace

CliExit cli_exit_status(CliOutcome outcome)
{
    return outcome_row(outcome).exit;
}

CliExit cli_exit_status(CliOutcome outcome, bool recordLost)
{
    // The test is on the status, not the outcome, so everything that maps to Ok is affected,
    // DryRun included. With a lost record, Ok (0) becomes RecordLost (5), while NoConnection stays
    // 3.
    const CliExit status = cli_exit_status(outcome);
    return recordLost && status == CliExit::Ok ? CliExit::RecordLost : status;
}

const char* cli_outcome_word(CliOutcome outcome)
{
    return outcome_row(outcome).word;
}

const char* cli_unit_word(CliOutcome outcome)
{
    // Only NoConnection is reworded; the other outcomes keep the word from the table, so a change
    // there shows up here as well.
    return outcome == CliOutcome::NoConnection ? "not reached" : cli_outcome_word(outcome);
}
