#include "UpdateFile.h"

#include <cerrno>
#include <cstring>

#include "DestSystem.h"
#include "IntelHex.h"
#include "SysTime.h"

FILE* UpdateFile = nullptr;

void upd_clear(std::list<DestSystem*>& systems)
{
    while (!systems.empty()) {
        DestSystem* d = systems.front();
        systems.pop_front();
        delete d; // deleting null is harmless
    }
}

UpdLoad upd_load_file(std::list<DestSystem*>& systems, const char* path)
{
    UpdLoad r;
    if (path == nullptr) {
        r.result = UPD_LOAD_OPEN_FAILED;
        r.openErrno = ENOENT;
        return r;
    }

    errno = 0;
    UpdateFile = SysFopen(path, "rb");
    if (UpdateFile == nullptr) {
        r.result = UPD_LOAD_OPEN_FAILED;
        r.openErrno = errno != 0 ? errno : ENOENT;
        return r;
    }

    r.result = upd_read_systems(systems, UpdateFile, &r.lineCode, &r.line);
    fclose(UpdateFile);
    UpdateFile = nullptr;
    if (r.result == UPD_LOAD_CORRUPT)
        return r;

    r.listReplaced = true;
    r.typeText = upd_type_text(systems);
    if (r.result == UPD_LOAD_OK)
        r.fileName = upd_file_name(path);
    return r;
}

int upd_read_systems(std::list<DestSystem*>& systems, FILE* stream, int* lineErr, int* badLine)
{
    // A file with a single bad line is refused before the loaded list is
    // touched, so the user keeps what was there. The lines the check decoded
    // are kept for the systems' reads: the file stays open and unchanged
    // until the last of them.
    HexLines checked;
    {
        IntelHex check;
        const int bad = check.PrfFile(stream, lineErr, &checked);
        if (badLine)
            *badLine = bad;
        if (bad != 0)
            return UPD_LOAD_CORRUPT;
    }
    rewind(stream);

    upd_clear(systems);
    for (;;) {
        DestSystem* d = new DestSystem();
        if (d->Read(stream, &checked) != 0) {
            delete d;
            break;
        }
        systems.push_back(d);
    }
    return systems.empty() ? UPD_LOAD_NO_SYSTEM : UPD_LOAD_OK;
}

std::string upd_file_name(const std::string& path)
{
    std::string::size_type cut = path.find_last_of("'/\\");
    if (cut == std::string::npos)
        return path;
    return path.substr(cut + 1);
}

std::string upd_type_text(const std::list<DestSystem*>& systems)
{
    std::string text;
    if (systems.size() == 1) {
        if (systems.front() != nullptr)
            text = systems.front()->Id(true);
        return text;
    }
    for (DestSystem* d : systems) {
        if (d != nullptr)
            text += d->Id(false);
        text += " ";
    }
    return text;
}

std::string upd_result_text(int result, int err)
{
    switch (result) {
    case UPD_LOAD_OK:
        return std::string();
    case UPD_LOAD_OPEN_FAILED: {
        const char* msg = strerror(err);
        return msg != nullptr ? std::string(msg) : std::string("Unknown Error");
    }
    case UPD_LOAD_CORRUPT:
        return "Corrupt Updatefile";
    case UPD_LOAD_NO_SYSTEM:
        return "Unknown file destinaton";
    default:
        return "Unknown Error";
    }
}
