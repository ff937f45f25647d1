/*
 * Turns the state of a running write into short terminal text. cli_progress_line clamps the
 * percentage, has the rate and the time left formatted by the two functions above it, then tries
 * four sets of figures, fullest first, until one leaves room for a bar. When none does,
 * cli_first_that_fits picks a line without a bar. The functions share no state, so they can be
 * called in any order.
 */
#include "CliProgress.h"

#include <algorithm>
#include <cmath>

#include "CliText.h"

std::string cli_rate_text(double bps)
{
    // Written as a negation so that NaN ends here too and does not reach the cast to int below.
    if (!(bps > 0))
        return "0 B/s";
    if (bps < 1000)
        return std::to_string(static_cast<int>(bps)) + " B/s";
    if (bps < 1e6)
        return cli_fixed1(bps / 1e3) + " kB/s";
    return cli_fixed1(bps / 1e6) + " MB/s";
}

std::string cli_duration_text(double seconds)
{
    if (!(seconds > 0))
        seconds = 0;
    // 359999 seconds is 99:59:59, the longest text wanted; the cap also stops an infinite estimate
    // before the cast to long.
    if (seconds > 359999)
        seconds = 359999;
    // Rounded up, so 0.2 seconds left reads 0:01 and 0:00 appears at zero alone.
    const long s = static_cast<long>(std::ceil(seconds));
    char buf[32];
    if (s >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}


std::string cli_progress_line(const std::string& label, int percent, uint32_t blocks,
                              uint32_t totalBlocks, double bps, double secondsLeft, int width)
{
    percent = std::max(0, std::min(100, percent));
    char pct[8];
    snprintf(pct, sizeof pct, "%3d%%", percent);
    const std::string blockText =
        std::to_string(blocks) + "/" + std::to_string(totalBlocks) + " blocks";
    const std::string rate = bps > 0 ? cli_rate_text(bps) : std::string();
    const std::string left = bps > 0 ? cli_duration_text(secondsLeft) + " left" : std::string();
    // The longest each figure gets, so that the bar keeps its length while
    // they grow.
    const size_t totalDigits = std::to_string(totalBlocks).size();
    const size_t blocksLongest = 2 * totalDigits + std::string("/ blocks").size();
    const size_t rateLongest = std::string("999.9 kB/s").size();
    const size_t leftLongest = std::string("99:99 left").size();

    // What is dropped first on a narrow terminal: the rate, then the blocks,
    // then the time left; the bar shrinks from 40 columns to 10 before each
    // step, then down to 3, then goes; the label goes last but one.
    struct Figures {
        bool blocks, rate, left;
    };
    const Figures sets[] = {
        {true, true, true}, {true, false, true}, {false, false, true}, {false, false, false}};
    const int room = std::max(0, width - 1);
    for (const Figures& f : sets) {
        std::string stats = pct;
        size_t longest = 4;
        if (f.blocks) {
            stats += "  " + blockText;
            longest += 2 + blocksLongest;
        }
        if (f.rate && !rate.empty())
            stats += "  " + rate;
        // The room is set aside even while no rate is known, so the bar does not jump when the
        // first one arrives.
        if (f.rate)
            longest += 2 + rateLongest;
        if (f.left && !left.empty())
            stats += "  " + left;
        if (f.left)
            longest += 2 + leftLongest;
        const bool last = !f.blocks && !f.left;
        const int minBar = last ? 3 : 10;
        // The 4 is " [" and "] ". With a 5-character label and 120 blocks in all, the full set
        // needs 5 + 4 + 44 = 53 columns: a width of 80 leaves a bar of 26, while a width of 60
        // leaves 6, so the rate goes and the bar gets 18.
        const int fixed =
            static_cast<int>(label.size()) + 4 + static_cast<int>(std::max(longest, stats.size()));
        const int barWidth = std::min(40, room - fixed);
        if (barWidth < minBar)
            continue;
        const int filled = barWidth * percent / 100;
        return label + " [" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(barWidth - filled), '-') + "] " + stats;
    }
    return cli_first_that_fits({label + " " + pct, std::string(pct)}, room);
}

std::string cli_first_that_fits(const std::vector<std::string>& forms, int room)
{
    for (const std::string& f : forms)
        if (static_cast<int>(f.size()) <= room)
            return f;
    std::string last = forms.empty() ? std::string() : forms.back();
    if (static_cast<int>(last.size()) > room)
        last.resize(static_cast<size_t>(std::max(0, room)));
    return last;
}
