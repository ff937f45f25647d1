// Keys, clicks and the window manager's close request for the window tests,
// delivered through the toolkit's own event dispatch. The window tests share
// one X server and run side by side, so real key presses would go to
// whichever window holds the server's keyboard focus; these reach the window
// named, and then take the same road as a real event (focus widget, its
// parents, shortcuts, Escape, the window's callback).
//
//   SyntheticInput::click(LAN_IP2);
//   SyntheticInput::type(connectWindow, "192");
//   SyntheticInput::key(mainWindow, 'x', FL_ALT);
//   SyntheticInput::close_request(mainWindow);   // through the X server
//
// Header-only: only the window tests link the toolkit.
#ifndef ZQ_TEST_SYNTHETIC_INPUT_H
#define ZQ_TEST_SYNTHETIC_INPUT_H

#include <FL/Fl.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

namespace SyntheticInput {

// One key press: `key` is the toolkit's key code ('a', FL_Tab, FL_Escape,
// FL_Enter ...), `state` the modifiers held (FL_ALT, FL_SHIFT ...). Returns
// whether a widget used it.
inline int key(Fl_Window* window, int key, int state = 0)
{
    static char text[2];
    text[0] = (key >= ' ' && key < 0x7f) ? static_cast<char>(key) : key == FL_Enter ? '\r' : 0;
    if (key == FL_Escape)
        text[0] = 0x1b;
    text[1] = 0;
    // A pointer left above another window would send shortcuts there.
    Fl::belowmouse(nullptr);
    Fl::e_keysym = key;
    Fl::e_state = state;
    Fl::e_text = text;
    Fl::e_length = text[0] != 0 ? 1 : 0;
    const int used = Fl::handle(FL_KEYBOARD, window);
    Fl::e_state = 0;
    return used;
}

// Types the characters of `text`, one key press each.
inline void type(Fl_Window* window, const char* text)
{
    for (const char* c = text; *c != '\0'; ++c)
        key(window, static_cast<unsigned char>(*c));
}

// A click of the left button in the middle of `widget` (or at `dx`
// pixels from its left edge): press and release at one place.
inline void click(Fl_Widget* widget, int dx = -1)
{
    Fl_Window* window = widget->top_window();
    const int x = widget->x() + (dx >= 0 ? dx : widget->w() / 2);
    const int y = widget->y() + widget->h() / 2;
    Fl::belowmouse(nullptr);
    Fl::e_x = x;
    Fl::e_y = y;
    Fl::e_x_root = window->x() + x;
    Fl::e_y_root = window->y() + y;
    Fl::e_keysym = FL_Button + FL_LEFT_MOUSE;
    Fl::e_clicks = 0;
    Fl::e_is_click = 1;
    Fl::e_state = FL_BUTTON1;
    Fl::handle(FL_PUSH, window);
    Fl::e_state = 0;
    Fl::handle(FL_RELEASE, window);
}

// The window manager's close control: the WM_DELETE_WINDOW message sent
// through the X server to the shown `window` (on Windows the WM_CLOSE message
// posted to it); it arrives with the next event check.
inline void close_request(Fl_Window* window)
{
#ifdef _WIN32
    PostMessage(fl_xid(window), WM_CLOSE, 0, 0);
#else
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = fl_xid(window);
    e.xclient.message_type = XInternAtom(fl_display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(fl_display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(fl_display, fl_xid(window), False, NoEventMask, &e);
    XFlush(fl_display);
#endif
}

} // namespace SyntheticInput

#endif
