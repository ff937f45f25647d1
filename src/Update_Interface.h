// The main window's layout and widget globals. The shell's state and the
// window's callbacks are declared by main.h.
#ifndef UPDATE_INTERFACE_H
#define UPDATE_INTERFACE_H

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Multiline_Output.H>
#include <FL/Fl_Output.H>

extern Fl_Button* Button_Connect;
extern Fl_Button* Button_File;
extern Fl_Button* Button_Update;
extern Fl_Button* Button_Exit;
extern Fl_Output* Text_Connect;
extern Fl_Output* Text_File;
extern Fl_Output* Text_Update;
extern Fl_Output* Text_Type;
// Below the four rows, hidden until there is something to explain: why a
// file did not load, that a file may be cut off, why a run failed.
extern Fl_Multiline_Output* Text_Detail;

// The window's height without and with the detail field.
const int MainWindowHeight = 100;
const int MainWindowDetailHeight = 166;

// The logo, created on first use from the pixel array idata_ZQ.
Fl_Image* image_ZQ();

// Builds the main window and its widgets, stores them in the globals above
// and returns the window (not shown).
Fl_Double_Window* update_interface();

// The question asked before a running update is stopped to leave the
// program: a modal window (not shown, no callbacks) with the buttons
// Button_Continue (the default) and Button_Stop_Exit.
extern Fl_Button* Button_Continue;
extern Fl_Button* Button_Stop_Exit;
Fl_Double_Window* stop_question();

#endif
