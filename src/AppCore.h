// Window-free logic of the application shell: loading an update file into a
// list of destination systems, the texts the main window shows for it, and
// the settings file (path, reading, writing). The window's callbacks in main
// call these and only put the outcome into widgets, so everything here is
// tested without a display.
#ifndef APPCORE_H
#define APPCORE_H

#include <cstdio>
#include <functional>
#include <list>
#include <string>
#include <vector>

class DestSystem;

// ---------------------------------------------------------------------------
// Update file loading

// The update file while it is being validated and read; null at every other
// moment (no handle stays open after a load).
extern FILE* UpdateFile;

// Result codes of a load.
enum {
    UPD_LOAD_OK = 0,           // opened, every line valid, at least one system
    UPD_LOAD_OPEN_FAILED = -1, // cannot be opened; UpdLoad::openErrno tells why
    UPD_LOAD_CORRUPT = -3,     // a line failed validation
    UPD_LOAD_NO_SYSTEM = -4    // valid, but no destination system recognised
};

// What one load did.
struct UpdLoad {
    int result = UPD_LOAD_OK;
    int openErrno = 0;         // errno of the failed open (result -1)
    bool listReplaced = false; // the list was emptied and refilled (0 and -4)
    std::string typeText;      // text for the systems' field when listReplaced
    std::string fileName;      // name part of the path (shown on success)
};

// Deletes every system of the list and empties it.
void upd_clear(std::list<DestSystem*>& systems);

// Loads the update file at `path` into `systems`. On -1 and -3 the list is
// left exactly as it was; from the moment the file is known to be valid the
// list is replaced (and is empty on -4).
UpdLoad upd_load_file(std::list<DestSystem*>& systems, const char* path);

// The part of `path` after the last of the characters apostrophe, slash and
// backslash; the whole path when it holds none of them.
std::string upd_file_name(const std::string& path);

// The systems' text: "NAME Vn" for one system, "NAME NAME ... " (each name
// followed by a blank) for several, empty for none.
std::string upd_type_text(const std::list<DestSystem*>& systems);

// The text the file field shows for a failed load (empty for success):
// strerror(err) for -1, then "Corrupt Updatefile", "Unknown file destinaton",
// and "Unknown Error" for any other code.
std::string upd_result_text(int result, int err);

// ---------------------------------------------------------------------------
// Settings file

extern const char* const SettingsFileName; // "ZQS_Update.cfg"

// The settings file beside the program: the program path up to and including
// the last of "'/\\", followed by the file name; the bare name when the path
// holds none of these (a null path counts as empty).
std::string settings_path(const char* programPath);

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

// Replaces the file at `path` with `text`. False when it cannot be written
// (a file that cannot be opened is left as it was).
bool settings_write(const std::string& path, const std::string& text);

// Applies what was read to the connection manager and the connect dialog's
// default address, and loads every FILE value through `loadFile` (in file
// order). Returns true when the settings choose a connection (type 1 with a
// port seen, or type 2 with an IP address seen); the manager's connect type
// is then set.
bool settings_apply(const Settings& s, const std::function<void(const std::string&)>& loadFile);

// The five lines for the program's current state: `file` and the connect
// dialog's default address, the manager's port name and connect type.
std::string settings_current_text(const std::string& file);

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
