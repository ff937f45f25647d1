// The exit statuses: each outcome's, and the table the help shows.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "CliExit.h"
#include "CliHelp.h"

TEST(ZqUpdateReport, ExitStatusOfEveryOutcome)
{
    // A station's unit says what the report says of its device: one never
    // reached is "not reached" in both, not the write's "no connection".
    struct Case {
        CliOutcome outcome;
        int status;
        const char* word;
        const char* unitWord;
    } cases[] = {{CliOutcome::Ok, 0, "ok", "ok"},
                 {CliOutcome::Failed, 1, "failed", "failed"},
                 {CliOutcome::NoConnection, 3, "no connection", "not reached"},
                 {CliOutcome::Interrupted, 130, "interrupted", "interrupted"}};
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(cli_exit_status(c.outcome)), c.status) << c.word;
        EXPECT_STREQ(cli_outcome_word(c.outcome), c.word);
        EXPECT_STREQ(cli_unit_word(c.outcome), c.unitWord);
        // --help documents each of them, one to a line: "  0    every ...".
        EXPECT_NE(cli_exit_status_text().find("\n  " + std::to_string(c.status) + " "),
                  std::string::npos)
            << c.status;
    }
    EXPECT_NE(cli_exit_status_text().find("\n  2 "), std::string::npos);
}

// The README of the Windows zip names every exit status the program has, and
// none it does not.
TEST(ZqUpdateReport, WindowsReadmeNamesEveryExitStatus)
{
    std::ifstream in(ZQ_SOURCE_DIR "/packaging/README-windows.txt.in");
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t from = all.find("Exit status:");
    ASSERT_NE(from, std::string::npos);
    const std::string paragraph = all.substr(from, all.find("\n\n", from) - from);
    std::set<int> named;
    const std::regex number(R"((?:^|[\s,:])(\d+) [a-z])");
    for (auto it = std::sregex_iterator(paragraph.begin(), paragraph.end(), number);
         it != std::sregex_iterator(); ++it)
        named.insert(std::stoi((*it)[1]));
    std::set<int> statuses;
    for (const CliExitStatusRow& row : cli_exit_status_table())
        statuses.insert(static_cast<int>(row.status));
    EXPECT_EQ(named, statuses) << paragraph;
}
