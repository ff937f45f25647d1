// The file primitives: a file replaced whole, a line appended whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "HexFiles.h"
#include "SysFile.h"

namespace fs = std::filesystem;

namespace {

// A folder of the test's own, removed with everything in it.
class Folder {
public:
    // The path is kept as UTF-8 text and goes through u8path at each use, because a plain
    // std::string would be read in the ANSI code page on Windows.
    Folder() : path_(HexFiles::temp_path("zq_files", ""))
    {
        fs::create_directories(fs::u8path(path_));
    }
    ~Folder()
    {
        // With the error_code overload a failed removal is ignored. The throwing overload would
        // end the process, since a destructor is noexcept by default.
        std::error_code ec;
        fs::remove_all(fs::u8path(path_), ec);
    }
    // A copy would hold the same path, and whichever object died first would remove the folder
    // under the other.
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // The names in the folder: a temporary file left behind shows up here.
    std::set<std::string> Names() const
    {
        // directory_iterator gives the entries in no fixed order and does not descend into
        // subfolders; the set makes comparisons independent of that order.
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
    // hadOld tells a missing file from an existing one, and old is used only when it is true. In
    // the second case, writing the 6 bytes of "short\n" over the 10000 without cutting the file
    // would leave 9994 x's behind.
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
        // A new folder for each case, so that Names() cannot see files of the case before.
        Folder dir;
        const std::string path = dir.File("ZQS_Update.cfg");
        if (c.hadOld) {
            ASSERT_TRUE(HexFiles::write_text(path, c.old));
        }
        std::string why;
        EXPECT_TRUE(sys_replace_file(path, c.data, false, &why)) << why;
        EXPECT_EQ(HexFiles::read_text(path), c.data);
        EXPECT_EQ(dir.Names(), std::set<std::string>{"ZQS_Update.cfg"});
    }
}

TEST(SysReplaceFile, FailureSaysWhyAndLeavesTheFolderAsItWas)
{
    Folder dir;
    std::string why;
    // The parent folder does not exist, so the replacement already fails at its first step, and
    // the reason has to name that step.
    EXPECT_FALSE(sys_replace_file(dir.File("missing/ZQS_Update.cfg"), "x\n", false, &why));
    EXPECT_NE(why.find("temporary file"), std::string::npos) << why;

    // A folder where the file should be: the new file cannot take its place.
    fs::create_directory(fs::u8path(dir.File("ZQS_Update.cfg")));
    // The file inside makes the folder non-empty and shows afterwards that its content was not
    // touched.
    ASSERT_TRUE(HexFiles::write_text(dir.File("ZQS_Update.cfg/keep"), "k"));
    // Emptied so that the text checked below can only come from the second call.
    why.clear();
    EXPECT_FALSE(sys_replace_file(dir.File("ZQS_Update.cfg"), "x\n", false, &why));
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
    // In text mode each \n is stored as \r\n: the 4 bytes given become 6 in the file.
    ASSERT_TRUE(sys_replace_file(path, "a\nb\n", true, &why)) << why;
    EXPECT_EQ(HexFiles::read_text(path), "a\r\nb\r\n");
    ASSERT_TRUE(sys_replace_file(path, "a\nb\n", false, &why)) << why;
    EXPECT_EQ(HexFiles::read_text(path), "a\nb\n");
}
#else
TEST(SysReplaceFile, KeepsPermissionsAndLinks)
{
    Folder dir;
    const std::string path = dir.File("ZQS_Update.cfg");
    ASSERT_TRUE(HexFiles::write_text(path, "old\n"));
    // chmod sets the mode exactly, whatever the umask, so the check below does not depend on the
    // environment.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::string why;
    ASSERT_TRUE(sys_replace_file(path, "new\n", false, &why)) << why;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A settings file that is a link to a shared one: the link stays and the
    // shared file gets the content.
    const std::string link = dir.File("link.cfg");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    ASSERT_TRUE(sys_replace_file(link, "through the link\n", false, &why)) << why;
    // is_symlink looks at the link itself. Had the link been replaced by a regular file, this
    // would fail and the shared file would still hold "new\n".
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(HexFiles::read_text(path), "through the link\n");
    // The outer parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"ZQS_Update.cfg", "link.cfg"}));
}
#endif

TEST(SysAppendLine, EveryLineStartsOnALineOfItsOwn)
{
    // In the last case the earlier text has no final newline, so one is added before the new line;
    // after whole lines none is, or a blank line would appear.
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
        // The line is passed without its newline, and a caller that does not want the reason
        // passes null.
        EXPECT_TRUE(sys_append_line(path, "{\"n\":2}", nullptr).written);
        EXPECT_EQ(HexFiles::read_text(path), c.after);
    }
}

TEST(SysAppendLine, UnwritablePlaceFailsWithErrno)
{
    Folder dir;
    std::string why;
    SysAppendResult r = sys_append_line(dir.File("missing/ZQS_Update.log"), "x", &why);
    EXPECT_FALSE(r.written);
    EXPECT_EQ(r.err, ENOENT);
    EXPECT_EQ(why, strerror(ENOENT));
    fs::create_directory(fs::u8path(dir.File("a folder")));
    why.clear();
    r = sys_append_line(dir.File("a folder"), "x", &why);
    EXPECT_FALSE(r.written);
    // Only non-zero is asked for, since the error for opening a folder as a file differs between
    // platforms.
    EXPECT_NE(r.err, 0);
    EXPECT_FALSE(why.empty());
}

TEST(SysListFolder, EntriesSortedAndWhyAFolderCannotBeListed)
{
    Folder dir;
    ASSERT_TRUE(HexFiles::write_text(dir.File("b.pem"), "b"));
    ASSERT_TRUE(HexFiles::write_text(dir.File("A.pem"), "a"));
    // (Through the program's UTF-8 open: the C library's fopen takes the
    // ANSI code page on Windows.)
    FILE* f = sys_fopen(dir.File(u8"\u00e9.pem").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::create_directory(fs::u8path(dir.File("sub")));
    // The old entry must be gone after the call: the list is replaced, not added to.
    std::vector<std::string> names = {"stale"};
    std::string why;
    ASSERT_TRUE(sys_list_folder(dir.File(""), &names, &why)) << why;
    // The expected order agrees with that of the UTF-8 bytes: 'A' is 0x41, 'b' 0x62, 's' 0x73, and
    // the accented name starts with 0xC3. The subfolder is listed like a file.
    EXPECT_EQ(names, (std::vector<std::string>{"A.pem", "b.pem", "sub", u8"\u00e9.pem"}));

    struct Row {
        const char* what;
        std::string path;
        int err;
    };
    for (const Row& row :
         {Row{"missing", dir.File("missing"), ENOENT}, Row{"a file", dir.File("b.pem"), ENOTDIR}}) {
        SCOPED_TRACE(row.what);
        names = {"stale"};
        why.clear();
        // Cleared so that a value left by an earlier call cannot satisfy the check.
        errno = 0;
        EXPECT_FALSE(sys_list_folder(row.path, &names, &why));
        EXPECT_EQ(errno, row.err);
        EXPECT_FALSE(why.empty());
        // A failed listing empties the caller's list too, so old names cannot pass for a result.
        EXPECT_TRUE(names.empty());
    }
}
