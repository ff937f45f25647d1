// What the program learns of the computer it runs on: its own file, the host
// name, and on Windows the system's wide texts as UTF-8.
#ifndef SYSHOST_H
#define SYSHOST_H

#include <string>

// The running program's own file as the system knows it, in UTF-8; empty when
// it cannot be told. Independent of how the program was started (by a bare
// name from the search path, through a link, from any current folder).
std::string sys_executable_path();

// The computer's name on the network (its host name); empty when unknown.
std::string sys_host_name();

#ifdef _WIN32
// A wide-character text of Windows (an argument, a path) as UTF-8, the
// encoding the file functions and the toolkit take; empty for null or a text
// that does not convert.
std::string sys_utf8(const wchar_t* text);
#endif

#endif
