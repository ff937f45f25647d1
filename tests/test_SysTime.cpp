// The clock/sleep seam: the real clock and sleep behave, hooks replace them
// and are restored, and the virtual-time fixture that other tests rely on
// keeps its promises. The file primitives: a file replaced whole, a line
// appended whole, the program's own path.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "HexFiles.h"
#include "SysTime.h"
#include "VirtualTime.h"

namespace fs = std::filesystem;

TEST(SysTimeReal, ClockIsMonotonicAndSleepLastsAtLeastItsDuration)
{
    int64_t a = sys_now_ns();
    sys_sleep_ms(30);
    int64_t b = sys_now_ns();
    EXPECT_GE(b - a, 30LL * 1000000LL);
    EXPECT_LE(a, sys_now_ns());
}

TEST(SysTimeReal, ZeroSleepReturns)
{
    int64_t a = sys_now_ns();
    sys_sleep_ms(0);
    EXPECT_GE(sys_now_ns(), a);
}

static int64_t fixed_clock()
{
    return 42;
}
static unsigned lastSleep = 0;
static void record_sleep(unsigned ms)
{
    lastSleep = ms;
}

TEST(SysTimeHooks, InstalledHooksReplaceAndNullRestores)
{
    sys_time_set_hooks(fixed_clock, record_sleep);
    EXPECT_EQ(sys_now_ns(), 42);
    int64_t before = sys_now_ns();
    sys_sleep_ms(5000); // would take 5 s with the real sleep
    EXPECT_EQ(lastSleep, 5000u);
    EXPECT_EQ(sys_now_ns(), before);
    sys_time_set_hooks(nullptr, nullptr);
    EXPECT_NE(sys_now_ns(), 42);
}

TEST(VirtualTimeFixture, SleepAdvancesClockAndIsRecorded)
{
    int64_t realBefore = sys_now_ns();
    {
        VirtualTime vt(1000);
        EXPECT_EQ(sys_now_ns(), 1000);
        sys_sleep_ms(200);
        sys_sleep_ms(500);
        EXPECT_EQ(sys_now_ns(), 1000 + 700LL * 1000000LL);
        EXPECT_EQ(VirtualTime::Sleeps(), (std::vector<unsigned>{200, 500}));
        EXPECT_EQ(VirtualTime::SleepStarts(),
                  (std::vector<int64_t>{1000, 1000 + 200LL * 1000000LL}));
        EXPECT_EQ(VirtualTime::SleptMs(), 700u);
        EXPECT_DOUBLE_EQ(VirtualTime::Elapsed(), 0.7);

        VirtualTime::Advance(5);
        EXPECT_EQ(VirtualTime::Now(), 1000 + 700LL * 1000000LL + 5);
        VirtualTime::ClearSleeps();
        EXPECT_TRUE(VirtualTime::Sleeps().empty());
    }
    // Restored: the real clock runs on from where it was.
    EXPECT_GE(sys_now_ns(), realBefore);
}

TEST(VirtualTimeFixture, ClockStepAndSleepHook)
{
    VirtualTime vt(0);
    VirtualTime::SetClockStep(10);
    EXPECT_EQ(sys_now_ns(), 0);
    EXPECT_EQ(sys_now_ns(), 10);
    VirtualTime::SetClockStep(0);

    std::vector<int64_t> seen;
    VirtualTime::OnSleep([&](unsigned ms) {
        seen.push_back(VirtualTime::Now());
        EXPECT_EQ(ms, 3u);
    });
    sys_sleep_ms(3);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], 20 + 3000000); // the hook runs after the clock moved
}

TEST(VirtualTimeFixture, FreshInstanceStartsClean)
{
    {
        VirtualTime vt;
        sys_sleep_ms(1);
        VirtualTime::SetClockStep(7);
        VirtualTime::OnSleep([](unsigned) { FAIL() << "stale hook"; });
    }
    VirtualTime vt;
    EXPECT_TRUE(VirtualTime::Sleeps().empty());
    int64_t a = sys_now_ns();
    EXPECT_EQ(sys_now_ns(), a);
    sys_sleep_ms(1); // must not run the earlier hook
}

// The clock side of the ports' and the bus's timed loops.
TEST(SysDeadline, ReachedAtTheTimeoutCountedFromTheLastRestart)
{
    VirtualTime vt(0);
    const int64_t ms = 1000000;
    SysDeadline d(0.5);
    EXPECT_FALSE(d.Reached()) << "nothing elapsed before the first look";

    VirtualTime::Advance(499 * ms);
    EXPECT_DOUBLE_EQ(d.Check(), 0.499);
    EXPECT_FALSE(d.Reached());
    VirtualTime::Advance(1 * ms);
    d.Check();
    EXPECT_TRUE(d.Reached()) << "the time-out itself counts as reached";
    EXPECT_EQ(d.LastNs(), 500 * ms);

    // A restart (a byte came) gives the whole time-out again.
    d.Restart();
    VirtualTime::Advance(300 * ms);
    EXPECT_DOUBLE_EQ(d.Check(), 0.3);
    EXPECT_FALSE(d.Reached());
    EXPECT_DOUBLE_EQ(d.Elapsed(), 0.3);
}

TEST(SysDeadline, ZeroAndNotANumberEndAfterOnePass)
{
    VirtualTime vt(0);
    SysDeadline zero(0.0);
    zero.Check();
    EXPECT_TRUE(zero.Reached());
    SysDeadline nan(std::numeric_limits<double>::quiet_NaN());
    nan.Check();
    EXPECT_TRUE(nan.Reached());
    SysDeadline negative(-1.0);
    negative.Check();
    EXPECT_TRUE(negative.Reached());
}

// ---------------------------------------------------------------------------
// Files replaced whole and lines appended whole

namespace {

// A folder of the test's own, removed with everything in it.
class Folder {
public:
    Folder() : path_(HexFiles::temp_path("zq_files", ""))
    {
        fs::create_directories(fs::u8path(path_));
    }
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(fs::u8path(path_), ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // The names in the folder: a temporary file left behind shows up here.
    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(fs::u8path(path_)))
            names.insert(e.path().filename().u8string());
        return names;
    }

private:
    std::string path_;
};

} // namespace

TEST(SysReplaceFile, NewContentReplacesAnyEarlierOneWithoutLeftovers)
{
    struct Case {
        const char* name;
        bool hadOld;
        std::string old;
        std::string data;
    } cases[] = {
        {"no earlier file", false, "", "ZQS update config file\nFILE: \n"},
        {"longer earlier file", true, std::string(10000, 'x'), "short\n"},
        {"shorter earlier file", true, "a\n", std::string(100000, 'y')},
        {"empty content", true, "a\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir;
        const std::string path = dir.File("ZQS_Update.cfg");
        if (c.hadOld) {
            ASSERT_TRUE(HexFiles::write_text(path, c.old));
        }
        std::string why;
        EXPECT_TRUE(sys_replace_file(path, c.data, false, why)) << why;
        EXPECT_EQ(HexFiles::read_text(path), c.data);
        EXPECT_EQ(dir.Names(), std::set<std::string>{"ZQS_Update.cfg"});
    }
}

TEST(SysReplaceFile, FailureSaysWhyAndLeavesTheFolderAsItWas)
{
    Folder dir;
    std::string why;
    EXPECT_FALSE(sys_replace_file(dir.File("missing/ZQS_Update.cfg"), "x\n", false, why));
    EXPECT_NE(why.find("temporary file"), std::string::npos) << why;

    // A folder where the file should be: the new file cannot take its place.
    fs::create_directory(fs::u8path(dir.File("ZQS_Update.cfg")));
    ASSERT_TRUE(HexFiles::write_text(dir.File("ZQS_Update.cfg/keep"), "k"));
    why.clear();
    EXPECT_FALSE(sys_replace_file(dir.File("ZQS_Update.cfg"), "x\n", false, why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(HexFiles::read_text(dir.File("ZQS_Update.cfg/keep")), "k");
    EXPECT_EQ(dir.Names(), std::set<std::string>{"ZQS_Update.cfg"});
}

#ifdef _WIN32
TEST(SysReplaceFile, TextModeEndsLinesInCrLf)
{
    Folder dir;
    const std::string path = dir.File("a.cfg");
    std::string why;
    ASSERT_TRUE(sys_replace_file(path, "a\nb\n", true, why)) << why;
    EXPECT_EQ(HexFiles::read_text(path), "a\r\nb\r\n");
    ASSERT_TRUE(sys_replace_file(path, "a\nb\n", false, why)) << why;
    EXPECT_EQ(HexFiles::read_text(path), "a\nb\n");
}
#else
TEST(SysReplaceFile, KeepsPermissionsAndLinks)
{
    Folder dir;
    const std::string path = dir.File("ZQS_Update.cfg");
    ASSERT_TRUE(HexFiles::write_text(path, "old\n"));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::string why;
    ASSERT_TRUE(sys_replace_file(path, "new\n", false, why)) << why;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A settings file that is a link to a shared one: the link stays and the
    // shared file gets the content.
    const std::string link = dir.File("link.cfg");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    ASSERT_TRUE(sys_replace_file(link, "through the link\n", false, why)) << why;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(HexFiles::read_text(path), "through the link\n");
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"ZQS_Update.cfg", "link.cfg"}));
}
#endif

TEST(SysAppendLine, EveryLineStartsOnALineOfItsOwn)
{
    struct Case {
        const char* name;
        bool exists;
        std::string before;
        std::string after;
    } cases[] = {
        {"missing file", false, "", "{\"n\":2}\n"},
        {"empty file", true, "", "{\"n\":2}\n"},
        {"whole lines", true, "{\"n\":1}\n", "{\"n\":1}\n{\"n\":2}\n"},
        // Cut by another writer: the cut line stays as it is, on its own.
        {"cut last line", true, "{\"n\":1}\n{\"n\":", "{\"n\":1}\n{\"n\":\n{\"n\":2}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir;
        const std::string path = dir.File("ZQS_Update.log");
        if (c.exists) {
            ASSERT_TRUE(HexFiles::write_text(path, c.before));
        }
        EXPECT_TRUE(sys_append_line(path, "{\"n\":2}"));
        EXPECT_EQ(HexFiles::read_text(path), c.after);
    }
}

TEST(SysAppendLine, UnwritablePlaceFailsWithErrno)
{
    Folder dir;
    errno = 0;
    EXPECT_FALSE(sys_append_line(dir.File("missing/ZQS_Update.log"), "x"));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    fs::create_directory(fs::u8path(dir.File("a folder")));
    EXPECT_FALSE(sys_append_line(dir.File("a folder"), "x"));
    EXPECT_NE(errno, 0);
}

TEST(SysExecutablePath, NamesThisTestProgram)
{
    const std::string self = sys_executable_path();
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(fs::is_regular_file(fs::u8path(self))) << self;
    EXPECT_EQ(fs::u8path(self).stem().u8string(), "test_SysTime") << self;
}
