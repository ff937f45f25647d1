// What `info` prints of a loaded file, and what a file that does not load
// tells, as text and as JSON.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "CliInfo.h"
#include "CliLoad.h"
#include "UpdateFile.h"

namespace {

// One system as a loaded file describes it.
CliSystemInfo brk()
{
    // In order: name, software version, hardware value, first and last flash address, word
    // addressing, programmed bytes, Block frames, End checksum and undelivered count.
    return CliSystemInfo{"KLV/BRK", 4,    0x5001, 0x1D000000, 0x1D0FFFFF,
                         false,     1000, 5,      0x12345678, 0};
}

} // namespace

TEST(ZqUpdateReport, FileThatDoesNotLoadSaysWhy)
{
    UpdLoad missing;
    missing.result = -1;
    missing.openErrno = 2; // ENOENT
    // rfind with position 0 matches only at the very start, so this checks the prefix and leaves
    // the reason after it open.
    EXPECT_EQ(upd_load_failure_text("a.hex", missing).rfind("cannot open a.hex: ", 0), 0u);

    UpdLoad bad;
    bad.result = -3;
    bad.line = 7;
    bad.lineCode = -4;
    EXPECT_EQ(upd_load_failure_text("a.hex", bad),
              "a.hex: line 7: its checksum is wrong or it holds a character that is not a hex "
              "digit");
    // Compares neighbouring codes, from -1 with -2 up to -4 with -5, so two adjacent faults cannot
    // share one text.
    for (int code = -1; code >= -4; code--)
        EXPECT_NE(upd_line_fault_text(code), upd_line_fault_text(code - 1)) << code;

    UpdLoad none;
    none.result = -4;
    EXPECT_EQ(upd_load_failure_text("a.hex", none), "a.hex: no known device model in this file");
    // The result stays -4; naming a refused model is what switches the message from "no known
    // device model" to the section and line that failed.
    none.refusedModel = "KLV/GRD";
    none.line = 3;
    EXPECT_EQ(upd_load_failure_text("a.hex", none),
              "a.hex: line 3: the section for KLV/GRD holds a record that cannot be read into "
              "its image");

    nlohmann::json j = nlohmann::json::parse(
        cli_load_failure_json("a.hex", bad, upd_load_failure_text("a.hex", bad)));
    EXPECT_EQ(j["line"], 7);
    EXPECT_EQ(j["event"], "load_failed");
    EXPECT_EQ(j["result"], "load failed");
    // The JSON code is the load result, -3, and not the line's own code, -4, which shows only
    // through the reason text.
    EXPECT_EQ(j["code"], -3);
    EXPECT_EQ(j["reason"], upd_load_failure_text("a.hex", bad));
}

TEST(ZqUpdateReport, InfoListsEveryField)
{
    // Starts as a copy of the first system, so values not changed below, such as the software
    // version, are the same in both.
    CliSystemInfo word = brk();
    word.name = "KLV/XS (3)";
    word.word = true;
    word.flashStart = 0x200000;
    word.flashEnd = 0x27C000;
    word.undelivered = 2;
    const std::string t = cli_info_text("fw.hex", {brk(), word});
    // Each part may match anywhere in the text. One shared by both systems, such as "software
    // version  4", is satisfied by either, and the order is not checked.
    for (const char* part :
         {"fw.hex: 2 destination systems", "1. KLV/BRK", "software version  4",
          "hardware value    0x5001 (20481)", "0x1D000000..0x1D0FFFFF, byte addressing",
          "programmed bytes  1000", "Block frames      5", "End checksum      0x12345678",
          "2. KLV/XS (3)", "0x200000..0x27C000, word addressing", "a write refuses this system"})
        EXPECT_NE(t.find(part), std::string::npos) << part << "\n" << t;

    nlohmann::json j = nlohmann::json::parse(cli_info_json("fw.hex", {brk(), word}));
    // Ends the test on a wrong count, so that the checks below index only systems that exist.
    ASSERT_EQ(j["systems"].size(), 2u);
    EXPECT_TRUE(j["systems"][0].contains("system")) << "a model is `system` wherever it appears";
    EXPECT_EQ(j["systems"][0]["system_hw"], 0x5001);
    EXPECT_EQ(j["systems"][0]["flash_start"], 0x1D000000);
    EXPECT_EQ(j["systems"][1]["addressing"], "word");
    EXPECT_EQ(j["systems"][1]["undelivered"], 2);
}

TEST(ZqUpdateReport, PathThatIsNotUtf8StillGivesJson)
{
    // The bytes 0xFF and 0xFE never occur in UTF-8, and nlohmann's dump() throws on such strings
    // by default. Both the building and the parsing of the JSON run inside the no-throw checks,
    // for the listing and for the load failure.
    const std::string path = "fw\xff\xfe.hex";
    EXPECT_NO_THROW(nlohmann::json::parse(cli_info_json(path, {brk()})));
    UpdLoad f;
    f.result = -4;
    EXPECT_NO_THROW(
        nlohmann::json::parse(cli_load_failure_json(path, f, upd_load_failure_text(path, f))));
}
