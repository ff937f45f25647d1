// The device a command talks to: --lan HOST[:PORT] or --serial PORT, its
// options, and opening it as the update run asks for it.
#ifndef CLITARGET_H
#define CLITARGET_H

#include <string>

#include "ConnectManager.h"

struct CliIo;
namespace CLI {
class App;
}

struct CliTarget {
    std::string lan; // --lan as given: the device's name in messages, events and the record
    std::string serial;
    // --lan split: the host and the TCP port (the device's own when none is given).
    std::string host;
    unsigned short port = cConnectManager::DefaultLanPort;
    bool IsLan() const { return !lan.empty(); }
    // The connection as the user named it.
    const std::string& Name() const { return IsLan() ? lan : serial; }
};

// Splits --lan's HOST[:PORT]: a dotted IPv4 address or a host name, and a
// TCP port 1..65535 (the device's own when none is given).
bool cli_split_lan_target(const std::string& text, std::string& host, unsigned short& port,
                          std::string* why);

// The "Connection" group of a command: exactly one of --lan (checked and
// split into `target` as it is parsed) and --serial.
void cli_target_options(CLI::App& command, CliTarget& target);
// What the help says of --lan's exit statuses.
const char* cli_lan_note();

// Resolves the target's host to its IPv4 address, through the resolver the
// entry point or a test gave, else the system's; *why (if given) says why it
// did not: "cannot resolve NAME: reason".
bool cli_resolve_target(const CliIo& io, const CliTarget& target, unsigned char ip[4],
                        std::string* why);
// "a.b.c.d" of an address, most significant byte first.
std::string cli_dotted_ipv4(const unsigned char ip[4]);
// Opens the write's connection: a LAN host is looked up at this moment
// (after "connecting to"), each time. Returns the connection's status; when
// the host did not resolve, *why (if given) says so (the connection
// manager's own failures are told by the status alone).
int cli_open_target(const CliIo& io, const CliTarget& target, std::string* why);

#endif
