// Why a command reached no device, in words that say what to try: the
// connection's status, a host that does not resolve, a serial port that does
// not open.
#ifndef CLIFAULTTEXT_H
#define CLIFAULTTEXT_H

#include <string>

#include "ConnectManager.h"

struct CliTarget;

// Why a write or probe reached no device in update mode: the connection's
// status, whether the device answered the boot requests (rounds seen), the
// system's reason when a serial port did not open, and whether an
// identification answer came damaged (wrong checksum).
std::string cli_no_connection_text(bool lan, int status, int bootRounds, int openErrno,
                                   unsigned lanPort = cConnectManager::DefaultLanPort,
                                   bool answerDamaged = false);
// Why opening `target` reached no device: `resolveWhy` when its host did not
// resolve, else cli_no_connection_text of the status (empty when the status
// says nothing more).
std::string cli_open_fault_text(const CliTarget& target, int status, int bootRounds,
                                const std::string& resolveWhy);
// The connection as a line names it: "LAN 10.0.0.2", or the serial port.
std::string cli_target_label(const CliTarget& target);
// The line of a target that reached no device: "LAN 10.0.0.2: WHY".
std::string cli_no_device_text(const CliTarget& target, int status, int bootRounds,
                               const std::string& resolveWhy);
// Why a serial port does not open, with what to try: "Permission denied;
// add yourself to the group that owns the port ...".
std::string cli_port_open_fault_text(int openErrno);

#endif
