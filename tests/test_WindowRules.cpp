// Decisions of the two windows that need no window: how an IP field reads
// its text, what a wish to leave leads to while an update runs, where the
// keyboard focus goes after a run, where the file chooser opens.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "Connect.h"
#include "WindowRules.h"

TEST(IpFieldText, DecimalDigitsOnlyWhateverZerosLead)
{
    struct Case {
        const char* text;
        int value;
        const char* digits;
    } cases[] = {
        {"", 0, ""},
        {"0", 0, "0"},
        {"192", 192, "192"},
        // Typed behind the "0" a fresh field shows; C notation reads octal.
        {"0192", 192, "0192"},
        {"010", 10, "010"},
        {"08", 8, "08"},
        {"0000255", 255, "0000255"},
        {"300", 300, "300"}, // the field's callback makes it 255
        // What the toolkit's number field lets through besides digits.
        {"0x1F", 1, "01"},
        {"-5", 5, "5"},
        {"+7", 7, "7"},
        {"1.5e2", 152, "152"},
        {" 12 ", 12, "12"},
        {"abc", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ip_text_value(c.text), c.value);
        EXPECT_EQ(ip_text_digits(c.text), c.digits);
    }
}

TEST(IpFieldText, EndlessDigitsStopAtTheLargestInt)
{
    EXPECT_EQ(ip_text_value(std::to_string(INT_MAX)), INT_MAX);
    EXPECT_EQ(ip_text_value(std::to_string(INT_MAX) + "0"), INT_MAX);
    EXPECT_EQ(ip_text_value(std::string(400, '9')), INT_MAX);
    EXPECT_EQ(ip_text_value("2147483648"), INT_MAX);
    EXPECT_EQ(ip_text_value("2147483646"), INT_MAX - 1);
}

TEST(LeaveStep, AskFirstOnlyWhileAnUpdateRuns)
{
    EXPECT_EQ(leave_step(LeaveRequest::ExitButton, false), LeaveStep::ExitProgram);
    EXPECT_EQ(leave_step(LeaveRequest::CloseWindow, false), LeaveStep::HideWindow);
    EXPECT_EQ(leave_step(LeaveRequest::ExitButton, true), LeaveStep::AskFirst);
    EXPECT_EQ(leave_step(LeaveRequest::CloseWindow, true), LeaveStep::AskFirst);
}

TEST(FocusAfterRun, NeverLeftOnExitOrNowhere)
{
    using B = MainButton;
    struct Case {
        B focused, want;
    } cases[] = {
        {B::Exit, B::Update},
        {B::NoFocus, B::Update},
        // Held by a widget the run did not grey out: it stays.
        {B::NoButton, B::NoButton},
        {B::Update, B::NoButton},
        {B::Connect, B::NoButton},
        {B::File, B::NoButton},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.focused));
        EXPECT_EQ(focus_after_run(c.focused), c.want);
    }
}

TEST(ChooserStart, CurrentFileFolderWithTheFilePreselected)
{
    struct Case {
        const char* current;
        const char* program;
        const char* directory;
        const char* file;
    } cases[] = {
        {"/home/tech/fw/box v2.hex", "/opt/zq/update_tool", "/home/tech/fw/",
         "/home/tech/fw/box v2.hex"},
        {"C:\\Firmware\\box.hex", "C:\\Tools\\update_tool.exe", "C:\\Firmware\\",
         "C:\\Firmware\\box.hex"},
        {"C:/Firmware/sub\\box.hex", "", "C:/Firmware/sub\\", "C:/Firmware/sub\\box.hex"},
        {"/box.hex", "/opt/zq/update_tool", "/", "/box.hex"},
        // A name from the settings file without a folder: the toolkit's
        // start folder, the file preselected by name.
        {"box.hex", "/opt/zq/update_tool", "", "box.hex"},
        // No file yet: the program's folder, nothing preselected.
        {"", "/opt/zq/update_tool", "/opt/zq/", ""},
        {"", "./update_tool", "./", ""},
        {"", "update_tool", "", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " | " + c.program);
        const ChooserStart s = chooser_start(c.current, c.program);
        EXPECT_EQ(s.directory, c.directory);
        EXPECT_EQ(s.file, c.file);
    }
}
