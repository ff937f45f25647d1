// The pieces of the progress bar that a write draws on a terminal: the rate,
// the time left, and the bar line itself for a given width.
#ifndef CLIPROGRESS_H
#define CLIPROGRESS_H

#include <cstdint>
#include <string>
#include <vector>

std::string cli_rate_text(double bytesPerSecond); // "812 B/s", "11.2 kB/s", "1.5 MB/s"
std::string cli_duration_text(double seconds);    // "0:07", "12:34", "1:02:03"
// The bar line: label, bar, percentage, blocks, rate and time left (rate and
// time left only when rate > 0) in width - 1 columns: on a narrow terminal
// the rate, the blocks and the time left are left out and the bar shrinks,
// rather than a word being cut.
std::string cli_progress_line(const std::string& label, int percent, uint32_t blocks,
                              uint32_t totalBlocks, double bytesPerSecond, double secondsLeft,
                              int width);
// The first of the forms that fits in `room` columns; the last one cut to
// fit when none does.
std::string cli_first_that_fits(const std::vector<std::string>& forms, int room);

#endif
