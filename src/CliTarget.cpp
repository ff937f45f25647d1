/*
 * Checks and splits the --lan text while the command line is parsed, and later opens the chosen
 * connection through the shared ConnectManager. A malformed host or port is therefore refused at
 * parsing, while a name that does not resolve shows only when cli_open_target looks it up. That
 * lookup is repeated at each open, so a changed address is picked up by the next one.
 */
#include "CliTarget.h"

#include <CLI/CLI.hpp>

#include "CliIo.h"
#include "CliArgs.h"
#include "LanPort.h"

namespace {

// A host name: labels of letters, digits, '-' and '_', joined by dots; a
// trailing dot (an absolute name) is allowed.
bool is_host_name(const std::string& host)
{
    bool ok = host.size() <= 253 &&
        host.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
            std::string::npos;
    size_t from = 0;
    // Takes one label per turn. After the last label `from` is host.size() + 1, which ends the
    // loop.
    while (ok && from <= host.size()) {
        size_t dot = host.find('.', from);
        if (dot == std::string::npos)
            dot = host.size();
        const size_t length = dot - from;
        const bool last = dot == host.size();
        // The length test comes first because host[dot - 1] would reach before the label when it
        // is empty. In "dev." the second turn has from = 4 and length 0 at the end, which passes;
        // the empty label in "a..b" is not the last, so it fails.
        ok = (length >= 1 && length <= 63 && host[from] != '-' && host[dot - 1] != '-') ||
            (last && length == 0 && from > 0);
        from = dot + 1;
    }
    return ok;
}

} // namespace

bool cli_split_lan_target(const std::string& text, std::string& host, unsigned short& port,
                          std::string* why)
{
    // Both outputs are set before the checks and may hold a refused value, so use them only after
    // true. Each refusal writes *why without a null test.
    host = text;
    port = cConnectManager::DefaultLanPort;
    // Splits at the first colon, so an IPv6 address such as "::1" fails below: its port text would
    // be ":1".
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string digits = text.substr(colon + 1);
        unsigned long number = 0;
        // At most five digits keeps std::stoul from throwing; 99999 still converts and then fails
        // the range test.
        const bool ok = !digits.empty() && digits.size() <= 5 &&
            digits.find_first_not_of("0123456789") == std::string::npos;
        if (ok)
            number = std::stoul(digits);
        if (!ok || number < 1 || number > 65535) {
            *why = "not a TCP port (a number 1 to 65535) after the ':' in " + text;
            return false;
        }
        port = static_cast<unsigned short>(number);
    }
    if (host.empty()) {
        *why = "no host before the ':' in " + text;
        return false;
    }
    // Only digits and dots: meant as an address, and then a whole one.
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        // Only the check matters here: the bytes are dropped and `host` keeps the text, which
        // cli_resolve_target passes on at each open.
        unsigned char ip[4];
        if (!cli_parse_ipv4(host, ip)) {
            *why = "not an IPv4 address (four numbers 0 to 255, as 192.168.1.20): " + host;
            return false;
        }
        return true;
    }
    if (!is_host_name(host)) {
        *why = "not a host name or IPv4 address: " + host;
        return false;
    }
    return true;
}

void cli_target_options(CLI::App& command, CliTarget& target)
{
    // The text is split once, here; the parser reports what is wrong with it.
    const CLI::Validator lan(
        [&target](std::string& text) {
            std::string why;
            // CLI11 takes an empty string as success and any other as the error message. The
            // lambda holds `target` by reference, so it must outlive the parsing.
            return cli_split_lan_target(text, target.host, target.port, &why) ? std::string() : why;
        },
        "", "HOST[:PORT]");
    CLI::Option_group* g = command.add_option_group("Connection");
    g->add_option("--lan", target.lan,
                  "The device on the network: its IPv4 address or host name (resolved "
                  "to IPv4), with :PORT for a device behind a port forward (TCP port "
                  "10001 when none is given)")
        ->check(lan)
        ->type_name("HOST[:PORT]");
    g->add_option("--serial", target.serial, "The serial port (/dev/ttyUSB0, COM3, ...)")
        ->type_name("PORT");
    // Exactly one option of the group must be given, so IsLan() is enough to choose between the
    // two.
    g->require_option(1);
}

const char* cli_lan_note()
{
    return "A --lan host name that does not resolve ends with status 3 (\"cannot resolve NAME: "
           "reason\"); a malformed HOST[:PORT], or a port outside 1 to 65535, with status 2.";
}

bool cli_resolve_target(const CliIo& io, const CliTarget& target, unsigned char ip[4],
                        std::string* why)
{
    std::string reason;
    const bool ok = io.resolve ? io.resolve(target.host, ip, &reason)
                               : LanPort::Resolve(target.host, ip, &reason);
    if (!ok && why)
        *why = "cannot resolve " + target.host + ": " + reason;
    return ok;
}

std::string cli_dotted_ipv4(const unsigned char ip[4])
{
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

int cli_open_target(const CliIo& io, const CliTarget& target, std::string* why)
{
    // A failed open forgets the connection (the window wants that), so the
    // whole of it is named before every open: a station's next unit and a
    // retry must not meet the forgotten one.
    if (target.IsLan()) {
        unsigned char ip[4];
        // A failed lookup returns the same status as a failed connection and leaves ConnectManager
        // untouched; only *why tells the two apart.
        if (!cli_resolve_target(io, target, ip, why))
            return cConnectManager::ConnectFailed;
        // The manager gets the numeric address, while messages keep the name the user gave through
        // target.Name().
        ConnectManager.SetPortName(cli_dotted_ipv4(ip), true);
        ConnectManager.SetLanPort(target.port);
        ConnectManager.SetConnectType(cConnectManager::TypeLan);
    } else {
        ConnectManager.SetPortName(target.serial, false);
        ConnectManager.SetConnectType(cConnectManager::TypeSerial);
    }
    return ConnectManager.Open();
}
