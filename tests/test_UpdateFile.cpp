// Loading an update file into a list of systems, and the texts the main
// window shows for it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "DestSystem.h"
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

} // namespace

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
// model and the line of the record its reader refused; a refusal after a
// system was read, or a file of unknown models, tells none.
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
        {"second_section_refused.hex", UpdLoad::Ok, "", 0},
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
