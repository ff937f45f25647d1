// The plan of a dry run: what a write of the loaded file would send to the
// device that identified itself, and how long it would take on this link.
#ifndef CLIPLAN_H
#define CLIPLAN_H

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CliLoad.h"

// What a write of these systems takes on this link, in seconds: the frames
// on the wire (serial: 115200 baud, 10 bits a byte), a round trip per frame,
// and the device's pause after every system; and `bootRounds` boot requests
// first (each a Start frame, a 500 ms pause and an identification). A dry run
// that needed them leaves the device reset, so the write will need them too.
double cli_estimate_seconds(const std::vector<CliSystemInfo>& systems, bool lan,
                            int bootRounds = 0);

// The plan of a dry run: the device's identity, then one line per system
// (name, blocks, programmed bytes, End checksum) and the estimate.
std::string cli_plan_text(const std::string& connection, unsigned btl, unsigned hw,
                          const std::vector<CliSystemInfo>& systems, double estimate,
                          int bootRounds = 0);
// The same as one JSON event: {"event":"plan",...}.
nlohmann::ordered_json cli_plan_json(const std::string& connection, unsigned btl, unsigned hw,
                                     const std::vector<CliSystemInfo>& systems, double estimate);

#endif
