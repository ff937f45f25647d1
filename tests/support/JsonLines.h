// Text of JSON Lines taken apart, one value a line, in two forms:
//
//   StrictJsonLines: a run-record file. Every line a JSON object ending in a
//     line feed, no carriage return anywhere; anything else fails the test
//     (the line still takes its place in the result, as a discarded value).
//   JsonLines: a program's output. A carriage return before the line feed
//     (a terminal's, or Windows text mode's) is dropped and empty lines are
//     skipped; a line that does not parse fails the test and is left out.
//
//   std::vector<nlohmann::json> ev = json_lines(r.out);
//   auto rec = strict_json_lines<nlohmann::ordered_json>(read_all(path));
//
// Header only and portable: the Windows build of the tests uses it as well.
#ifndef ZQ_TEST_JSONLINES_H
#define ZQ_TEST_JSONLINES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HexFiles.h"

template <class Json = nlohmann::json> std::vector<Json> strict_json_lines(const std::string& text)
{
    if (!text.empty() && text.back() != '\n')
        ADD_FAILURE() << "last line without line feed";
    std::vector<Json> values;
    for (const std::string& line : HexFiles::lines(text)) {
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        Json j = Json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object()) << line;
        values.push_back(j);
    }
    return values;
}

template <class Json = nlohmann::json> std::vector<Json> json_lines(const std::string& text)
{
    std::vector<Json> values;
    for (std::string line : HexFiles::lines(text)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        try {
            values.push_back(Json::parse(line));
        } catch (const typename Json::exception& e) {
            ADD_FAILURE() << "not JSON: \"" << line << "\": " << e.what();
        }
    }
    return values;
}

#endif
