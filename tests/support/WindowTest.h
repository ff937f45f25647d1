// Base fixture of the window tests (tests/gui_test_*.cpp): a scratch folder
// that plays the program's directory, and the program's connection state as
// a fresh start finds it, before each test and again after it, once the
// window is torn down.
//
//   class MyWindow : public WindowTest {
//   protected:
//       MyWindow() : WindowTest("zq_gui_my") {}
//   };
//   TEST_F(MyWindow, X) { app_start(program.c_str()); ... dir + "/fw.hex" ... }
//
// ExpectPlaced checks one row of a window's layout table.
//
// Header-only: it names the window's globals, which only the window tests
// link (zqgui).
#ifndef ZQ_TEST_WINDOWTEST_H
#define ZQ_TEST_WINDOWTEST_H

#include <gtest/gtest.h>

#include <string>

#include "Connect.h"
#include "ConnectManager.h"
#include "Connect_Dlg.h"
#include "ScratchDir.h"
#include "Update_Interface.h"
#include "main.h"

// A widget of a layout table: where it stands, and its label.
inline void expect_placed(const Fl_Widget* c, int x, int y, int w, int h, const char* label)
{
    EXPECT_EQ(c->x(), x);
    EXPECT_EQ(c->y(), y);
    EXPECT_EQ(c->w(), w);
    EXPECT_EQ(c->h(), h);
    EXPECT_STREQ(c->label(), label);
}

class WindowTest : public ::testing::Test {
protected:
    explicit WindowTest(const std::string& stem)
        : scratch(stem), dir(scratch.Path()), program(dir + "/update_tool")
    { }

    void SetUp() override { ResetConnection(); }
    void TearDown() override
    {
        app_teardown();
        ResetConnection();
    }

    // No serial port open and none chosen, no default address, no text in
    // the connect dialog's info field.
    static void ResetConnection()
    {
        ConnectManager.Reset();
        set_default_ip(0, 0, 0, 0);
        ConnectInfoString.text("");
    }

    // The program's folder; removed after TearDown(), once the window is gone.
    const ScratchDir scratch;
    const std::string dir;
    // Where the program would run from: its settings file is found beside it.
    const std::string program;
};

#endif
