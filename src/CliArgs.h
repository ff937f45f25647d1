// The values zq_update's options take, parsed without the argument parser:
// a dotted IPv4 address, a hardware word or boot loader version, a SHA-256.
// Each returns false, and leaves its output alone, on text it does not take.
#ifndef CLIARGS_H
#define CLIARGS_H

#include <string>

// A dotted IPv4 address: four decimal numbers 0..255, nothing else (no
// leading zeros beyond a single 0, no blanks, no host names).
bool cli_parse_ipv4(const std::string& text, unsigned char out[4]);
// A hardware word or boot loader version as given on the command line:
// decimal or 0x hex, 0 .. 0xFFFF.
bool cli_parse_word(const std::string& text, unsigned& value);
// 64 hex digits (either case), returned in lower case.
bool cli_parse_sha256(const std::string& text, std::string& lower);

#endif
