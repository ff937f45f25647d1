// The application shell (main.cpp): its state, the main window's callbacks,
// the update file and settings as the window shows them, and program start
// and end. The window's layout is Update_Interface's.
#ifndef MAIN_H
#define MAIN_H

#include <list>
#include <string>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Widget.H>

class DestSystem;

extern bool IsConnected;
extern bool IsFileLoaded;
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
extern void (*askStopUpdate)();
void show_stop_question();
// The question's answer: true ends the program as the Exit button does,
// false lets the run go on untouched.
void stop_question_answer(bool exitProgram);
// The question window while it is open, else null.
extern Fl_Double_Window* stopQuestion;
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
