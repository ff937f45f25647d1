#include "SysFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include "SysHost.h"
#else
#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32
namespace {

// A UTF-8 text as Windows' wide characters; false when it is not UTF-8.
bool widen(const char* text, std::wstring& out)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0)
        return false;
    out.assign(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &out[0], n) != n)
        return false;
    out.resize(static_cast<size_t>(n - 1));
    return true;
}

// A path for the wide-character API: UTF-8 when it is, else the ANSI code page.
std::wstring wide_path(const std::string& path)
{
    std::wstring out;
    if (widen(path.c_str(), out))
        return out;
    int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    out.assign(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &out[0], n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// The system's text for a Windows error code.
std::string win_error_text(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 ? sys_utf8(text) : std::string();
    if (text != nullptr)
        LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (out.empty())
        out = "Windows error " + std::to_string(code);
    return out;
}

// The errno value closest to a Windows error, for callers that report errno.
int errno_of(DWORD code)
{
    switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    default:
        return EIO;
    }
}

} // namespace
#endif

FILE* sys_fopen(const char* path, const char* mode)
{
    if (path == nullptr || mode == nullptr)
        return nullptr;
#ifdef _WIN32
    std::wstring wpath, wmode;
    if (!widen(path, wpath) || !widen(mode, wmode)) {
        // Not UTF-8: the path may still be in the ANSI code page.
        return fopen(path, mode);
    }
    return _wfopen(wpath.c_str(), wmode.c_str());
#else
    return fopen(path, mode);
#endif
}

namespace {

std::string step_error(const char* step, int err)
{
    return std::string(step) + ": " + strerror(err);
}

// A name for the new file beside `target` that no other writer uses: this
// process's id and a counter; made with "must not exist", so a clash is seen.
std::string temp_name(const std::string& target, unsigned attempt)
{
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    return target + ".tmp" + std::to_string(pid) + "-" + std::to_string(counter++) + "-" +
        std::to_string(attempt);
}

} // namespace

#ifdef _WIN32

bool sys_replace_file(const std::string& path, const std::string& data, bool textMode,
                      std::string* why)
{
    const std::wstring wtarget = wide_path(path);
    if (wtarget.empty()) {
        if (why)
            *why = "the file name cannot be used";
        return false;
    }
    std::string tmp;
    std::wstring wtmp;
    int fd = -1;
    const int flags = _O_WRONLY | _O_CREAT | _O_EXCL | (textMode ? _O_TEXT : _O_BINARY);
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        tmp = temp_name(path, attempt);
        wtmp = wide_path(tmp);
        fd = _wopen(wtmp.c_str(), flags, _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        if (why)
            *why = step_error("cannot make a temporary file beside it", errno);
        return false;
    }
    auto fail = [&](const std::string& reason) {
        if (fd >= 0)
            _close(fd);
        _wunlink(wtmp.c_str());
        if (why)
            *why = reason;
        return false;
    };
    size_t done = 0;
    while (done < data.size()) {
        const size_t piece = std::min<size_t>(data.size() - done, 1u << 20);
        const int n = _write(fd, data.data() + done, static_cast<unsigned>(piece));
        if (n <= 0)
            return fail(step_error("cannot write the temporary file", n < 0 ? errno : ENOSPC));
        done += static_cast<size_t>(n);
    }
    if (_commit(fd) != 0)
        return fail(step_error("cannot flush the temporary file to the disk", errno));
    const int closed = _close(fd);
    fd = -1;
    if (closed != 0)
        return fail(step_error("cannot close the temporary file", errno));
    if (!MoveFileExW(wtmp.c_str(), wtarget.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail("cannot put the new file in place of the old one: " +
                    win_error_text(GetLastError()));
    return true;
}

namespace {

// The append of sys_append_line: 0, else the errno of the failure.
int append_whole_line(const std::string& path, const std::string& line)
{
    const std::wstring wpath = wide_path(path);
    if (wpath.empty())
        return ENOENT;
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return errno_of(GetLastError());
    // Writers take turns on a byte far beyond any end of the file, so readers
    // of the lines are never locked out.
    OVERLAPPED turn = {};
    turn.Offset = 0;
    turn.OffsetHigh = 0x40000000;
    const bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn) != 0;
    DWORD failure = 0;
    LARGE_INTEGER size = {};
    std::string out;
    if (!GetFileSizeEx(h, &size)) {
        failure = GetLastError();
    } else {
        if (size.QuadPart > 0) {
            LARGE_INTEGER last;
            last.QuadPart = size.QuadPart - 1;
            char c = '\n';
            DWORD got = 0;
            if (SetFilePointerEx(h, last, nullptr, FILE_BEGIN) &&
                ReadFile(h, &c, 1, &got, nullptr) && got == 1 && c != '\n')
                out = "\n";
        }
        out += line;
        out += '\n';
        DWORD written = 0;
        LARGE_INTEGER zero = {};
        if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) {
            failure = GetLastError();
        } else if (!WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) ||
                   written != out.size()) {
            failure = GetLastError();
            if (failure == 0)
                failure = ERROR_DISK_FULL;
            // A cut line would glue the next one onto it: take it back.
            if (SetFilePointerEx(h, size, nullptr, FILE_BEGIN))
                SetEndOfFile(h);
        } else if (!FlushFileBuffers(h)) {
            failure = GetLastError();
        }
    }
    if (locked)
        UnlockFileEx(h, 0, 1, 0, &turn);
    CloseHandle(h);
    return failure != 0 ? errno_of(failure) : 0;
}

} // namespace

#else

namespace {

// The folder part of `path` for opening it ("." for a bare name).
std::string folder_of(const std::string& path)
{
    const std::string::size_type cut = path.find_last_of('/');
    if (cut == std::string::npos)
        return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

} // namespace

bool sys_replace_file(const std::string& path, const std::string& data, bool textMode,
                      std::string* why)
{
    (void)textMode; // lines end in LF either way
    // Through a link: replace what it points to, so the link stays.
    std::string target = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            free(real);
        }
    }
    const bool hadOld = stat(target.c_str(), &st) == 0;

    std::string tmp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        tmp = temp_name(target, attempt);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        if (why)
            *why = step_error("cannot make a temporary file beside it", errno);
        return false;
    }
    auto fail = [&](const std::string& reason) {
        if (fd >= 0)
            close(fd);
        unlink(tmp.c_str());
        if (why)
            *why = reason;
        return false;
    };
    if (hadOld && S_ISREG(st.st_mode))
        (void)fchmod(fd, st.st_mode & 07777);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(step_error("cannot write the temporary file", n < 0 ? errno : ENOSPC));
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0)
        return fail(step_error("cannot flush the temporary file to the disk", errno));
    const int closed = close(fd);
    fd = -1;
    if (closed != 0)
        return fail(step_error("cannot close the temporary file", errno));
    if (rename(tmp.c_str(), target.c_str()) != 0)
        return fail(step_error("cannot put the new file in place of the old one", errno));
    // The rename itself reaches the disk with its folder.
    const int dir = open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
    return true;
}

namespace {

// The append of sys_append_line: 0, else the errno of the failure.
int append_whole_line(const std::string& path, const std::string& line)
{
    // Read access only to look at the last byte; a file that may only be
    // written is appended to without that look.
    bool canRead = true;
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EACCES) {
        canRead = false;
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0)
        return errno != 0 ? errno : EIO;
    // Without the turn (a file system without locks) the single write still
    // keeps lines whole; only the repair of a cut line could meet another's.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) { }
    int err = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else {
        std::string out;
        char last = '\n';
        if (canRead && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
            out = "\n";
        out += line;
        out += '\n';
        ssize_t n;
        do {
            n = write(fd, out.data(), out.size());
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(out.size())) {
            err = n < 0 ? errno : ENOSPC;
            // A cut line would glue the next one onto it: take it back.
            if (n > 0)
                (void)ftruncate(fd, st.st_size);
        } else if (fsync(fd) != 0) {
            err = errno;
        }
    }
    if (close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

} // namespace

#endif

SysAppendResult sys_append_line(const std::string& path, const std::string& line, std::string* why)
{
    SysAppendResult result;
    result.err = append_whole_line(path, line);
    result.written = result.err == 0;
    if (!result.written && why)
        *why = strerror(result.err);
    return result;
}

namespace {

// The failure of an open: errno as it stands, in words when asked for.
FILE* open_failed(std::string* why)
{
    if (errno == 0)
        errno = ENOENT;
    if (why)
        *why = std::strerror(errno);
    return nullptr;
}

} // namespace

FILE* sys_open_regular_file(const char* path, std::string* why)
{
    if (path == nullptr) {
        errno = ENOENT;
        return open_failed(why);
    }
    const char* notRegular = nullptr;
#ifdef _WIN32
    // There are no FIFOs to block on here, but a directory cannot be opened
    // at all and a device name (NUL, COM1) would be read as a file: look
    // first, then open.
    std::wstring wpath;
    struct _stat64 st;
    const int looked = widen(path, wpath) ? _wstat64(wpath.c_str(), &st) : _stat64(path, &st);
    if (looked == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR) {
        errno = EISDIR;
        notRegular = "is a directory";
    } else if (looked == 0 && (st.st_mode & _S_IFMT) != _S_IFREG) {
        errno = EINVAL;
        notRegular = "is not a regular file";
    } else {
        FILE* f = sys_fopen(path, "rb");
        return f != nullptr ? f : open_failed(why);
    }
#else
    // Without O_NONBLOCK, opening a FIFO that nobody writes to would wait for
    // a writer for ever; a regular file reads the same either way, and the
    // flag is taken off again before the stream is made.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return open_failed(why);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return open_failed(why);
    }
    if (S_ISREG(st.st_mode)) {
        const int flags = fcntl(fd, F_GETFL);
        FILE* f = nullptr;
        if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
            f = fdopen(fd, "rb");
        if (f == nullptr) {
            const int err = errno;
            close(fd);
            errno = err;
            return open_failed(why);
        }
        return f;
    }
    close(fd);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        notRegular = "is a directory";
    } else {
        errno = EINVAL;
        notRegular = "is not a regular file";
    }
#endif
    if (why)
        *why = notRegular;
    return nullptr;
}

#ifdef _WIN32

char* sys_alloc_large(size_t size)
{
    return new (std::nothrow) char[size > 0 ? size : 1];
}

void sys_free_large(char* block, size_t)
{
    delete[] block;
}

#else

namespace {

const size_t HugePage = size_t{2} << 20;

size_t large_length(size_t size)
{
    return (std::max<size_t>(size, 1) + HugePage - 1) / HugePage * HugePage;
}

} // namespace

char* sys_alloc_large(size_t size)
{
    // A mapping a huge page longer than needed, cut down to the aligned part.
    const size_t length = large_length(size);
    if (length < size)
        return nullptr;
    void* m = mmap(nullptr, length + HugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    char* start = static_cast<char*>(m);
    const size_t head = (HugePage - reinterpret_cast<uintptr_t>(start) % HugePage) % HugePage;
    if (head > 0)
        munmap(start, head);
    if (HugePage - head > 0)
        munmap(start + head + length, HugePage - head);
    // Only advice: without huge pages the block is plain memory.
    madvise(start + head, length, MADV_HUGEPAGE);
    return start + head;
}

void sys_free_large(char* block, size_t size)
{
    if (block != nullptr)
        munmap(block, large_length(size));
}

#endif

bool sys_list_folder(const std::string& path, std::vector<std::string>* names, std::string* why)
{
    names->clear();
#ifdef _WIN32
    std::wstring pattern = wide_path(path);
    if (pattern.empty()) {
        errno = ENOENT;
        if (why)
            *why = std::strerror(errno);
        return false;
    }
    if (pattern.back() != L'\\' && pattern.back() != L'/')
        pattern += L'\\';
    // A file given as the folder: FindFirstFile would report it as not found.
    const DWORD attributes = GetFileAttributesW(pattern.substr(0, pattern.size() - 1).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
        if (why)
            *why = std::strerror(errno);
        return false;
    }
    pattern += L'*';
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            return true; // a folder without entries, not even "." (a drive's root)
        errno = errno_of(code);
        if (why)
            *why = win_error_text(code);
        return false;
    }
    do {
        const std::string name = sys_utf8(entry.cFileName);
        if (name != "." && name != ".." && !name.empty())
            names->push_back(name);
    } while (FindNextFileW(find, &entry));
    const DWORD code = GetLastError();
    FindClose(find);
    if (code != ERROR_NO_MORE_FILES) {
        names->clear();
        errno = errno_of(code);
        if (why)
            *why = win_error_text(code);
        return false;
    }
#else
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        if (why)
            *why = std::strerror(errno);
        return false;
    }
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
    }
    const int err = errno;
    closedir(dir);
    if (err != 0) {
        names->clear();
        errno = err;
        if (why)
            *why = std::strerror(err);
        return false;
    }
#endif
    std::sort(names->begin(), names->end());
    return true;
}
