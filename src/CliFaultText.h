// Why a command reached no device, in words that say what to try: the
// connection's status, a serial port that does not open.
#ifndef CLIFAULTTEXT_H
#define CLIFAULTTEXT_H

#include <string>

// Why a write or probe reached no device in update mode: the connection's
// status, whether the device answered the boot requests (rounds seen), the
// system's reason when a serial port did not open, and whether an
// identification answer came damaged (wrong checksum).
std::string cli_no_connection_text(bool lan, int status, int bootRounds, int openErrno,
                                   unsigned lanPort = 10001, bool answerDamaged = false);
// Why a serial port does not open, with what to try: "Permission denied;
// add yourself to the group that owns the port ...".
std::string cli_port_open_fault_text(int openErrno);

#endif
