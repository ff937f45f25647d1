#include "UpdateFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "DestSystem.h"
#include "FileHash.h"
#include "HexLineSource.h"
#include "HexLines.h"
#include "IntelHex.h"
#include "SysFile.h"

FILE* UpdateFile = nullptr;

namespace {

// The 1-based number of the line in which the text's offset `at` lies: the
// line feeds before it, plus one.
int line_at(const HexText& text, size_t at)
{
    const char* end = text.data + std::min(at, text.size);
    int line = 1;
    for (const char* p = text.data; p < end; ++line) {
        p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (p == nullptr)
            break;
        ++p;
    }
    return line;
}

// The head of every line from offset `at` on: hands each line's offset and
// its first characters (up to 9, fewer when the line is shorter) to look(),
// until it answers true.
template <class Look> void each_line_head(const HexText& text, size_t at, Look look)
{
    for (size_t p = at; p < text.size;) {
        const char* lf = static_cast<const char*>(std::memchr(text.data + p, '\n', text.size - p));
        const size_t end = lf ? static_cast<size_t>(lf - text.data) : text.size;
        if (look(p, text.data + p, std::min<size_t>(end - p, 9)))
            return;
        p = end + 1;
    }
}

// The line of the first record at or after offset `at` (the start of a
// section), or 0 when no data record follows: what is left after the last
// section (blank lines, a lone end-of-file record) is the end of the file,
// not a section. The lines were all checked before, so the count and the
// type stand where a record's always do.
int section_data_line(const HexText& text, size_t at)
{
    size_t firstRecord = text.size;
    size_t found = text.size;
    each_line_head(text, at, [&](size_t off, const char* head, size_t n) {
        if (n < 9 || head[0] != ':')
            return false;
        if (firstRecord == text.size)
            firstRecord = off;
        const bool data = head[7] == '0' && head[8] == '0';
        const bool empty = head[1] == '0' && head[2] == '0';
        if (data && !empty)
            found = firstRecord;
        return data && !empty;
    });
    return found < text.size ? line_at(text, found) : 0;
}

// Whether an end-of-file record follows offset `at`: without one the file
// ends inside the section that starts there.
bool end_record_after(const HexText& text, size_t at)
{
    bool seen = false;
    each_line_head(text, at, [&seen](size_t, const char* head, size_t n) {
        seen = n >= 9 && head[0] == ':' && head[7] == '0' && head[8] == '1';
        return seen;
    });
    return seen;
}

std::string line_prefix(int line)
{
    return line > 0 ? "line " + std::to_string(line) + ": " : std::string();
}

// Two causes the loader's codes hide, read from the head of the file:
// nothing in it at all, and the byte-order mark some editors put before the
// first ':'.
std::string head_cause(const unsigned char* head, size_t n)
{
    if (n == 0)
        return "the file is empty";
    if (n >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
        return "it starts with a UTF-8 byte-order mark; save it without one (plain ASCII)";
    return std::string();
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

uint64_t upd_size_bound()
{
    // ":01AAAA00DDCC" and CR LF for every byte; an extended address record
    // (17 bytes) every 64 KiB is far less than the 4 MiB margin.
    return 15 * dest_models_flash_bytes() + (uint64_t{4} << 20);
}

namespace {

std::function<void(const char*)> afterReadHook;

// Bytes read from the update file: the head first, then the whole file.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { sys_free_large(data, room); }
    // Room for n bytes, those held kept. False when there is no memory.
    bool Room(size_t n)
    {
        char* more = sys_alloc_large(n);
        if (more == nullptr)
            return false;
        if (size > 0)
            std::memcpy(more, data, size);
        sys_free_large(data, room);
        data = more;
        room = n;
        return true;
    }
    char* data = nullptr;
    size_t size = 0;
    size_t room = 0;
};

// Why the file cannot be read, as errno and (for what errno cannot say)
// words.
void read_failed(UpdLoad& r, int err, const std::string& words)
{
    r.result = UpdLoad::OpenFailed;
    r.openErrno = err != 0 ? err : EIO;
    r.failText = words;
}

// The size of the open file when it is at most `bound` bytes, found without
// a 64-bit offset (Windows' long has 32 bits): a byte past the bound means
// a longer file. *longer then, false on a failed seek; the file is put back
// at its start.
bool file_size(FILE* f, uint64_t bound, size_t* size, bool* longer)
{
    *longer = std::fseek(f, static_cast<long>(bound), SEEK_SET) == 0 && std::getc(f) != EOF;
    if (*longer)
        return std::fseek(f, 0, SEEK_SET) == 0;
    const bool ended = std::fseek(f, 0, SEEK_END) == 0;
    const long at = ended ? std::ftell(f) : -1;
    *size = at > 0 ? static_cast<size_t>(at) : 0;
    return at >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
}

// Reads the rest of the open file after the head already in `bytes`, into
// room for `expected` bytes, growing while the file grows and refusing it
// once it passes the bound. False with r set when it cannot be read whole.
bool read_rest(FILE* f, size_t expected, size_t bound, FileBytes& bytes, UpdLoad& r)
{
    // One byte more than expected shows a file that grew meanwhile.
    size_t room = std::max(expected, bytes.size) + 1;
    for (;;) {
        if (room > bytes.room && !bytes.Room(room)) {
            read_failed(r, ENOMEM,
                        "not enough memory to read it (" + std::to_string(room) + " bytes)");
            return false;
        }
        bytes.size += std::fread(bytes.data + bytes.size, 1, bytes.room - bytes.size, f);
        if (bytes.size > bound) {
            r.result = UpdLoad::TooLarge;
            return false;
        }
        if (bytes.size < bytes.room)
            break;
        room = std::min(2 * bytes.room, bound + 1);
    }
    if (std::ferror(f)) {
        read_failed(r, errno, std::string());
        return false;
    }
    return true;
}

std::string too_large_text(uint64_t bound)
{
    return "it is longer than any update file can be (" + std::to_string(bound) +
        " bytes: every known device model's flash as Intel HEX, one byte per record); "
        "it was not read";
}

// Whether the first line in the head is a valid record; when not, r says so
// as the whole file's check would, and the rest is never read.
bool first_line_valid(const char* head, size_t n, UpdLoad& r)
{
    HexText text{head, n, 0};
    LineSource src(&text);
    HexLineCheck hex;
    const char* piece;
    size_t length;
    bool eol;
    int code;
    unsigned char out[255];
    if (!src.NextChecked(hex, &piece, &length, &eol, &code, out) ||
        code == static_cast<int>(HexLineResult::Ok))
        return true;
    r.result = UpdLoad::Corrupt;
    r.line = 1;
    r.lineCode = code;
    r.cause = head_cause(reinterpret_cast<const unsigned char*>(head), n);
    return false;
}

// The open file, `size` bytes long when it was opened: its head checked,
// then the whole file read into `bytes`.
bool read_checked(FILE* f, size_t size, size_t bound, FileBytes& bytes, UpdLoad& r)
{
    // Big enough for any first piece of a line.
    char head[4096];
    const size_t n = std::fread(head, 1, sizeof head, f);
    if (!first_line_valid(head, n, r))
        return false;
    if (!bytes.Room(std::max(n, size) + 1)) {
        read_failed(r, ENOMEM, "not enough memory to read it (" + std::to_string(size) + " bytes)");
        return false;
    }
    std::memcpy(bytes.data, head, n);
    bytes.size = n;
    return read_rest(f, size, bound, bytes, r);
}

// The whole file at `path`, read through one handle into memory, with the
// bound and the first line checked before the rest is read. False with r
// saying why when it is not to be parsed.
bool read_update_file(const char* path, FileBytes& bytes, UpdLoad& r)
{
    errno = 0;
    std::string why;
    UpdateFile = sys_open_regular_file(path, &why);
    if (UpdateFile == nullptr) {
        // The system's own failures are told by errno; only the refusals of
        // this program need words of their own.
        const int err = errno != 0 ? errno : ENOENT;
        read_failed(r, err, err == EISDIR || err == EINVAL ? why : std::string());
        return false;
    }
    const uint64_t bound = upd_size_bound();
    size_t size = 0;
    bool longer = false;
    bool ok = file_size(UpdateFile, bound, &size, &longer);
    if (!ok) {
        read_failed(r, errno, std::string());
    } else if (longer) {
        r.result = UpdLoad::TooLarge;
        ok = false;
    } else {
        ok = read_checked(UpdateFile, size, static_cast<size_t>(bound), bytes, r);
    }
    if (r.result == UpdLoad::TooLarge)
        r.failText = too_large_text(bound);
    std::fclose(UpdateFile);
    UpdateFile = nullptr;
    return ok;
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
        read_failed(r, ENOENT, std::string());
        return r;
    }
    // Read once: what is hashed is what is parsed and written, whatever
    // happens to the path afterwards.
    FileBytes bytes;
    if (!read_update_file(path, bytes, r))
        return r;
    const std::string sha256 = sha256_hex(bytes.data, bytes.size);
    if (afterReadHook)
        afterReadHook(path);
    try {
        r = upd_read_systems(systems, bytes.data, bytes.size);
    } catch (const std::bad_alloc&) {
        upd_clear(systems);
        r = UpdLoad();
        r.result = UpdLoad::SectionUnread;
        r.failText = "not enough memory to load it";
    }
    r.sha256 = sha256;
    if (r.result == UpdLoad::Corrupt)
        return r;
    r.listReplaced = true;
    r.typeText = upd_type_text(systems);
    if (r.result == UpdLoad::Ok)
        r.fileName = upd_file_name(path);
    return r;
}

namespace {

// Why the section at offset `at` gave no system although systems came
// before it; empty when it is no section at all but the end of the file.
std::string unread_section(const HexText& text, size_t at)
{
    const int line = section_data_line(text, at);
    if (line == 0)
        return std::string();
    // A copy or download that stopped inside the section leaves it without
    // its end, and most often without the words that name its model.
    if (!end_record_after(text, at))
        return line_prefix(line) +
            "the file ends inside a section (no end-of-file record follows it); the file may "
            "have been cut off";
    return line_prefix(line) + "a section of no known device model";
}

// Reads one system after another from the text's position until a section
// gives none; r tells why when that is not the end of the file.
void read_sections(std::list<DestSystem*>& systems, HexText& text, const HexLines& checked,
                   UpdLoad& r)
{
    for (;;) {
        const size_t at = text.pos;
        std::unique_ptr<DestSystem> d(new DestSystem());
        const int read = d->Read(&text, &checked);
        if (read == static_cast<int>(DestSystem::ReadResult::Loaded)) {
            systems.push_back(d.release());
            continue;
        }
        if (read == static_cast<int>(DestSystem::ReadResult::NoImage)) {
            r.failText = line_prefix(section_data_line(text, at)) +
                "not enough memory for the image of " + d->Id(false);
        } else if (read == static_cast<int>(DestSystem::ReadResult::BadRecord)) {
            // A known model whose record the reader refuses leaves the text
            // at that record's line.
            const int line = line_at(text, text.pos);
            if (systems.empty()) {
                r.refusedModel = d->Id(false);
                r.line = line;
            } else {
                r.failText = line_prefix(line) + "the section for " + d->Id(false) +
                    " holds a record that cannot be read into its image";
            }
        } else if (!systems.empty()) {
            // Not recognised: the end of the file, or a section of a model
            // this program does not know.
            r.failText = unread_section(text, at);
        }
        return;
    }
}

} // namespace

UpdLoad upd_read_systems(std::list<DestSystem*>& systems, const char* data, size_t size)
{
    UpdLoad r;
    HexText text{data, size, 0};
    // A file with a single bad line is refused before the loaded list is
    // touched, so the user keeps what was there. The lines the check decoded
    // are kept for the systems' reads.
    HexLines checked;
    {
        IntelHex check;
        r.line = check.PrfText(&text, &r.lineCode, &checked);
        if (r.line != 0) {
            r.result = UpdLoad::Corrupt;
            r.cause = head_cause(reinterpret_cast<const unsigned char*>(data), size);
            return r;
        }
    }
    text.pos = 0;
    r.truncated = checked.Valid() && checked.LastType() != 1;

    upd_clear(systems);
    // Systems are read until the first section that does not give one. That
    // must be the end of the file: a section left unread behind the others
    // would make a file that loads only in part look loaded, and an update
    // would write some of its systems and leave the rest unsaid.
    read_sections(systems, text, checked, r);
    if (!r.failText.empty()) {
        upd_clear(systems);
        r.result = UpdLoad::SectionUnread;
    } else {
        r.result = systems.empty() ? UpdLoad::NoSystem : UpdLoad::Ok;
    }
    if (r.result != UpdLoad::Ok)
        r.cause = head_cause(reinterpret_cast<const unsigned char*>(data), size);
    return r;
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
    if (load.result == UpdLoad::SectionUnread || load.result == UpdLoad::TooLarge ||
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
    case UpdLoad::TooLarge:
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
