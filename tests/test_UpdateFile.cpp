// Loading an update file into a list of systems, and the texts the main
// window shows for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "DestSystem.h"
#include "FileHash.h"
#include "HexFiles.h"
#include "ScratchDir.h"
#include "SystemList.h"
#include "UpdateFile.h"

namespace {

// One section of the given model with a little firmware.
HexFiles::Section section_of(const char* model, uint16_t sw)
{
    return HexFiles::section_with(model, sw, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
}

std::string one_system_file(const char* model, uint16_t sw)
{
    return HexFiles::update_file_text({section_of(model, sw)});
}

using HexFiles::version_text;

// A section of valid records that no model's identification word is in.
std::string unknown_section_text()
{
    return HexFiles::record(4, 0, {0x1D, 0x00}) + "\n" + HexFiles::record(0, 0, {1, 2, 3, 4}) +
        "\n" + HexFiles::record(1, 0, {}) + "\n";
}

int line_count(const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// Allocation failure on demand: while armed, the nth image-sized array taken
// without exceptions (as a memory image is) fails; everything else is
// allocated as usual.
std::atomic<int> failImageAllocation{0};
std::atomic<int> imageAllocations{0};
const size_t ImageSized = 64 * 1024;

} // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (size >= ImageSized && failImageAllocation > 0 && ++imageAllocations == failImageAllocation)
        return nullptr;
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Texts

TEST(UpdFileName, CutAfterLastApostropheSlashOrBackslash)
{
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"plain.hex", "plain.hex"},
        {"/home/tech/fw/v2.hex", "v2.hex"},
        {"C:\\Users\\Jane Doe\\fw.hex", "fw.hex"},
        {"/tmp/it's.hex", "s.hex"},
        {"a'b/c\\d.hex", "d.hex"},
        {"dir\\sub/x'y.hex", "y.hex"},
        {"/tmp/dir/", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(upd_file_name(c.path), c.name) << c.path;
}

TEST(UpdResultText, EachCodeHasItsText)
{
    struct Case {
        int result;
        int err;
        std::string text;
    } cases[] = {
        {0, 0, ""},
        {-1, ENOENT, strerror(ENOENT)},
        {-1, EACCES, strerror(EACCES)},
        {-3, 0, "Corrupt Updatefile"},
        {-4, 0, "Unknown file destinaton"},
        {-2, 0, "Unknown Error"},
        {1, 0, "Unknown Error"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(upd_result_text(c.result, c.err), c.text) << c.result;
}

// ---------------------------------------------------------------------------
// Loading

// One system shows its name and version; several show their names, each
// followed by a blank; the file's name is the part after an apostrophe.
TEST(UpdLoad, LoadedFileShowsItsSystemsAndName)
{
    ScratchDir dir("zq_update_file");
    struct Case {
        const char* file;
        std::string text;
        size_t systems;
        std::string typeText;
        const char* first; // the first system's name
        const char* fileName;
    } cases[] = {
        {"one.hex", one_system_file("KLV/BRK", 23), 1, version_text("KLV/BRK", 23), "KLV/BRK",
         "one.hex"},
        {"two.hex",
         HexFiles::update_file_text({section_of("QUA/KM/RTE", 3), section_of("KLV/GRD", 4)}), 2,
         "QUA/KM/RTE KLV/GRD ", "QUA/KM/RTE", "two.hex"},
        {"tech's update.hex", one_system_file("KLV/ACQ", 0), 1, version_text("KLV/ACQ", 0),
         "KLV/ACQ", "s update.hex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.File(c.file);
        ASSERT_TRUE(HexFiles::write_text(path, c.text)) << path;
        SystemList systems;

        UpdLoad r = upd_load_file(systems.list, path.c_str());

        ASSERT_EQ(r.result, 0);
        EXPECT_TRUE(r.listReplaced);
        ASSERT_EQ(systems.list.size(), c.systems);
        EXPECT_EQ(r.typeText, c.typeText);
        EXPECT_EQ(systems.list.front()->Id(false), c.first);
        EXPECT_EQ(r.fileName, c.fileName);
        EXPECT_EQ(UpdateFile, nullptr) << "no handle may stay open after a load";
    }
}

// A refused file must leave the list of the file loaded before exactly as it
// was (same objects), or must replace it completely; nothing in between.
TEST(UpdLoad, FailuresKeepOrReplaceThePreviousList)
{
    ScratchDir dir("zq_update_file");
    const std::string good = dir.File("good.hex");
    ASSERT_TRUE(HexFiles::write_text(good, one_system_file("KLV/BRK", 5))) << good;
    const std::string corrupt = dir.File("corrupt.hex");
    ASSERT_TRUE(HexFiles::write_text(corrupt, "garbage\n" + one_system_file("KLV/BRK", 6)))
        << corrupt;
    const std::string empty = dir.File("empty.hex");
    ASSERT_TRUE(HexFiles::write_text(empty, "")) << empty;
    // Valid records, but nothing identifies a model.
    const std::string unknown = dir.File("unknown.hex");
    ASSERT_TRUE(HexFiles::write_text(unknown,
                                     HexFiles::record(0, 0x0000, {1, 2, 3, 4}) + "\n" +
                                         HexFiles::record(1, 0, {}) + "\n"))
        << unknown;
    const std::string missing = dir.File("missing.hex");

    struct Case {
        std::string path;
        int result;
        bool keepsList;
        int err;
    } cases[] = {
        {missing, -1, true, ENOENT},
        {corrupt, -3, true, 0},
        {empty, -4, false, 0},
        {unknown, -4, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SystemList systems;
        ASSERT_EQ(upd_load_file(systems.list, good.c_str()).result, 0);
        DestSystem* before = systems.list.front();

        UpdLoad r = upd_load_file(systems.list, c.path.c_str());

        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.listReplaced, !c.keepsList);
        if (c.keepsList) {
            ASSERT_EQ(systems.list.size(), 1u);
            EXPECT_EQ(systems.list.front(), before);
        } else {
            EXPECT_TRUE(systems.list.empty());
            EXPECT_EQ(r.typeText, "");
        }
        if (c.result == -1) {
            EXPECT_EQ(r.openErrno, c.err);
        }
        EXPECT_EQ(UpdateFile, nullptr);
    }
}

TEST(UpdLoad, NullPathIsAFailedOpen)
{
    SystemList systems;
    UpdLoad r = upd_load_file(systems.list, nullptr);
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.openErrno, 0);
}

TEST(UpdLoad, SecondLoadReplacesTheFirst)
{
    ScratchDir dir("zq_update_file");
    const std::string a = dir.File("a.hex");
    const std::string b = dir.File("b.hex");
    ASSERT_TRUE(HexFiles::write_text(
        a, HexFiles::update_file_text({section_of("QUA/KM/RTE", 1), section_of("KLV/GRD", 2)})))
        << a;
    ASSERT_TRUE(HexFiles::write_text(b, one_system_file("WN (1)", 9))) << b;
    SystemList systems;

    ASSERT_EQ(upd_load_file(systems.list, a.c_str()).result, 0);
    UpdLoad r = upd_load_file(systems.list, b.c_str());

    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(systems.list.size(), 1u);
    EXPECT_EQ(r.typeText, version_text("WN (1)", 9));
}

// A file without systems whose first section names a known model tells that
// model and the line of the record its reader refused; a file of unknown
// models tells none, and a refusal after a system was read refuses the file
// (below).
TEST(UpdLoad, RefusedRecordOfTheFirstSystemIsReported)
{
    struct Case {
        const char* file;
        int result;
        const char* model;
        int line;
    } cases[] = {
        {"segment_record.hex", UpdLoad::NoSystem, "QUA/KM/RTE", 6},
        {"start_segment_record.hex", UpdLoad::NoSystem, "QUA/KM/RTE", 6},
        {"word_odd_count.hex", UpdLoad::NoSystem, "KLV/GRD", 3},
        {"unknown_model.hex", UpdLoad::NoSystem, "", 0},
        {"second_section_refused.hex", UpdLoad::SectionUnread, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = std::string(ZQ_TEST_DATA_DIR) + "/hex/" + c.file;
        SystemList systems;

        UpdLoad r = upd_load_file(systems.list, path.c_str());

        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.refusedModel, c.model);
        EXPECT_EQ(r.line, c.line);
    }
}

// Systems are read until a section does not give one. Only the end of the
// file may end the list: a section that cannot be read behind others refuses
// the whole file, with the line and the reason, and leaves no system to
// write. A file that gives no system at all keeps its own result.
TEST(UpdLoad, FileThatLoadsOnlyInPartIsRefused)
{
    ScratchDir dir("zq_update_file");
    const std::string brk = HexFiles::update_file_text({section_of("KLV/BRK", 1)});
    const std::string grd = HexFiles::update_file_text({section_of("KLV/GRD", 2)});
    const std::string unknown = unknown_section_text();
    auto unknownLine = [](int line) {
        return "line " + std::to_string(line) + ": a section of no known device model";
    };
    struct Case {
        const char* what;
        std::string text;
        int result;
        size_t systems;
        std::string failText;
    } cases[] = {
        {"unknown between known", brk + unknown + grd, UpdLoad::SectionUnread, 0,
         unknownLine(line_count(brk) + 1)},
        {"unknown after known", brk + grd + unknown, UpdLoad::SectionUnread, 0,
         unknownLine(line_count(brk + grd) + 1)},
        // Records without data after the last section are the end of the file.
        {"records without data after the last",
         brk + HexFiles::record(1, 0, {}) + "\n" + HexFiles::record(4, 0, {0, 0}) + "\n" +
             HexFiles::record(0, 0, {}) + "\n",
         UpdLoad::Ok, 1, ""},
        {"two known", brk + grd, UpdLoad::Ok, 2, ""},
        // Cut inside the second section, before the words that name its
        // model: the file ends there, it is no unknown model.
        {"cut inside the second", brk + grd.substr(0, grd.find('\n', grd.find('\n') + 1) + 1),
         UpdLoad::SectionUnread, 0,
         "line " + std::to_string(line_count(brk) + 1) +
             ": the file ends inside a section (no end-of-file record follows it); the file may "
             "have been cut off"},
        {"unknown first", unknown + brk, UpdLoad::NoSystem, 0, ""},
        {"unknown only", unknown + unknown, UpdLoad::NoSystem, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.File("partial.hex");
        ASSERT_TRUE(HexFiles::write_text(path, c.text)) << path;
        SystemList systems;

        UpdLoad r = upd_load_file(systems.list, path.c_str());

        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(systems.list.size(), c.systems);
        EXPECT_EQ(r.failText, c.failText);
        EXPECT_TRUE(r.listReplaced);
        if (c.result == UpdLoad::SectionUnread) {
            EXPECT_EQ(r.typeText, "");
            EXPECT_EQ(r.fileName, "");
            EXPECT_EQ(upd_load_text(r), c.failText);
        }
        EXPECT_EQ(UpdateFile, nullptr);
    }

    // A record refused in a later section: that section's model and the line.
    const std::string path = std::string(ZQ_TEST_DATA_DIR) + "/hex/second_section_refused.hex";
    SystemList systems;
    UpdLoad r = upd_load_file(systems.list, path.c_str());
    EXPECT_EQ(r.result, UpdLoad::SectionUnread);
    EXPECT_TRUE(systems.list.empty());
    EXPECT_EQ(r.failText,
              "line 11: the section for KLV/GRD holds a record that cannot be read into its image");
}

// No memory for a system's image: the load fails whichever section it is,
// naming the model and its section's line; nothing of the file stays.
TEST(UpdLoad, ImageWithoutMemoryRefusesTheFile)
{
    ScratchDir dir("zq_update_file");
    const std::string brk = HexFiles::update_file_text({section_of("KLV/BRK", 1)});
    const std::string wn = HexFiles::update_file_text({section_of("WN (1)", 2)});
    const std::string grd = HexFiles::update_file_text({section_of("KLV/GRD", 3)});
    const std::string path = dir.File("three.hex");
    ASSERT_TRUE(HexFiles::write_text(path, brk + wn + grd)) << path;
    struct Case {
        int failing; // which image allocation fails
        std::string failText;
    } cases[] = {
        {1, "line 1: not enough memory for the image of KLV/BRK"},
        {2,
         "line " + std::to_string(line_count(brk) + 1) +
             ": not enough memory for the image of WN (1)"},
        {3,
         "line " + std::to_string(line_count(brk + wn) + 1) +
             ": not enough memory for the image of KLV/GRD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        SystemList systems;
        imageAllocations = 0;
        failImageAllocation = c.failing;
        UpdLoad r = upd_load_file(systems.list, path.c_str());
        failImageAllocation = 0;

        EXPECT_EQ(r.result, UpdLoad::SectionUnread);
        EXPECT_TRUE(systems.list.empty());
        EXPECT_EQ(r.failText, c.failText);
        EXPECT_EQ(upd_load_text(r), c.failText);
    }
    SystemList systems;
    EXPECT_EQ(upd_load_file(systems.list, path.c_str()).result, UpdLoad::Ok);
    EXPECT_EQ(systems.list.size(), 3u);
}

// What is not a regular file is refused by its open, with its reason, and
// without waiting: a FIFO that nobody writes to would otherwise hold the
// open for ever.
TEST(UpdLoad, DirectoryAndFifoAreRefusedAtOnce)
{
    ScratchDir dir("zq_update_file");
    const std::string sub = dir.File("folder.hex");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string fifo = dir.File("pipe.hex");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {
        {sub, "is a directory"},
        {fifo, "is not a regular file"},
        {"/dev/null", "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SystemList systems;
        auto load = std::async(std::launch::async,
                               [&] { return upd_load_file(systems.list, c.path.c_str()); });
        if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let the blocked open go on, so that the test ends.
            const int w = open(c.path.c_str(), O_RDWR | O_NONBLOCK);
            load.wait();
            if (w >= 0)
                close(w);
            ADD_FAILURE() << "the load waited for a writer";
            continue;
        }
        UpdLoad r = load.get();
        EXPECT_EQ(r.result, UpdLoad::OpenFailed);
        EXPECT_EQ(r.failText, c.text);
        EXPECT_EQ(upd_load_text(r), c.text);
        EXPECT_FALSE(r.listReplaced);
        EXPECT_EQ(UpdateFile, nullptr);
    }
}

// The digest a load gives is that of the bytes it parsed: a file renamed
// over or rewritten in place once it was read changes neither the systems
// loaded nor their digest, so a pinned digest always pins what is written.
TEST(UpdLoad, DigestAndSystemsComeFromOneRead)
{
    ScratchDir dir("zq_update_swap");
    const std::string path = dir.File("fw.hex");
    const std::string approved = one_system_file("KLV/BRK", 5);
    const std::string other = one_system_file("KLV/GRD", 9);
    const std::string otherPath = dir.File("other.hex");
    struct Case {
        const char* name;
        std::function<void()> swap;
    } cases[] = {
        {"renamed over",
         [&] {
             ASSERT_TRUE(HexFiles::write_text(otherPath, other));
             ASSERT_EQ(rename(otherPath.c_str(), path.c_str()), 0);
         }},
        {"rewritten in place", [&] { ASSERT_TRUE(HexFiles::write_text(path, other)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(HexFiles::write_text(path, approved));
        int swaps = 0;
        upd_set_after_read_hook([&](const char*) {
            swaps++;
            c.swap();
        });
        SystemList sys;
        const UpdLoad load = upd_load_file(sys.list, path.c_str());
        upd_set_after_read_hook(nullptr);

        EXPECT_EQ(swaps, 1);
        ASSERT_EQ(load.result, UpdLoad::Ok);
        EXPECT_EQ(load.sha256, sha256_hex(approved.data(), approved.size()));
        ASSERT_EQ(sys.list.size(), 1u);
        EXPECT_EQ(sys.list.front()->Id(false), "KLV/BRK");
        EXPECT_EQ(sys.list.front()->SwVersion(), 5);
        // The path now holds the other file: the next load sees it.
        SystemList again;
        EXPECT_EQ(upd_load_file(again.list, path.c_str()).sha256,
                  sha256_hex(other.data(), other.size()));
    }
}

// A file read whole has the digest of its bytes, whether it loads or not; a
// file refused before it was read whole has none.
TEST(UpdLoad, DigestOfAFileThatDoesNotLoad)
{
    ScratchDir dir("zq_update_digest");
    const std::string good = one_system_file("KLV/BRK", 5);
    struct Case {
        const char* what;
        std::string text;
        int result;
        int line;
        bool digest;
    } cases[] = {
        {"a later line bad", good.substr(0, good.size() - 1) + "x\n", UpdLoad::Corrupt,
         line_count(good), true},
        {"no known model", unknown_section_text(), UpdLoad::NoSystem, 0, true},
        {"empty", "", UpdLoad::NoSystem, 0, true},
        {"first line no record", "not a hex file\n" + good, UpdLoad::Corrupt, 1, false},
        {"byte-order mark", "\xEF\xBB\xBF" + good, UpdLoad::Corrupt, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.File("bad.hex");
        ASSERT_TRUE(HexFiles::write_text(path, c.text));
        SystemList sys;
        const UpdLoad r = upd_load_file(sys.list, path.c_str());
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.sha256, c.digest ? sha256_hex(c.text.data(), c.text.size()) : "");
    }
    SystemList sys;
    const UpdLoad missing = upd_load_file(sys.list, dir.File("none.hex").c_str());
    EXPECT_EQ(missing.result, UpdLoad::OpenFailed);
    EXPECT_TRUE(missing.sha256.empty());
}

// A file longer than any update file can be is refused before it is read:
// with words, without a digest, and the list loaded before stays.
TEST(UpdLoad, FileLongerThanTheBoundIsRefusedUnread)
{
    ScratchDir dir("zq_update_bound");
    const std::string good = dir.File("good.hex");
    ASSERT_TRUE(HexFiles::write_text(good, one_system_file("KLV/BRK", 5)));
    const std::string huge = dir.File("huge.hex");
    ASSERT_TRUE(HexFiles::write_text(huge, ""));
    // Sparse: the bound's length and one byte more, without the disk.
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(upd_size_bound() + 1)), 0);
    SystemList sys;
    ASSERT_EQ(upd_load_file(sys.list, good.c_str()).result, UpdLoad::Ok);

    const UpdLoad r = upd_load_file(sys.list, huge.c_str());

    EXPECT_EQ(r.result, UpdLoad::TooLarge);
    EXPECT_TRUE(r.sha256.empty());
    EXPECT_FALSE(r.listReplaced);
    ASSERT_EQ(sys.list.size(), 1u);
    EXPECT_EQ(sys.list.front()->Id(false), "KLV/BRK");
    EXPECT_NE(r.failText.find("longer than any update file can be"), std::string::npos)
        << r.failText;
    // The window's file field and its detail line both carry the words.
    EXPECT_EQ(upd_load_text(r), r.failText);
    EXPECT_EQ(upd_load_failure_text(huge, r), huge + ": " + r.failText);
    EXPECT_EQ(UpdateFile, nullptr);
}

// The bound holds every model's flash written one byte per record.
TEST(UpdLoad, BoundHoldsTheLongestFileOfEveryModel)
{
    // ":01AAAA00DDCC" with CR LF is 15 bytes for each byte of flash.
    EXPECT_GE(upd_size_bound(), 15 * dest_models_flash_bytes());
    EXPECT_GT(dest_models_flash_bytes(), 9u << 20);
}
