#include "UpdateFile.h"

#include <cerrno>
#include <cstring>

#include "DestSystem.h"
#include "FileHash.h"
#include "HexLines.h"
#include "IntelHex.h"
#include "SysFile.h"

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

// The line of the first record at or after the stream's offset `at` (the
// start of a section), or 0 when no data record follows: what is left after
// the last section (blank lines, a lone end-of-file record) is the end of the
// file, not a section. The lines were all checked before, so the count and
// the type stand where a record's always do.
int section_data_line(FILE* stream, long at)
{
    if (at < 0 || fseek(stream, at, SEEK_SET) != 0)
        return 0;
    // Lines counted from the one `at` lies in; the file before it is read
    // only for a section actually found.
    int line = 0;
    int firstRecord = -1;
    char head[10];
    size_t held = 0;
    bool inLine = true; // still within the first characters of a line
    for (int c; (c = getc(stream)) != EOF;) {
        if (c == '\n') {
            held = 0;
            inLine = true;
            ++line;
            continue;
        }
        if (!inLine)
            continue;
        head[held++] = static_cast<char>(c);
        if (held == 1 && c != ':') {
            inLine = false;
            continue;
        }
        if (held < 9)
            continue;
        inLine = false;
        if (firstRecord < 0)
            firstRecord = line;
        const bool data = head[7] == '0' && head[8] == '0';
        const bool empty = head[1] == '0' && head[2] == '0';
        if (data && !empty)
            return line_at(stream, at) + firstRecord;
    }
    return 0;
}

std::string line_prefix(int line)
{
    return line > 0 ? "line " + std::to_string(line) + ": " : std::string();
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

namespace {

// Two causes the loader's codes hide, read from the head of the open file:
// nothing in it at all, and the byte-order mark some editors put before the
// first ':'.
std::string head_cause(FILE* stream)
{
    rewind(stream);
    unsigned char head[3] = {0, 0, 0};
    const size_t n = fread(head, 1, sizeof head, stream);
    if (n == 0)
        return "the file is empty";
    if (n == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
        return "it starts with a UTF-8 byte-order mark; save it without one (plain ASCII)";
    return std::string();
}

} // namespace

namespace {

std::function<void(const char*)> afterReadHook;

// The whole file at `path`, read through one handle. False with errno (and
// *notAFile for a path that is no regular file) when it cannot be read.
bool read_whole_file(const char* path, std::string& bytes, std::string* notAFile)
{
    errno = 0;
    std::string why;
    FILE* f = sys_open_regular_file(path, &why);
    if (f == nullptr) {
        // The system's own failures are told by errno; only the refusals of
        // this program need words of their own.
        if (errno == EISDIR || errno == EINVAL)
            *notAFile = why;
        return false;
    }
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    const bool failed = ferror(f) != 0;
    const int err = errno != 0 ? errno : EIO;
    fclose(f);
    if (failed)
        errno = err;
    return !failed;
}

// A stream holding `bytes`, for the readers that work on streams: an
// anonymous temporary file, gone when closed. Null (errno set) when the
// system gives none.
FILE* stream_of(const std::string& bytes)
{
    errno = 0;
    FILE* f = tmpfile();
    if (f == nullptr)
        return nullptr;
    if ((!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ||
        fflush(f) != 0) {
        const int err = errno != 0 ? errno : EIO;
        fclose(f);
        errno = err;
        return nullptr;
    }
    rewind(f);
    return f;
}

} // namespace

void upd_set_after_read_hook(std::function<void(const char* path)> hook)
{
    afterReadHook = std::move(hook);
}

UpdLoad upd_load_file(std::list<DestSystem*>& systems, const char* path)
{
    UpdLoad r;
    if (path == nullptr) {
        r.result = UpdLoad::OpenFailed;
        r.openErrno = ENOENT;
        return r;
    }

    // Read once: what is hashed is what is parsed and written, whatever
    // happens to the path afterwards.
    std::string bytes;
    std::string notAFile;
    if (!read_whole_file(path, bytes, &notAFile)) {
        r.result = UpdLoad::OpenFailed;
        r.openErrno = errno != 0 ? errno : ENOENT;
        r.failText = notAFile;
        return r;
    }
    r.sha256 = sha256_hex(bytes.data(), bytes.size());
    if (afterReadHook)
        afterReadHook(path);

    UpdateFile = stream_of(bytes);
    if (UpdateFile == nullptr) {
        r.result = UpdLoad::OpenFailed;
        r.openErrno = errno != 0 ? errno : EIO;
        r.failText = std::string("no temporary file to read it from: ") + strerror(r.openErrno);
        return r;
    }

    r.result = upd_read_systems(systems, UpdateFile, &r.lineCode, &r.line, &r.refusedModel,
                                &r.failText, &r.truncated);
    if (r.result != UpdLoad::Ok)
        r.cause = head_cause(UpdateFile);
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
                     std::string* refusedModel, std::string* failText, bool* truncated)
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
    if (truncated)
        *truncated = checked.Valid() && checked.LastType() != 1;

    upd_clear(systems);
    // Systems are read until the first section that does not give one. That
    // must be the end of the file: a section left unread behind the others
    // would make a file that loads only in part look loaded, and an update
    // would write some of its systems and leave the rest unsaid.
    std::string unread;
    for (;;) {
        const long at = ftell(stream);
        DestSystem* d = new DestSystem();
        const int read = d->Read(stream, &checked);
        if (read == static_cast<int>(DestSystem::ReadResult::Loaded)) {
            systems.push_back(d);
            continue;
        }
        if (read == static_cast<int>(DestSystem::ReadResult::NoImage)) {
            unread = line_prefix(section_data_line(stream, at)) +
                "not enough memory for the image of " + d->Id(false);
        } else if (read == static_cast<int>(DestSystem::ReadResult::BadRecord)) {
            // A known model whose record the reader refuses leaves the
            // stream at that record's line.
            const int line = line_at(stream, ftell(stream));
            if (systems.empty()) {
                if (refusedModel)
                    *refusedModel = d->Id(false);
                if (badLine)
                    *badLine = line;
            } else {
                unread = line_prefix(line) + "the section for " + d->Id(false) +
                    " holds a record that cannot be read into its image";
            }
        } else if (!systems.empty()) {
            // Not recognised: the end of the file, or a section of a model
            // this program does not know.
            const int line = section_data_line(stream, at);
            if (line > 0)
                unread = line_prefix(line) + "a section of no known device model";
        }
        delete d;
        break;
    }
    if (!unread.empty()) {
        upd_clear(systems);
        if (failText)
            *failText = unread;
        return UpdLoad::SectionUnread;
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

std::string upd_load_text(const UpdLoad& load)
{
    if (load.result == UpdLoad::SectionUnread ||
        (load.result == UpdLoad::OpenFailed && !load.failText.empty()))
        return load.failText;
    return upd_result_text(load.result, load.openErrno);
}

std::string upd_line_fault_text(int code)
{
    switch (static_cast<IntelHex::LineResult>(code)) {
    case IntelHex::LineResult::NoColon:
        return "it does not start with ':'";
    case IntelHex::LineResult::BadLength:
        return "its length does not match its byte count (or it holds a NUL byte)";
    case IntelHex::LineResult::BadType:
        return "its record type is not one of 0 to 5";
    case IntelHex::LineResult::BadChecksum:
        return "its checksum is wrong or it holds a character that is not a hex digit";
    default:
        return "it is not a valid Intel HEX record";
    }
}

std::string upd_load_failure_text(const std::string& path, const UpdLoad& f)
{
    if (f.result != UpdLoad::Ok && !f.cause.empty())
        return path + ": " + f.cause;
    switch (f.result) {
    case UpdLoad::OpenFailed: {
        const char* msg = f.openErrno ? strerror(f.openErrno) : nullptr;
        if (!f.failText.empty())
            msg = f.failText.c_str();
        return "cannot open " + path + ": " + (msg ? msg : "unknown error");
    }
    case UpdLoad::SectionUnread:
        return path + ": " + f.failText;
    case UpdLoad::Corrupt:
        if (f.line > 0)
            return path + ": line " + std::to_string(f.line) + ": " +
                upd_line_fault_text(f.lineCode);
        return path + ": not a valid Intel HEX file";
    case UpdLoad::NoSystem:
        if (!f.refusedModel.empty())
            return path + ": " + (f.line > 0 ? "line " + std::to_string(f.line) + ": " : "") +
                "the section for " + f.refusedModel +
                " holds a record that cannot be read into its image";
        return path + ": no known device model in this file";
    default:
        return path + ": cannot be loaded (code " + std::to_string(f.result) + ")";
    }
}

std::string upd_truncated_text(const std::string& path)
{
    return path +
        " may be truncated: its last section ends without an end-of-file record "
        "(:00000001FF); check that the file was copied or downloaded whole (its size or "
        "checksum against the original's)";
}
