// Command line of the simulated device.
#ifndef ZQ_SIM_OPTIONS_H
#define ZQ_SIM_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

struct SimOptions {
    // transport
    bool pty = false;
    std::string tcpAddress = "127.0.0.1";
    uint16_t tcpPort = 10001;
    std::string link; // pty: symbolic link to the slave

    // output
    std::string logFile; // empty: standard error
    std::string outDir;  // empty: sessions are not stored

    // identity
    uint16_t btlVersion = 0x0100;
    uint16_t hwWord = 0x0001; // bits 0-14; bit 15 is the update-mode flag
    // Another device behind the same address: the hardware word from the
    // second connection on (or after a restart over the pty).
    bool nextHw = false;
    uint16_t nextHwWord = 0;
    unsigned bootStarts = 1; // boot Start frames before update mode
    bool neverUpdate = false;

    // fault injection
    unsigned noise = 0;        // bytes before every answer
    bool split = false;        // answers byte by byte, ~1 ms apart
    unsigned trickleMs = 0;    // answers byte by byte, this far apart (0: off)
    unsigned ackDelayMs = 0;   // before every acknowledgement or refusal
    unsigned startDelayMs = 0; // before the acknowledgement of a model Start
    unsigned dropAckBlock = 0; // 1-based block of a session; 0 = off
    unsigned refuseBlock = 0;  // 1-based block of a session; 0 = off
    bool refuseEnd = false;
    std::vector<uint16_t> refuseStart; // hardware versions
    bool silent = false;
    unsigned closeAfterBlocks = 0; // 0 = off
    bool badIdChecksum = false;
    // Sessions (numbered from 1 over the device's life) that the session
    // faults above (--drop-ack, --refuse-block, --refuse-end, --close-after)
    // hit; empty: every session.
    std::vector<unsigned> faultSessions;

    // TCP: after a reset the device drops the connection and refuses new ones
    // for this long, as a device that restarts (0: off).
    unsigned resetDownMs = 0;

    unsigned frameTimeoutMs = 1000; // an unfinished frame or text line is given up after this
    uint32_t noiseSeed = 1;
};

// Parses argv. Returns 0 to run, 1 when --help was printed (exit 0), and 2 on
// an error, with the message in *error.
int sim_parse_options(int argc, char** argv, SimOptions* opt, std::string* error);

// The text of --help.
std::string sim_help_text();

#endif
