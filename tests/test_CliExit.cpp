// The exit statuses: each outcome's, and the table the help shows.
#include <gtest/gtest.h>

#include <string>

#include "CliExit.h"
#include "CliHelp.h"

TEST(ZqUpdateReport, ExitStatusOfEveryOutcome)
{
    struct Case {
        CliOutcome outcome;
        int status;
        const char* word;
    } cases[] = {{CliOutcome::Ok, 0, "ok"},
                 {CliOutcome::Failed, 1, "failed"},
                 {CliOutcome::NoConnection, 3, "no connection"},
                 {CliOutcome::Interrupted, 130, "interrupted"}};
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(cli_exit_status(c.outcome)), c.status) << c.word;
        EXPECT_STREQ(cli_outcome_word(c.outcome), c.word);
        // --help documents each of them, one to a line: "  0    every ...".
        EXPECT_NE(cli_exit_status_text().find("\n  " + std::to_string(c.status) + " "),
                  std::string::npos)
            << c.status;
    }
    EXPECT_NE(cli_exit_status_text().find("\n  2 "), std::string::npos);
}
