// The update run without a window: what it decides and in which order; the
// front end only shows the texts it is given.
//
// A front end calls update_run with the loaded systems and a view. The run
// opens the remembered connection (ConnectManager.Open), writes every
// system's image into the device, resets the device and closes the port,
// and hands every text it wants shown to view.show. The GUI's show puts the
// text into Text_Update and calls Fl::check(); during long waits of the bus
// the run calls view.dot, with which the GUI appends "." to whatever is shown
// at that moment.
#ifndef UPDATERUN_H
#define UPDATERUN_H

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

class DestSystem;

// What the front end does with the run's output.
struct UpdateRunView {
    // Shows a status text (replacing the previous one). Required.
    std::function<void(const std::string&)> show;
    // Receives the diagnostic lines ("\nInit error -2", ...). Unset: they
    // are written to standard error and flushed at once.
    std::function<void(const std::string&)> diag;
    // The bus has waited more than 2 s for the device (and again after each
    // further 2 s). Unset: nothing.
    std::function<void()> dot;
};

// The device side of the run. Every unset member falls back to the
// program's own: ConnectManager.Open/Close and the update wrappers of
// Connect. Tests and other front ends may replace single steps.
struct UpdateRunDevice {
    std::function<int()> open; // 1 = connected and in update mode
    std::function<int(unsigned short hardware, unsigned short software)> init;
    std::function<int(unsigned int address, unsigned char* data, unsigned short length)> send;
    std::function<int(unsigned int checksum)> end;
    std::function<void()> reset;
    std::function<void()> close;
};

enum class UpdateRunOutcome {
    Finished,     // every system written: "Update finish"
    Failed,       // at least one system failed: "Update failed!"
    NoFile,       // empty list: "No file?", no port touched
    NoConnection, // open failed: "No connection, aboard", nothing reset
    Busy          // a run is already in progress: nothing done or shown
};

// How one system of the list ended.
enum class UpdateSystemStatus {
    Successful,    // all blocks and the end acknowledged
    InitError,     // start refused; nothing sent
    SendError,     // a block refused; rest skipped, no end sent
    EndError,      // end refused
    NotDeliverable // image cannot be sent whole; not started
};

struct UpdateSystemResult {
    std::string name; // Id(false)
    UpdateSystemStatus status;
    int code;        // bus result code (or UpdateRunNotDeliverable), 0 on success
    uint32_t blocks; // blocks acknowledged
};

struct UpdateRunResult {
    UpdateRunOutcome outcome;
    int errors;                              // systems that failed
    std::vector<UpdateSystemResult> systems; // in list order
};

// Diagnostic code written after "\nUpdate error " for an image that cannot
// be sent whole: it holds programmed bytes beyond its last whole block unit
// (the tail of a flash range whose size is not a multiple of 4 bytes, or 8
// under word addressing), or it has no buffer at all. Such a system is never
// started: the device would confirm the end of the update without holding
// those bytes. Below every bus code.
const int UpdateRunNotDeliverable = -7;

// Runs the update of all systems, in list order. The list must not change
// while the run is in progress (see update_run_in_progress).
UpdateRunResult update_run(const std::list<DestSystem*>& systems, const UpdateRunView& view,
                           const UpdateRunDevice& device = UpdateRunDevice());

// True from the start of update_run until it returns. The front end's
// callbacks can run inside a run (the view and the progress function let
// the toolkit dispatch events); they must not load another file, change the
// connection or start another run while this is true.
bool update_run_in_progress();

// The pieces of the texts, for front ends and tests.
// "Update " for one system, otherwise "Update (k/n) ".
std::string update_run_prefix(int number, int count);
// sent * 100 / size with the product in 64 bits, truncated; 100 for size 0.
// The uncapped value: the text shows at most 100.
int update_run_percent(uint64_t sent, uint64_t size);

#endif
