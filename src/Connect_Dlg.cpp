// The ports come first: on Windows their socket header must precede the
// system header that the toolkit pulls in.
#include "ConnectManager.h"

#include "Connect_Dlg.h"

#include <functional>
#include <string>

#include <FL/Fl_Group.H>
#include <FL/fl_ask.H>

#include "Connect.h"
#include "SysTime.h"
#include "WindowRules.h"

Fl_Text_Buffer ConnectInfoString(0, 1024);

Fl_Value_Input* LAN_IP1 = nullptr;
Fl_Value_Input* LAN_IP2 = nullptr;
Fl_Value_Input* LAN_IP3 = nullptr;
Fl_Value_Input* LAN_IP4 = nullptr;
Fl_Button* Button_Connect_LAN = nullptr;
Fl_Choice* UsbRs232_Select_Port = nullptr;
Fl_Button* Button_Refresh = nullptr;
Fl_Button* Button_Connect_RS232 = nullptr;
Fl_Button* Button_Quit = nullptr;
Fl_Text_Display* Connect_Info = nullptr;
Fl_Double_Window* connectWindow = nullptr;

namespace {

// A connect in progress: its own callbacks, dispatched from inside its waits,
// must not start a second one on the one bus object.
bool connecting = false;

// An IP address field that reads what was typed. The toolkit's number field
// reads its text in C notation, so "0192" (typed behind the "0" it shows)
// would be the octal 01, and it puts the cursor where the click landed. Here
// the text holds decimal digits only and is read in decimal, and the whole
// text is selected whenever the field gets the keyboard focus (click, Tab,
// Alt+I), so that typing replaces it. A dot moves on to the next field, a
// dotted address typed or pasted fills this field and those after it, and
// what would make a part above 255 is taken back and said in the status.
class IpField : public Fl_Value_Input {
public:
    IpField(int x, int y, int w, int h, const char* label) : Fl_Value_Input(x, y, w, h, label)
    {
        input.callback(TextCb, this);
        AnyText();
    }

    int handle(int event) override
    {
        // The focus reaches the text input along several roads (a click ends
        // in the input's own push, Alt+I is the input's shortcut, Tab and
        // the arrows navigate), all of them through this field.
        const bool had = Fl::focus() == &input;
        const int used = Fl_Value_Input::handle(event);
        AnyText();
        if (!had && Fl::focus() == &input) {
            input.position(input.size(), 0);
            // Come back to: a fresh start, whatever was refused before.
            portTyped = false;
        }
        return used;
    }

    // The field's digits as they stand.
    std::string Text() const
    {
        return ip_text_digits(input.value() != nullptr ? input.value() : "");
    }

    // The field shows that what was typed into it was refused.
    bool Wrong() const { return refused; }


private:
    // The number field makes its input an integer input, which swallows a
    // typed dot and refuses a pasted address; the text is read here instead.
    void AnyText() { input.type(FL_NORMAL_INPUT); }

    // Called by the text input at every change of its text.
    static void TextCb(Fl_Widget* widget, void* data)
    {
        (void)widget;
        static_cast<IpField*>(data)->TextChanged();
    }

    static IpField* Field(int i)
    {
        Fl_Value_Input* fields[4] = {LAN_IP1, LAN_IP2, LAN_IP3, LAN_IP4};
        return static_cast<IpField*>(fields[i]);
    }

    int Index() const
    {
        for (int i = 0; i < 4; ++i)
            if (Field(i) == this)
                return i;
        return -1;
    }

    // Puts `text` into the field as if typed there: value and callback.
    void Take(const std::string& text)
    {
        if (text != (input.value() != nullptr ? input.value() : "")) {
            input.value(text.c_str());
            input.position(input.size());
        }
        accepted = text;
        portTyped = false;
        if (refused) {
            refused = false;
            color(normalColor);
            redraw();
        }
        const double typed = ip_text_value(text);
        // As the toolkit's own field does: the new value without rewriting
        // the text being typed, then the field's callback.
        if (typed != Fl_Value_Input::value() || (when() & FL_WHEN_NOT_CHANGED)) {
            set_value(typed);
            set_changed();
            if (when())
                do_callback();
        }
    }

    void Refuse(const std::string& reason, int cursor)
    {
        input.value(accepted.c_str());
        input.position(cursor < input.size() ? cursor : input.size());
        ShowWrong(reason);
    }

    // Red, the reason in the status, a beep; the text as it stands.
    void ShowWrong(const std::string& reason)
    {
        if (!refused) {
            refused = true;
            normalColor = color();
            color(FL_RED);
            redraw();
        }
        ConnectInfoString.text(reason.c_str());
        fl_beep();
    }

    // The text before this change: the last one taken, unless a value set
    // from outside (the default address, the cap at 255) replaced it.
    std::string Before() const
    {
        const int shown = static_cast<int>(Fl_Value_Input::value());
        return ip_text_value(accepted) == shown && !accepted.empty() ? accepted
                                                                     : std::to_string(shown);
    }

    void TextChanged()
    {
        const std::string text = input.value() != nullptr ? input.value() : "";
        accepted = Before();
        const int index = Index();
        if (index < 0) {
            Take(ip_text_digits(text));
            return;
        }
        std::vector<std::string> before(4);
        for (int i = 0; i < 4; ++i)
            before[static_cast<size_t>(i)] = i == index ? accepted : Field(i)->Text();
        const IpTyped t = ip_typed(index, text, before, portTyped);
        if (t.refused) {
            Refuse(t.reason, input.position() - 1);
            return;
        }
        // A refusal said before is answered by what is now accepted.
        bool saidRefusal = false;
        for (int i = 0; i < 4; ++i)
            saidRefusal = saidRefusal || Field(i)->refused;
        for (int i = 0; i < 4; ++i) {
            if (i == index)
                continue;
            if (t.fields[static_cast<size_t>(i)] != before[static_cast<size_t>(i)] ||
                Field(i)->refused)
                Field(i)->Take(t.fields[static_cast<size_t>(i)]);
        }
        const std::string own = t.fields[static_cast<size_t>(index)];
        const int cursor = static_cast<int>(
            ip_text_digits(text.substr(0, static_cast<size_t>(input.position()))).size());
        Take(own);
        if (own == ip_text_digits(text) && cursor <= input.size())
            input.position(cursor);
        if (saidRefusal)
            ConnectInfoString.text("");
        if (t.focus != index) {
            // On to the field that takes the rest of the typing, its text
            // selected so that the next digit replaces it.
            IpField* next = Field(t.focus);
            next->input.take_focus();
            next->input.position(next->input.size(), 0);
        }
        // A port behind the address: where the address ended, shown wrong,
        // refusing the rest of it.
        if (t.port) {
            Field(t.focus)->portTyped = true;
            Field(t.focus)->ShowWrong(t.reason);
        }
    }

    std::string accepted;
    bool refused = false;
    // A colon was typed here: what follows is refused until a correction.
    bool portTyped = false;
    Fl_Color normalColor = FL_WHITE;
};

// True while a field shows that what was typed into it was refused: what it
// holds is not what the user meant, so nothing connects to it.
bool ip_field_wrong()
{
    for (Fl_Value_Input* f : {LAN_IP1, LAN_IP2, LAN_IP3, LAN_IP4})
        if (f != nullptr && static_cast<IpField*>(f)->Wrong())
            return true;
    return false;
}

Fl_Value_Input* ip_field(int x, const char* label, const char* tooltip)
{
    Fl_Value_Input* o = new IpField(x, 30, 32, 25, label);
    o->tooltip(tooltip);
    o->box(FL_FLAT_BOX);
    o->maximum(255);
    o->step(1);
    return o;
}

Fl_Button* flat_button(int x, int y, const char* label, const char* tooltip, int key)
{
    Fl_Button* o = new Fl_Button(x, y, 75, 25, label);
    o->tooltip(tooltip);
    o->shortcut(FL_ALT | key);
    o->box(FL_FLAT_BOX);
    return o;
}

Fl_Group* frame_group(int y, int h, const char* label)
{
    Fl_Group* o = new Fl_Group(8, y, 281, h, label);
    o->box(FL_BORDER_FRAME);
    o->color(static_cast<Fl_Color>(0));
    o->align((FL_ALIGN_TOP_LEFT));
    return o;
}

void hide_dialog(Fl_Widget* w)
{
    Fl_Window* win = connectWindow;
    if (win == nullptr && w != nullptr)
        win = w->window();
    if (win != nullptr)
        win->hide();
}

void set_result(void* result, int value)
{
    if (result != nullptr)
        *static_cast<int*>(result) = value;
}

unsigned char field_byte(Fl_Value_Input* field)
{
    return field != nullptr ? ip_field_byte(field->value()) : 0;
}

} // namespace

Fl_Double_Window* ConnectDlg()
{
    Fl_Double_Window* w = new Fl_Double_Window(300, 185, "Connect");
    w->box(FL_BORDER_BOX);
    w->color(static_cast<Fl_Color>(220));
    w->set_modal();

    Fl_Group* lan = frame_group(23, 39, "LAN");
    LAN_IP1 = ip_field(38, "&IP", "IP address field 1");
    LAN_IP1->input.shortcut(FL_ALT | 'i');
    LAN_IP2 = ip_field(79, nullptr, "IP address field 2");
    LAN_IP3 = ip_field(120, nullptr, "IP address field 3");
    LAN_IP4 = ip_field(161, nullptr, "IP address field 4");
    Button_Connect_LAN = flat_button(207, 30, "&Connect", "Connect via LAN", 'c');
    lan->end();

    Fl_Group* serial = frame_group(82, 65, "RS232/USB");
    UsbRs232_Select_Port = new Fl_Choice(52, 102, 150, 25, "&Port");
    UsbRs232_Select_Port->tooltip("Select communication port");
    UsbRs232_Select_Port->down_box(FL_FLAT_BOX);
    Button_Refresh = flat_button(207, 88, "&Refresh", "Refresh port list", 'r');
    Button_Connect_RS232 = flat_button(207, 116, "C&onnect", "Connect via RS232/USB", 'o');
    serial->end();

    Button_Quit = flat_button(207, 151, "E&xit", "Leave connect dialog", 'x');

    Connect_Info = new Fl_Text_Display(8, 152, 193, 25);
    Connect_Info->box(FL_FLAT_BOX);
    Connect_Info->color(static_cast<Fl_Color>(220));
    Connect_Info->textsize(16);

    w->end();
    connectWindow = w;
    return w;
}

void sel_connect(Fl_Widget* widget, void* resultOut)
{
    (void)widget;
    int result = 0;
    Fl_Double_Window* dlg = ConnectDlg();

    refresh_portlist_cb(nullptr, nullptr);

    Fl_Value_Input* fields[4] = {LAN_IP1, LAN_IP2, LAN_IP3, LAN_IP4};
    for (int i = 0; i < 4; ++i) {
        fields[i]->bounds(0, 255);
        fields[i]->callback(cb_lan_prf_num);
        fields[i]->value(IpAdr[i]);
    }

    Button_Connect_RS232->callback(sel_connect_rs232_cb, &result);
    Button_Refresh->callback(refresh_portlist_cb);
    Button_Connect_LAN->callback(sel_connect_lan_cb, &result);
    Button_Quit->callback(sel_connect_quit_cb, &result);

    ConnectInfoString.text("");
    Connect_Info->buffer(&ConnectInfoString);

    dlg->end();
    dlg->set_modal();
    dlg->position(0, 0);
    dlg->show();

    while (dlg->shown())
        Fl::wait();

    // However the dialog ended, the address typed in stays the default.
    for (int i = 0; i < 4; ++i)
        IpAdr[i] = field_byte(fields[i]);

    // The dialog is gone once it returns; none of its widgets may be used
    // afterwards, so the globals stop naming them.
    delete dlg;
    connectWindow = nullptr;
    LAN_IP1 = LAN_IP2 = LAN_IP3 = LAN_IP4 = nullptr;
    Button_Connect_LAN = nullptr;
    UsbRs232_Select_Port = nullptr;
    Button_Refresh = nullptr;
    Button_Connect_RS232 = nullptr;
    Button_Quit = nullptr;
    Connect_Info = nullptr;

    set_result(resultOut, result);
}

void fill_port_choice(Fl_Choice* choice, const std::vector<std::string>& ports,
                      const std::string& current)
{
    if (choice == nullptr)
        return;
    choice->clear();
    if (ports.empty())
        return; // no entry, nothing selected
    for (const std::string& name : ports) {
        // Escaped, so that a device path stays one entry instead of a submenu.
        choice->add(menu_escape(name).c_str(), 0, nullptr, nullptr, 0);
    }
    // Equal names collapse into one entry, so look the selection up by label.
    const std::string& want = ports[static_cast<size_t>(port_preselect(ports, current))];
    int index = 0;
    for (int i = 0; i < choice->size() - 1; ++i) {
        const char* label = choice->text(i);
        if (label != nullptr && want == label) {
            index = i;
            break;
        }
    }
    choice->value(index);
}

void refresh_portlist_cb(Fl_Widget* widget, void* data)
{
    (void)widget;
    (void)data;
    // Not while a connect holds a port.
    if (connecting)
        return;
    PortList = connect_port_list();
    fill_port_choice(UsbRs232_Select_Port, PortList, ConnectManager.GetPortName());
}

void cb_lan_prf_num(Fl_Widget* field, void* data)
{
    (void)data;
    Fl_Valuator* v = static_cast<Fl_Valuator*>(field);
    if (v != nullptr && v->value() > 255)
        v->value(255);
}

namespace {

ZqBus::BootRoundFn pumpRound = nullptr;
ZqBus::StopFn pumpStop = nullptr;
int64_t pumpLastNs = 0;
const int64_t PumpEveryNs = 50 * 1000 * 1000;

bool pump_check()
{
    const int64_t now = sys_now_ns();
    if (now - pumpLastNs >= PumpEveryNs || now < pumpLastNs) {
        pumpLastNs = now;
        Fl::check();
    }
    return pumpStop != nullptr && pumpStop();
}

void pump_round(int round, int rounds)
{
    if (pumpRound != nullptr)
        pumpRound(round, rounds);
    pumpLastNs = sys_now_ns();
    Fl::check();
}

class Connecting {
public:
    Connecting() { connecting = true; }
    ~Connecting() { connecting = false; }
    Connecting(const Connecting&) = delete;
    Connecting& operator=(const Connecting&) = delete;
};

bool dialog_left()
{
    return connectWindow == nullptr || !connectWindow->shown();
}

void show_search_round(int round, int rounds)
{
    ConnectInfoString.text(boot_search_text(round, rounds).c_str());
}

// Draws "Serach..." before a connect, which takes seconds; false when the
// user left the dialog meanwhile.
bool search_drawn()
{
    ConnectInfoString.text("Serach...");
    Fl::check();
    return !dialog_left();
}

} // namespace

BusEventPump::BusEventPump(ZqBus::BootRoundFn round, ZqBus::StopFn stop)
{
    pumpRound = round;
    pumpStop = stop;
    pumpLastNs = sys_now_ns();
    Zqb.SetStopCheck(pump_check);
    Zqb.SetBootRoundCallback(pump_round);
    Lan.SetStopCheck(pump_check);
}

BusEventPump::~BusEventPump()
{
    Zqb.SetStopCheck(nullptr);
    Zqb.SetBootRoundCallback(nullptr);
    Lan.SetStopCheck(nullptr);
    pumpRound = nullptr;
    pumpStop = nullptr;
}

namespace {

// Runs `open` as the dialog's search: "Serach..." drawn first, the boot
// requests counted, events answered meanwhile; leaving the dialog ends it.
// False, with nothing opened, while another search runs or once the user
// has left the dialog.
bool search(void* result, const std::function<int()>& open, int* status)
{
    if (connecting)
        return false;
    Connecting busy;
    set_result(result, 0);
    // The user may have left the dialog while the text was drawn.
    if (!search_drawn())
        return false;
    BusEventPump pump(show_search_round, dialog_left);
    *status = open();
    return true;
}

} // namespace

void sel_connect_lan_cb(Fl_Widget* button, void* result)
{
    if (connecting)
        return;
    if (ip_field_wrong()) {
        // The dialog stays, with its red field, for the correction.
        set_result(result, 0);
        ConnectInfoString.text(IpConnectRefused);
        fl_beep();
        return;
    }
    int status = cConnectManager::NotConnected;
    if (!search(
            result,
            [] {
                return ConnectManager.OpenLanPort(field_byte(LAN_IP1), field_byte(LAN_IP2),
                                                  field_byte(LAN_IP3), field_byte(LAN_IP4));
            },
            &status))
        return;
    ConnectInfoString.text(connect_lan_status_text(status));
    set_result(result, status == cConnectManager::Connected ? 1 : 0);
    hide_dialog(button);
}

void sel_connect_rs232_cb(Fl_Widget* button, void* result)
{
    if (connecting)
        return;
    const char* label = UsbRs232_Select_Port != nullptr ? UsbRs232_Select_Port->text() : nullptr;
    if (label == nullptr) {
        // No port listed: nothing to open; the dialog stays for Refresh or LAN.
        set_result(result, 0);
        ConnectInfoString.text(connect_serial_status_text(cConnectManager::PortNotOpened));
        return;
    }
    const std::string name = label;
    int status = cConnectManager::NotConnected;
    if (!search(
            result, [&name] { return ConnectManager.OpenSerialPort(name, false); }, &status))
        return;
    if (status == cConnectManager::Connected) {
        ConnectInfoString.text("Connected");
        set_result(result, 1);
        hide_dialog(button);
    } else {
        ConnectInfoString.text(connect_serial_status_text(status));
    }
}

void sel_connect_quit_cb(Fl_Widget* button, void* result)
{
    set_result(result, 0);
    hide_dialog(button);
}
