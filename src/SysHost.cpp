/*
 * Asks the operating system for the program's own path and its host name, giving an empty string
 * on failure; Windows answers in wide text, which is converted to UTF-8 here, while elsewhere the
 * system's bytes pass unchanged.
 */
#include "SysHost.h"

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#ifdef _WIN32
std::string sys_utf8(const wchar_t* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return out;
    out.assign(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    // The count includes the terminating null: "abc" gives n = 4 and is cut to 3.
    out.resize(static_cast<size_t>(n - 1));
    return out;
}
#endif

#ifdef _WIN32

std::string sys_executable_path()
{
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::string();
        // A cut path fills the buffer, so only a smaller n is whole; sizes double from 260 up to
        // 33280.
        if (n < buf.size())
            return sys_utf8(buf.data());
        if (buf.size() >= 32768)
            return std::string();
        buf.resize(buf.size() * 2);
    }
}

#else

std::string sys_executable_path()
{
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n <= 0)
            return std::string();
        // readlink cuts silently and adds no terminator, hence the retry on a full buffer and the
        // explicit length.
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        if (buf.size() >= 65536)
            return std::string();
        buf.resize(buf.size() * 2);
    }
}

#endif

std::string sys_host_name()
{
#ifdef _WIN32
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size))
        return std::string();
    return sys_utf8(name);
#else
    char name[256];
    if (gethostname(name, sizeof name) != 0)
        return std::string();
    // A name cut to fit may lack its terminator.
    name[sizeof name - 1] = '\0';
    return name;
#endif
}
