// The command-line program zq_update without its entry point: the program's
// help and the dispatch to its commands (info, ports, probe, write, station,
// report), each in a unit of its own (CliInfo, CliPorts, CliProbe, CliWrite,
// CliStation, CliReportCmd) with its options, its setup and its run. The
// entry point (zq_update.cpp) supplies the streams, whether standard output
// is a terminal, and Ctrl+C (CliIo.h); tests call zq_update_main in-process
// the same way.
//
// A failure reason is handed back as everywhere in the program: the function
// returns bool (true: it worked) or its result, and writes the reason into a
// `std::string* why` given last, only on failure. A command's run returns CliExit; only
// zq_update_main turns it into the process's int.
#ifndef CLIAPP_H
#define CLIAPP_H

#include "CliIo.h"

// Runs one command line; returns the exit status (a CliExit's value).
int zq_update_main(int argc, const char* const* argv, const CliIo& io);

#endif
