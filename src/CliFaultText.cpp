/*
 * Builds the message for a failed connection in layers: cli_no_device_text puts the target's label
 * before the reason, cli_open_fault_text chooses between the resolver's reason and the connection
 * status, and cli_no_connection_text words that status, leaving serial open errors to
 * cli_port_open_fault_text. An empty string means that there is no reason to give, and it is
 * passed up through the layers. The errno and the damaged-answer flag are read from the shared
 * ConnectManager at the time of the call, so ask before it is used for another connection.
 */
#include "CliFaultText.h"

#include <cerrno>
#include <cstring>

#include "CliTarget.h"

std::string cli_no_connection_text(bool lan, int status, int bootRounds, int openErrno,
                                   unsigned lanPort, bool answerDamaged)
{
    if (status == cConnectManager::DeviceNotFound) {
        // The order decides which reason wins: a damaged answer is reported even when bootRounds
        // is above 0, and the plain "no device answered" remains for when neither sign of a device
        // was seen.
        if (answerDamaged)
            return std::string("a device answered, but its identification answer arrived "
                               "damaged (wrong checksum); ") +
                (lan ? "check that nothing else answers at this address and port"
                     : "check the cable, that nothing else is on this port and that the line "
                       "is free of noise");
        if (bootRounds > 0)
            return "the device answered but did not enter update mode after " +
                std::to_string(bootRounds) +
                " requests; switch it off and on, or check that it has a boot loader";
        return lan ? "no device answered at this address; check the address, that the device "
                     "is powered and that nothing else is connected to it"
                   : "no device answered on this port; check the cable, that the device is "
                     "powered and that this is its port";
    }
    // Serial only: for a LAN target this status falls through to the empty text.
    if (!lan && status == cConnectManager::PortNotOpened) {
        return "the port cannot be opened: " + cli_port_open_fault_text(openErrno);
    }
    if (lan && status == cConnectManager::ConnectFailed)
        return "the connection to port " + std::to_string(lanPort) +
            " was refused or timed out; check the address and the network";
    return std::string();
}

std::string cli_open_fault_text(const CliTarget& target, int status, int bootRounds,
                                const std::string& resolveWhy)
{
    // A resolver reason takes precedence; the status and the manager's values are then not looked
    // at.
    if (!resolveWhy.empty())
        return resolveWhy;
    return cli_no_connection_text(target.IsLan(), status, bootRounds, ConnectManager.OpenErrno(),
                                  target.port, ConnectManager.AnswerDamaged());
}

std::string cli_target_label(const CliTarget& target)
{
    return target.IsLan() ? "LAN " + target.lan : target.serial;
}

std::string cli_no_device_text(const CliTarget& target, int status, int bootRounds,
                               const std::string& resolveWhy)
{
    const std::string why = cli_open_fault_text(target, status, bootRounds, resolveWhy);
    return cli_target_label(target) + (why.empty() ? std::string() : ": " + why);
}

std::string cli_port_open_fault_text(int openErrno)
{
    // Zero means that no error was recorded, and strerror would word it as a success.
    std::string why = openErrno ? strerror(openErrno) : "unknown reason";
    // The hint is added after the system's own text; an errno outside these groups gets that text
    // alone.
    if (openErrno == EACCES || openErrno == EPERM)
        why += "; add yourself to the group that owns the port (dialout on Debian: "
               "sudo adduser $USER dialout) and log in again";
    else if (openErrno == ENOENT || openErrno == ENODEV || openErrno == ENXIO)
        why += "; check the port's name (zq_update ports lists them) and that the adapter is "
               "plugged in";
    else if (openErrno == ENOTTY)
        why += "; this is not a serial device";
    else if (openErrno == EBUSY)
        why += "; another program uses the port";
    return why;
}
