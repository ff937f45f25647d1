// The settings file and the run record on a failing disk: a full file system
// (a small tmpfs of a private mount namespace, filled by another writer), a
// process killed in the middle of writing, system calls that fail (strace's
// fault injection), and many processes appending to one record. The earlier
// settings survive every case; the record holds whole lines only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "InChild.h"
#include "JsonLines.h"
#include "RunRecord.h"
#include "ScratchDir.h"
#include "Settings.h"

namespace fs = std::filesystem;

namespace {

const std::string OldSettings = "ZQS update config file\nFILE: /fw/old.hex\nIP: 10.0.0.1\n"
                                "PORT: /dev/ttyUSB0\nCONNECT: 1\n";

// New settings longer than a page, so that a nearly full disk cuts them.
std::string new_settings()
{
    return "ZQS update config file\nFILE: /fw/" + std::string(6000, 'n') +
        ".hex\nIP: 10.0.0.2\nPORT: 10.0.0.2\nCONNECT: 2\n";
}

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names.insert(e.path().filename().string());
    return names;
}

// The tests below mount and fill file systems that only a child process
// sees, and check there (run_in_child).

// Mounts a tmpfs of `size` on `folder` in a mount namespace of this (child)
// process's own. Empty on success, else why not.
std::string mount_small_disk(const std::string& folder, const char* size)
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("no mount namespace: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts cannot be made private: ") + strerror(errno);
    const std::string options = std::string("size=") + size;
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("no tmpfs: ") + strerror(errno);
    return "";
}

// Another program filling the disk: writes `path` until the disk is full,
// then gives back `spare` bytes. False when the disk never filled.
bool fill_disk(const std::string& path, off_t spare)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string chunk(65536, 'f');
    off_t size = 0;
    bool full = false;
    for (;;) {
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n > 0) {
            size += n;
            continue;
        }
        full = n < 0 && errno == ENOSPC;
        break;
    }
    if (full && spare > 0)
        full = ftruncate(fd, size > spare ? size - spare : 0) == 0;
    close(fd);
    return full;
}

// Collects what went wrong in a child, one line each; "OK" when nothing did.
struct Findings {
    std::string text;
    void Check(bool ok, const std::string& what)
    {
        if (!ok)
            text += what + "\n";
    }
    std::string Result() const { return text.empty() ? "OK" : text; }
};

// The outcome of a child that mounts a disk: skipped when it could not.
void expect_ok_or_skip(const std::string& out)
{
    if (out.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << out.substr(5);
    EXPECT_EQ(out, "OK");
}

// Runs `body` in a child process with a 256 KiB tmpfs mounted on a scratch
// folder that only the child sees; the test passes when every check of the
// body held, and is skipped when no such disk can be made here.
void on_small_disk(const std::function<void(const std::string& folder, Findings& f)>& body)
{
    ScratchDir dir("zq_fulldisk");
    const std::string folder = dir.Path();
    expect_ok_or_skip(run_in_child([&]() {
        const std::string why = mount_small_disk(folder, "256k");
        if (!why.empty())
            return "SKIP " + why;
        Findings f;
        body(folder, f);
        return f.Result();
    }));
}

} // namespace

// ---------------------------------------------------------------------------
// A full disk

TEST(FullDisk, SettingsKeepTheEarlierFileAndSaySo)
{
    on_small_disk([&](const std::string& folder, Findings& f) {
        const std::string cfg = folder + "/ZQS_Update.cfg";
        const std::string filler = folder + "/filler";
        f.Check(settings_write(cfg, OldSettings, nullptr), "the first settings were not written");

        // Full to the last byte, and with a page left, which the settings
        // outgrow in the middle of their write.
        for (off_t spare : {static_cast<off_t>(0), static_cast<off_t>(4096)}) {
            const std::string round = " (" + std::to_string(spare) + " bytes free)";
            f.Check(fill_disk(filler, spare), "the disk did not fill" + round);
            std::string why;
            const bool written = settings_write(cfg, new_settings(), &why);
            f.Check(!written, "written on a full disk" + round);
            f.Check(read_all(cfg) == OldSettings, "earlier settings lost" + round);
            f.Check(names_in(folder) == std::set<std::string>{"ZQS_Update.cfg", "filler"},
                    "a temporary file was left" + round);
            f.Check(why.rfind(cfg + ": ", 0) == 0 &&
                        why.find("No space left on device") != std::string::npos &&
                        why.find("the earlier settings file is kept") != std::string::npos,
                    "the reason said: " + why);
        }
        // Space again: the new settings are written.
        unlink(filler.c_str());
        f.Check(settings_write(cfg, new_settings(), nullptr) && read_all(cfg) == new_settings(),
                "not written once there was space");
    });
}

// As it happens: another program fills and frees the disk while the settings
// are written again and again. Every time the file is the last one written
// whole, never empty or cut.
TEST(FullDisk, SettingsWrittenWhileAnotherProgramFillsTheDisk)
{
    on_small_disk([&](const std::string& folder, Findings& f) {
        const std::string cfg = folder + "/ZQS_Update.cfg";
        const std::string texts[2] = {OldSettings, new_settings()};
        f.Check(settings_write(cfg, texts[0], nullptr), "the first settings were not written");
        const pid_t filler = fork();
        if (filler == 0) {
            for (;;) {
                fill_disk(folder + "/filler", 0);
                usleep(2000);
                unlink((folder + "/filler").c_str());
                usleep(500);
            }
        }
        std::string last = texts[0];
        int failed = 0;
        for (int i = 0; i < 20; ++i) {
            std::string why;
            const bool written = settings_write(cfg, texts[(i + 1) % 2], &why);
            if (written) {
                last = texts[(i + 1) % 2];
            } else {
                ++failed;
                f.Check(why.find("kept") != std::string::npos, "the reason said: " + why);
            }
            f.Check(read_all(cfg) == last, "round " + std::to_string(i) + ": not the last text");
            usleep(1000);
        }
        kill(filler, SIGKILL);
        waitpid(filler, nullptr, 0);
        std::set<std::string> left = names_in(folder);
        left.erase("filler");
        f.Check(left == std::set<std::string>{"ZQS_Update.cfg"}, "a temporary file was left");
    });
}

TEST(FullDisk, RecordTakesBackALineTheDiskCut)
{
    on_small_disk([&](const std::string& folder, Findings& f) {
        const std::string log = folder + "/ZQS_Update.log";
        const std::string filler = folder + "/filler";
        const std::string longLine = "{\"file\":\"/fw/" + std::string(20000, 'l') + ".hex\"}";
        f.Check(run_record_append(log, "{\"n\":1}", nullptr).written &&
                    run_record_append(log, "{\"n\":2}", nullptr).written,
                "the first lines were not written");
        const std::string before = read_all(log);

        // Room for a page of the long line, not for all of it.
        f.Check(fill_disk(filler, 8192), "the disk did not fill");
        std::string why;
        const SysAppendResult cut = run_record_append(log, longLine, &why);
        f.Check(!cut.written, "a long line went onto a full disk");
        f.Check(cut.err == ENOSPC, std::string("errno: ") + strerror(cut.err));
        f.Check(why == log + ": " + strerror(ENOSPC), "why: " + why);
        f.Check(read_all(log) == before, "the cut line stayed in the record");

        // The next run, with space again: whole lines only.
        unlink(filler.c_str());
        f.Check(run_record_append(log, longLine, nullptr).written,
                "not written once there was space");
        f.Check(read_all(log) == before + longLine + "\n",
                "record: " + read_all(log).substr(0, 80));
    });
}

// ---------------------------------------------------------------------------
// A process killed at its write, and system calls that fail

namespace {

struct Injected {
    int status = -1;     // exit status, or 128 + the signal
    std::string errText; // what it wrote on standard error
};

bool strace_works()
{
    return std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

// Runs the file writer under strace, which makes the system calls in
// `calls` do what `action` says (signal=SIGKILL, error=ENOSPC, ...).
Injected run_injected(const std::string& folder, const std::string& calls,
                      const std::string& action, const std::string& args)
{
    const std::string errFile = folder + "/../" + fs::path(folder).filename().string() + ".err";
    // A leak check at exit cannot stop the world under a tracer and would end
    // a sanitizer build's writer with a failure of its own.
    const std::string cmd =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -o /dev/null "
        "-e trace=" +
        calls + " -e inject=" + calls + ":" + action + " " + ZQ_FILE_WRITER + " " + args + " 2>'" +
        errFile + "'";
    Injected r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.errText = read_all(errFile);
    unlink(errFile.c_str());
    return r;
}

const char* const RenameCalls = "rename,renameat,renameat2";

} // namespace

TEST(KilledOrFailing, SettingsSurviveEveryStepOfTheWrite)
{
    if (!strace_works())
        GTEST_SKIP() << "strace cannot trace here";
    struct Case {
        const char* calls;
        const char* action; // ":when=1": the first write is the file's
        bool killed;
        const char* message; // on standard error when not killed
    } cases[] = {
        {"write", "signal=SIGKILL:when=1", true, ""},
        {"fsync", "signal=SIGKILL", true, ""},
        {RenameCalls, "signal=SIGKILL", true, ""},
        {"write", "error=ENOSPC:when=1", false, "cannot write the temporary file: No space left"},
        {"fsync", "error=EIO", false, "cannot flush the temporary file to the disk"},
        {RenameCalls, "error=EACCES", false, "cannot put the new file in place of the old one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.calls) + ":" + c.action);
        ScratchDir dir("zq_injected");
        const std::string cfg = dir.File("ZQS_Update.cfg");
        ASSERT_TRUE(settings_write(cfg, OldSettings, nullptr));

        const Injected r = run_injected(dir.Path(), c.calls, c.action,
                                        "settings '" + cfg + "' 'ZQS update config file\nFILE: '");
        EXPECT_EQ(read_all(cfg), OldSettings);
        if (c.killed) {
            EXPECT_EQ(r.status, 128 + SIGKILL) << r.errText;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.errText.find(c.message), std::string::npos) << r.errText;
        EXPECT_NE(r.errText.find("the earlier settings file is kept"), std::string::npos);
        EXPECT_EQ(names_in(dir.Path()), std::set<std::string>{"ZQS_Update.cfg"})
            << "a temporary file was left";
    }
}

TEST(KilledOrFailing, RecordHoldsWholeLinesOnly)
{
    if (!strace_works())
        GTEST_SKIP() << "strace cannot trace here";
    const std::string before = "{\"n\":1}\n";
    const std::string line = "{\"n\":2}";
    struct Case {
        const char* calls;
        const char* action;
        int status;
        bool lineThere; // the line was written before the call failed
    } cases[] = {
        {"write", "signal=SIGKILL:when=1", 128 + SIGKILL, false},
        {"write", "error=ENOSPC:when=1", 1, false},
        {"fsync", "signal=SIGKILL", 128 + SIGKILL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.calls) + ":" + c.action);
        ScratchDir dir("zq_injected");
        const std::string log = dir.File("ZQS_Update.log");
        ASSERT_TRUE(HexFiles::write_text(log, before));
        const Injected r =
            run_injected(dir.Path(), c.calls, c.action, "record '" + log + "' '" + line + "'");
        EXPECT_EQ(r.status, c.status) << r.errText;
        EXPECT_EQ(read_all(log), c.lineThere ? before + line + "\n" : before);
    }
}

// ---------------------------------------------------------------------------
// Many writers, one record

// Eight processes append lines longer than any stdio buffer (a long file
// path) to one record at once: every line parses and none is lost.
TEST(ParallelRecord, EightWritersOfLongLinesNeverInterleave)
{
    ScratchDir dir("zq_parallel_record");
    const std::string log = dir.File("ZQS_Update.log");
    const int writers = 8;
    const int lines = 50;
    const std::string path = "/fw/" + std::string(9000, 'p') + ".hex";
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < lines; ++i) {
                nlohmann::ordered_json j;
                j["writer"] = w;
                j["n"] = i;
                j["file"] = path;
                if (!run_record_append(log, json_one_line(j), nullptr).written)
                    _exit(1);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto values = strict_json_lines(read_all(log));
    ASSERT_EQ(values.size(), static_cast<size_t>(writers * lines));
    std::set<std::pair<int, int>> seen;
    for (const auto& v : values) {
        ASSERT_TRUE(v.is_object());
        EXPECT_EQ(v.value("file", ""), path);
        seen.insert({v.value("writer", -1), v.value("n", -1)});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(writers * lines));
}
