// The values the options take, parsed without the argument parser.
#include <gtest/gtest.h>

#include <string>

#include "CliArgs.h"

TEST(ZqUpdateReport, LanAddress)
{
    // The rejected rows cover an octet above 255, too few or too many parts, empty parts, a
    // leading zero, stray spaces, a port suffix, a sign and a host name.
    struct Case {
        const char* text;
        bool ok;
        unsigned char ip[4];
    } cases[] = {
        {"127.0.0.21", true, {127, 0, 0, 21}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"192.168.1.256", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.", false, {}},
        {".1.2.3", false, {}},
        {"1..2.3", false, {}},
        {"01.2.3.4", false, {}}, // octal to some readers
        {"1.2.3.4 ", false, {}},
        {" 1.2.3.4", false, {}},
        {"1.2.3.4:10001", false, {}},
        {"1.2.3.1000", false, {}},
        {"localhost", false, {}},
        {"", false, {}},
        {"-1.2.3.4", false, {}},
    };
    for (const Case& c : cases) {
        // No row contains the octet 9, so these values show whether the parser wrote: accepted
        // rows must replace all four, and rejected ones must leave the first as it was.
        unsigned char ip[4] = {9, 9, 9, 9};
        EXPECT_EQ(cli_parse_ipv4(c.text, ip), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(ip[i], c.ip[i]) << c.text;
        } else {
            EXPECT_EQ(ip[0], 9) << "written on failure: " << c.text;
        }
    }
}
