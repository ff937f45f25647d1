// The connect dialog under a real X server, driven from a timeout callback
// while its own event loop runs; connections go to the simulated device over
// loopback TCP and a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Window.H>

#include "Connect.h"
#include "ConnectManager.h"
#include "Connect_Dlg.h"
#include "HexFiles.h"
#include "HybridClock.h"
#include "SimProcess.h"
#include "SyntheticInput.h"
#include "Update_Interface.h"
#include "main.h"
#include "WindowRules.h"
#include "WindowTest.h"

namespace {

// Runs `action` once the dialog is shown. A watchdog hides a dialog that is
// still open long after, so a fault fails the test instead of hanging it.
struct DialogDriver {
    std::function<void()> action;
    bool ran = false;
    bool timedOut = false;

    static void Act(void* p)
    {
        DialogDriver* d = static_cast<DialogDriver*>(p);
        if (connectWindow == nullptr || !connectWindow->shown()) {
            Fl::repeat_timeout(0.02, Act, p);
            return;
        }
        d->ran = true;
        d->action();
    }
    static void Watchdog(void* p)
    {
        static_cast<DialogDriver*>(p)->timedOut = true;
        if (connectWindow != nullptr)
            connectWindow->hide();
    }
};

// Opens the dialog through the main window's Connect button (or straight
// through sel_connect when there is no main window) and returns its result.
int run_dialog(const std::function<void()>& action, bool viaConnectButton)
{
    DialogDriver d;
    d.action = action;
    Fl::add_timeout(0.02, DialogDriver::Act, &d);
    Fl::add_timeout(30.0, DialogDriver::Watchdog, &d);
    int result = -1;
    if (viaConnectButton)
        cb_connect(Button_Connect, nullptr);
    else
        sel_connect(nullptr, &result);
    Fl::remove_timeout(DialogDriver::Act, &d);
    Fl::remove_timeout(DialogDriver::Watchdog, &d);
    EXPECT_TRUE(d.ran) << "the dialog never showed";
    EXPECT_FALSE(d.timedOut) << "the dialog did not close by itself";
    return result;
}

std::string info_text()
{
    char* t = ConnectInfoString.text();
    std::string s = t != nullptr ? t : "";
    free(t);
    return s;
}

void set_address(const std::string& dotted)
{
    unsigned a, b, c, d;
    ASSERT_EQ(sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << dotted;
    LAN_IP1->value(a);
    LAN_IP2->value(b);
    LAN_IP3->value(c);
    LAN_IP4->value(d);
}

class ConnectDialog : public WindowTest {
protected:
    ConnectDialog() : WindowTest("zq_gui_dlg") { }
    // Main window with a loaded file and a connection from the settings, so
    // Update is active before the dialog runs.
    void StartReadyToUpdate()
    {
        const HexFiles::Model& m = HexFiles::model_by_name("KLV/BRK");
        HexFiles::SparseImage img(m.word);
        img.Put(m.flashStart, {1, 2, 3, 4});
        const std::string hex = dir + "/fw.hex";
        ASSERT_TRUE(HexFiles::write_text(hex, HexFiles::update_file_text({{&m, 3, img}})));
        ASSERT_TRUE(HexFiles::write_text(dir + "/ZQS_Update.cfg",
                                         "FILE: " + hex + "\nPORT: COM1\nCONNECT: 1\n"));
        app_start(program.c_str());
        ASSERT_TRUE(Button_Update->active());
    }
};

} // namespace

TEST_F(ConnectDialog, LayoutAndTheGlobalsWhileItRuns)
{
    struct Row {
        Fl_Widget** global;
        int x, y, w, h;
        const char* label;
        const char* tooltip;
        int shortcut;
    };
    run_dialog(
        [] {
            Fl_Double_Window* w = connectWindow;
            EXPECT_EQ(w->w(), 300);
            EXPECT_EQ(w->h(), 185);
            // Asked for at (0, 0); the toolkit keeps a minimal title bar on the
            // screen, which moves it to at most (1, 20).
            EXPECT_LE(w->x(), 1);
            EXPECT_LE(w->y(), 20);
            EXPECT_STREQ(w->label(), "Connect");
            EXPECT_EQ(w->box(), FL_BORDER_BOX);
            EXPECT_EQ(w->color(), (Fl_Color)220);
            EXPECT_TRUE(w->modal());
            ASSERT_EQ(w->children(), 4);

            Fl_Group* lan = w->child(0)->as_group();
            Fl_Group* serial = w->child(1)->as_group();
            ASSERT_NE(lan, nullptr);
            ASSERT_NE(serial, nullptr);
            struct GroupRow {
                Fl_Group* g;
                int x, y, w, h;
                const char* label;
                int children;
            } groups[] = {{lan, 8, 23, 281, 39, "LAN", 5},
                          {serial, 8, 82, 281, 65, "RS232/USB", 3}};
            for (const GroupRow& g : groups) {
                SCOPED_TRACE(g.label);
                expect_placed(g.g, g.x, g.y, g.w, g.h, g.label);
                EXPECT_EQ(g.g->box(), FL_BORDER_FRAME);
                EXPECT_EQ(g.g->color(), (Fl_Color)0);
                EXPECT_EQ(g.g->align(), (Fl_Align)FL_ALIGN_TOP_LEFT);
                EXPECT_EQ(g.g->children(), g.children);
            }

            Fl_Widget* order[] = {
                lan->child(0),    lan->child(1),    lan->child(2),    lan->child(3), lan->child(4),
                serial->child(0), serial->child(1), serial->child(2), w->child(2),   w->child(3)};
            Row rows[] = {
                {reinterpret_cast<Fl_Widget**>(&LAN_IP1), 38, 30, 32, 25, "&IP",
                 "IP address field 1", 0},
                {reinterpret_cast<Fl_Widget**>(&LAN_IP2), 79, 30, 32, 25, nullptr,
                 "IP address field 2", 0},
                {reinterpret_cast<Fl_Widget**>(&LAN_IP3), 120, 30, 32, 25, nullptr,
                 "IP address field 3", 0},
                {reinterpret_cast<Fl_Widget**>(&LAN_IP4), 161, 30, 32, 25, nullptr,
                 "IP address field 4", 0},
                {reinterpret_cast<Fl_Widget**>(&Button_Connect_LAN), 207, 30, 75, 25, "&Connect",
                 "Connect via LAN", FL_ALT | 'c'},
                {reinterpret_cast<Fl_Widget**>(&UsbRs232_Select_Port), 52, 102, 150, 25, "&Port",
                 "Select communication port", 0},
                {reinterpret_cast<Fl_Widget**>(&Button_Refresh), 207, 88, 75, 25, "&Refresh",
                 "Refresh port list", FL_ALT | 'r'},
                {reinterpret_cast<Fl_Widget**>(&Button_Connect_RS232), 207, 116, 75, 25, "C&onnect",
                 "Connect via RS232/USB", FL_ALT | 'o'},
                {reinterpret_cast<Fl_Widget**>(&Button_Quit), 207, 151, 75, 25, "E&xit",
                 "Leave connect dialog", FL_ALT | 'x'},
                {reinterpret_cast<Fl_Widget**>(&Connect_Info), 8, 152, 193, 25, nullptr, nullptr,
                 0},
            };
            for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
                const Row& r = rows[i];
                Fl_Widget* c = order[i];
                SCOPED_TRACE(i);
                EXPECT_EQ(c, *r.global);
                expect_placed(c, r.x, r.y, r.w, r.h, r.label);
                EXPECT_STREQ(c->tooltip(), r.tooltip);
                if (r.shortcut != 0) {
                    EXPECT_EQ(static_cast<Fl_Button*>(c)->shortcut(), r.shortcut);
                    EXPECT_EQ(c->box(), FL_FLAT_BOX);
                }
            }
            for (Fl_Value_Input* f : {LAN_IP1, LAN_IP2, LAN_IP3, LAN_IP4}) {
                EXPECT_EQ(f->box(), FL_FLAT_BOX);
                EXPECT_EQ(f->minimum(), 0);
                EXPECT_EQ(f->maximum(), 255);
                EXPECT_EQ(f->step(), 1);
            }
            EXPECT_EQ(LAN_IP1->input.shortcut(), FL_ALT | 'i');
            EXPECT_EQ(UsbRs232_Select_Port->down_box(), FL_FLAT_BOX);
            EXPECT_EQ(Connect_Info->box(), FL_FLAT_BOX);
            EXPECT_EQ(Connect_Info->color(), (Fl_Color)220);
            EXPECT_EQ(Connect_Info->textsize(), 16);
            EXPECT_EQ(Connect_Info->buffer(), &ConnectInfoString);
            Button_Quit->do_callback();
        },
        false);

    // Gone with the dialog.
    EXPECT_EQ(connectWindow, nullptr);
    EXPECT_EQ(LAN_IP1, nullptr);
    EXPECT_EQ(UsbRs232_Select_Port, nullptr);
    EXPECT_EQ(Connect_Info, nullptr);
    EXPECT_EQ(Button_Quit, nullptr);
}

TEST_F(ConnectDialog, AddressFieldsComeFromAndGoBackToTheDefault)
{
    set_default_ip(192, 168, 1, 20);
    int result = run_dialog(
        [] {
            EXPECT_EQ(LAN_IP1->value(), 192);
            EXPECT_EQ(LAN_IP2->value(), 168);
            EXPECT_EQ(LAN_IP3->value(), 1);
            EXPECT_EQ(LAN_IP4->value(), 20);
            LAN_IP4->value(77);
            Button_Quit->do_callback();
        },
        false);
    EXPECT_EQ(result, 0);
    unsigned char a, b, c, d;
    get_default_ip(&a, &b, &c, &d);
    EXPECT_EQ(a, 192);
    EXPECT_EQ(b, 168);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(d, 77);
}

TEST_F(ConnectDialog, ValueAbove255Becomes255)
{
    run_dialog(
        [] {
            // Set and announced as an edit would announce it.
            LAN_IP2->value(300);
            LAN_IP2->do_callback();
            EXPECT_EQ(LAN_IP2->value(), 255);
            // Typed into the field's text input: refused, and said so.
            LAN_IP3->value(25);
            LAN_IP3->input.value("300");
            LAN_IP3->input.do_callback();
            EXPECT_EQ(LAN_IP3->value(), 25);
            EXPECT_STREQ(LAN_IP3->input.value(), "25");
            EXPECT_EQ(info_text(), "300 is over 255");
            LAN_IP1->value(12);
            LAN_IP1->do_callback();
            EXPECT_EQ(LAN_IP1->value(), 12);
            connectWindow->do_callback(); // the window manager's close control
        },
        false);
    EXPECT_EQ(IpAdr[0], 12);
    EXPECT_EQ(IpAdr[1], 255);
    EXPECT_EQ(IpAdr[2], 25);
}

// Typed by hand into a field that shows a number: every way into the field
// selects its text, so the typing replaces it, and the digits count in
// decimal (C notation would read "0192" as 1 and "010" as 8).
TEST_F(ConnectDialog, TypedAddressReplacesTheFieldAndIsDecimal)
{
    using SyntheticInput::click;
    using SyntheticInput::key;
    using SyntheticInput::type;
    set_default_ip(7, 7, 7, 7);
    run_dialog(
        [] {
            Fl_Value_Input* fields[4] = {LAN_IP1, LAN_IP2, LAN_IP3, LAN_IP4};
            struct Case {
                int field; // 0..3
                const char* how;
                const char* typed;
                double value;
                const char* text; // what the field shows afterwards
            } cases[] = {
                {0, "click", "192", 192, "192"},
                {1, "click", "168", 168, "168"},
                {2, "click", "1", 1, "1"},
                {3, "click", "20", 20, "20"},
                {0, "click", "010", 10, "010"},
                {1, "click", "0192", 192, "0192"},
                // The third digit would make it 300: that key is refused.
                {2, "click", "300", 30, "30"},
                // What the number field lets through besides digits.
                {3, "click", "-1x2", 12, "12"},
                {0, "Alt+I", "10", 10, "10"},
                {1, "Tab", "168", 168, "168"},
                {2, "Tab", "08", 8, "08"},
                {3, "Tab", "254", 254, "254"},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.how) + " into field " + std::to_string(c.field + 1) +
                             ", typed " + c.typed);
                Fl_Value_Input* f = fields[c.field];
                f->value(0); // what a fresh dialog shows
                // Somewhere else first, so the field gets the focus anew.
                Fl::focus(Button_Quit);
                if (std::string(c.how) == "click") {
                    click(f, f->w() - 4); // behind the text, where a click lands
                } else if (std::string(c.how) == "Alt+I") {
                    key(connectWindow, 'i', FL_ALT);
                } else {
                    Fl::focus(&fields[c.field - 1]->input);
                    key(connectWindow, FL_Tab);
                }
                ASSERT_EQ(Fl::focus(), &f->input);
                EXPECT_EQ(f->input.position(), f->input.size()) << "the whole text selected";
                EXPECT_EQ(f->input.mark(), 0) << "the whole text selected";
                type(connectWindow, c.typed);
                EXPECT_EQ(f->value(), c.value);
                EXPECT_STREQ(f->input.value(), c.text);
            }
            // A click into the field that has the focus places the cursor as
            // usual, for a correction.
            click(LAN_IP4, 1);
            EXPECT_EQ(LAN_IP4->input.mark(), LAN_IP4->input.position());
            key(connectWindow, 'x', FL_ALT);
        },
        false);
    EXPECT_EQ(IpAdr[0], 10);
    EXPECT_EQ(IpAdr[1], 168);
    EXPECT_EQ(IpAdr[2], 8);
    EXPECT_EQ(IpAdr[3], 254);
}

TEST_F(ConnectDialog, LeavingWithoutConnectingDropsTheConnection)
{
    struct Case {
        const char* how;
        void (*leave)();
    } cases[] = {
        {"Exit button", [] { Button_Quit->do_callback(); }},
        {"window close", [] { connectWindow->do_callback(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        StartReadyToUpdate();
        run_dialog(c.leave, true);
        EXPECT_STREQ(Text_Connect->value(), "No connection");
        EXPECT_FALSE(IsConnected);
        EXPECT_FALSE(Button_Update->active());
        app_teardown();
        ResetConnection();
    }
}

TEST_F(ConnectDialog, LanConnectWhereNothingListens)
{
    StartReadyToUpdate();
    const std::string nobody = SimProcess::NextLoopbackAddress();
    run_dialog(
        [&] {
            set_address(nobody);
            Button_Connect_LAN->do_callback();
        },
        true);
    EXPECT_EQ(info_text(), "Connection faild!");
    EXPECT_STREQ(Text_Connect->value(), "No connection");
    EXPECT_FALSE(IsConnected);
    EXPECT_FALSE(Button_Update->active());
    EXPECT_EQ(connectWindow, nullptr) << "a LAN attempt always ends the dialog";
}

#ifdef ZQ_DEVICE_SIM
TEST_F(ConnectDialog, LanConnectToTheDeviceShowsTheAddress)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "0"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    StartReadyToUpdate();
    run_dialog(
        [&] {
            set_address(sim.Address());
            Button_Connect_LAN->do_callback();
        },
        true);
    EXPECT_EQ(info_text(), "Connected");
    EXPECT_STREQ(Text_Connect->value(), sim.Address().c_str());
    EXPECT_TRUE(IsConnected);
    EXPECT_TRUE(Button_Update->active());
    EXPECT_EQ(ConnectManager.LastConnection(), 2);
    char dotted[16];
    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", IpAdr[0], IpAdr[1], IpAdr[2], IpAdr[3]);
    EXPECT_EQ(sim.Address(), dotted) << "the address typed in becomes the default";
}

TEST_F(ConnectDialog, SerialConnectFailedPortKeepsTheDialogOpen)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Pty, {"--boot-starts", "0"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    app_start(program.c_str());
    const std::string pty = sim.PtyPath();
    run_dialog(
        [&] {
            fill_port_choice(UsbRs232_Select_Port, {dir + "/no-such-tty", pty}, "");
            ASSERT_EQ(UsbRs232_Select_Port->value(), 0);
            Button_Connect_RS232->do_callback();
            EXPECT_EQ(info_text(), "Can't open port!");
            EXPECT_TRUE(connectWindow->shown()) << "a failed serial connect keeps the dialog";

            UsbRs232_Select_Port->value(1);
            Button_Connect_RS232->do_callback();
            if (connectWindow->shown())
                Button_Quit->do_callback(); // let a failure end the dialog
        },
        true);
    EXPECT_EQ(info_text(), "Connected");
    EXPECT_STREQ(Text_Connect->value(), pty.c_str());
    EXPECT_TRUE(IsConnected);
    EXPECT_EQ(ConnectManager.LastConnection(), 1);
    EXPECT_TRUE(sim.WaitForEvent("text", "", 1.0));
    ConnectManager.Close();
}
#endif

TEST_F(ConnectDialog, SerialConnectWithoutAnyPortKeepsTheDialogOpen)
{
    int result = run_dialog(
        [] {
            UsbRs232_Select_Port->clear();
            Button_Connect_RS232->do_callback();
            EXPECT_EQ(info_text(), "Can't open port!");
            EXPECT_TRUE(connectWindow->shown());
            Button_Quit->do_callback();
        },
        false);
    EXPECT_EQ(result, 0);
}

TEST_F(ConnectDialog, RefreshListsEachPortAsOneEntry)
{
    ConnectManager.SetPortName("/dev/ttyS0", false);
    run_dialog(
        [] {
            Button_Refresh->do_callback();
            ASSERT_EQ(UsbRs232_Select_Port->size() - (PortList.empty() ? 0 : 1),
                      (int)PortList.size());
            for (size_t i = 0; i < PortList.size(); ++i)
                EXPECT_STREQ(UsbRs232_Select_Port->text((int)i), PortList[i].c_str());
            if (!PortList.empty()) {
                EXPECT_EQ(UsbRs232_Select_Port->value(), port_preselect(PortList, "/dev/ttyS0"));
            }
            Button_Quit->do_callback();
        },
        false);
}

TEST(PortChoice, DevicePathsAreWholeEntriesAndTheCurrentIsSelected)
{
    Fl_Window win(200, 50);
    Fl_Choice choice(10, 10, 150, 25);
    win.end();

    const std::vector<std::string> ports = {"/dev/ttyUSB0",  "/dev/serial/by-id/usb-FTDI_A&B-if00",
                                            "C:\\odd\\name", "_lead",
                                            "a|b",           "/dev/ttyS0"};
    fill_port_choice(&choice, ports, "/dev/ttyS0");
    ASSERT_EQ(choice.size(), (int)ports.size() + 1); // plus the terminator
    for (size_t i = 0; i < ports.size(); ++i) {
        EXPECT_STREQ(choice.text((int)i), ports[i].c_str());
        EXPECT_FALSE(choice.menu()[i].submenu()) << ports[i];
    }
    EXPECT_EQ(choice.value(), 5);
    EXPECT_STREQ(choice.text(), "/dev/ttyS0");

    fill_port_choice(&choice, ports, "COM9");
    EXPECT_EQ(choice.value(), 0);

    fill_port_choice(&choice, {}, "COM9");
    EXPECT_EQ(choice.text(), nullptr) << "no entry, nothing selected";
}

// An address typed as it is written: each dot moves on to the next field.
// Pasted whole into a field, it spreads over that field and those after it.
// A part above 255 is refused where it is typed, visibly: the field turns
// red, the status says why, and the next good key puts both right.
TEST_F(ConnectDialog, DottedAddressTypedOrPastedFillsTheFields)
{
    using SyntheticInput::click;
    using SyntheticInput::key;
    using SyntheticInput::type;
    set_default_ip(7, 7, 7, 7);
    run_dialog(
        [] {
            Fl_Value_Input* fields[4] = {LAN_IP1, LAN_IP2, LAN_IP3, LAN_IP4};
            auto shown = [&] {
                std::string s;
                for (Fl_Value_Input* f : fields)
                    s += std::string(s.empty() ? "" : " ") + f->input.value();
                return s;
            };
            click(LAN_IP1, LAN_IP1->w() - 4);
            type(connectWindow, "127.0.0.1");
            EXPECT_EQ(shown(), "127 0 0 1");
            EXPECT_EQ(Fl::focus(), &LAN_IP4->input);

            // Pasted into the second field: the second to fourth.
            click(LAN_IP2, LAN_IP2->w() - 4);
            const char* pasted = "10.20.30";
            Fl::e_text = const_cast<char*>(pasted);
            Fl::e_length = static_cast<int>(strlen(pasted));
            Fl::focus()->handle(FL_PASTE);
            EXPECT_EQ(shown(), "127 10 20 30");
            EXPECT_EQ(LAN_IP4->value(), 30);

            // Over 255: refused where typed, red, said.
            const Fl_Color normal = LAN_IP3->color();
            click(LAN_IP3, LAN_IP3->w() - 4);
            type(connectWindow, "25");
            type(connectWindow, "6");
            EXPECT_STREQ(LAN_IP3->input.value(), "25");
            EXPECT_EQ(LAN_IP3->value(), 25);
            EXPECT_NE(LAN_IP3->color(), normal);
            EXPECT_EQ(info_text(), "256 is over 255");
            type(connectWindow, "5");
            EXPECT_EQ(LAN_IP3->value(), 255);
            EXPECT_EQ(LAN_IP3->color(), normal);
            EXPECT_EQ(info_text(), "");

            // A pasted address with a part over 255 changes nothing.
            click(LAN_IP1, LAN_IP1->w() - 4);
            const char* bad = "10.0.300.1";
            Fl::e_text = const_cast<char*>(bad);
            Fl::e_length = static_cast<int>(strlen(bad));
            Fl::focus()->handle(FL_PASTE);
            EXPECT_EQ(shown(), "127 10 255 30");
            EXPECT_EQ(info_text(), "300 is over 255");
            key(connectWindow, 'x', FL_ALT);
        },
        false);
    EXPECT_EQ(IpAdr[0], 127);
    EXPECT_EQ(IpAdr[1], 10);
    EXPECT_EQ(IpAdr[2], 255);
    EXPECT_EQ(IpAdr[3], 30);
}

#ifdef ZQ_DEVICE_SIM
// An address typed with its port: the colon ends the address, it and the
// port's digits are refused where they were typed, never run into the last
// part, and Connect does nothing while that field shows it; corrected, the
// dialog connects to the address typed, at port 10001.
TEST_F(ConnectDialog, AddressTypedWithItsPortIsRefusedAndConnectWaits)
{
    using SyntheticInput::click;
    using SyntheticInput::type;
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "0"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    StartReadyToUpdate();
    const std::string address = sim.Address();
    const std::string last = address.substr(address.rfind('.') + 1);
    run_dialog(
        [&] {
            Fl_Value_Input* fields[4] = {LAN_IP1, LAN_IP2, LAN_IP3, LAN_IP4};
            auto shown = [&] {
                std::string s;
                for (Fl_Value_Input* f : fields)
                    s += std::string(s.empty() ? "" : ".") + f->input.value();
                return s;
            };
            const Fl_Color normal = LAN_IP4->color();
            click(LAN_IP1, LAN_IP1->w() - 4);
            type(connectWindow, (address + ":10002").c_str());
            EXPECT_EQ(shown(), address);
            EXPECT_NE(LAN_IP4->color(), normal) << "the field shows the refusal";
            EXPECT_EQ(info_text(), IpPortRefused);

            Button_Connect_LAN->do_callback();
            EXPECT_TRUE(connectWindow->shown()) << "no connect while a field is wrong";
            EXPECT_EQ(info_text(), IpConnectRefused);
            EXPECT_TRUE(sim.Events("connect").empty());

            // Corrected (deleted and typed again): taken, and the dialog
            // connects.
            click(LAN_IP4, LAN_IP4->w() - 4);
            SyntheticInput::key(connectWindow, FL_BackSpace);
            type(connectWindow, last.c_str());
            EXPECT_EQ(LAN_IP4->color(), normal);
            Button_Connect_LAN->do_callback();
        },
        true);
    EXPECT_TRUE(IsConnected);
    EXPECT_STREQ(Text_Connect->value(), address.c_str());
    EXPECT_EQ(sim.Events("connect").size(), 1u);
    EXPECT_EQ(sim.Port(), 10001);
}

// A new device's connection clears what the update field said of the device
// before; a dialog left or a connect that failed leave it as it was.
TEST_F(ConnectDialog, NewConnectionClearsTheUpdateField)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "0"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    const std::string nobody = SimProcess::NextLoopbackAddress();
    struct Case {
        const char* name;
        std::string address; // empty: the dialog is left
        bool cleared;
    } cases[] = {
        {"connected", sim.Address(), true},
        {"left", "", false},
        {"failed", nobody, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartReadyToUpdate();
        // What a failed run left, in its colours.
        Text_Update->value("Update failed! (KLV/BRK)");
        Text_Update->color(FL_RED);
        Text_Update->textcolor(FL_WHITE);
        run_dialog(
            [&] {
                if (c.address.empty()) {
                    Button_Quit->do_callback();
                    return;
                }
                set_address(c.address);
                Button_Connect_LAN->do_callback();
            },
            true);
        EXPECT_EQ(IsConnected, c.cleared);
        if (c.cleared) {
            EXPECT_STREQ(Text_Update->value(), "");
            EXPECT_EQ(Text_Update->color(), Text_Connect->color());
            EXPECT_EQ(Text_Update->textcolor(), FL_FOREGROUND_COLOR);
        } else {
            EXPECT_STREQ(Text_Update->value(), "Update failed! (KLV/BRK)");
            EXPECT_EQ(Text_Update->color(), FL_RED);
        }
        app_teardown();
        ResetConnection();
    }
}

#endif

#ifdef ZQ_DEVICE_SIM
// A LAN connect draws its text before it blocks, as a serial one does, and
// the dialog counts the device's boot requests while it answers events.
TEST_F(ConnectDialog, LanConnectSaysSoAndCountsTheBootRequests)
{
    HybridClock clock;
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "3"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    StartReadyToUpdate();
    std::vector<std::string> seen;
    struct Seen {
        static void Take(void* p)
        {
            auto* v = static_cast<std::vector<std::string>*>(p);
            const std::string now = info_text();
            if (connectWindow != nullptr && (v->empty() || v->back() != now))
                v->push_back(now);
        }
    };
    Fl::add_check(Seen::Take, &seen);
    run_dialog(
        [&] {
            set_address(sim.Address());
            Button_Connect_LAN->do_callback();
        },
        true);
    Fl::remove_check(Seen::Take, &seen);
    EXPECT_EQ(info_text(), "Connected");
    EXPECT_TRUE(IsConnected);
    std::string all;
    for (const std::string& t : seen)
        all += "[" + t + "] ";
    SCOPED_TRACE(all);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 22], "Serach...") << "drawn before the connect";
    for (int round = 1; round <= 20; ++round)
        EXPECT_EQ(seen[seen.size() - 22 + static_cast<size_t>(round)],
                  "Serach... " + std::to_string(round) + "/20");
}
#endif
