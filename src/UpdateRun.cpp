#include "UpdateRun.h"

#include <cstdio>

#include "Connect.h"
#include "ConnectManager.h"
#include "DestSystem.h"
#include "SysTime.h"

namespace {

// Room offered to MemSim::Get: the largest block a Block frame carries.
const int BlockRoom = 256;

// The connection manager's status for a connection that is open and whose
// device reports update mode.
const int ManagerConnected = 1;

// What the bus and the wrappers return for an accepted command.
const int BusOk = 0;

bool runActive = false;

// The view of the run in progress, for the bus's progress function (a plain
// function without a context of its own).
const UpdateRunView* dotView = nullptr;

void runDot()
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
        connect_set_progress(runDot);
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
bool allDeliverable(DestSystem* sys)
{
    // Without a buffer the image could not be built: an update would erase
    // the device and end with a checksum of nothing.
    if (!sys->Data() || sys->Size() == 0)
        return false;
    return sys->NumUndelivered() == 0;
}

void writeDiag(const UpdateRunView& view, const std::string& line)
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

int update_run_percent(uint64_t sent, uint64_t size)
{
    if (size == 0)
        return 100;
    uint64_t p = sent * 100 / size;
    return p > 0x7FFFFFFF ? 0x7FFFFFFF : (int)p;
}

namespace {

// What the systems of one run share.
class Run {
public:
    Run(const UpdateRunView& view, const UpdateRunDevice& device, int count)
        : view(view), device(device), count(count)
    { }

    void show(const std::string& text) const
    {
        if (view.show)
            view.show(text);
    }

    // Writes one system's image into the device; the system is number
    // `number` (1-based) of the run.
    UpdateSystemResult system(DestSystem* sys, int number);

    int errors = 0;

private:
    // Ends a system that failed: the diagnostic line with its code, the
    // field's text, one more error, and the status and code of the result.
    void fail(UpdateSystemResult& sr, UpdateSystemStatus status, int code, const char* diagText,
              const std::string& text);

    int init(DestSystem* sys) const
    {
        return device.init ? device.init(sys->HwVersion(), sys->SwVersion())
                           : connect_init_update(sys->HwVersion(), sys->SwVersion());
    }
    int send(uint32_t address, unsigned char* data, int length) const
    {
        return device.send ? device.send(address, data, (unsigned short)length)
                           : connect_snd_update(address, data, (unsigned short)length);
    }
    int end(uint32_t checksum) const
    {
        return device.end ? device.end(checksum) : connect_end_update(checksum);
    }

    const UpdateRunView& view;
    const UpdateRunDevice& device;
    const int count;
};

void Run::fail(UpdateSystemResult& sr, UpdateSystemStatus status, int code, const char* diagText,
               const std::string& text)
{
    writeDiag(view, diagText + std::to_string(code));
    show(text);
    errors++;
    sr.status = status;
    sr.code = code;
}

UpdateSystemResult Run::system(DestSystem* sys, int number)
{
    const std::string prefix = update_run_prefix(number, count);
    const std::string name = sys->Id(false);
    UpdateSystemResult sr{name, UpdateSystemStatus::Successful, BusOk, 0};

    if (!allDeliverable(sys)) {
        fail(sr, UpdateSystemStatus::NotDeliverable, UpdateRunNotDeliverable, "\nUpdate error ",
             prefix + "error (" + name + ")");
        return sr;
    }

    show(prefix + "Init ");
    int rc = init(sys);
    if (rc != BusOk) {
        // Nothing was started: no pause.
        fail(sr, UpdateSystemStatus::InitError, rc, "\nInit error ",
             prefix + "init error!" + (count > 1 ? " (" + name + ")" : std::string()));
        return sr;
    }

    const int size = sys->Num();
    sys->SetAdr(0);
    uint64_t sent = 0;
    int last = -1;
    unsigned char block[BlockRoom];
    for (;;) {
        uint32_t adr = 0;
        int len = BlockRoom;
        if (!sys->Get(&adr, block, &len)) {
            rc = end(sys->PrfSum());
            if (rc != BusOk)
                fail(sr, UpdateSystemStatus::EndError, rc, "\nUpdate end error ",
                     prefix + "end error");
            else
                show(prefix + "successful");
            break;
        }
        rc = send(adr, block, len);
        if (rc != BusOk) {
            fail(sr, UpdateSystemStatus::SendError, rc, "\nUpdate error ",
                 prefix + "error (" + name + ")");
            break;
        }
        sr.blocks++;
        sent += (uint64_t)len;
        int percent = update_run_percent(sent, size > 0 ? (uint64_t)size : 0);
        if (percent != last)
            show(prefix + std::to_string(percent < 100 ? percent : 100) + "%");
        last = percent;
    }
    // The device finishes writing its flash before it takes the next start.
    SysSleepMs(1000);
    return sr;
}

} // namespace

UpdateRunResult update_run(const std::list<DestSystem*>& systems, const UpdateRunView& view,
                           const UpdateRunDevice& device)
{
    UpdateRunResult result{UpdateRunOutcome::Busy, 0, {}};
    // A callback dispatched from inside a run must not start a second one:
    // both would talk through the one bus object and its frame buffer.
    if (runActive)
        return result;
    ActiveGuard guard(view);

    Run run(view, device, (int)systems.size());

    if (systems.empty()) {
        run.show("No file?");
        result.outcome = UpdateRunOutcome::NoFile;
        return result;
    }

    int opened = device.open ? device.open() : ConnectManager.Open();
    if (opened != ManagerConnected) {
        // The connection manager has closed what it opened.
        run.show("No connection, aboard");
        result.outcome = UpdateRunOutcome::NoConnection;
        return result;
    }

    int number = 1;
    for (DestSystem* sys : systems)
        result.systems.push_back(run.system(sys, number++));

    result.errors = run.errors;
    result.outcome = result.errors ? UpdateRunOutcome::Failed : UpdateRunOutcome::Finished;
    run.show(result.errors ? "Update failed!" : "Update finish");

    if (device.reset)
        device.reset();
    else
        connect_reset_dest();
    if (device.close)
        device.close();
    else
        ConnectManager.Close();
    return result;
}
