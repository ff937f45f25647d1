// Decisions of the two windows that need no window: how an IP field reads
// its text, what a wish to leave leads to while an update runs, where the
// keyboard focus goes after a run, where the file chooser opens, how a
// typed or pasted address fills the IP fields, what a run's verdict says.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Connect.h"
#include "UpdateRun.h"
#include "WindowRules.h"
#include "zqb.h"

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

TEST(ChooserStart, CurrentFileFolderElseTheHomeFolder)
{
    // The folders that exist in this table.
    auto isFolder = [](const std::string& f) {
        return f == "/home/tech/fw/" || f == "C:\\Firmware\\" || f == "C:/Firmware/sub\\" ||
            f == "/" || f == "/work/";
    };
    struct Case {
        const char* current;
        const char* directory;
        const char* file;
    } cases[] = {
        {"/home/tech/fw/box v2.hex", "/home/tech/fw/", "/home/tech/fw/box v2.hex"},
        {"C:\\Firmware\\box.hex", "C:\\Firmware\\", "C:\\Firmware\\box.hex"},
        {"C:/Firmware/sub\\box.hex", "C:/Firmware/sub\\", "C:/Firmware/sub\\box.hex"},
        {"/box.hex", "/", "/box.hex"},
        // A name from the settings file without a folder: where it is opened
        // from, the file preselected there.
        {"box.hex", "/work/", "/work/box.hex"},
        // A folder that is gone, and no file yet: the home folder, nothing
        // preselected (never the list of mount points).
        {"/media/stick/box.hex", "/home/tech/", ""},
        {"", "/home/tech/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        const ChooserStart s = chooser_start(c.current, "/home/tech/", "/work", isFolder);
        EXPECT_EQ(s.directory, c.directory);
        EXPECT_EQ(s.file, c.file);
    }
}

TEST(IpTyped, DotMovesOnDottedAddressSpreadsOver255Refused)
{
    const std::vector<std::string> was = {"192", "168", "1", "20"};
    struct Case {
        int field;
        const char* text;
        bool refused;
        std::vector<std::string> fields;
        int focus;
    } cases[] = {
        {0, "12", false, {"12", "168", "1", "20"}, 0},
        // The dot typed behind a number: on to the next field, untouched
        // (its text is selected there and replaced by what comes).
        {0, "127.", false, {"127", "168", "1", "20"}, 1},
        {2, "0.", false, {"192", "168", "0", "20"}, 3},
        // A dot in the last field goes nowhere.
        {3, "7.", false, {"192", "168", "1", "7"}, 3},
        // Typed or pasted whole, into the first field or further on.
        {0, "127.0.0.1", false, {"127", "0", "0", "1"}, 3},
        {1, "10.0.5", false, {"192", "10", "0", "5"}, 3},
        {0, "10.1.2.3.", false, {"10", "1", "2", "3"}, 3},
        // Over 255, in a field or in a pasted part: the change refused.
        {0, "300", true, was, 0},
        {0, "10.256.0.1", true, was, 0},
        {0, "99999999999", true, was, 0},
        // More parts than fields remain, and a part missing between dots.
        {0, "1.2.3.4.5", true, was, 0},
        {2, "1.2.3", true, was, 2},
        {0, "1..2", true, was, 0},
        // Only digits and dots count; an emptied field stays empty.
        {1, " 17-", false, {"192", "17", "1", "20"}, 1},
        {1, "", false, {"192", "", "1", "20"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.field) + ": " + c.text);
        const IpTyped t = ip_typed(c.field, c.text, was);
        EXPECT_EQ(t.refused, c.refused);
        EXPECT_EQ(t.refused, !t.reason.empty());
        EXPECT_EQ(t.fields, c.fields);
        EXPECT_EQ(t.focus, c.focus);
    }
    EXPECT_EQ(ip_typed(0, "300", was).reason, "300 is over 255");
}

// A port typed behind the address ("10.0.0.8:10002"): the colon ends the
// address. What stands before it is taken; the colon and the port's digits
// never run into a part, and the field where the address ended goes on
// refusing what is typed into it until something there is deleted or
// replaced.
TEST(IpTyped, ColonEndsTheAddress)
{
    const std::vector<std::string> was = {"127", "77", "0", "1"};
    struct Case {
        const char* name;
        int field;
        const char* text;
        bool portTyped; // the field refuses the rest of a port
        bool refused, port;
        std::vector<std::string> fields;
        int focus;
    } cases[] = {
        {"colon typed behind the last part", 3, "1:", false, false, true, was, 3},
        {"port digits behind it", 3, "11", true, true, true, was, 3},
        {"a second colon", 3, "1:", true, false, true, was, 3},
        {"digit typed over the selection", 3, "5", true, false, false, {"127", "77", "0", "5"}, 3},
        {"last digit deleted", 3, "", true, false, false, {"127", "77", "0", ""}, 3},
        {"more digits without a port", 3, "12", false, false, false, {"127", "77", "0", "12"}, 3},
        {"pasted whole", 0, "10.0.0.8:10002", false, false, true, {"10", "0", "0", "8"}, 3},
        {"colon in the first field", 0, "12:", false, false, true, {"12", "77", "0", "1"}, 0},
        {"over 255 before the colon", 0, "10.0.300.8:1", false, true, false, was, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IpTyped t = ip_typed(c.field, c.text, was, c.portTyped);
        EXPECT_EQ(t.refused, c.refused);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.refused || t.port, !t.reason.empty());
        if (t.port) {
            EXPECT_EQ(t.reason, IpPortRefused);
        }
        EXPECT_EQ(t.fields, c.fields);
        EXPECT_EQ(t.focus, c.focus);
    }
}

namespace {

UpdateSystemResult system_result(const char* name, UpdateSystemStatus status, int code,
                                 const char* result, uint32_t blocks = 0)
{
    UpdateSystemResult r;
    r.name = name;
    r.status = status;
    r.code = code;
    r.result = result;
    r.blocks = blocks;
    return r;
}

} // namespace

// What the window says after a run: the run's last text first, failure set
// apart from success, each failed system named with the run's own words.
TEST(RunVerdict, FailureNamesEachFailedSystemWithItsReason)
{
    const UpdateSystemResult ok =
        system_result("KLV/BRK", UpdateSystemStatus::Successful, 0, "successful");
    const UpdateSystemResult refused =
        system_result("KLV/XS", UpdateSystemStatus::SendError, ZqBus::AckMismatch, "error", 49);
    const UpdateSystemResult noStart =
        system_result("QUA/KM/RTE", UpdateSystemStatus::InitError, ZqBus::Timeout, "init error");

    const RunVerdict fine =
        run_verdict({UpdateRunOutcome::Finished, 0, {ok}, {}}, "Update finish", "127.0.0.1");
    EXPECT_FALSE(fine.failed);
    EXPECT_EQ(fine.status, "Update finish");
    EXPECT_EQ(fine.detail, "");

    const RunVerdict failed = run_verdict({UpdateRunOutcome::Failed, 2, {ok, refused, noStart}, {}},
                                          "Update failed!", "127.0.0.1");
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.status, "Update failed! (KLV/XS, QUA/KM/RTE)");
    EXPECT_EQ(failed.detail,
              "KLV/XS error: " + update_system_failure_text(refused) +
                  "\nQUA/KM/RTE init error: " + update_system_failure_text(noStart));
    EXPECT_NE(failed.detail.find("block 50"), std::string::npos) << failed.detail;

    const RunVerdict none = run_verdict({UpdateRunOutcome::NoConnection, 0, {}, {}},
                                        "No connection, aboard", "127.0.0.1");
    EXPECT_TRUE(none.failed);
    EXPECT_EQ(none.status, "No connection, aboard");
    EXPECT_NE(none.detail.find("127.0.0.1"), std::string::npos) << none.detail;

    const RunVerdict stopped =
        run_verdict({UpdateRunOutcome::Interrupted, 1, {}, {}}, "Update interrupted", "");
    EXPECT_TRUE(stopped.failed);
    EXPECT_EQ(stopped.status, "Update interrupted");
}
