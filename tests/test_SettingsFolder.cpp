// Where the settings file and the run record live: beside the program when
// its folder can be written, else in the user's configuration folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "InChild.h"
#include "ScratchDir.h"
#include "Settings.h"
#include "SysHost.h"

namespace fs = std::filesystem;

namespace {

// The environment variables the folder depends on, restored after each test.
class SettingsEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        Save("XDG_CONFIG_HOME", xdg_);
        Save("HOME", home_);
    }
    void TearDown() override
    {
        Restore("XDG_CONFIG_HOME", xdg_);
        Restore("HOME", home_);
    }
    static void Set(const char* name, const char* value)
    {
        if (value == nullptr)
            unsetenv(name);
        else
            setenv(name, value, 1);
    }

private:
    struct Saved {
        bool set = false;
        std::string value;
    };
    static void Save(const char* name, Saved& s)
    {
        const char* v = getenv(name);
        s.set = v != nullptr;
        s.value = v != nullptr ? v : "";
    }
    static void Restore(const char* name, const Saved& s)
    {
        Set(name, s.set ? s.value.c_str() : nullptr);
    }
    Saved xdg_, home_;
};

// Names in `folder`, the probe file included if it was left behind.
std::string listing(const std::string& folder)
{
    std::string names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names += e.path().filename().string() + " ";
    return names;
}

// Makes `folder` one that this (child) process cannot write, also as root:
// a read-only bind mount of it in a mount namespace of the child's own, or,
// where that is not allowed, the child becoming the unprivileged user 65534,
// for whom a folder of root's with mode 0755 is read-only. Empty on success,
// else why neither was possible.
std::string make_read_only_for_me(const std::string& folder)
{
    if (geteuid() != 0)
        return chmod(folder.c_str(), 0555) == 0 ? "" : "chmod failed";
    if (unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0)
        return "";
    if (setgid(65534) == 0 && setuid(65534) == 0)
        return "";
    return "neither a read-only bind mount nor another user is possible here";
}

// Runs `body` in a child process for which `folder` is read-only and returns
// what it returned; "SKIP why" when the folder could not be made read-only.
std::string in_child_with_read_only_folder(const std::string& folder,
                                           const std::function<std::string()>& body)
{
    return run_in_child([&]() {
        const std::string why = make_read_only_for_me(folder);
        return why.empty() ? body() : "SKIP " + why;
    });
}

} // namespace

// ---------------------------------------------------------------------------
// The user's configuration folder

TEST_F(SettingsEnv, UserFolderFromTheEnvironment)
{
    const struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string account = std::string(pw->pw_dir) + "/.config/update_tool/";
    struct Case {
        const char* xdg;  // null: unset
        const char* home; // null: unset
        std::string folder;
    } cases[] = {
        {"/x/cfg", "/h", "/x/cfg/update_tool/"},
        {"/x/cfg/", "/h", "/x/cfg/update_tool/"},
        {"", "/h", "/h/.config/update_tool/"},
        {"relative/cfg", "/h", "/h/.config/update_tool/"}, // not valid: ignored
        {nullptr, "/h", "/h/.config/update_tool/"},
        {nullptr, "/h/", "/h/.config/update_tool/"},
        {nullptr, nullptr, account},
        {nullptr, "", account},
    };
    for (const Case& c : cases) {
        Set("XDG_CONFIG_HOME", c.xdg);
        Set("HOME", c.home);
        EXPECT_EQ(settings_user_folder(), c.folder)
            << "XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)")
            << " HOME=" << (c.home ? c.home : "(unset)");
    }
}

// ---------------------------------------------------------------------------
// The program's own path

// A path that names a folder is kept (a portable copy started from its own
// folder keeps its files there); a bare name, which the shell found through
// the search path, says nothing about the folder and gives way to the
// executable's own path.
TEST(SettingsProgramPath, BareNameGivesWayToTheExecutable)
{
    const std::string self = sys_executable_path();
    ASSERT_FALSE(self.empty());
    struct Case {
        const char* given;
        std::string path;
    } cases[] = {
        {"./update_tool", "./update_tool"},
        {"/opt/zq/update_tool", "/opt/zq/update_tool"},
        {"C:\\zq\\update_tool.exe", "C:\\zq\\update_tool.exe"},
        {"update_tool", self},
        {"", self},
        {nullptr, self},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settings_program_path(c.given), c.path) << (c.given ? c.given : "(null)");
}

// ---------------------------------------------------------------------------
// Beside the program or in the user's folder

TEST_F(SettingsEnv, WritableProgramFolderKeepsTheFilesBesideIt)
{
    ScratchDir program("zq_settings_program");
    ScratchDir config("zq_settings_config");
    Set("XDG_CONFIG_HOME", config.Path().c_str());

    EXPECT_TRUE(settings_folder_writable(program.Path() + "/"));
    EXPECT_FALSE(settings_folder_writable(program.Path() + "/missing/"));
    const std::string exe = program.File("update_tool");
    EXPECT_EQ(settings_folder(exe.c_str()), program.Path() + "/");
    EXPECT_EQ(settings_folder(exe.c_str()) + SettingsFileName, settings_path(exe.c_str()));
    // The probe is gone, and no user folder was made for nothing.
    EXPECT_EQ(listing(program.Path()), "");
    EXPECT_EQ(listing(config.Path()), "");
}

TEST_F(SettingsEnv, ReadOnlyProgramFolderUsesTheUserFolderMadeWhenNeeded)
{
    ScratchDir program("zq_settings_program");
    ScratchDir config("zq_settings_config");
    // Not there yet: made with its parents. For the unprivileged fallback the
    // scratch folders must be reachable and the configuration one its own.
    const std::string base = config.Path() + "/nested/cfg";
    chmod(program.Path().c_str(), 0755);
    chmod(config.Path().c_str(), 0755);
    if (geteuid() == 0) {
        int ignored = chown(config.Path().c_str(), 65534, 65534);
        (void)ignored;
    }
    Set("XDG_CONFIG_HOME", base.c_str());
    const std::string exe = program.File("update_tool");

    std::string out = in_child_with_read_only_folder(program.Path(), [&]() {
        std::string folder = settings_folder(exe.c_str());
        bool written =
            settings_write(folder + SettingsFileName, "ZQS update config file\n", nullptr);
        return std::string(written ? "OK " : "UNWRITTEN ") + folder;
    });
    chmod(program.Path().c_str(), 0755);
    if (out.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << "cannot make a folder read-only for a test: " << out.substr(5);

    EXPECT_EQ(out, "OK " + base + "/update_tool/");
    EXPECT_EQ(read_all(base + "/update_tool/" + SettingsFileName), "ZQS update config file\n");
    EXPECT_EQ(listing(program.Path()), "");
}
