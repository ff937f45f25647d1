// The text read both ports share, driven by a scripted reader in virtual
// time: what counts as the terminator's position, how chunks add up, and when
// the read gives up.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PortText.h"
#include "VirtualTime.h"

namespace {

constexpr int Failed = -1;

// One read of the port as the script plays it: bytes that came, nothing
// (the reader pauses 10 ms, as a port's wait would), or a port that can bring
// nothing more.
struct Chunk {
    enum Kind { Bytes, Nothing, Gone };
    Kind kind;
    std::string bytes;
};

Chunk bytes(std::string b)
{
    return {Chunk::Bytes, std::move(b)};
}
const Chunk Nothing{Chunk::Nothing, ""};
const Chunk Gone{Chunk::Gone, ""};

struct ScriptedReader {
    std::vector<Chunk> script;
    size_t next = 0;
    int reads = 0;

    // After the script: nothing, for ever.
    int operator()(char* buffer, int size)
    {
        ++reads;
        Chunk c = next < script.size() ? script[next++] : Nothing;
        switch (c.kind) {
        case Chunk::Bytes: {
            int n =
                static_cast<int>(c.bytes.size()) < size ? static_cast<int>(c.bytes.size()) : size;
            std::memcpy(buffer, c.bytes.data(), static_cast<size_t>(n));
            return n;
        }
        case Chunk::Nothing:
            VirtualTime::AdvanceMs(10);
            return 0;
        case Chunk::Gone:
            return -1;
        }
        return -1;
    }
};

} // namespace

TEST(PortReadText, TerminatorBeyondTheMinimumPositionEndsTheRead)
{
    struct Case {
        const char* what;
        std::vector<Chunk> script;
        unsigned short minPos;
        int result;
        std::string text;
        double elapsedAtLeast; // 0: ended before the time-out
    };
    const Case cases[] = {
        {"terminator after the minimum", {bytes("\nOK\n")}, 0, 3, "\nOK\n", 0},
        {"terminator at the minimum does not count", {bytes("\n")}, 0, Failed, "\n", 2.0},
        {"last terminator counts", {bytes("AB\nCD\n")}, 2, 5, "AB\nCD\n", 0},
        {"text after the last terminator", {bytes("AB\nCD")}, 2, Failed, "AB\nCD", 2.0},
        {"every terminator too early", {bytes("AB\nC\n")}, 4, Failed, "AB\nC\n", 2.0},
        {"nothing at all", {}, 0, Failed, "", 2.0},
        {"a chunk counts up to its first zero byte",
         {bytes(std::string("OK\0x\n", 5))},
         0,
         Failed,
         "OK",
         2.0},
        {"chunks add up across pauses",
         {bytes("A"), Nothing, bytes("B"), Nothing, bytes("\n")},
         1,
         2,
         "AB\n",
         0},
        {"terminator in a later chunk",
         {bytes("AB\n"), Nothing, bytes("CD\n")},
         3,
         5,
         "AB\nCD\n",
         0},
        {"a port that is gone ends the read at once", {bytes("AB"), Gone}, 0, Failed, "AB", 0},
        {"what a gone port would have brought later is not waited for",
         {bytes("A"), Gone, bytes("\n")},
         0,
         Failed,
         "A",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualTime vt;
        ScriptedReader reader{c.script};
        std::string text = "previous";
        EXPECT_EQ(port_read_text(std::ref(reader), &text, 2.0, '\n', c.minPos, Failed), c.result);
        EXPECT_EQ(text, c.text);
        if (c.elapsedAtLeast > 0) {
            EXPECT_GE(vt.Elapsed(), c.elapsedAtLeast);
        } else {
            EXPECT_LT(vt.Elapsed(), 2.0);
        }
    }
}

// A reader that brings the whole 255 bytes of a chunk and more: the text
// grows chunk by chunk, and only the read's length is taken.
TEST(PortReadText, LongTextComesInChunksOfTheReadSize)
{
    VirtualTime vt;
    std::string line(600, 'x');
    line += '\n';
    ScriptedReader reader{
        {bytes(line.substr(0, 255)), bytes(line.substr(255, 255)), bytes(line.substr(510))}};
    std::string text;
    EXPECT_EQ(port_read_text(std::ref(reader), &text, 2.0, '\n', 0, Failed), 600);
    EXPECT_EQ(text, line);
    EXPECT_EQ(reader.reads, 3);
}
