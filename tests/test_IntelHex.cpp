// Intel HEX line codec: line check, file check, address search, writer.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "HexFiles.h"
#include "DestSystem.h"
#include "HexLines.h"
#include "HexSection.h"
#include "IntelHex.h"

using HexFiles::record;
using HexFiles::TempFile;

namespace {

// PrfLine on a heap copy of exactly the line's size, so that the sanitizer
// sees any read past the terminating zero.
int check_line(IntelHex& hex, const std::string& line)
{
    std::vector<char> copy(line.begin(), line.end());
    // The range copied above leaves out the string's own terminating zero, so it is added here;
    // PrfLine gets no length and has to find the end by it.
    copy.push_back('\0');
    return hex.PrfLine(copy.data());
}

// Test data counting up from first and wrapping at 256: bytes(16, 0x40) gives 0x40 to 0x4F, and
// bytes(255, 0xF0) goes on with 0x00 after 0xFF. A count of 0 gives an empty vector.
std::vector<uint8_t> bytes(int n, int first = 0)
{
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<uint8_t>(first + i));
    return v;
}

// ---------------------------------------------------------------- line check

struct LineCase {
    const char* what;
    std::string line;
    // 0 accepts the line. -1 means that it does not start with a colon, -2 that its length does
    // not fit its byte count, -3 an unknown record type, and -4 a wrong checksum or a character
    // that is no hex digit.
    int code;
};

class PrfLineTest : public ::testing::TestWithParam<LineCase> { };

TEST_P(PrfLineTest, Code)
{
    IntelHex hex;
    EXPECT_EQ(GetParam().code, check_line(hex, GetParam().line)) << GetParam().what;
    // The code is also kept in the object, where callers can read it after the call.
    EXPECT_EQ(GetParam().code, hex.result);
}

// Count 00, address 0000, type 01. The bytes of a record including its checksum add up to 0 in 8
// bits: 0x01 + 0xFF = 0x100.
const std::string KEof = ":00000001FF";
// 02 + 00 + 10 + 00 + 12 + 34 is 0x58 in hex, and 0x100 - 0x58 gives the checksum 0xA8.
const std::string KData = record(0, 0x0010, {0x12, 0x34}); // :020010001234A8

// A line must have 11 + 2 * count characters, 15 for a count of 2; a line end or tab after it is
// not counted, a space is. The junk digits are chosen so that the sum alone would pass: "0g" is
// worth 0x10 and 01 + 10 + EF = 0x100, while "g0" is worth 256, which is 0 in 8 bits, and 01 + 00
// + FF = 0x100. The overlong line has 11 + 256 = 267 characters, which is 11 again in 8 bits.
INSTANTIATE_TEST_SUITE_P(
    Lines, PrfLineTest,
    ::testing::Values(LineCase{"end of file", KEof, 0},
                      LineCase{"end of file, lower case", ":00000001ff", 0},
                      LineCase{"LF", KData + "\n", 0}, LineCase{"CR LF", KData + "\r\n", 0},
                      LineCase{"trailing tab", KData + "\t", 0},
                      LineCase{"trailing space", KData + " ", -2}, LineCase{"empty", "", -1},
                      LineCase{"empty line", "\n", -1}, LineCase{"leading space", " " + KData, -1},
                      LineCase{"colon only", ":", -2}, LineCase{"colon and one digit", ":0", -2},
                      LineCase{"count claims more than the line holds", ":FF00000000", -2},
                      LineCase{"count claims more, long junk", ":FF000000" + std::string(200, '0'),
                               -2},
                      LineCase{"one character short", KData.substr(0, KData.size() - 1), -2},
                      LineCase{"type 6 with correct checksum", record(6, 0, {1}), -3},
                      LineCase{"type 5 accepted", record(5, 0, {0, 0, 0, 0}), 0},
                      LineCase{"changed data digit", ":020010001235A8", -4},
                      LineCase{"changed checksum", ":020010001234A9", -4},
                      // 'g' is worth 16: the sums come out right, the digits are still junk.
                      LineCase{"non-hex low digit with matching sum", ":010000000gEF", -4},
                      LineCase{"non-hex high digit with matching sum", ":01000000g0FF", -4},
                      LineCase{"space inside", ":0200100012 4A8", -4},
                      LineCase{"high byte inside",
                               ":02001000\xC2\xB4"
                               "34A8",
                               -4},
                      // 256 characters too many fold onto the right length in 8 bits.
                      LineCase{"line 256 characters too long", KEof + std::string(256, 'A'), -2},
                      LineCase{"255 data bytes", record(0, 0, bytes(255)), 0},
                      LineCase{"1000 characters", ":" + std::string(999, 'F'), -2}));

TEST(PrfLineFields, ValidLineFillsFields)
{
    IntelHex hex;
    ASSERT_EQ(0, check_line(hex, KData + "\r\n"));
    // 11 characters of frame and 4 data digits; the CR LF is not part of the length.
    EXPECT_EQ(15, hex.lineLength);
    EXPECT_EQ(2, hex.byteCount);
    EXPECT_EQ(0x0010, hex.address);
    EXPECT_EQ(0, hex.recordType);
    EXPECT_EQ(0x12, hex.data[0]);
    EXPECT_EQ(0x34, hex.data[1]);
}

TEST(PrfLineFields, LongLineLengthSaturates)
{
    IntelHex hex;
    check_line(hex, ":" + std::string(999, '0'));
    // The line has 1000 characters. A length cut to 8 bits would read 232, which could pass for a
    // real one, so the field stops at 255.
    EXPECT_EQ(255, hex.lineLength);
}

TEST(PrfLineFields, NullLine)
{
    IntelHex hex;
    // A null pointer is answered like a line without a colon, and is not read.
    EXPECT_EQ(-1, hex.PrfLine(nullptr));
}

// ---------------------------------------------------------------- digits

TEST(Digits, ToIntOfEveryKind)
{
    IntelHex hex;
    // Junk keeps the value that the digit arithmetic gives it. ':' lies above '9' and is taken as
    // a capital letter, 58 - 'A' + 10 = 3; 'g' goes on after 'f' with 16; a space is 32 - 48 =
    // -16. The byte 0x80 is expected as a negative char, -128.
    const struct {
        char c;
        int v;
    } cases[] = {
        {'0', 0},  {'9', 9},  {'A', 10}, {'F', 15},  {'a', 10},
        {'f', 15}, {'g', 16}, {':', 3},  {' ', -16}, {static_cast<char>(0x80), -128 - '0'}};
    for (const auto& c : cases)
        EXPECT_EQ(c.v, hex.ToInt(c.c)) << c.c;
}

TEST(Digits, BytesWordsAndSums)
{
    IntelHex hex;
    EXPECT_EQ(0x7f, hex.GetHexbyte("7f"));
    EXPECT_EQ(0xA5, hex.GetHexbyte("A5"));
    // The starting value shows that GetHex adds to the sum and wraps in 8 bits: 0xF0 + 0x12 + 0x34
    // = 0x136, which leaves 0x36.
    uint8_t sum = 0xF0;
    EXPECT_EQ(0x1234, hex.GetHex("1234", 2, &sum));
    EXPECT_EQ(static_cast<uint8_t>(0xF0 + 0x12 + 0x34), sum);
    // The count is in bytes, so 1 takes two digits. The sum pointer may be left out.
    EXPECT_EQ(0x00FF, hex.GetHex("ff", 1));
    // Junk digits must give some value, never undefined arithmetic.
    EXPECT_EQ(hex.GetHex("\x80\xff", 1), hex.GetHex("\x80\xff", 1));
}

TEST(Digits, MergeHexTakesLowByteFirst)
{
    IntelHex hex;
    const unsigned char b[6] = {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB};
    EXPECT_EQ(0x12345678u, hex.MergeHex(b, 4));
    EXPECT_EQ(0x5678u, hex.MergeHex(b, 2));
    EXPECT_EQ(0x78u, hex.MergeHex(b, 1));
    // An offset into the buffer needs no alignment to the value: bytes 34 12 AA BB give
    // 0xBBAA1234.
    EXPECT_EQ(0xBBAA1234u, hex.MergeHex(b + 2, 4));
    EXPECT_EQ(0x12345678u, hex.MergeHex(b, 6)); // bytes above the fourth fall off
}

TEST(Digits, SwapExchangesPairsOnly)
{
    IntelHex hex;
    // An odd length leaves the last byte without a partner, so the 5 has to stay where it is.
    unsigned char b[5] = {1, 2, 3, 4, 5};
    hex.Swap(b, 5);
    const unsigned char want[5] = {2, 1, 4, 3, 5};
    EXPECT_EQ(0, std::memcmp(b, want, 5));
}

// ---------------------------------------------------------------- file check

struct FileCase {
    const char* what;
    std::string text;
    int ret;  // 0, or the failing line's number
    int code; // its code
};

class PrfFileTest : public ::testing::TestWithParam<FileCase> { };

TEST_P(PrfFileTest, Result)
{
    const FileCase& c = GetParam();
    TempFile f(c.text);
    FILE* s = f.Open();
    ASSERT_NE(nullptr, s);
    IntelHex hex;
    // A marker that is no line code: after a passing check it must still be there, so PrfFile
    // writes the error code only on failure.
    int err = 12345;
    EXPECT_EQ(c.ret, hex.PrfFile(s, &err)) << c.what;
    EXPECT_EQ(c.ret != 0 ? c.code : 12345, err) << c.what;
    // Where the plain check left the stream. The second run, which keeps the lines, has to stop at
    // the same place.
    const long end = std::ftell(s);

    // Keeping the lines changes nothing the caller sees, and keeps them only
    // when the check passes.
    std::rewind(s);
    // Filled by the second run through the optional third argument of PrfFile.
    HexLines kept;
    IntelHex keeping;
    int keptErr = 12345;
    EXPECT_EQ(c.ret, keeping.PrfFile(s, &keptErr, &kept)) << c.what;
    EXPECT_EQ(err, keptErr) << c.what;
    EXPECT_EQ(end, std::ftell(s)) << c.what;
    EXPECT_EQ(c.ret == 0, kept.Valid()) << c.what;
    EXPECT_EQ(hex.result, keeping.result) << c.what;
    EXPECT_EQ(hex.byteCount, keeping.byteCount) << c.what;
    // The decoded bytes are compared only if the last line checked was good; after a refusal
    // nothing is asked of them.
    if (hex.result == 0) {
        EXPECT_EQ(0, std::memcmp(hex.data, keeping.data, hex.byteCount)) << c.what;
    }
}

// 11 + 2 * 121 = 253 characters. With LF that is 254 and fits into one read of the file check;
// with CR LF it is 255 and does not.
const std::string KLine121 = record(0, 0, bytes(121)); // 253 characters

INSTANTIATE_TEST_SUITE_P(
    Files, PrfFileTest,
    ::testing::Values(
        FileCase{"empty file", "", 0, 0}, FileCase{"LF", KData + "\n" + KEof + "\n", 0, 0},
        FileCase{"CR LF", KData + "\r\n" + KEof + "\r\n", 0, 0},
        FileCase{"no final line end", KData + "\n" + KEof, 0, 0},
        FileCase{"trailing empty line", KData + "\n" + KEof + "\n\n", 3, -1},
        FileCase{"bad checksum on line 2", KEof + "\n:020010001234A9\n" + KEof + "\n", 2, -4},
        FileCase{"type 6 on line 1", record(6, 0, {1}) + "\n", 1, -3},
        FileCase{"121 bytes with LF", KLine121 + "\n" + KEof + "\n", 0, 0},
        // 254 characters up to the CR fill the read; the LF is a line of its own.
        FileCase{"121 bytes with CR LF", KLine121 + "\r\n", 1, -1},
        FileCase{"120 bytes with CR LF", record(0, 0, bytes(120)) + "\r\n", 0, 0},
        FileCase{"1000 character line", KData + "\n:" + std::string(999, '0') + "\n", 2, -2},
        FileCase{"NUL after a valid record", KEof + std::string(1, '\0') + "junk\n", 1, -2},
        FileCase{"NUL instead of a line end",
                 KData + std::string(1, '\0') + KData + "\n" + KEof + "\n", 1, -2},
        FileCase{"NUL alone on the last line", KEof + "\n" + std::string(1, '\0'), 2, -1},
        FileCase{"truncated last line", KData + "\n" + KEof.substr(0, 6), 2, -2},
        FileCase{"binary junk",
                 std::string("\x7f"
                             "ELF\x02\x01\x01\0\0\0",
                             10),
                 1, -1}));

TEST(PrfFile, StartsAtTheCurrentPositionAndStopsAtTheFailure)
{
    // Lines are counted from the caller's position: with "junk" already consumed, the data record
    // is 1, the end record 2 and "bad" 3.
    TempFile f("junk\n" + KData + "\n" + KEof + "\nbad\n" + KEof + "\n");
    FILE* s = f.Open();
    ASSERT_NE(nullptr, s);
    char buf[16];
    ASSERT_NE(nullptr, std::fgets(buf, sizeof buf, s)); // skip "junk"
    IntelHex hex;
    int err = 0;
    EXPECT_EQ(3, hex.PrfFile(s, &err));
    EXPECT_EQ(-1, err);
    // The failing line has been consumed whole, so the next read gives the record after it.
    ASSERT_NE(nullptr, std::fgets(buf, sizeof buf, s)); // the line after "bad"
    EXPECT_EQ(KEof + "\n", std::string(buf));
}

TEST(PrfFile, WithoutErrorPointer)
{
    TempFile f("x\n");
    IntelHex hex;
    EXPECT_NE(0, hex.PrfFile(f.Open()));
    // No stream counts as an empty file: there is no failing line to report, so the result is 0.
    EXPECT_EQ(0, hex.PrfFile(nullptr));
}

// ---------------------------------------------------------------- address search

// Two sections. The first: 16 bytes at 0x0000, a type 6 line (skipped), type
// 2/3/5 records (passed over), 16 bytes at 0x00FF0000 after an extended linear
// address record 00FF, 8 bytes at 0x00FF0100 with word meaning 0x0100..0x0103.
// The second, after the end-of-file record, holds 4 bytes at 0x1D000000.
std::string search_file(const char* eol = "\n")
{
    std::string t;
    auto add = [&](const std::string& l) { t += l + eol; };
    add(record(0, 0x0000, bytes(16, 0x00)));
    add(record(6, 0x0000, {0x99}));
    add(record(2, 0x0000, {0x00, 0x00}));
    add(record(3, 0x0000, {0, 0, 0, 0}));
    add(record(5, 0x0000, {0, 0, 0, 0}));
    add(record(4, 0x0000, {0x00, 0xFF}));
    add(record(0, 0x0000, bytes(16, 0x40)));
    add(record(0, 0x0100, bytes(8, 0x80)));
    add(KEof);
    add(record(4, 0x0000, {0x1D, 0x00}));
    add(record(0, 0x0000, {0xA1, 0xA2, 0xA3, 0xA4}));
    add(KEof);
    return t;
}

struct SearchCase {
    const char* what;
    uint32_t adr;
    bool word;
    // Handed to SrcAdr through a pointer, which comes back holding the number of bytes delivered.
    uint8_t want;               // bytes asked for
    int line;                   // -1: not found
    std::vector<uint8_t> bytes; // bytes delivered
};

class SrcAdrTest : public ::testing::TestWithParam<SearchCase> { };

TEST_P(SrcAdrTest, FindsTheRecordAndRestoresThePosition)
{
    const SearchCase& c = GetParam();
    // The line end must change neither the line number nor the bytes, although it shifts the file
    // positions.
    for (const char* eol : {"\n", "\r\n"}) {
        TempFile f(search_file(eol));
        FILE* s = f.Open();
        ASSERT_NE(nullptr, s);
        const long before = std::ftell(s);
        IntelHex hex;
        // In: the bytes wanted. Out: the bytes copied, fewer where the record ends first and 0
        // where the address is not found.
        uint8_t len = c.want;
        // len is a uint8_t and so at most 255, which keeps the look at out[len] below inside the
        // 256 bytes.
        unsigned char out[256];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(c.line, hex.SrcAdr(s, c.adr, &len, out, c.word)) << c.what;
        EXPECT_EQ(before, std::ftell(s)) << c.what;
        ASSERT_EQ(c.bytes.size(), len) << c.what;
        EXPECT_EQ(c.bytes, std::vector<uint8_t>(out, out + len)) << c.what;
        EXPECT_EQ(0xEE, out[len]) << c.what << ": wrote past the bytes delivered";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Search, SrcAdrTest,
    ::testing::Values(
        SearchCase{"first byte", 0x0000, false, 4, 1, {0x00, 0x01, 0x02, 0x03}},
        SearchCase{"record end cuts the value", 0x000E, false, 4, 1, {0x0E, 0x0F}},
        SearchCase{"last byte alone", 0x000F, false, 2, 1, {0x0F}},
        SearchCase{"past the first record, before the upper address", 0x0010, false, 4, -1, {}},
        SearchCase{"after the extended address", 0x00FF0003, false, 2, 7, {0x43, 0x44}},
        SearchCase{"lower 16 bits alone are not enough", 0x0003 + 0x0100, false, 2, -1, {}},
        SearchCase{"byte record at 0x00FF0100", 0x00FF0107, false, 4, 8, {0x87}},
        SearchCase{"word record covers 4 units", 0x00FF0102, true, 2, 8, {0x85, 0x84}},
        SearchCase{"word record, 4 bytes", 0x00FF0100, true, 4, 8, {0x81, 0x80, 0x83, 0x82}},
        SearchCase{"word record ends at 0x0103", 0x00FF0104, true, 2, -1, {}},
        SearchCase{"word, 16-byte record covers 8 units", 0x0007, true, 2, 1, {0x0F, 0x0E}},
        SearchCase{"only after the section's end", 0x1D000000, false, 4, -1, {}},
        SearchCase{"nothing asked, nothing copied", 0x0005, false, 0, 1, {}}));

TEST(SrcAdr, StartsWhereTheCallerStands)
{
    TempFile f(search_file());
    FILE* s = f.Open();
    ASSERT_NE(nullptr, s);
    char buf[300];
    // Nine lines make up the first section with its end record, so the stream now stands at the
    // extended address record 1D00.
    for (int i = 0; i < 9; ++i)
        ASSERT_NE(nullptr, std::fgets(buf, sizeof buf, s));
    IntelHex hex;
    uint32_t w = 0;
    EXPECT_EQ(2, hex.SrcW(s, 0x1D000000, &w, false));
    EXPECT_EQ(0xA4A3A2A1u, w);
    uint8_t len = 4;
    unsigned char out[4];
    // Address 0 lies in the section already passed. The search does not go back for it, and it
    // sets the length to 0.
    EXPECT_EQ(-1, hex.SrcAdr(s, 0x0000, &len, out, false));
    EXPECT_EQ(0, len);
}

TEST(SrcAdr, StopsAtABadLine)
{
    IntelHex hex;
    uint8_t len = 1;
    unsigned char out[1];
    for (const std::string& bad :
         {std::string(":020010001234A9"), std::string(""), std::string(":0000000"),
          KEof + std::string(1, '\0') + "x", record(4, 0, {0x00})}) {
        // The good record at address 0 would be found if the search skipped the bad line. A
        // well-formed record of type 6 is skipped, but a line that fails its check, or an extended
        // address with one byte instead of two, ends the search.
        TempFile f(bad + "\n" + record(0, 0, {0x55}) + "\n");
        len = 1;
        EXPECT_EQ(-1, hex.SrcAdr(f.Open(), 0, &len, out, false)) << bad;
    }
}

TEST(SrcAdr, TopOfTheAddressSpace)
{
    // The record covers 0xFFFFFFF0 to 0xFFFFFFFF, so the address just past it does not fit into 32
    // bits. A range test that wraps there would miss the last byte or match low addresses.
    TempFile f(record(4, 0, {0xFF, 0xFF}) + "\n" + record(0, 0xFFF0, bytes(16, 0x30)) + "\n");
    IntelHex hex;
    uint8_t len = 4;
    unsigned char out[4];
    // Offset 15 of the record is its last byte, 0x30 + 15 = 0x3F, so one byte is delivered of the
    // four wanted.
    EXPECT_EQ(2, hex.SrcAdr(f.Open(), 0xFFFFFFFF, &len, out, false));
    EXPECT_EQ(1, len);
    EXPECT_EQ(0x3F, out[0]);
    // The call above replaced the length by the count it delivered, so it has to be set again.
    len = 4;
    EXPECT_EQ(-1, hex.SrcAdr(f.Open(), 0x00000005, &len, out, false));
}

TEST(SrcAdr, WithoutLengthOrOutputCopiesNothing)
{
    TempFile f(search_file());
    IntelHex hex;
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The record is still located and its line returned; the missing length or output just
    // suppresses the copy. Without a stream there is nothing to locate, and the result is -1.
    EXPECT_EQ(1, hex.SrcAdr(f.Open(), 2, nullptr, out, false));
    EXPECT_EQ(0xEE, out[0]);
    uint8_t len = 4;
    EXPECT_EQ(1, hex.SrcAdr(f.Open(), 2, &len, nullptr, false));
    EXPECT_EQ(-1, hex.SrcAdr(nullptr, 2, &len, out, false));
}

TEST(SrcW, ByteOrderUnderBothAddressings)
{
    // File bytes 34 12 under byte addressing, 12 34 under word addressing.
    TempFile f(record(0, 0x0100, {0x34, 0x12, 0x78, 0x56}) + "\n" +
               record(0, 0x0200, {0x12, 0x34, 0x56, 0x78}) + "\n");
    IntelHex hex;
    // The type of the variable decides how many bytes SrcW takes, two here and four for v32.
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    EXPECT_EQ(1, hex.SrcW(f.Open(), 0x0100, &v16, false));
    EXPECT_EQ(0x1234, v16);
    EXPECT_EQ(1, hex.SrcW(f.Open(), 0x0100, &v32, false));
    // Byte addressing takes the file's bytes low first: 34 12 78 56 give 0x56781234.
    EXPECT_EQ(0x56781234u, v32);
    EXPECT_EQ(2, hex.SrcW(f.Open(), 0x0200, &v16, true));
    EXPECT_EQ(0x1234, v16);
    // Unit 0x0201 is one word into the record, at its bytes 56 78, which are stored high byte
    // first.
    EXPECT_EQ(2, hex.SrcW(f.Open(), 0x0201, &v16, true));
    EXPECT_EQ(0x5678, v16);
}

TEST(SrcW, TooFewBytesInTheRecordLeavesTheValue)
{
    // The next record continues at the next address; values are never joined.
    TempFile f(record(0, 0x0000, {0x01, 0x02, 0x03}) + "\n" + record(0, 0x0003, {0x04}) + "\n");
    IntelHex hex;
    // These presets must survive a failed search, so a caller can set a default before the call.
    uint16_t v16 = 0xBEEF;
    uint32_t v32 = 0xDEADBEEF;
    // One byte of the first record is left at offset 2 and a word needs two. The missing byte is
    // in the next record but is not fetched from there.
    EXPECT_EQ(-1, hex.SrcW(f.Open(), 0x0002, &v16, false));
    EXPECT_EQ(0xBEEF, v16);
    // The record has three bytes in total, one fewer than a 32-bit value needs.
    EXPECT_EQ(-1, hex.SrcW(f.Open(), 0x0000, &v32, false));
    EXPECT_EQ(0xDEADBEEFu, v32);
    EXPECT_EQ(1, hex.SrcW(f.Open(), 0x0001, &v16, false));
    EXPECT_EQ(0x0302, v16);
    EXPECT_EQ(-1, hex.SrcW(f.Open(), 0x0100, &v16, false));
}

// ---------------------------------------------------------------- writer

TEST(Writer, HexToString)
{
    IntelHex hex;
    // The size counts bytes, two lower-case digits for each; zero or a negative size gives an
    // empty string instead of an error.
    EXPECT_EQ("", hex.HexToString(0x1234, 0));
    EXPECT_EQ("", hex.HexToString(0x1234, -3));
    // A size smaller than the value keeps the low bytes, so 0x1234 in one byte is "34".
    EXPECT_EQ("34", hex.HexToString(0x1234, 1));
    EXPECT_EQ("00001234", hex.HexToString(0x1234, 4));
    EXPECT_EQ("abcdef0123456789", hex.HexToString(0xABCDEF0123456789ull, 8));
    // Ten bytes are more than the 64-bit value has. The two on top must come out as zeros, which a
    // plain shift cannot provide: shifting by 64 bits or more is undefined.
    EXPECT_EQ("0000abcdef0123456789", hex.HexToString(0xABCDEF0123456789ull, 10));
}

TEST(Writer, CreateLineExample)
{
    IntelHex hex;
    const unsigned char d[2] = {0x12, 0x34};
    EXPECT_EQ(":020010001234a8", hex.CreateLine(0, 0x0010, d, 2));
    // A length of -1 says that the data is hex text up to its terminating zero: "1234" stands for
    // the bytes 12 34 and gives the same line as above.
    EXPECT_EQ(":020010001234a8",
              hex.CreateLine(0, 0x0010, reinterpret_cast<const unsigned char*>("1234"), -1));
    EXPECT_EQ(":00000001ff", hex.CreateLine(1, 0, d, 0));
    const unsigned char upper[2] = {0x00, 0xFF};
    // 02 + 04 + FF is 0x105 in hex, whose low byte 05 needs FB to reach 0x100.
    EXPECT_EQ(":0200000400fffb", hex.CreateLine(4, 0, upper, 2));
}

TEST(Writer, CreateLineRoundTripsThroughTheCheck)
{
    IntelHex writer, reader;
    for (int n : {0, 1, 16, 121, 255}) {
        // Starting at 0xF0 makes the longest record run over 0xFF to 0x00, so both ends of the
        // byte range pass through the writer and the check.
        const std::vector<uint8_t> d = bytes(n, 0xF0);
        const std::string line = writer.CreateLine(0, 0xBEEF, d.data(), n);
        ASSERT_EQ(0, check_line(reader, line)) << n;
        // The last argument asks for lower-case digits, which is what CreateLine writes.
        EXPECT_EQ(HexFiles::record(0, 0xBEEF, d, false), line);
        EXPECT_EQ(n, reader.byteCount);
        EXPECT_EQ(0xBEEF, reader.address);
        // The size is tested first because an empty vector may give a null pointer, which memcmp
        // must not get even for zero bytes.
        EXPECT_TRUE(n == 0 || std::memcmp(reader.data, d.data(), d.size()) == 0);
    }
}

TEST(Writer, CreateLineRefusesWhatOneRecordCannotHold)
{
    IntelHex hex;
    // The count field of a record is one byte, so 255 is its limit and 256 bytes are refused with
    // an empty string.
    const std::vector<uint8_t> d(256, 0x11);
    EXPECT_EQ("", hex.CreateLine(0, 0, d.data(), 256));
    // The same limit in text form: 512 digits are 256 bytes.
    const std::string text(512, '1');
    EXPECT_EQ("", hex.CreateLine(0, 0, reinterpret_cast<const unsigned char*>(text.c_str()), -1));
    // Data is announced but no pointer is given; the writer returns an empty string rather than
    // reading it.
    EXPECT_EQ("", hex.CreateLine(0, 0, nullptr, 2));
}

} // namespace

// ---------------------------------------------------------------- record reader

namespace reader {

// Memory-order byte at a byte index: every delivered byte can be checked
// against its address.
uint8_t pat(uint64_t b)
{
    // The factor 7 is odd, so the 256 bytes of one aligned page all differ. Mixing in b >> 8 tells
    // neighbouring pages apart: pat(0) is 3 while pat(256) is 2.
    return static_cast<uint8_t>((b * 7 + 3) ^ (b >> 8));
}

// A data record of `units` address units at the full unit address a (only its
// low 16 bits go into the line), with file-order bytes of the pattern.
std::string rec(uint32_t a, int units, bool word = false)
{
    // Bytes in one address unit. As a 64-bit value it also widens a * us, which could overflow 32
    // bits for high word addresses.
    const uint64_t us = word ? 2 : 1;
    std::vector<uint8_t> d;
    for (uint64_t j = 0; j < units * us; ++j)
        d.push_back(pat(a * us + j));
    // The pattern is in memory order, low byte first, while word records carry the high byte
    // first, so each pair is exchanged for the file.
    if (word)
        for (size_t j = 0; j + 1 < d.size(); j += 2)
            std::swap(d[j], d[j + 1]);
    // The upper half of the address is lost here, so a caller using an address above 0xFFFF has to
    // put the matching ela record in front.
    return record(0, static_cast<uint16_t>(a & 0xFFFF), d);
}
std::string ela(uint16_t upper)
{
    // The upper address goes high byte first: ela(0x1D00) carries 1D 00 and moves later records to
    // 0x1D000000.
    return record(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}
const std::string KStart = record(5, 0, {0x00, 0x00, 0x12, 0x34});

// The records follow one another without a gap: the start address moves on by units, which under
// word addressing is half the number of data bytes.
std::vector<std::string> recs(uint32_t a, int count, int units, bool word = false)
{
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i)
        v.push_back(rec(a + static_cast<uint32_t>(i * units), units, word));
    return v;
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Step {
    // 0 for a block delivered, 1 for the end of the section or stream, -1 for a refusal.
    int code;
    // In address units, so words under word addressing, while len counts bytes in both modes.
    uint32_t adr;
    int len;
};

struct ReadCase {
    const char* what;
    std::vector<std::string> lines;
    // Bytes the buffer can hold. A block takes whole records only, so it may end below this.
    int room;
    bool word;
    std::vector<Step> steps; // up to and including the first non-zero result
    // Not asked for in the cases that end with an end-of-file record; there the table says nothing
    // about a further call.
    bool repeats;            // the last result comes again on the next call
};

class ReaderTest : public ::testing::TestWithParam<ReadCase> { };

TEST_P(ReaderTest, Blocks)
{
    const ReadCase& c = GetParam();
    for (const char* eol : {"\n", "\r\n"}) {
        std::string text;
        for (const std::string& l : c.lines)
            text += l + eol;
        TempFile f(text);
        IntelHexDecode rd(f.Open());
        int last = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            // The buffer has no spare bytes, so a sanitizer sees a block written past the room.
            std::vector<unsigned char> buf(static_cast<size_t>(c.room)); // exact room
            uint32_t adr = 0xDEADBEEF;
            // In: the room. Out: the length of the block; it is therefore set afresh for each
            // call.
            int len = c.room;
            last = rd.Read(&adr, buf.data(), &len, c.word);
            ASSERT_EQ(st.code, last) << c.what << ", step " << i << eol;
            // After an end or a refusal, address, length and buffer are not looked at.
            if (last != 0)
                continue;
            EXPECT_EQ(st.adr, adr) << c.what << ", step " << i;
            ASSERT_EQ(st.len, len) << c.what << ", step " << i;
            const uint64_t us = c.word ? 2 : 1;
            // The bytes are checked against the address the reader returned, so a block placed
            // wrongly fails even if its data is right. The blocks come low byte first under word
            // addressing too.
            for (int j = 0; j < len; ++j)
                ASSERT_EQ(pat(adr * us + j), buf[j]) << c.what << ", step " << i << ", byte " << j;
        }
        if (c.repeats) {
            std::vector<unsigned char> buf(static_cast<size_t>(c.room));
            uint32_t adr;
            int len = c.room;
            EXPECT_EQ(last, rd.Read(&adr, buf.data(), &len, c.word)) << c.what << " (again)";
        }
    }
}

// A block ends when the next record does not fit, does not follow on, or is preceded by an address
// record. Ten 24-byte records make 240 and an eleventh would make 264, over 256; a room of 255
// takes 15 * 16 = 240. The 16-bit address does not run over by itself: 0xFFF0 followed by 0x0000
// is a new block. If a refused line comes before the block has ended, the call returns -1 and what
// it had gathered is not delivered; with a gap in between, the earlier block comes out first.
INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderTest,
    ::testing::Values(
        ReadCase{"16-byte records fill 256",
                 recs(0, 32, 16) + std::vector<std::string>{KEof},
                 256,
                 false,
                 {{0, 0x0000, 256}, {0, 0x0100, 256}, {1, 0, 0}},
                 false},
        ReadCase{"24-byte records: ten fit",
                 recs(0, 11, 24) + std::vector<std::string>{KEof},
                 256,
                 false,
                 {{0, 0, 240}, {0, 240, 24}, {1, 0, 0}},
                 false},
        ReadCase{"room 255 takes whole records only",
                 recs(0, 16, 16),
                 255,
                 false,
                 {{0, 0, 240}, {0, 240, 16}, {1, 0, 0}},
                 true},
        ReadCase{"room of one record",
                 recs(0x40, 3, 16),
                 16,
                 false,
                 {{0, 0x40, 16}, {0, 0x50, 16}, {0, 0x60, 16}, {1, 0, 0}},
                 true},
        ReadCase{"gap",
                 {rec(0, 16), rec(0x20, 16), KEof},
                 256,
                 false,
                 {{0, 0, 16}, {0, 0x20, 16}, {1, 0, 0}},
                 false},
        ReadCase{"extended address between contiguous records",
                 {rec(0xFFF0, 16), ela(1), rec(0x10000, 16), KEof},
                 256,
                 false,
                 {{0, 0xFFF0, 16}, {0, 0x10000, 16}, {1, 0, 0}},
                 false},
        ReadCase{"no join across a 16-bit wrap",
                 {rec(0xFFF0, 16), rec(0x0000, 16)},
                 256,
                 false,
                 {{0, 0xFFF0, 16}, {0, 0x0000, 16}, {1, 0, 0}},
                 true},
        ReadCase{"upper address persists",
                 {ela(0x1D00), rec(0x1D000000, 16), rec(0x1D000100, 16)},
                 256,
                 false,
                 {{0, 0x1D000000, 16}, {0, 0x1D000100, 16}, {1, 0, 0}},
                 true},
        ReadCase{"start linear address ends the block, address unchanged",
                 {ela(0x0800), rec(0x08000000, 16), KStart, rec(0x08000010, 16), KStart, KEof},
                 256,
                 false,
                 {{0, 0x08000000, 16}, {0, 0x08000010, 16}, {1, 0, 0}},
                 false},
        ReadCase{"no end-of-file record", {rec(0, 16)}, 256, false, {{0, 0, 16}, {1, 0, 0}}, true},
        ReadCase{"empty data record carries nothing",
                 {rec(0, 16), record(0, 0x10, {}), rec(0x10, 16)},
                 256,
                 false,
                 {{0, 0, 32}, {1, 0, 0}},
                 true},
        ReadCase{"segment address record",
                 {rec(0, 16), record(2, 0, {0x10, 0x00}), rec(0x10, 16)},
                 256,
                 false,
                 {{-1, 0, 0}},
                 true},
        ReadCase{"start segment address record first",
                 {record(3, 0, {0, 0, 0, 0}), rec(0, 16)},
                 256,
                 false,
                 {{-1, 0, 0}},
                 true},
        ReadCase{"record larger than the room", {rec(0, 16)}, 8, false, {{-1, 0, 0}}, true},
        ReadCase{"line failing its checksum",
                 {rec(0, 16), ":020010001234A9", rec(0x10, 16)},
                 256,
                 false,
                 {{-1, 0, 0}},
                 true},
        ReadCase{"line too long to read whole",
                 {rec(0, 16), ":" + std::string(300, '0')},
                 256,
                 false,
                 {{-1, 0, 0}},
                 true},
        ReadCase{"gap, then a refused record",
                 {rec(0, 16), rec(0x20, 16), record(3, 0, {0, 0, 0, 0})},
                 256,
                 false,
                 {{0, 0, 16}, {-1, 0, 0}},
                 true},
        ReadCase{"extended address with one byte",
                 {record(4, 0, {0x01}), rec(0, 16)},
                 256,
                 false,
                 {{-1, 0, 0}},
                 true},
        ReadCase{"word: 8-byte records at 0 and 4 join",
                 {rec(0, 4, true), rec(4, 4, true), KEof},
                 256,
                 true,
                 {{0, 0, 16}, {1, 0, 0}},
                 false},
        ReadCase{"word: record at 8 after 0 is a gap",
                 {rec(0, 4, true), rec(8, 4, true), KEof},
                 256,
                 true,
                 {{0, 0, 8}, {0, 8, 8}, {1, 0, 0}},
                 false},
        ReadCase{"word: extended address counts words",
                 {ela(0x003E), rec(0x3E8000, 8, true), rec(0x3E8008, 8, true)},
                 256,
                 true,
                 {{0, 0x3E8000, 32}, {1, 0, 0}},
                 true},
        ReadCase{"word: 16 records of 16 bytes",
                 recs(0, 17, 8, true),
                 256,
                 true,
                 {{0, 0, 256}, {0, 128, 16}, {1, 0, 0}},
                 true},
        ReadCase{"word: odd byte count",
                 {rec(0, 4, true), record(0, 4, {1, 2, 3})},
                 256,
                 true,
                 {{-1, 0, 0}},
                 true}));

TEST(Reader, WithoutStream)
{
    IntelHexDecode rd;
    uint32_t adr = 0;
    unsigned char buf[256];
    int len = 256;
    // A reader without a stream reports the end, not a refusal.
    EXPECT_EQ(1, rd.Read(&adr, buf, &len, false));
    TempFile f(rec(0x10, 4) + "\n");
    // A stream can be handed over later, even after a Read that has already reported the end.
    rd.AssingFile(f.Open());
    EXPECT_EQ(0, rd.Read(&adr, buf, &len, false));
    EXPECT_EQ(0x10u, adr);
    EXPECT_EQ(4, len);
}

TEST(Reader, StreamPositionsAfterEndAndAfterRefusal)
{
    // A segment address record, which the reader refuses; it stands third, behind two complete
    // sections.
    const std::string seg = record(2, 0, {0x10, 0x00});
    TempFile f(ela(0x1D00) + "\n" + rec(0x1D000000, 16) + "\n" + KEof + "\n" + rec(0x20, 16) +
               "\n" + KEof + "\n" + seg + "\n");
    FILE* s = f.Open();
    uint32_t adr = 0;
    unsigned char buf[256];
    int len = 256;
    {
        // This reader ends with its block, and nothing of it may be needed later: the stream's
        // position alone carries over to the next reader.
        IntelHexDecode first(s);
        EXPECT_EQ(0, first.Read(&adr, buf, &len, false));
        len = 256;
        EXPECT_EQ(1, first.Read(&adr, buf, &len, false));
    }
    // A fresh reader goes on with the next section, from address 0 again.
    IntelHexDecode second(s);
    len = 256;
    EXPECT_EQ(0, second.Read(&adr, buf, &len, false));
    // The upper address 0x1D00 of the first section is gone; otherwise this would be 0x1D000020.
    EXPECT_EQ(0x20u, adr);
    len = 256;
    EXPECT_EQ(1, second.Read(&adr, buf, &len, false));
    IntelHexDecode third(s);
    len = 256;
    EXPECT_EQ(-1, third.Read(&adr, buf, &len, false));
    char line[64];
    // The refused line was left unread, so the caller can still fetch it whole and report it.
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, s));
    EXPECT_EQ(seg + "\n", std::string(line));
}

} // namespace reader

// ---------------------------------------------------------------- long files

namespace longfiles {

// A file of many records, so that checks and searches run through several
// of the large reads they take the file in.
std::string many_records(int count, const std::string& eol)
{
    std::string t;
    for (int i = 0; i < count; ++i) {
        // 0x10000 / 16 = 4096, so an extended address record comes before record 0, record 4096
        // and so on; without it the 16-bit address would start over.
        if ((i * 16) % 0x10000 == 0)
            t += record(4, 0,
                        {static_cast<uint8_t>(i * 16 >> 24), static_cast<uint8_t>(i * 16 >> 16)}) +
                eol;
        std::vector<uint8_t> d(16);
        // Byte j of record i is i + j in 8 bits, so a value found in the file tells which record
        // it came from.
        for (int j = 0; j < 16; ++j)
            d[j] = static_cast<uint8_t>(i + j);
        t += record(0, static_cast<uint16_t>(i * 16), d) + eol;
    }
    return t;
}

TEST(LongFiles, CheckStopsRightAfterTheBadLine)
{
    for (const std::string eol : {"\n", "\r\n"}) {
        const std::string head = many_records(3000, eol);
        // Bad lines of several kinds, some long enough to be read in pieces.
        for (const std::string& bad : {std::string(":0000000"), ":" + std::string(600, '0'),
                                       KEof + std::string(1, '\0') + "x", std::string("x")}) {
            TempFile f(head + bad + eol + KEof + eol);
            FILE* s = f.Open();
            IntelHex hex;
            int err = 0;
            // 3000 records and the extended address lines: 3000 * 16 = 48000 is below 0x10000, so
            // there is one and the good part has 3001 lines.
            const int lines = 3000 + 3000 * 16 / 0x10000 + 1;
            EXPECT_EQ(lines + 1, hex.PrfFile(s, &err)) << bad.substr(0, 12);
            // Left right after the failing read: the first piece of the line.
            const size_t piece = std::min<size_t>(bad.size() + eol.size(), 254);
            EXPECT_EQ(static_cast<long>(head.size() + piece), std::ftell(s)) << bad.substr(0, 12);
        }
        TempFile ok(head + KEof + eol);
        FILE* s = ok.Open();
        IntelHex hex;
        EXPECT_EQ(0, hex.PrfFile(s));
        // A passing check leaves the stream at the very end of the file, even though it reads in
        // larger portions.
        EXPECT_EQ(static_cast<long>(head.size() + KEof.size() + eol.size()), std::ftell(s));
    }
}

TEST(LongFiles, SearchRestoresThePositionAnywhere)
{
    const std::string text = many_records(5000, "\n");
    TempFile f(text + KEof + "\n");
    FILE* s = f.Open();
    IntelHex hex;
    // The starts are the top, a later line near it, both sides of 16384 and a place far into the
    // file, since the position to restore may lie anywhere within a large read.
    for (long start : {0L, 1L, 16383L, 16384L, 50000L}) {
        // Start at a line boundary at or after `start`.
        const size_t at = start == 0 ? 0 : text.find('\n', static_cast<size_t>(start)) + 1;
        ASSERT_EQ(0, std::fseek(s, static_cast<long>(at), SEEK_SET));
        uint16_t v = 0;
        // Record 4999 holds bytes 4999..5014 at 4999 * 16.
        EXPECT_NE(-1, hex.SrcW(s, 4999 * 16 + 2, &v, false)) << start;
        // 4999 is 0x1387, so the bytes at offsets 2 and 3 are 0x89 and 0x8A, and low byte first
        // they make 0x8A89.
        EXPECT_EQ(static_cast<uint16_t>(((4999 + 3) & 0xFF) << 8 | ((4999 + 2) & 0xFF)), v);
        EXPECT_EQ(static_cast<long>(at), std::ftell(s)) << start;
        // The first address past the last record: this search runs to the end record and still has
        // to return to where it began.
        EXPECT_EQ(-1, hex.SrcW(s, 5000 * 16, &v, false));
        EXPECT_EQ(static_cast<long>(at), std::ftell(s)) << start;
    }
}

TEST(LongFiles, ReaderRefusesNulAndStaysAtTheLine)
{
    // The part before the NUL is a valid record that follows on from the first one, so a reader
    // that stopped at the NUL would accept it and join the two.
    const std::string bad = record(0, 0x10, {1, 2}) + std::string(1, '\0') + "junk";
    TempFile f(record(0, 0, bytes(16)) + "\n" + bad + "\n" + KEof + "\n");
    FILE* s = f.Open();
    IntelHexDecode rd(s);
    uint32_t adr;
    unsigned char buf[256];
    // The second call starts directly at the bad line and has to give the same answer, without
    // moving on.
    for (int call = 0; call < 2; ++call) {
        int len = 256;
        EXPECT_EQ(-1, rd.Read(&adr, buf, &len, false));
        // The first record with its LF: the stream stands at the start of the refused line, not
        // behind it.
        EXPECT_EQ(static_cast<long>(record(0, 0, bytes(16)).size() + 1), std::ftell(s));
    }
}

#ifndef _WIN32
// A pipe cannot be positioned: the check still reads it through, the search
// and the record reader give up instead of losing their place.
TEST(LongFiles, StreamWithoutPosition)
{
    const std::string text = many_records(100, "\n") + KEof + "\n";
    TempFile f(text);
    // The quotes keep a space in the temporary path from splitting the shell command.
    const std::string cmd = "cat '" + f.Path() + "'";
    for (int what = 0; what < 3; ++what) {
        // Each of the three tries gets its own pipe, since what one reader consumed cannot be put
        // back for the next.
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, p);
        IntelHex hex;
        IntelHexDecode rd(p);
        uint32_t adr, v32;
        unsigned char buf[256];
        int len = 256;
        const int got = what == 0 ? hex.PrfFile(p)
            : what == 1           ? hex.SrcW(p, 0, &v32, false)
                                  : rd.Read(&adr, buf, &len, false);
        EXPECT_EQ(what == 0 ? 0 : -1, got) << what;
        char rest[64];
        // Reading the rest lets cat write everything and finish before pclose, which waits for it.
        while (std::fread(rest, 1, sizeof rest, p) > 0) { }
        pclose(p);
    }
}
#endif

} // namespace longfiles

namespace sections {

// Loading reads a section's text once and works on the lines kept of it; the
// reader and the word searches must answer as they do reading the text.
struct Call {
    int r;
    uint32_t adr;
    std::vector<unsigned char> bytes;
    // The stream position after the last call; -1 for the blocks before it, so only the final
    // positions have to agree.
    long pos;
    bool operator==(const Call& o) const
    {
        return r == o.r && adr == o.adr && bytes == o.bytes && pos == o.pos;
    }
};

std::vector<Call> calls(FILE* f, const HexSection* kept, bool word)
{
    std::vector<Call> out;
    IntelHexDecode rd(f);
    // Without a kept section the reader decodes the stream itself, and that result is what the
    // other ways are measured against.
    if (kept)
        rd.UseSection(kept);
    // The bound keeps a reader that does not reach an end from hanging the test.
    for (int i = 0; i < 100000; ++i) {
        uint32_t adr = 0;
        unsigned char buf[256];
        int len = sizeof buf;
        const int r = rd.Read(&adr, buf, &len, word);
        // Address and bytes are recorded for delivered blocks and left empty otherwise, because
        // the reader's outputs have no agreed value after an end or a refusal.
        out.push_back(
            {r, r == 0 ? adr : 0,
             r == 0 ? std::vector<unsigned char>(buf, buf + len) : std::vector<unsigned char>(),
             r == 0 ? -1L : std::ftell(f)});
        if (r != 0)
            break;
    }
    return out;
}

// The bytes the blocks of a reader put where, by byte offset from address 0
// (two bytes a unit under word addressing), later ones over earlier ones.
std::map<uint64_t, unsigned char> placed_bytes(const std::vector<Call>& calls, bool word)
{
    // A map by byte offset makes the comparison independent of how the records were cut into
    // blocks, and overlaps end up as they would in memory.
    std::map<uint64_t, unsigned char> at;
    for (const Call& c : calls)
        for (size_t i = 0; i < c.bytes.size(); ++i)
            at[static_cast<uint64_t>(c.adr) * (word ? 2 : 1) + i] = c.bytes[i];
    return at;
}

void place_into(void* to, uint32_t adr, const unsigned char* data, unsigned count)
{
    // ReadRecords passes the pointer through untyped, so it has to be this exact pair: the
    // addressing mode first, then the bytes placed.
    auto* at = static_cast<std::pair<bool, std::map<uint64_t, unsigned char>>*>(to);
    const bool word = at->first;
    for (unsigned i = 0; i < count; ++i) {
        // Word records hold each word high byte first, the blocks low first.
        const unsigned from = word ? (i ^ 1u) : i;
        at->second[static_cast<uint64_t>(adr) * (word ? 2 : 1) + i] = data[from];
    }
}

// Addresses of the words looked up in every section: inside and outside the
// flash ranges, at 64 Ki boundaries and at the top of the address space.
const uint32_t KLookedUp[] = {0u,        1u,          0x0Fu,       0x10u,       0xFFu,
                              0x1000u,   0x10000u,    0x1D000000u, 0x1D1FEFF4u, 0x3E8000u,
                              0x3E9FFDu, 0x08004002u, 0xFFFFFFFFu};

// A section kept of the text (loaded or taken) answers word searches, block
// reads and the all-at-once read as the text from `start` did: fromText, with
// the stream left at `end`.
void expect_kept_answers_as_text(FILE* f, const HexSection& kept, const char* file, const char* how,
                                 bool word, long start, long end, const std::vector<Call>& fromText)
{
    // Positions the stream for the searches in the text below; the lookups in the kept section
    // come from its own lines.
    std::fseek(f, start, SEEK_SET);
    // Thirteen addresses in two widths make 26 requests. found and value start as false and 0 and
    // are filled in by Find, which answers the whole list in one call.
    std::vector<HexSection::Word> words;
    for (uint32_t a : KLookedUp)
        for (uint8_t bytes : {4, 2})
            words.push_back({a, word, bytes, false, 0});
    kept.Find(words.data(), words.size());
    IntelHex hex;
    for (const HexSection::Word& w : words) {
        uint32_t v32 = 0;
        uint16_t v16 = 0;
        // SrcW puts the stream back where it was, so these searches in turn all begin at the
        // section's start.
        const bool found = w.bytes == 4 ? hex.SrcW(f, w.adr, &v32, word) != -1
                                        : hex.SrcW(f, w.adr, &v16, word) != -1;
        EXPECT_EQ(found, w.found) << file << how << " word " << word << " at " << w.adr;
        // A value is compared where both sides found the word; a disagreement about finding it has
        // been reported just above.
        if (found && w.found) {
            EXPECT_EQ(w.bytes == 4 ? v32 : v16, w.value) << file << how << " at " << w.adr;
        }
    }

    const std::vector<Call> fromKept = calls(f, &kept, word);
    EXPECT_TRUE(fromKept == fromText) << file << how << " word " << word;
    // Reading from the kept lines must still move the stream to where a reading of the text leaves
    // it, since the next section starts there.
    EXPECT_EQ(end, std::ftell(f)) << file << how;

    // All records at once: only for a section read to its end without a
    // refusal, with the bytes where the blocks put them.
    std::fseek(f, start, SEEK_SET);
    IntelHexDecode rd(f);
    rd.UseSection(&kept);
    std::pair<bool, std::map<uint64_t, unsigned char>> placed(word, {});
    const bool whole = rd.ReadRecords(word, &place_into, &placed);
    // The last recorded result says how the section ended: 1 for a proper end, in which case
    // reading all at once must succeed as well.
    EXPECT_EQ(fromText.back().r == 1, whole) << file << how;
    if (whole) {
        EXPECT_TRUE(placed_bytes(fromText, word) == placed.second)
            << file << how << " word " << word;
        EXPECT_EQ(end, std::ftell(f)) << file << how;
    } else {
        // All or nothing: on a refusal not one byte has been placed and the stream has not moved,
        // so the caller can fall back to reading block by block.
        EXPECT_TRUE(placed.second.empty()) << file << how;
        EXPECT_EQ(start, std::ftell(f)) << file << how;
    }
}

class KeptSection : public ::testing::TestWithParam<const char*> { };

TEST_P(KeptSection, AnswersAsTheText)
{
    const std::string path = std::string(ZQ_TEST_DATA_DIR) + "/hex/" + GetParam();
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f) << path;
    // The lines the file check keeps, when it passes.
    HexLines checked;
    IntelHex check;
    // The files include broken ones, so a failing check is no test failure here; its outcome
    // decides what Take is expected to answer below.
    const bool passes = check.PrfFile(f, nullptr, &checked) == 0;
    EXPECT_EQ(passes, checked.Valid()) << GetParam();
    // Each file is read under both addressings whatever it was made for; the answers have to
    // agree, not to make sense for a device.
    for (const bool word : {false, true}) {
        std::rewind(f);
        for (int section = 0; section < 8; ++section) {
            const long start = std::ftell(f);
            HexSection loaded;
            // Loading succeeds even where the section holds a line that will be refused. The
            // refusal shows when the lines are used, at the same place as in the text.
            ASSERT_TRUE(loaded.Load(f)) << GetParam();
            EXPECT_EQ(start, std::ftell(f)) << GetParam();
            HexSection taken;
            // Takes the section from the lines of the earlier file check instead of reading the
            // text again, so it works only if that check passed.
            const bool took = taken.Take(checked, f);
            EXPECT_EQ(passes, took) << GetParam() << " section " << section;
            EXPECT_EQ(start, std::ftell(f)) << GetParam();

            // The reference run. It moves the stream to the section's end, which is noted before
            // the helpers reposition it.
            const std::vector<Call> fromText = calls(f, nullptr, word);
            const long end = std::ftell(f);
            expect_kept_answers_as_text(f, loaded, GetParam(), " loaded", word, start, end,
                                        fromText);
            if (took)
                expect_kept_answers_as_text(f, taken, GetParam(), " taken", word, start, end,
                                            fromText);
            // The helper leaves the stream at the section's start or end, depending on how the
            // all-at-once read went.
            std::fseek(f, end, SEEK_SET);
            // Stops at a refusal, or when a section used up no text, which is how the end of the
            // file shows.
            if (fromText.back().r != 1 || end == start)
                break;
        }
    }
    std::fclose(f);
}

// The readers over the file's text in memory give what they give over the
// stream of the same file, and leave the text's position where they leave
// the stream: the file check, the record reader (alone and from the kept
// lines) and a system read one after another.
TEST_P(KeptSection, TextInMemoryReadsAsTheStream)
{
    const std::string path = std::string(ZQ_TEST_DATA_DIR) + "/hex/" + GetParam();
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f) << path;
    std::string bytes;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        bytes.append(chunk, n);
    std::rewind(f);
    // Made after the last append, as growing the string could move the characters it points to.
    // The third member is the read position, the counterpart of the stream's.
    HexText text{bytes.data(), bytes.size(), 0};
    IntelHex a, b;
    int errStream = 0, errText = 0;
    HexLines keptStream, keptText;
    // Both checks start at the top, and their results, error codes and final positions must match,
    // for files that fail as well.
    EXPECT_EQ(a.PrfFile(f, &errStream, &keptStream), b.PrfText(&text, &errText, &keptText));
    EXPECT_EQ(errStream, errText);
    EXPECT_EQ(static_cast<size_t>(std::ftell(f)), text.pos);
    EXPECT_EQ(keptStream.Valid(), keptText.Valid());
    for (const bool word : {false, true}) {
        // The null pointer stands for the round without kept lines, where the text is decoded
        // directly.
        for (const HexLines* kept :
             {static_cast<const HexLines*>(nullptr), static_cast<const HexLines*>(&keptText)}) {
            std::rewind(f);
            text.pos = 0;
            for (int section = 0; section < 8; ++section) {
                SCOPED_TRACE(std::string(kept ? "kept" : "text") + (word ? " word" : " byte") +
                             " section " + std::to_string(section));
                const std::vector<Call> fromStream = calls(f, nullptr, word);
                HexSection taken;
                // Stays false in the round without kept lines, and also for a file whose check
                // failed; the reader then works on the text alone.
                const bool took = kept && taken.Take(*kept, &text);
                IntelHexDecode rd(&text);
                if (took)
                    rd.UseSection(&taken);
                std::vector<Call> fromText;
                for (int r = 0; r == 0;) {
                    uint32_t adr = 0;
                    unsigned char buf[256];
                    int len = sizeof buf;
                    r = rd.Read(&adr, buf, &len, word);
                    // Recorded in the same form as calls() does it, with the position in the text
                    // in place of the stream's, so the two lists can be compared directly.
                    fromText.push_back({r, r == 0 ? adr : 0,
                                        r == 0 ? std::vector<unsigned char>(buf, buf + len)
                                               : std::vector<unsigned char>(),
                                        r == 0 ? -1L : static_cast<long>(text.pos)});
                }
                EXPECT_EQ(fromStream, fromText);
                // Ends after a refusal or once the text is used up; otherwise the next section
                // starts where both sides now stand.
                if (fromStream.back().r != 1 || text.pos >= text.size)
                    break;
            }
        }
    }
    // One system after another, as loading reads them.
    std::rewind(f);
    text.pos = 0;
    for (int section = 0; section < 8; ++section) {
        // Fresh systems for each section, so nothing read from an earlier one can hide a
        // difference.
        DestSystem fromStream, fromText;
        const int rs = fromStream.Read(f, &keptStream);
        const int rt = fromText.Read(&text, &keptText);
        EXPECT_EQ(rs, rt) << GetParam() << " section " << section;
        EXPECT_EQ(fromStream.Id(true), fromText.Id(true));
        EXPECT_EQ(fromStream.PrfSum(), fromText.PrfSum());
        EXPECT_EQ(static_cast<size_t>(std::ftell(f)), text.pos) << GetParam();
        // The position has been compared before leaving, so it is covered for a failing read too.
        if (rs != 0)
            break;
    }
    std::fclose(f);
}

TEST(KeptLines, TakenOnlyForTheirStreamAtALineStart)
{
    // Two files with the same content: only the stream itself can tell whose lines were kept.
    TempFile a(KData + "\n" + KEof + "\n");
    TempFile b(KData + "\n" + KEof + "\n");
    FILE* sa = a.Open();
    FILE* sb = b.Open();
    ASSERT_NE(nullptr, sa);
    ASSERT_NE(nullptr, sb);
    HexLines lines;
    IntelHex hex;
    ASSERT_EQ(0, hex.PrfFile(sa, nullptr, &lines));
    ASSERT_TRUE(lines.Valid());
    std::rewind(sa);
    HexSection s;
    EXPECT_TRUE(s.Take(lines, sa));
    EXPECT_FALSE(s.Take(lines, sb)) << "another stream";
    // Offset 3 lies within the first record. The kept lines can be entered at a line start only,
    // as there is no half line to begin with.
    std::fseek(sa, 3, SEEK_SET);
    EXPECT_FALSE(s.Take(lines, sa)) << "inside a line";
    // The first record and its LF are 16 characters, so this is exactly where the second line
    // starts.
    std::fseek(sa, static_cast<long>(KData.size() + 1), SEEK_SET);
    EXPECT_TRUE(s.Take(lines, sa)) << "at the second line";
    // After clearing, even the stream the lines came from is turned away.
    lines.Clear();
    EXPECT_FALSE(lines.Valid());
    EXPECT_FALSE(s.Take(lines, sa)) << "cleared";
}

// Both parameterized tests run on each of these files. No name function is given, so GoogleTest
// numbers the cases, and the failure messages carry the file name instead.
INSTANTIATE_TEST_SUITE_P(
    DataFiles, KeptSection,
    ::testing::Values("binary_junk.hex", "claims_255_holds_4.hex", "claims_255_line_254.hex",
                      "crlf_121_bytes.hex", "empty.hex", "eof_only.hex", "junk_after_colon.hex",
                      "long_line.hex", "no_final_eof.hex", "nul_bytes_at_end.hex",
                      "nul_instead_of_eol.hex", "outside_range.hex", "second_section_refused.hex",
                      "segment_record.hex", "short_extended_address.hex",
                      "start_segment_record.hex", "trailing_empty_line.hex", "truncated.hex",
                      "two_sections_lower.hex", "type6_record.hex", "unknown_model.hex",
                      "unknown_probe_value.hex", "word_odd_count.hex"));

} // namespace sections
