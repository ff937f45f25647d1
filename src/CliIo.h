// The program's streams and what the entry point (or a test) gives every
// command: whether standard output is a terminal, Ctrl+C, the host resolver,
// standard input for a station's scanned lines.
#ifndef CLIIO_H
#define CLIIO_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct CliIo {
    FILE* out = stdout;       // the program's own output only
    FILE* err = stderr;       // messages and the core's diagnostic lines
    bool terminal = false;    // `out` is a terminal: progress bar instead of plain lines
    int width = 80;           // its columns
    bool errTerminal = false; // `err` shows on the same terminal as `out`
    // True once the user asked the write to stop (Ctrl+C). Unset: never.
    std::function<bool()> stopRequested;
    // Called with true just before a write starts talking to the device and
    // with false after it closed the port: the entry point turns Ctrl+C into
    // a stop request only in between (elsewhere it ends the program at once).
    std::function<void(bool)> catchInterrupt;
    // Looks up a LAN host's IPv4 address (most significant byte first);
    // false with the reason when it has none. Unset: the system's resolver.
    std::function<bool(const std::string& host, unsigned char address[4], std::string* why)>
        resolve;
    // Standard input, for `station`'s scanned lines; `inTerminal`: it is a
    // terminal (the station then asks for every unit).
    FILE* in = stdin;
    bool inTerminal = false;
    // Reads one line of `in`: 1 read, 0 end of input, -1 a stop request came
    // while waiting. Unset: a plain blocking read of `in`.
    std::function<int(std::string& line)> readLine;
    // Standard input a terminal: takes what was typed since the last read
    // and flushes it: its lines, each ending in "\n", the last one without
    // when it was unfinished. Unset: nothing is dropped.
    std::function<std::vector<std::string>()> takePending;
};

#endif
