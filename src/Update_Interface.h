// The main window: its layout and widget globals (Update_Interface.cpp), and
// the shell's state and callbacks (main.cpp).
#ifndef UPDATE_INTERFACE_H
#define UPDATE_INTERFACE_H

#include <cstdio>
#include <list>
#include <string>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Text_Buffer.H>

class DestSystem;

// ---------------------------------------------------------------------------
// Layout (Update_Interface.cpp)

extern Fl_Button* Button_Connect;
extern Fl_Button* Button_File;
extern Fl_Button* Button_Update;
extern Fl_Button* Button_Exit;
extern Fl_Output* Text_Connect;
extern Fl_Output* Text_File;
extern Fl_Output* Text_Update;
extern Fl_Output* Text_Type;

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

// ---------------------------------------------------------------------------
// Shell state and callbacks (main.cpp)

extern bool IsConnected;
extern bool IsFileLoaded;
// True while an update run is in progress; the buttons' callbacks that would
// change the list or the connection under the run ignore their clicks then.
extern bool IsUpdateRunning;
extern Fl_Text_Buffer* UpdateFileString;
extern Fl_Native_File_Chooser* UpdateFileChooser;
extern std::string CfgFileName;
extern std::list<DestSystem*> Upd;

void chk_update_enable();
void done_cb(Fl_Widget* widget, void* data);
// Callback of the main window: the window manager's close control and Escape.
void main_window_cb(Fl_Widget* widget, void* data);
// Asks whether the running update may be stopped to leave the program; the
// run goes on meanwhile, and the answer comes through stop_question_answer.
// The default shows the question window; tests may replace it.
extern void (*ask_stop_update)();
void show_stop_question();
// The question's answer: true ends the program as the Exit button does,
// false lets the run go on untouched.
void stop_question_answer(bool exitProgram);
// The question window while it is open, else null.
extern Fl_Double_Window* StopQuestion;
void cb_connect(Fl_Widget* widget, void* data);
void cb_update(Fl_Widget* widget, void* data);
void callback();

void select_upd_file(Fl_Widget* widget, void* data);
// What the File button does with the chooser's outcome: `path` is the chosen
// file, or null when the selection was cancelled or the chooser failed.
void upd_file_chosen(const char* path);
int chk_update_file(const char* path);
void Upd_Clear();

void load_setting(const char* programPath);
void save_setting();

// Program start up to the event loop (window, chooser, start texts and
// colours, callbacks, settings); returns the shown main window.
Fl_Double_Window* app_start(const char* programPath);
// Settings written and the list released, as the Exit button does before the
// process ends.
void app_done();
// Releases what app_start created (for tests that start the shell repeatedly;
// the program itself keeps everything until it ends).
void app_teardown();

#endif
