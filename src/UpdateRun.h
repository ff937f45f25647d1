// The update run without a window: what it decides and in which order; the
// front end only shows what it is given.
//
// A front end calls update_run with the loaded systems and a view. The run
// opens the remembered connection (ConnectManager.Open), writes every
// system's image into the device, resets the device and closes the port,
// and hands every text it wants shown to view.show, which a front end with
// a status field shows at once (the run waits for nothing while it does);
// during long waits of the bus the run calls view.dot, with which the front
// end appends "." to whatever is shown at that moment. A front end without a
// status field (a command line) takes systemStart, progress and systemEnd
// instead. When it is given a log path,
// the run appends one line per system to that run record (RunRecord.h).
#ifndef UPDATERUN_H
#define UPDATERUN_H

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "UpdateResult.h"

class DestSystem;

enum class UpdateRunOutcome : int {
    Finished,     // every system written: "Update finish"
    Failed,       // at least one system failed: "Update failed!"
    NoFile,       // empty list: "No file?", no port touched
    NoConnection, // open failed: "No connection, aboard", nothing reset
    Busy,         // a run is already in progress: nothing done or shown
    Interrupted,  // the front end asked to stop: "Update interrupted"
    // The front end held the run after the device identified itself
    // (UpdateRunView::identified): no Start sent, the device reset.
    WrongDevice,
    DryRun
};

// What the front end decides once the device is open and has identified
// itself, before the first Start.
enum class UpdateRunHold : int { Go, WrongDevice, DryRun };

// Why a run ended before its last system: the systems after those it came
// to were never started.
enum class UpdateRunCut : int {
    Complete,    // the run came to every system (or to none: no connection)
    Stopped,     // the front end asked to stop
    LinkLost,    // a retry could not open the link again
    OtherDevice, // a retry's connection reached another device
    Silent,      // the device stopped answering (UpdateRunDevice::answers)
};

struct UpdateRunResult {
    UpdateRunOutcome outcome;
    int errors;                              // systems that failed
    std::vector<UpdateSystemResult> systems; // in list order, those the run came to
    // Why a line of the run's record could not be written ("PATH: No space
    // left on device"); empty when every line was written or there is no
    // record. The run itself goes on: the device is not left half written
    // for the sake of its record.
    std::string recordError;
    // Why the systems after those it came to were not started.
    UpdateRunCut cut = UpdateRunCut::Complete;
};

// What the front end does with the run's output. Every member is optional.
struct UpdateRunView {
    // The run is in progress (update_run_in_progress() is true) and has done
    // nothing yet; opening the connection can take seconds without a text,
    // so a window draws itself here.
    std::function<void()> begin;
    // Shows a status text (replacing the previous one).
    std::function<void(const std::string&)> show;
    // Receives the diagnostic lines ("\nInit error -2", ...). Unset: they
    // are written to standard error and flushed at once.
    std::function<void(const std::string&)> diag;
    // The bus has waited more than 2 s for the device (and again after each
    // further 2 s).
    std::function<void()> dot;
    // System `number` (1-based) of `count` begins. The run walks its blocks
    // from the first after this returns, so the view may walk them as well
    // (update_run_block_count).
    std::function<void(int number, int count, DestSystem& system)> systemStart;
    // A block was acknowledged: bytes sent so far (whole blocks, erased bytes
    // inside them included) against the image's programmed bytes.
    std::function<void(int number, uint64_t sentBytes, uint64_t sizeBytes, uint32_t blocks)>
        progress;
    // A system has ended, however; its record line is written just before.
    std::function<void(const UpdateSystemResult& result)> systemEnd;
    // The device is open, in update mode, and identified itself with its
    // boot loader version and hardware word (update-mode bit included);
    // nothing is started yet. Anything but Go ends the run here: no Start,
    // the device is reset and the port closed; the run records WrongDevice
    // with what the device reported. Asked again each time a retry opens the
    // link anew: whatever answers then may be another device behind the
    // same address.
    std::function<UpdateRunHold(unsigned btl, unsigned hw)> identified;
    // System `number` failed and is written again from its Start: `attempt`
    // is the coming attempt (2 for the first retry). Before the link is
    // opened again for it, and before its systemStart.
    std::function<void(int number, int attempt)> retry;
    // True when the user asked to stop. Asked before each frame of a system
    // (start, every block, end); the run then ends that system as Interrupted
    // without an End, skips the rest, and resets and closes as after any
    // failure.
    std::function<bool()> stop;
};

// The device a run's open reached: the connection manager's status and, once
// connected, how the device identified itself in update mode.
struct UpdateRunOpened {
    int status = 0;   // 1 (cConnectManager::Connected): connected and in update mode
    unsigned btl = 0; // boot loader version
    unsigned hw = 0;  // hardware word as reported, update-mode bit included
};

// The device side of the run. Every unset member falls back to the
// program's own: ConnectManager.Open/Close and the update wrappers of
// Connect. Tests and other front ends may replace single steps.
struct UpdateRunDevice {
    std::function<UpdateRunOpened()> open;
    // Gets the system's hardware and software version; after a start whose
    // identification succeeded they hold what the device reported (boot
    // loader version in `software`), as connect_start_update leaves them.
    std::function<int(unsigned short& hardware, unsigned short& software)> init;
    std::function<int(unsigned int address, unsigned char* data, unsigned short length)> send;
    std::function<int(unsigned int checksum)> end;
    std::function<void()> reset;
    std::function<void()> close;
    // True when the device has closed the link; asked when a frame went
    // unanswered or could not be sent. Unset, ConnectManager.LinkClosed
    // when the frames are the program's own (init, send and end unset).
    std::function<bool()> closed;
    // Before a retry on the link that is still open (the device refused):
    // takes whatever the device still sends, so that a late answer to the
    // refused attempt is not read as one of the next. Unset: nothing.
    std::function<void()> settle;
    // After a system whose last frame went unanswered or could not be sent,
    // before the next system: whether the device still answers. False ends
    // the run; the systems after it are not tried. Unset: the run goes on
    // to the next system.
    std::function<bool()> answers;
};


// Runs the update of all systems, in list order. The list must not change
// while the run is in progress (see update_run_in_progress).
UpdateRunResult update_run(const std::list<DestSystem*>& systems, const UpdateRunView& view,
                           const UpdateRunDevice& device = UpdateRunDevice(),
                           const UpdateRunRecord& record = UpdateRunRecord());
UpdateRunResult update_run(const std::list<DestSystem*>& systems, const UpdateRunView& view,
                           const UpdateRunRecord& record);

// True from the start of update_run until it returns. The front end's
// callbacks can run inside a run (the view and the progress function let
// the toolkit dispatch events); they must not load another file, change the
// connection or start another run while this is true.
bool update_run_in_progress();

// The pieces of the texts, for front ends and tests.
// "Update " for one system, otherwise "Update (k/n) ".
std::string update_run_prefix(int number, int count);
// The Block frames the run sends for the system's image: the run's own walk
// over it, with the run's room per block. Leaves the walk at its start.
uint32_t update_run_block_count(DestSystem& system);
// sent * 100 / size with the product in 64 bits, truncated; 100 for size 0.
// The uncapped value: the text shows at most 100.
int update_run_percent(uint64_t sent, uint64_t size);
// What a failed system's code means, in a technician's words, with what to
// try: "the device refused block 50; check that the update file is meant for
// this device". Empty for a system that did not fail.
std::string update_system_failure_text(const UpdateSystemResult& result);
// Why the systems after the run's last were not tried: "the device stopped
// answering". Empty for UpdateRunCut::Complete.
std::string update_run_cut_text(UpdateRunCut cut);

#endif
