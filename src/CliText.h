// Small pieces of the command line's text that every command shares: one
// whole line to a stream, the numbers as its messages write them, and lines
// wrapped at the help's width.
#ifndef CLITEXT_H
#define CLITEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Columns of the help and of the exit-status table.
constexpr size_t CliHelpWidth = 80;

// Writes `text` with a line feed behind it (unless it ends in one) and
// flushes: a reader at the other end of a pipe gets each line whole, at once.
void cli_print_line(FILE* f, const std::string& text);

// One decimal: "13.7".
std::string cli_fixed1(double value);
// "0x0103" for cli_hex(0x103, 4); eight digits unless told.
std::string cli_hex(uint32_t value, int digits = 8);

// Text with each line longer than `width` broken at blanks; a continued line
// starts at the column where its line's text starts. A word wider than the
// room stays whole.
std::string cli_wrap_lines(const std::string& text, size_t width = CliHelpWidth);
// One line (no line feed in it) broken the same way; the pieces after the
// first start with `indent` blanks.
std::string cli_wrap_line(const std::string& line, size_t width, size_t indent);

// True for the C1 controls (U+0080..U+009F), which terminals act on as on
// escape sequences, and for the characters that turn the direction of the
// text around them (U+202A..U+202E, U+2066..U+2069, the marks U+200E, U+200F
// and U+061C), which make a line show other than it is. Outside input that
// holds one is refused or shown escaped.
bool cli_unshown_code_point(unsigned codePoint);

#endif
