/*
 * Estimates how long a write takes and lays out the plan of a dry run as text or as a JSON object.
 * cli_estimate_seconds works from the block counts, the kind of link and the boot requests. Both
 * plan functions take the estimate as an argument, so the caller must give cli_plan_text the
 * bootRounds it was computed with, or the note about them will not match the time.
 */
#include "CliPlan.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "CliProgress.h"
#include "CliSchema.h"
#include "CliText.h"

using nlohmann::ordered_json;

double cli_estimate_seconds(const std::vector<CliSystemInfo>& systems, bool lan, int bootRounds)
{
    // A Block frame: header, address, 256 data bytes, checksum; its answer
    // 4 bytes. The round trip is what a device takes to store a block.
    const double frameBytes = 4 + 4 + 256 + 4 + 4;
    // 272 bytes at 10 bits each take about 23.6 ms; on a LAN just the round trip counts.
    const double wireSeconds = lan ? 0 : frameBytes * 10 / 115200.0;
    const double roundTrip = lan ? 0.004 : 0.006;
    // "UPDATE" and its 200 ms pause, then per request a Start frame with its
    // answer, the 500 ms pause and an identification with its answer.
    double seconds = bootRounds > 0 ? 0.2 + bootRounds * (0.5 + 2 * (wireSeconds + roundTrip)) : 0;
    // Two frames beyond the blocks and one second per system, with each frame costed at full Block
    // size: 100 blocks take 102 * 29.6 ms + 1 s, about 4.0 s, on serial and about 1.4 s on a LAN.
    for (const CliSystemInfo& s : systems)
        seconds += (s.blocks + 2) * (wireSeconds + roundTrip) + 1.0;
    return seconds;
}

std::string cli_plan_text(const std::string& connection, unsigned btl, unsigned hw,
                          const std::vector<CliSystemInfo>& systems, double estimate,
                          int bootRounds)
{
    std::string t = "dry run: device at " + connection + ": boot loader V" + std::to_string(btl) +
        ", hardware word " + cli_hw_text(hw) + "\n";
    int k = 0;
    for (const CliSystemInfo& s : systems)
        t += "  " + std::to_string(++k) + ". " + s.name + " V" + std::to_string(s.sw) + ": " +
            std::to_string(s.blocks) + " blocks, " + std::to_string(s.bytes) +
            " programmed bytes, End checksum " + cli_hex(s.checksum) + "\n";
    t += "estimated time on this link: " + cli_duration_text(estimate);
    if (bootRounds > 0)
        t += " (with the " + std::to_string(bootRounds) +
            " boot requests the device needed: the dry run resets it, so the write needs "
            "them again)";
    return t;
}

nlohmann::ordered_json cli_plan_json(const std::string& connection, unsigned btl, unsigned hw,
                                     const std::vector<CliSystemInfo>& systems, double estimate)
{
    ordered_json j;
    j["event"] = "plan";
    j["connection"] = connection;
    j["btl"] = btl;
    j["hw"] = cli_hw_word(hw);
    ordered_json list = ordered_json::array();
    for (const CliSystemInfo& s : systems)
        list.push_back(ordered_json{{"system", s.name},
                                    {"sw", s.sw},
                                    {"blocks_total", s.blocks},
                                    {"bytes", s.bytes},
                                    {"checksum", cli_hex(s.checksum)}});
    j["systems"] = list;
    // Rounded to tenths of a second: 4.26 becomes 42.6, then 43, then 4.3.
    j["estimate_seconds"] = std::round(estimate * 10) / 10;
    return j;
}
