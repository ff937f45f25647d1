#include "UpdateRun.h"

#include <cstdio>
#include <ctime>

#include "Connect.h"
#include "ConnectManager.h"
#include "DestSystem.h"
#include "FileHash.h"
#include "RunRecord.h"
#include "SysTime.h"

namespace {

// Room offered to MemSim::Get: the largest block a Block frame carries.
const int BlockRoom = 256;

// One step of the block walk that the run sends and the count reports:
// the next block from the system's address cursor, with the run's room.
bool next_block(DestSystem& sys, uint32_t& adr, unsigned char (&block)[BlockRoom], int& len)
{
    adr = 0;
    len = BlockRoom;
    return sys.Get(&adr, block, &len);
}

bool runActive = false;

// The view of the run in progress, for the bus's progress function (a plain
// function without a context of its own).
const UpdateRunView* dotView = nullptr;

void run_dot()
{
    if (dotView != nullptr && dotView->dot)
        dotView->dot();
}

// Marks the run as in progress and gives the bus the run's progress function
// for its duration; outside a run the bus has none.
class ActiveGuard {
public:
    explicit ActiveGuard(const UpdateRunView& view)
    {
        runActive = true;
        dotView = &view;
        connect_set_progress(run_dot);
    }
    ~ActiveGuard()
    {
        connect_set_progress(nullptr);
        Zqb.SetCallback(nullptr);
        dotView = nullptr;
        runActive = false;
    }
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;
};

// The block walk only hands out whole units; a programmed byte in the tail
// of a range whose size is not a multiple of the unit is never sent, and the
// image checksum does not cover it either, so the device would confirm an
// update that lacks it.
bool all_deliverable(DestSystem* sys)
{
    // Without a buffer the image could not be built: an update would erase
    // the device and end with a checksum of nothing.
    if (!sys->Data() || sys->Size() == 0)
        return false;
    return sys->NumUndelivered() == 0;
}

void write_diag(const UpdateRunView& view, const std::string& line)
{
    if (view.diag) {
        view.diag(line);
    } else {
        fputs(line.c_str(), stderr);
        fflush(stderr);
    }
}

} // namespace

bool update_run_in_progress()
{
    return runActive;
}

std::string update_run_prefix(int number, int count)
{
    if (count == 1)
        return "Update ";
    return "Update (" + std::to_string(number) + "/" + std::to_string(count) + ") ";
}

uint32_t update_run_block_count(DestSystem& system)
{
    unsigned char block[BlockRoom];
    uint32_t adr = 0;
    int len = 0;
    uint32_t blocks = 0;
    system.SetAdr(0);
    while (next_block(system, adr, block, len))
        blocks++;
    system.SetAdr(0);
    return blocks;
}

int update_run_percent(uint64_t sent, uint64_t size)
{
    if (size == 0)
        return 100;
    uint64_t p = sent * 100 / size;
    return p > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(p);
}

namespace {

const char* result_text(UpdateSystemStatus status)
{
    switch (status) {
    case UpdateSystemStatus::Successful:
        return "successful";
    case UpdateSystemStatus::InitError:
        return "init error";
    case UpdateSystemStatus::EndError:
        return "end error";
    case UpdateSystemStatus::Interrupted:
        return "interrupted";
    case UpdateSystemStatus::SendError:
    case UpdateSystemStatus::NotDeliverable:
        break;
    }
    return "error";
}

bool worth_retry(const UpdateSystemResult& sr)
{
    return sr.status == UpdateSystemStatus::InitError ||
        sr.status == UpdateSystemStatus::SendError || sr.status == UpdateSystemStatus::EndError;
}

bool failed(const UpdateSystemResult& sr)
{
    return sr.status != UpdateSystemStatus::Successful &&
        sr.status != UpdateSystemStatus::Interrupted;
}

// What the systems of one run share, and the run's phases: the first open
// with its identification, each system with its attempts, the finish.
class Run {
public:
    Run(const UpdateRunView& view, const UpdateRunDevice& device, const UpdateRunRecord& record,
        int count)
        : view(view), device(device), record(record), count(count)
    { }

    void Show(const std::string& text) const
    {
        if (view.show)
            view.show(text);
    }
    bool StopWanted() const { return view.stop && view.stop(); }

    // Opens the link for the run's first system and asks the front end about
    // the device that answered. False when the run ends here; `result` then
    // holds its outcome.
    bool OpenFirst(UpdateRunResult& result);
    // Writes system `number` (1-based) and, while it fails in a way worth
    // it, again up to the record's retries, each time on a fresh link unless
    // the device itself refused.
    UpdateSystemResult Attempts(DestSystem* sys, int number);
    // The run's last text, then the reset (unless the link was lost) and the
    // close.
    void Finish(UpdateRunResult& result);

    // After a system that failed by silence: whether the device still
    // answers, asked when the device side can ask (UpdateRunDevice::answers).
    bool StillAnswers(const UpdateSystemResult& sr);
    UpdateRunCut Cut() const
    {
        if (interrupted)
            return UpdateRunCut::Stopped;
        if (wrongDevice)
            return UpdateRunCut::OtherDevice;
        if (linkDown)
            return UpdateRunCut::LinkLost;
        return silent ? UpdateRunCut::Silent : UpdateRunCut::Complete;
    }

    // Set when the run ends before its last system.
    bool interrupted = false;
    bool linkDown = false;
    bool wrongDevice = false;
    bool silent = false;

private:
    // Writes one system's image into the device; this is its `attempt`th
    // write. Ends with its record line and view.systemEnd.
    UpdateSystemResult System(DestSystem* sys, int number, int attempt);

    // Appends a line to the record, if there is one. A record that cannot be
    // written costs one diagnostic line per run, never the update.
    void WriteRecord(const std::string& line);

    // What the front end says of the device that answered a connection; a
    // wrong device is recorded as the attempt that met it.
    UpdateRunHold Held(const UpdateRunOpened& opened, const std::string& time, int attempt);
    // Opens the link again for a retry of system `attempt`; false (the
    // record written, the run's flags set) when no device or another one
    // answered.
    bool Reopen(int attempt);

    // Ends a system that failed: the diagnostic line with its code, the
    // field's text, one more error, and the status and code of the result.
    void Fail(UpdateSystemResult& sr, UpdateSystemStatus status, int code, const char* diagText,
              const std::string& text);
    // Ends a system that the front end stopped.
    void Stop(UpdateSystemResult& sr, const std::string& prefix);
    // Runs the system's frames; the result's status and code tell how it
    // ended. `started`: the device took the start.
    void Frames(DestSystem* sys, int number, const std::string& prefix, UpdateSystemResult& sr,
                bool& started);
    // The Start of a system; false when the system ended with it.
    bool Start(const std::string& prefix, UpdateSystemResult& sr);
    // The blocks and the End of a started system.
    void Blocks(DestSystem* sys, int number, const std::string& prefix, UpdateSystemResult& sr);

    UpdateRunOpened Open() const
    {
        if (device.open)
            return device.open();
        UpdateRunOpened opened;
        opened.status = ConnectManager.Open();
        if (opened.status == cConnectManager::Connected) {
            opened.btl = ConnectManager.BootVersion();
            opened.hw = ConnectManager.BootHardware();
        }
        return opened;
    }
    void Reset() const
    {
        if (device.reset)
            device.reset();
        else
            connect_reset_dest();
    }
    void Close() const
    {
        if (device.close)
            device.close();
        else
            ConnectManager.Close();
    }
    int Init(unsigned short& hardware, unsigned short& software) const
    {
        return device.init ? device.init(hardware, software)
                           : connect_start_update(hardware, software);
    }
    int Send(uint32_t address, unsigned char* data, int length) const
    {
        return device.send ? device.send(address, data, static_cast<unsigned short>(length))
                           : connect_snd_update(address, data, static_cast<unsigned short>(length));
    }
    int End(uint32_t checksum) const
    {
        return device.end ? device.end(checksum) : connect_end_update(checksum);
    }
    // Frames of the front end's own go over no link of the manager's.
    bool LinkClosed() const
    {
        if (device.closed)
            return device.closed();
        return !device.init && !device.send && !device.end && ConnectManager.LinkClosed();
    }

    const UpdateRunView& view;
    const UpdateRunDevice& device;
    const UpdateRunRecord& record;
    const int count;
    // Why the record could not be written; empty while it could.
    std::string recordError;
};

void Run::WriteRecord(const std::string& line)
{
    if (record.logPath.empty() || !recordError.empty())
        return;
    if (!run_record_append(record.logPath, line, &recordError).written)
        write_diag(view, "\nRun record not written: " + recordError);
}

UpdateRunHold Run::Held(const UpdateRunOpened& opened, const std::string& time, int attempt)
{
    if (!view.identified)
        return UpdateRunHold::Go;
    const UpdateRunHold hold = view.identified(opened.btl, opened.hw);
    if (hold == UpdateRunHold::WrongDevice)
        WriteRecord(run_record_wrong_device_line(record, time, opened.btl, opened.hw, attempt));
    return hold;
}

bool Run::OpenFirst(UpdateRunResult& result)
{
    const std::string time = run_record_time(std::time(nullptr));
    const UpdateRunOpened opened = Open();
    if (opened.status != cConnectManager::Connected) {
        // The connection manager has closed what it opened.
        Show("No connection, aboard");
        // A connect the user stopped is recorded as what it was.
        WriteRecord(run_record_line(record, time, opened.status, StopWanted()));
        result.outcome = UpdateRunOutcome::NoConnection;
        result.recordError = recordError;
        return false;
    }
    // A device that is not the one expected, or a dry run, ends the run
    // before any Start.
    const UpdateRunHold hold = Held(opened, time, 1);
    if (hold == UpdateRunHold::Go) {
        if (record.withStart)
            WriteRecord(run_record_start_line(record, run_record_time(std::time(nullptr)), count));
        return true;
    }
    result.outcome = hold == UpdateRunHold::WrongDevice ? UpdateRunOutcome::WrongDevice
                                                        : UpdateRunOutcome::DryRun;
    Reset();
    Close();
    result.recordError = recordError;
    return false;
}

bool Run::Reopen(int attempt)
{
    Close();
    const std::string time = run_record_time(std::time(nullptr));
    const UpdateRunOpened opened = Open();
    if (opened.status != cConnectManager::Connected) {
        interrupted = StopWanted();
        WriteRecord(run_record_line(record, time, opened.status, interrupted, attempt));
        linkDown = true;
        return false;
    }
    if (Held(opened, time, attempt) != UpdateRunHold::Go) {
        wrongDevice = true;
        return false;
    }
    return true;
}

UpdateSystemResult Run::Attempts(DestSystem* sys, int number)
{
    const int retries = record.retries > 0 ? record.retries : 0;
    UpdateSystemResult sr = System(sys, number, 1);
    for (int attempt = 2; attempt <= retries + 1 && worth_retry(sr) && !interrupted; attempt++) {
        if (view.retry)
            view.retry(number, attempt);
        // A device that answered with a refusal is still on the line;
        // anything else may have lost it: a fresh connection first, and
        // whatever answers it must be the device expected. A connection
        // that cannot be opened costs its attempt; the next one tries again.
        if (sr.code != ZqBus::AckMismatch) {
            if (!Reopen(attempt)) {
                if (interrupted || wrongDevice)
                    break;
                continue;
            }
            linkDown = false;
        } else if (device.settle) {
            device.settle();
        }
        sr = System(sys, number, attempt);
    }
    return sr;
}

bool Run::StillAnswers(const UpdateSystemResult& sr)
{
    if (!device.answers || linkDown || interrupted || wrongDevice)
        return true;
    if (sr.code != ZqBus::Timeout && sr.code != ZqBus::SendFailed)
        return true;
    silent = !device.answers();
    return !silent;
}

void Run::Finish(UpdateRunResult& result)
{
    result.recordError = recordError;
    if (wrongDevice) {
        // Another device than the one the run began with: nothing more is
        // written to it, and the run says so rather than "failed".
        result.outcome = UpdateRunOutcome::WrongDevice;
        Show("Update failed!");
    } else if (interrupted) {
        result.outcome = UpdateRunOutcome::Interrupted;
        Show("Update interrupted");
    } else {
        result.outcome = result.errors ? UpdateRunOutcome::Failed : UpdateRunOutcome::Finished;
        Show(result.errors ? "Update failed!" : "Update finish");
    }
    if (!linkDown)
        Reset();
    Close();
}

void Run::Fail(UpdateSystemResult& sr, UpdateSystemStatus status, int code, const char* diagText,
               const std::string& text)
{
    write_diag(view, diagText + std::to_string(code));
    Show(text);
    sr.status = status;
    sr.code = code;
    if (code == ZqBus::Timeout || code == ZqBus::SendFailed)
        sr.linkClosed = LinkClosed();
}

void Run::Stop(UpdateSystemResult& sr, const std::string& prefix)
{
    Show(prefix + "interrupted");
    interrupted = true;
    sr.status = UpdateSystemStatus::Interrupted;
    sr.code = UpdateSystemResult::Interrupted;
}

void Run::Frames(DestSystem* sys, int number, const std::string& prefix, UpdateSystemResult& sr,
                 bool& started)
{
    started = false;
    if (!all_deliverable(sys)) {
        Fail(sr, UpdateSystemStatus::NotDeliverable, UpdateSystemResult::NotDeliverable,
             "\nUpdate error ", prefix + "error (" + sr.name + ")");
        return;
    }
    if (StopWanted()) {
        Stop(sr, prefix);
        return;
    }
    if (!Start(prefix, sr))
        return;
    started = true;
    Blocks(sys, number, prefix, sr);
}

bool Run::Start(const std::string& prefix, UpdateSystemResult& sr)
{
    Show(prefix + "Init ");
    unsigned short hw = sr.hw;
    unsigned short sw = sr.sw;
    const int rc = Init(hw, sw);
    if (rc != ZqBus::Ok && StopWanted()) {
        // The wait was cut short by the stop, not refused by the device.
        Stop(sr, prefix);
        return false;
    }
    if (rc != ZqBus::Ok) {
        Fail(sr, UpdateSystemStatus::InitError, rc, "\nInit error ",
             prefix + "init error!" + (count > 1 ? " (" + sr.name + ")" : std::string()));
        return false;
    }
    // The identification after the start leaves the values as they were
    // passed when it fails, so values that read back unchanged count as
    // nothing reported. A device in update mode sets the update-mode bit
    // (15) in its hardware word, which no model's hardware version carries.
    sr.reported = hw != sr.hw || sw != sr.sw;
    if (sr.reported) {
        sr.btl = sw;
        sr.deviceHw = hw;
    }
    return true;
}

void Run::Blocks(DestSystem* sys, int number, const std::string& prefix, UpdateSystemResult& sr)
{
    sys->SetAdr(0);
    uint64_t sent = 0;
    int last = -1;
    unsigned char block[BlockRoom];
    for (;;) {
        if (StopWanted()) {
            Stop(sr, prefix);
            return;
        }
        uint32_t adr = 0;
        int len = 0;
        if (!next_block(*sys, adr, block, len)) {
            const int rc = End(sr.checksum);
            if (rc != ZqBus::Ok && StopWanted())
                Stop(sr, prefix);
            else if (rc != ZqBus::Ok)
                Fail(sr, UpdateSystemStatus::EndError, rc, "\nUpdate end error ",
                     prefix + "end error");
            else
                Show(prefix + "successful");
            return;
        }
        const int rc = Send(adr, block, len);
        if (rc != ZqBus::Ok && StopWanted()) {
            Stop(sr, prefix);
            return;
        }
        if (rc != ZqBus::Ok) {
            Fail(sr, UpdateSystemStatus::SendError, rc, "\nUpdate error ",
                 prefix + "error (" + sr.name + ")");
            return;
        }
        sr.blocks++;
        sent += static_cast<uint64_t>(len);
        if (view.progress)
            view.progress(number, sent, sr.bytes, sr.blocks);
        const int percent = update_run_percent(sent, sr.bytes);
        if (percent != last)
            Show(prefix + std::to_string(percent < 100 ? percent : 100) + "%");
        last = percent;
    }
}

UpdateSystemResult Run::System(DestSystem* sys, int number, int attempt)
{
    UpdateSystemResult sr;
    sr.attempt = attempt;
    sr.number = number;
    sr.count = count;
    sr.name = sys->Id(false);
    sr.hw = sys->HwVersion();
    sr.sw = sys->SwVersion();
    const int num = sys->Num();
    sr.bytes = num > 0 ? static_cast<uint32_t>(num) : 0;
    sr.checksum = sys->PrfSum();
    sr.time = run_record_time(std::time(nullptr));
    const int64_t begin = sys_now_ns();
    if (view.systemStart)
        view.systemStart(number, count, *sys);

    const std::string prefix = update_run_prefix(number, count);
    bool started = false;
    Frames(sys, number, prefix, sr, started);

    sr.seconds = sys_seconds_since(begin);
    sr.result = result_text(sr.status);
    sr.recordLine = run_record_line(record, sr);
    WriteRecord(sr.recordLine);
    if (view.systemEnd)
        view.systemEnd(sr);
    // The device finishes writing its flash before it takes the next start;
    // nothing was started after a refused start: no pause then.
    // A system stopped before its End leaves nothing to finish: the reset
    // follows at once.
    if (started && sr.status != UpdateSystemStatus::Interrupted)
        sys_sleep_ms(1000);
    return sr;
}

// What the front end left open: the file's digest and the run's id.
UpdateRunRecord completed_record(const UpdateRunRecord& given)
{
    UpdateRunRecord record = given;
    if (record.sha256.empty() && !record.file.empty()) {
        std::string error;
        sha256_file(record.file, &record.sha256, &error);
    }
    if (record.run.empty())
        record.run = random_hex(16);
    return record;
}

} // namespace

UpdateRunResult update_run(const std::list<DestSystem*>& systems, const UpdateRunView& view,
                           const UpdateRunRecord& record)
{
    return update_run(systems, view, UpdateRunDevice(), record);
}

UpdateRunResult update_run(const std::list<DestSystem*>& systems, const UpdateRunView& view,
                           const UpdateRunDevice& device, const UpdateRunRecord& given)
{
    UpdateRunResult result{UpdateRunOutcome::Busy, 0, {}, {}};
    // A callback dispatched from inside a run must not start a second one:
    // both would talk through the one bus object and its frame buffer.
    if (runActive)
        return result;
    ActiveGuard guard(view);
    if (view.begin)
        view.begin();

    const UpdateRunRecord record = completed_record(given);
    Run run(view, device, record, static_cast<int>(systems.size()));
    if (systems.empty()) {
        run.Show("No file?");
        result.outcome = UpdateRunOutcome::NoFile;
        return result;
    }
    if (!run.OpenFirst(result))
        return result;

    int number = 1;
    for (DestSystem* sys : systems) {
        const UpdateSystemResult sr = run.Attempts(sys, number);
        if (failed(sr))
            result.errors++;
        result.systems.push_back(sr);
        if (run.interrupted || run.linkDown || run.wrongDevice)
            break;
        // A device that stopped answering would hold every later system
        // for its Start's time-outs.
        if (number < static_cast<int>(systems.size()) && !run.StillAnswers(sr))
            break;
        number++;
    }
    // The systems after the last one the run came to were never started.
    if (result.systems.size() < systems.size())
        result.cut = run.Cut();
    run.Finish(result);
    return result;
}

std::string update_system_failure_text(const UpdateSystemResult& r)
{
    const std::string next = std::to_string(r.blocks + 1);
    const char* const checkLink =
        "; check the cable or network and that the device is powered, then write again";
    // A wait that met a closed link is no silence of the device.
    const bool failed =
        r.status != UpdateSystemStatus::Successful && r.status != UpdateSystemStatus::Interrupted;
    if (failed && r.linkClosed)
        return "the device closed the connection" +
            (r.blocks > 0 ? " after block " + std::to_string(r.blocks) : std::string()) + checkLink;
    switch (r.status) {
    case UpdateSystemStatus::Successful:
    case UpdateSystemStatus::Interrupted:
        return std::string();
    case UpdateSystemStatus::NotDeliverable:
        return "the image holds programmed bytes at the end of its flash range that no block "
               "can carry; nothing was sent (see `zq_update info`)";
    case UpdateSystemStatus::InitError:
        if (r.code == ZqBus::AckMismatch)
            return "the device refused to start the update of this system; check that the "
                   "update file is meant for this device";
        if (r.code == ZqBus::Timeout)
            return std::string("the device did not acknowledge the start within the time-out "
                               "(3 attempts)") +
                checkLink;
        break;
    case UpdateSystemStatus::SendError:
        if (r.code == ZqBus::AckMismatch)
            return "the device refused block " + next +
                "; check that the update file is meant for this device";
        if (r.code == ZqBus::Timeout)
            return "the device did not answer block " + next + " within the time-out" + checkLink;
        if (r.code == ZqBus::SendFailed)
            return "the connection was lost after block " + std::to_string(r.blocks) + checkLink;
        break;
    case UpdateSystemStatus::EndError:
        if (r.code == ZqBus::AckMismatch)
            return "the device rejected the image's checksum at the end; the device keeps its "
                   "old firmware or none, write again";
        if (r.code == ZqBus::Timeout)
            return std::string("the device did not confirm the end within the time-out") +
                checkLink;
        break;
    }
    if (r.code == ZqBus::SendFailed)
        return std::string("the connection was lost") + checkLink;
    return "the device link failed" + std::string(checkLink);
}

std::string update_run_cut_text(UpdateRunCut cut)
{
    switch (cut) {
    case UpdateRunCut::Complete:
        break;
    case UpdateRunCut::Stopped:
        return "the write was stopped";
    case UpdateRunCut::LinkLost:
        return "the connection could not be opened again";
    case UpdateRunCut::OtherDevice:
        return "another device answered";
    case UpdateRunCut::Silent:
        return "the device stopped answering";
    }
    return std::string();
}
