// The settings file: where it lives (beside the program, or in the user's
// configuration folder when the program's folder is read-only), reading,
// writing, and applying what it holds to the connection manager and the
// connect dialog.
// Needs no window; main reads it at start and writes it on Exit.
#ifndef SETTINGS_H
#define SETTINGS_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

extern const char* const SettingsFileName; // "ZQS_Update.cfg"

// The settings file beside the program: the program path up to and including
// the last of "'/\\", followed by the file name; the bare name when the path
// holds none of these (a null path counts as empty).
std::string settings_path(const char* programPath);

// The program's own path to find its folder by: `programPath` as it was
// started when it names a folder (a portable copy started from its own folder
// keeps its files with it); for a bare name, found through the search path,
// the executable's own path, since the current folder can then be any.
std::string settings_program_path(const char* programPath);

// The program's folder as settings_path counts it: the program path up to and
// including the last of "'/\\"; empty (the current folder) when it holds none.
std::string settings_program_folder(const char* programPath);

// True when a file can be made in `folder` (as settings_program_folder gives
// it; empty is the current folder): a probe file is made and removed again.
// Permission bits would not tell: read-only mounts, access lists and the
// superuser make them lie.
bool settings_folder_writable(const std::string& folder);

// The user's configuration folder of the program, ending in a separator:
// $XDG_CONFIG_HOME/update_tool/ where that variable holds an absolute path,
// else ~/.config/update_tool/ ($HOME, or the user's home from the password
// database); on Windows %APPDATA%\update_tool\. Empty when no home is known.
// Only named here, not made.
std::string settings_user_folder();

// Where the settings file and the run record live, ending in a separator
// (or empty for the current folder): beside the program when its folder can
// be written (a portable copy keeps its files with it); otherwise the user's
// configuration folder, made (with its parents) when missing. An installed
// program sits in a folder the user cannot write, where its settings would
// never be kept.
std::string settings_folder(const char* programPath);

// What a settings file held. The last PORT, IP and CONNECT lines win; every
// FILE line is kept, in file order, because each one loads its file.
struct Settings {
    bool portSeen = false;
    std::string port; // at most 255 characters
    bool ipSeen = false;
    unsigned char ip[4] = {0, 0, 0, 0};
    std::string ipText; // "a.b.c.d" in decimal
    int connect = 0;    // wanted connection type
    std::vector<std::string> files;
};

// Applies one line (without or with its line end) to `s`. Returns true when
// the line matched one of the keys and had an effect.
bool settings_parse_line(const std::string& line, Settings& s);

// Reads every line of `text` / of the stream (to its end; a last line without
// a line feed counts; lines of any length are read whole).
Settings settings_parse(const std::string& text);
Settings settings_read(FILE* stream);

// The five lines that the settings file holds, each ended by "\n".
std::string settings_format(const std::string& file, const unsigned char ip[4],
                            const std::string& port, int connectType);

// Replaces the file at `path` with `text`, whole or not at all. False when it
// cannot be written; the earlier file is then left as it was, and *why (if
// given) says what failed and whether an earlier file was kept: "PATH: No
// space left on device; the earlier settings file is kept".
bool settings_write(const std::string& path, const std::string& text, std::string* why);

// Applies what was read to the connection manager and the connect dialog's
// default address, and loads every FILE value through `loadFile` (in file
// order). Returns true when the settings choose a connection (type 1 with a
// port seen, or type 2 with an IP address seen); the manager's connect type
// is then set.
bool settings_apply(const Settings& s, const std::function<void(const std::string&)>& loadFile);

// The five lines for the program's current state: `file` and the connect
// dialog's default address, the manager's port name and connect type.
std::string settings_current_text(const std::string& file);

#endif
