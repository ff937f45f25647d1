#include "UpdateFile.h"

#include <cerrno>
#include <cstring>

#include "DestSystem.h"
#include "IntelHex.h"
#include "SysTime.h"

FILE* UpdateFile = nullptr;

namespace {

// The 1-based number of the line in which the stream's offset `at` lies
// (0 when the offset is unknown): the line feeds before it, plus one.
int line_at(FILE* stream, long at)
{
    if (at < 0)
        return 0;
    rewind(stream);
    int line = 1;
    char buf[4096];
    for (long left = at; left > 0;) {
        const size_t want =
            left < static_cast<long>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
        const size_t got = fread(buf, 1, want, stream);
        if (got == 0)
            break;
        for (size_t i = 0; i < got; i++)
            if (buf[i] == '\n')
                line++;
        left -= static_cast<long>(got);
    }
    return line;
}

} // namespace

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
        r.result = UpdLoad::OpenFailed;
        r.openErrno = ENOENT;
        return r;
    }

    errno = 0;
    UpdateFile = sys_fopen(path, "rb");
    if (UpdateFile == nullptr) {
        r.result = UpdLoad::OpenFailed;
        r.openErrno = errno != 0 ? errno : ENOENT;
        return r;
    }

    r.result = upd_read_systems(systems, UpdateFile, &r.lineCode, &r.line, &r.refusedModel);
    fclose(UpdateFile);
    UpdateFile = nullptr;
    if (r.result == UpdLoad::Corrupt)
        return r;

    r.listReplaced = true;
    r.typeText = upd_type_text(systems);
    if (r.result == UpdLoad::Ok)
        r.fileName = upd_file_name(path);
    return r;
}

int upd_read_systems(std::list<DestSystem*>& systems, FILE* stream, int* lineErr, int* badLine,
                     std::string* refusedModel)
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
            return UpdLoad::Corrupt;
    }
    rewind(stream);

    upd_clear(systems);
    for (;;) {
        DestSystem* d = new DestSystem();
        const int read = d->Read(stream, &checked);
        if (read != static_cast<int>(DestSystem::ReadResult::Loaded)) {
            // A known model whose record the reader refuses leaves the
            // stream at that record's line.
            if (systems.empty() && read == static_cast<int>(DestSystem::ReadResult::BadRecord)) {
                if (refusedModel)
                    *refusedModel = d->Id(false);
                if (badLine)
                    *badLine = line_at(stream, ftell(stream));
            }
            delete d;
            break;
        }
        systems.push_back(d);
    }
    return systems.empty() ? UpdLoad::NoSystem : UpdLoad::Ok;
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
    case UpdLoad::Ok:
        return std::string();
    case UpdLoad::OpenFailed: {
        const char* msg = strerror(err);
        return msg != nullptr ? std::string(msg) : std::string("Unknown Error");
    }
    case UpdLoad::Corrupt:
        return "Corrupt Updatefile";
    case UpdLoad::NoSystem:
        return "Unknown file destinaton";
    default:
        return "Unknown Error";
    }
}
