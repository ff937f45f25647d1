// The update wrappers used by the update run (on the bus object Zqb of
// ConnectManager.h), and the connect dialog's window-free logic: its default IP address, status
// texts and the helpers its callbacks use. Needs no window: the dialog's
// widgets and callbacks live in Connect_Dlg.
#ifndef CONNECT_H
#define CONNECT_H

#include <string>
#include <vector>

#include "zqb.h"

// Default IPv4 address of the connect dialog, most significant byte first.
extern unsigned char IpAdr[4];
void set_default_ip(unsigned char a, unsigned char b, unsigned char c, unsigned char d);
void get_default_ip(unsigned char* a, unsigned char* b, unsigned char* c, unsigned char* d);

// What the text of an IP field says: the number spelt by its decimal digits,
// read in decimal whatever zeros lead ("010" is 10, "0192" is 192), every
// other character skipped; 0 without digits. Very long numbers stop growing
// at INT_MAX (the field caps anything above 255 anyway).
int ip_text_value(const std::string& text);
// The text with everything but its decimal digits taken out.
std::string ip_text_digits(const std::string& text);

// Serial ports found by the last refresh of the dialog.
extern std::vector<std::string> PortList;
// The serial ports present, as the dialog's Refresh lists them (numbers 0
// to 49 of each kind of port).
std::vector<std::string> connect_port_list();

// Update wrappers.
int connect_init_update(unsigned short hardware, unsigned short software);
// connect_init_update on the caller's values: after a successful start whose
// identification succeeded they hold the device's boot loader version
// (software) and hardware word; otherwise they are left as passed.
int connect_start_update(unsigned short& hardware, unsigned short& software);
int connect_snd_update(unsigned int address, unsigned char* data, unsigned short length);
int connect_end_update(unsigned int checksum);
void connect_reset_dest();

// The progress function that connect_init_update installs into Zqb (the
// update run sets its own for the time of a run; null installs none).
void connect_set_progress(ZqBus::ProgressFn fn);

// Status texts of the connect dialog for a connection manager status code.
const char* connect_lan_status_text(int status);
const char* connect_serial_status_text(int status);

// ---------------------------------------------------------------------------
// Connect dialog helpers

// An IP field's value as a byte: truncated to an integer, lowest 8 bits kept
// (e.g. 300 -> 44, -1 -> 255). Not-a-number and infinities give 0.
unsigned char ip_field_byte(double value);

// The entry of the port list to preselect: the last one equal to `current`,
// else the first; -1 for an empty list.
int port_preselect(const std::vector<std::string>& ports, const std::string& current);

// A port name escaped for the toolkit's menu-path syntax, so that it becomes
// one entry whose label is the whole name (slashes and backslashes included).
std::string menu_escape(const std::string& name);

#endif
