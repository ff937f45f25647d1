// Files by UTF-8 path: opening one, opening only a regular file, replacing a
// file whole, appending a line whole. The paths are what the toolkit's file
// chooser, the command line and the settings hold; Windows takes them through
// its wide-character API.
#ifndef SYSFILE_H
#define SYSFILE_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Opens a file by a UTF-8 path (what the toolkit's file chooser and the
// settings file hold). Windows' fopen takes the ANSI code page instead, so
// there the path goes through the wide-character API.
FILE* sys_fopen(const char* path, const char* mode);

// Replaces the file at the UTF-8 `path` whole with `data`, or leaves it as it
// was: the data goes to a new file in the same folder, reaches the disk, and
// is then renamed over the old one, so a full disk, a killed process or a
// power loss never leave a cut or empty file. A symbolic link keeps pointing
// to the replaced file; the old file's permissions carry over. `textMode`:
// on Windows, lines end in CR LF as text-mode output gives them (no effect
// elsewhere). False with *why (if given) saying why when the file could not
// be replaced; the temporary file is then removed.
bool sys_replace_file(const std::string& path, const std::string& data, bool textMode,
                      std::string* why);

// Appends `line` and a line feed to the file at the UTF-8 `path` (created when
// missing), so that readers only ever see whole lines:
// - the line goes out in one write on a file opened for appending, while the
//   writers of this program take turns on a lock, so lines of processes that
//   share the file never interleave, however long;
// - a write the disk cut short is undone (the file is cut back to its size
//   before it);
// - a file whose last line lacks its line feed (cut by another program) gets
//   one first, so the new line starts on a line of its own.
// The line is flushed to the disk before the function returns. When it could
// not be written, the file is as before, the result keeps the system's errno
// and *why (if given) says it in the system's words.
struct SysAppendResult {
    bool written = false;
    int err = 0; // errno of the failure; 0 when written
};
SysAppendResult sys_append_line(const std::string& path, const std::string& line, std::string* why);

// Opens a file for reading in binary mode by a UTF-8 path, only if it is a
// regular file, and never waits for anything while doing so (a FIFO without a
// writer would hold an ordinary open for ever). Null on failure with errno
// set and *why (if given) saying it: "is a directory" (errno EISDIR), "is not
// a regular file" (EINVAL), else the system's words for errno.
FILE* sys_open_regular_file(const char* path, std::string* why);

// Memory for a large block read once and dropped soon after (an update file's
// bytes): on Linux in huge pages where the system gives them, since touching
// a fresh 4 KiB page costs more than reading it. Null when there is none;
// released with sys_free_large and the same size.
char* sys_alloc_large(size_t size);
void sys_free_large(char* block, size_t size);

// The names (UTF-8, without the folder) of the entries of the folder at the
// UTF-8 `path`, sorted by their bytes, "." and ".." left out; whatever the
// entries are (files, folders, links). False with errno set (ENOENT for a
// folder that is not there, ENOTDIR for a path that is no folder) and *why
// (if given) saying it when the folder cannot be read; *names is then empty.
bool sys_list_folder(const std::string& path, std::vector<std::string>* names, std::string* why);

#endif
