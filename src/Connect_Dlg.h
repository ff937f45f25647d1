// The connect dialog: its layout, widget globals and callbacks. The default
// IP address, the port list and the status texts live in Connect (no window).
#ifndef CONNECT_DLG_H
#define CONNECT_DLG_H

#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Value_Input.H>

#include "zqb.h"

// The dialog's status text (lives for the whole program).
extern Fl_Text_Buffer ConnectInfoString;

// Widgets of the dialog while it runs; null once it is gone.
extern Fl_Value_Input* LAN_IP1;
extern Fl_Value_Input* LAN_IP2;
extern Fl_Value_Input* LAN_IP3;
extern Fl_Value_Input* LAN_IP4;
extern Fl_Button* Button_Connect_LAN;
extern Fl_Choice* UsbRs232_Select_Port;
extern Fl_Button* Button_Refresh;
extern Fl_Button* Button_Connect_RS232;
extern Fl_Button* Button_Quit;
extern Fl_Text_Display* Connect_Info;
// The dialog window while it runs; null once it is gone.
extern Fl_Double_Window* connectWindow;

// Builds the dialog window and its widgets (not shown, no callbacks).
Fl_Double_Window* ConnectDlg();

// Runs the dialog modally; stores 1 (connected) or 0 through `result`
// (an int*). The dialog window is deleted before it returns.
void sel_connect(Fl_Widget* widget, void* result);

// Fills the port choice with one entry per name (its label the whole name)
// and selects the entry equal to `current`, else the first.
void fill_port_choice(Fl_Choice* choice, const std::vector<std::string>& ports,
                      const std::string& current);

// While one lives, the waits of the bus and of the LAN port keep the
// windows answering: they dispatch pending events at least every 50 ms, and
// each boot request is handed to `round` (which shows it) before the events
// are dispatched once more. `stop` tells whether the user asked to stop (the
// waits then end soon, the bus resets the device); null never stops.
class BusEventPump {
public:
    BusEventPump(ZqBus::BootRoundFn round, ZqBus::StopFn stop);
    ~BusEventPump();
    BusEventPump(const BusEventPump&) = delete;
    BusEventPump& operator=(const BusEventPump&) = delete;
};

void refresh_portlist_cb(Fl_Widget* widget, void* data);
void cb_lan_prf_num(Fl_Widget* field, void* data);
void sel_connect_lan_cb(Fl_Widget* button, void* result);
void sel_connect_rs232_cb(Fl_Widget* button, void* result);
void sel_connect_quit_cb(Fl_Widget* button, void* result);

#endif
