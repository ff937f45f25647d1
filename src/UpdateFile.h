// Loading an update file into a list of destination systems, and the texts
// the main window shows for it. The window's callbacks in main call these and
// only put the outcome into widgets, so everything here is tested without a
// display.
#ifndef UPDATEFILE_H
#define UPDATEFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <string>

class DestSystem;

// The update file while it is being validated and read; null at every other
// moment (no handle stays open after a load).
extern FILE* UpdateFile;

// What one load did.
struct UpdLoad {
    // Result codes of a load.
    enum Result : int {
        Ok = 0,          // opened, every line valid, at least one system
        OpenFailed = -1, // cannot be opened; openErrno tells why
        Corrupt = -3,    // a line failed validation
        NoSystem = -4,   // valid, but no destination system recognised
        // A section could not be read although the file goes on: a model not
        // known after known ones, a record refused after a system was read, or
        // no memory for an image. Nothing of the file may be written then, so
        // the list is emptied; failText tells where and why.
        SectionUnread = -5,
        // Refused unread: longer than any update file can be
        // (upd_size_bound); failText says so. No hash.
        TooLarge = -6
    };
    int result = Ok;
    int openErrno = 0;         // errno of the failed open (result -1)
    int line = 0;              // the first failing line, 1-based (result -3; -4: below)
    int lineCode = 0;          // its IntelHex::PrfLine code (result -3)
    bool listReplaced = false; // the list was emptied and refilled (0 and -4)
    std::string typeText;      // text for the systems' field when listReplaced
    std::string fileName;      // name part of the path (shown on success)
    // Result -4 when the first section names a known model but holds a
    // record its reader refuses: the model, and in `line` that record's
    // line (0 when the position could not be told). Empty otherwise.
    std::string refusedModel;
    // -5: "line N: " and the reason; -1: why the path is not a file to load
    // ("is a directory", "is not a regular file"), empty when errno tells it.
    std::string failText;
    // Loaded, but the file's last record is no end-of-file record: the file
    // may have been cut off (a copy or download that stopped) and the last
    // system's image may lack its end.
    bool truncated = false;
    // What the file itself shows when it says more than the code (an empty
    // file, a byte-order mark); empty otherwise and on success.
    std::string cause;
    // SHA-256 (hex) of the bytes that were read and parsed, set whenever the
    // file was read whole (also when they did not load): the file is read
    // once, so a file renamed over or rewritten after that is not what was
    // loaded, and this is the digest to pin and to record. Empty for a file
    // refused before it was read whole (too large, a first line that is no
    // Intel HEX record).
    std::string sha256;
};

// Deletes every system of the list and empties it.
void upd_clear(std::list<DestSystem*>& systems);

// Loads the update file at `path` into `systems`. On -1, -3 and -6 the list
// is left exactly as it was; from the moment the file is known to be valid
// the list is replaced (and is empty on -4). The file is opened and read
// once into memory and its systems are parsed from those bytes, never from
// the path again. A file longer than upd_size_bound() is refused before it
// is read, and one whose first line is no Intel HEX record after that line.
UpdLoad upd_load_file(std::list<DestSystem*>& systems, const char* path);

// For tests: called with the path once the file's bytes are read and the
// file closed, before they are parsed (a file can be swapped there). Empty:
// nothing is called.
void upd_set_after_read_hook(std::function<void(const char* path)> hook);

// The systems of the update file's text, size bytes at data: checks every
// line (the failing line's number to `line`, its code to `lineCode`) and,
// when all are valid, replaces the list with the systems read one after
// another. Ok, Corrupt with the list untouched, or NoSystem with the list
// empty; on NoSystem whose first section names a model but holds a record
// its reader refuses, that model goes to `refusedModel` and the record's
// line to `line`. SectionUnread (the list emptied) when a section could not
// be read before the end of the text, the line and the reason in
// `failText`. Also sets `truncated` and, on failure, `cause`; the fields of
// the path (name, type text, hash) are the caller's.
UpdLoad upd_read_systems(std::list<DestSystem*>& systems, const char* data, size_t size);

// The longest file upd_load_file reads: the flash of every device model
// written as Intel HEX in its longest form (one data byte per record, 15
// bytes of text with CR LF), plus a margin for the address records.
uint64_t upd_size_bound();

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

// The same for a whole load, with the reasons that a code alone cannot carry
// (a path that is not a regular file, a section that could not be read).
std::string upd_load_text(const UpdLoad& load);

// The fault of a line, for a PrfLine code (-1 .. -4).
std::string upd_line_fault_text(int code);

// Why a load failed, in one sentence that names the file: "cannot open FILE:
// No such file or directory", "FILE: line 7: ...", "FILE: no known device
// model in this file", "FILE: line 5: the section for MODEL holds a record
// ...". The command line prints it, the window shows it after its own text.
std::string upd_load_failure_text(const std::string& path, const UpdLoad& load);

// A file that loaded but whose last record is no end-of-file record: what
// that may mean and what to check.
std::string upd_truncated_text(const std::string& path);

#endif
