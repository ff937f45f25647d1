#include "Settings.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "Connect.h"
#include "ConnectManager.h"
#include "SysFile.h"
#include "SysHost.h"

const char* const SettingsFileName = "ZQS_Update.cfg";

std::string settings_program_folder(const char* programPath)
{
    std::string path = programPath != nullptr ? programPath : "";
    std::string::size_type cut = path.find_last_of("'/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string settings_program_path(const char* programPath)
{
    const std::string given = programPath != nullptr ? programPath : "";
    if (given.find_first_of("'/\\") != std::string::npos)
        return given;
    const std::string self = sys_executable_path();
    return self.empty() ? given : self;
}

std::string settings_path(const char* programPath)
{
    return settings_program_folder(programPath) + SettingsFileName;
}

bool settings_folder_writable(const std::string& folder)
{
    const std::string probe = folder + ".ZQS_Update.probe";
    FILE* f = sys_fopen(probe.c_str(), "w");
    if (f == nullptr)
        return false;
    fclose(f);
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(probe), ec);
    return true;
}

std::string settings_user_folder()
{
#ifdef _WIN32
    // The wide form: a user name outside the code page still comes out whole.
    const wchar_t* appdata = _wgetenv(L"APPDATA");
    if (appdata == nullptr || *appdata == L'\0')
        return std::string();
    std::string base = std::filesystem::path(appdata).u8string();
    if (base.back() != '\\' && base.back() != '/')
        base += '\\';
    return base + "update_tool\\";
#else
    // A relative XDG_CONFIG_HOME is not valid and is ignored, as the
    // base-directory rules say.
    const char* xdg = getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = getenv("HOME");
        if (home == nullptr || *home == '\0') {
            const struct passwd* pw = getpwuid(getuid());
            home = pw != nullptr ? pw->pw_dir : nullptr;
        }
        if (home == nullptr || *home == '\0')
            return std::string();
        base = std::string(home) + (home[strlen(home) - 1] == '/' ? "" : "/") + ".config";
    }
    if (base.back() != '/')
        base += '/';
    return base + "update_tool/";
#endif
}

std::string settings_folder(const char* programPath)
{
    std::string beside = settings_program_folder(programPath);
    if (settings_folder_writable(beside))
        return beside;
    std::string user = settings_user_folder();
    if (user.empty())
        return beside; // nowhere better: the files are not kept, as before
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::u8path(user), ec);
    return user;
}

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Matches `key` at the very start of `line`, then any amount of white space
// (also none), as a blank in a scanf format does. Returns the position after
// it, or null when the key does not match.
const char* match_key(const char* line, const char* key)
{
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0)
        return nullptr;
    const char* p = line + n;
    while (*p != '\0' && is_blank(*p))
        ++p;
    return p;
}

// One integer in C notation (0x hexadecimal, leading 0 octal, optional sign,
// leading white space skipped), as scanf's %i reads it. Values beyond a
// long are clamped rather than left undefined. False when no digit is there.
bool scan_int(const char*& p, long& value)
{
    char* end = nullptr;
    long v = strtol(p, &end, 0);
    if (end == p)
        return false;
    value = v;
    p = end;
    return true;
}

} // namespace

bool settings_parse_line(const std::string& rawLine, Settings& s)
{
    // The patterns see the line as a C string would: up to a NUL byte.
    const std::string line(rawLine.c_str());
    const char* text = line.c_str();

    // PORT: one word, at most 255 characters; a longer one is cut.
    {
        char value[256];
        if (sscanf(text, "PORT: %255s", value) == 1) {
            s.portSeen = true;
            s.port = value;
            return true;
        }
    }

    // IP: four numbers joined by dots; a number outside 0..255 voids the line.
    if (const char* p = match_key(text, "IP:")) {
        long v[4];
        int read = 0;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) {
                if (*p != '.')
                    break;
                ++p;
            }
            if (!scan_int(p, v[i]))
                break;
            ++read;
        }
        if (read == 4) {
            for (int i = 0; i < 4; ++i) {
                if (v[i] < 0 || v[i] > 255)
                    return false;
            }
            char buf[16];
            snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>(v[0]),
                     static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2]),
                     static_cast<unsigned>(v[3]));
            for (int i = 0; i < 4; ++i)
                s.ip[i] = static_cast<unsigned char>(v[i]);
            s.ipText = buf;
            s.ipSeen = true;
            return true;
        }
    }

    // FILE: the rest of the line, so that a path with blanks survives; the
    // line end (LF or CR LF) is not part of it.
    if (const char* p = match_key(text, "FILE:")) {
        std::string value(p);
        if (!value.empty() && value.back() == '\n')
            value.pop_back();
        if (!value.empty() && value.back() == '\r')
            value.pop_back();
        if (!value.empty()) {
            s.files.push_back(value);
            return true;
        }
    }

    // CONNECT: one integer.
    if (const char* p = match_key(text, "CONNECT:")) {
        long v = 0;
        if (scan_int(p, v)) {
            if (v > INT_MAX)
                v = INT_MAX;
            if (v < INT_MIN)
                v = INT_MIN;
            s.connect = static_cast<int>(v);
            return true;
        }
    }
    return false;
}

Settings settings_parse(const std::string& text)
{
    Settings s;
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        std::string::size_type lf = text.find('\n', pos);
        if (lf == std::string::npos) {
            settings_parse_line(text.substr(pos), s);
            break;
        }
        settings_parse_line(text.substr(pos, lf - pos), s);
        pos = lf + 1;
    }
    return s;
}

Settings settings_read(FILE* stream)
{
    std::string text;
    if (stream != nullptr) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, stream)) > 0)
            text.append(chunk, n);
    }
    return settings_parse(text);
}

std::string settings_format(const std::string& file, const unsigned char ip[4],
                            const std::string& port, int connectType)
{
    char ipText[40];
    snprintf(ipText, sizeof ipText, "%u.%u.%u.%u", static_cast<unsigned>(ip[0]),
             static_cast<unsigned>(ip[1]), static_cast<unsigned>(ip[2]),
             static_cast<unsigned>(ip[3]));
    std::string text = "ZQS update config file\n";
    text += "FILE: " + file + "\n";
    text += std::string("IP: ") + ipText + "\n";
    text += "PORT: " + port + "\n";
    text += "CONNECT: " + std::to_string(connectType) + "\n";
    return text;
}

bool settings_write(const std::string& path, const std::string& text, std::string* why)
{
    // Opening the file for writing would empty it first: a full disk or a
    // program killed at the write would lose the user's settings.
    std::string reason;
    if (sys_replace_file(path, text, true, &reason))
        return true;
    if (why) {
        std::error_code ec;
        const bool kept = std::filesystem::exists(std::filesystem::u8path(path), ec);
        *why = path + ": " + reason +
            (kept ? "; the earlier settings file is kept" : "; no settings file was made");
    }
    return false;
}

bool settings_apply(const Settings& s, const std::function<void(const std::string&)>& loadFile)
{
    if (s.portSeen)
        ConnectManager.SetPortName(s.port, false);
    if (s.ipSeen) {
        set_default_ip(s.ip[0], s.ip[1], s.ip[2], s.ip[3]);
        ConnectManager.SetPortName(s.ipText, true);
    }
    if (loadFile) {
        for (const std::string& f : s.files)
            loadFile(f);
    }
    bool choose = (s.connect == cConnectManager::TypeSerial && s.portSeen) ||
        (s.connect == cConnectManager::TypeLan && s.ipSeen);
    if (choose)
        ConnectManager.SetConnectType(s.connect);
    return choose;
}

std::string settings_current_text(const std::string& file)
{
    unsigned char ip[4];
    get_default_ip(&ip[0], &ip[1], &ip[2], &ip[3]);
    return settings_format(file, ip, ConnectManager.GetPortName(), ConnectManager.LastConnection());
}
