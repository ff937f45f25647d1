// A stream whose text the test reads back: hand Stream() to the code under
// test as its output, then read Text() or Lines() as often as needed; the
// stream stays open and further output is appended.
//
//   Capture out;
//   CliReporter r(out.Stream(), ...);
//   EXPECT_EQ(out.Lines().back(), "ok: 1 of 1 system written and confirmed");
//
// A temporary file that cannot be made leaves Stream() null and Text()
// empty. Header only and portable: the Windows build of the tests uses it as
// well.
#ifndef ZQ_TEST_CAPTURE_H
#define ZQ_TEST_CAPTURE_H

#include <cstdio>
#include <string>
#include <vector>

#include "HexFiles.h"

class Capture {
public:
    Capture() : f_(std::tmpfile()) { }
    ~Capture()
    {
        if (f_)
            std::fclose(f_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    FILE* Stream() { return f_; }

    // Everything written so far; the stream is left at its end for more.
    std::string Text()
    {
        std::string s;
        if (!f_)
            return s;
        std::fflush(f_);
        const long end = std::ftell(f_);
        std::rewind(f_);
        s.resize(end > 0 ? static_cast<size_t>(end) : 0);
        if (!s.empty())
            s.resize(std::fread(&s[0], 1, s.size(), f_));
        std::fseek(f_, 0, SEEK_END);
        return s;
    }
    std::vector<std::string> Lines() { return HexFiles::lines(Text()); }

private:
    FILE* f_;
};

#endif
