/*
 * Works out the user's and the system's key folders and hands those that are known, with the
 * caller's extra files, to the signature loader, whose result is returned unchanged.
 */
#include "TrustedKeys.h"

#include <cstdlib>
#include <filesystem>

#include "Settings.h"

namespace {

// The folder must not be empty, as back() needs a last character; on Linux "/opt/k" becomes
// "/opt/k/" and "/opt/k/" stays.
std::string with_separator(std::string folder)
{
#ifdef _WIN32
    if (folder.back() != '\\' && folder.back() != '/')
        folder += '\\';
#else
    if (folder.back() != '/')
        folder += '/';
#endif
    return folder;
}

} // namespace

std::string trusted_keys_user_folder()
{
    // The subfolder is appended directly, so the base must already end in a separator.
    const std::string base = settings_user_folder();
    if (base.empty())
        return std::string();
#ifdef _WIN32
    return base + "keys\\";
#else
    return base + "keys/";
#endif
}

std::string trusted_keys_system_folder()
{
#ifdef _WIN32
    // The wide forms: a folder outside the code page still comes out whole.
    const wchar_t* given = _wgetenv(L"ZQ_SYSTEM_KEYS_DIR");
    if (given != nullptr && *given != L'\0')
        return with_separator(std::filesystem::path(given).u8string());
    const wchar_t* data = _wgetenv(L"PROGRAMDATA");
    if (data == nullptr || *data == L'\0')
        return std::string();
    return with_separator(std::filesystem::path(data).u8string()) + "update_tool\\keys\\";
#else
    const char* given = getenv(SystemKeysDirVariable);
    if (given != nullptr && *given != '\0')
        return with_separator(given);
    return "/etc/update_tool/keys/";
#endif
}

bool trusted_keys_load(const std::vector<std::string>& extraFiles, std::vector<SigPublicKey>* keys,
                       std::string* why)
{
    std::vector<std::string> folders;
    // The user's folder comes first; an empty name stands for an unknown folder and is left out
    // rather than passed on as a path.
    for (const std::string& folder : {trusted_keys_user_folder(), trusted_keys_system_folder()})
        if (!folder.empty())
            folders.push_back(folder);
    return sig_load_keys(folders, extraFiles, keys, why);
}
