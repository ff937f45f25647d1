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

struct ActiveGuard {
    ActiveGuard() { runActive = true; }
    ~ActiveGuard() { runActive = false; }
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

UpdateRunResult update_run(const std::list<DestSystem*>& systems, const UpdateRunView& view,
                           const UpdateRunDevice& device)
{
    UpdateRunResult result{UpdateRunOutcome::Busy, 0, {}};
    // A callback dispatched from inside a run must not start a second one:
    // both would talk through the one bus object and its frame buffer.
    if (runActive)
        return result;
    ActiveGuard guard;

    auto show = [&view](const std::string& text) {
        if (view.show)
            view.show(text);
    };

    if (systems.empty()) {
        show("No file?");
        result.outcome = UpdateRunOutcome::NoFile;
        return result;
    }

    int opened = device.open ? device.open() : ConnectManager.Open();
    if (opened != ManagerConnected) {
        // The connection manager has closed what it opened.
        show("No connection, aboard");
        result.outcome = UpdateRunOutcome::NoConnection;
        return result;
    }

    const int count = (int)systems.size();
    int number = 1;
    std::string status;

    for (DestSystem* sys : systems) {
        const std::string prefix = update_run_prefix(number, count);
        const std::string name = sys->Id(false);
        UpdateSystemResult sr{name, UpdateSystemStatus::Successful, 0, 0};

        if (!allDeliverable(sys)) {
            writeDiag(view, "\nUpdate error " + std::to_string(UpdateRunNotDeliverable));
            status = prefix + "error (" + name + ")";
            show(status);
            result.errors++;
            sr.status = UpdateSystemStatus::NotDeliverable;
            sr.code = UpdateRunNotDeliverable;
            result.systems.push_back(sr);
            number++;
            continue;
        }

        status = prefix + "Init ";
        show(status);
        int rc = device.init ? device.init(sys->HwVersion(), sys->SwVersion())
                             : connect_init_update(sys->HwVersion(), sys->SwVersion());
        if (rc != BusOk) {
            status = prefix + "init error!";
            writeDiag(view, "\nInit error " + std::to_string(rc));
            if (count > 1)
                status += " (" + name + ")";
            show(status);
            result.errors++;
            sr.status = UpdateSystemStatus::InitError;
            sr.code = rc;
            result.systems.push_back(sr);
            number++;
            continue; // nothing was started: no pause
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
                status = prefix;
                rc = device.end ? device.end(sys->PrfSum()) : connect_end_update(sys->PrfSum());
                if (rc != BusOk) {
                    writeDiag(view, "\nUpdate end error " + std::to_string(rc));
                    status += "end error";
                    result.errors++;
                    sr.status = UpdateSystemStatus::EndError;
                    sr.code = rc;
                } else {
                    status += "successful";
                }
                show(status);
                break;
            }
            rc = device.send ? device.send(adr, block, (unsigned short)len)
                             : connect_snd_update(adr, block, (unsigned short)len);
            if (rc != BusOk) {
                writeDiag(view, "\nUpdate error " + std::to_string(rc));
                status = prefix + "error (" + name + ")";
                show(status);
                result.errors++;
                sr.status = UpdateSystemStatus::SendError;
                sr.code = rc;
                break;
            }
            sr.blocks++;
            sent += (uint64_t)len;
            int percent = update_run_percent(sent, size > 0 ? (uint64_t)size : 0);
            if (percent != last) {
                status = prefix + std::to_string(percent < 100 ? percent : 100) + "%";
                show(status);
            }
            last = percent;
        }
        result.systems.push_back(sr);
        // The device finishes writing its flash before it takes the next start.
        SysSleepMs(1000);
        number++;
    }

    result.outcome = result.errors ? UpdateRunOutcome::Failed : UpdateRunOutcome::Finished;
    show(result.errors ? "Update failed!" : "Update finish");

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
