// The connection manager against the simulated device (over TCP on a loopback
// address of its own, port 10001, and over a pseudo-terminal) and against
// small scripted devices for the sequences and faults the simulator does not
// play (exact serial switch, garbage, a dropped connection).
//
// Time: the device answers at once in these tests, so the pauses of the
// protocol are what would make them long. Most tests take them on the hybrid
// clock, where a pause costs no real time and is only recorded, while every
// wait for an answer keeps its real time-out. Tests where the device never
// answers properly run on the virtual clock instead.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Connect.h"
#include "ConnectManager.h"
#include "Descriptors.h"
#include "Frames.h"
#include "HexFiles.h"
#include "HybridClock.h"
#include "Pty.h"
#include "SimProcess.h"
#include "TcpPeer.h"
#include "VirtualTime.h"

namespace {

using Frames::Bytes;

size_t count_of(const std::vector<unsigned>& sleeps, unsigned ms)
{
    return static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), ms));
}

size_t count_of(const std::string& haystack, const std::string& needle)
{
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1))
        ++n;
    return n;
}

// Each Boot pauses 500 ms after every one of its 20 Start frames when the
// device does not report update mode: the number of probes made.
size_t probes_of_never_updating_device(const std::vector<unsigned>& sleeps)
{
    return count_of(sleeps, 500) / 20;
}

// ---------------------------------------------------------------------------
// A scripted device on a descriptor: the server side of a TCP connection or
// the master side of a pseudo-terminal.
// ---------------------------------------------------------------------------

enum class Behaviour {
    Update,        // reports update mode at once
    NeverUpdate,   // acknowledges boot Start frames, never reports update mode
    Silent,        // never answers
    Garbage,       // answers everything with random bytes, and keeps talking
    DropAfterText, // closes the line when "\nUPDATE\n" has come
};

using Frames::id_answer;

class FakeDevice {
public:
    FakeDevice(Behaviour behaviour) : behaviour(behaviour) { }
    ~FakeDevice() { Stop(); }

    // Serves fd on a thread until Stop (or until the line is dropped).
    void Serve(int fd, bool closeWhenDone)
    {
        ownsFd = closeWhenDone;
        this->fd = fd;
        // Never block on a line nobody reads any more (a talking device
        // whose host has gone), so that Stop always ends the thread.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        worker = std::thread([this] { Run(); });
    }
    void Stop()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
    }
    std::string Received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    // Waits until at least n bytes have come.
    std::string WaitReceived(size_t n, int timeoutMs = 2000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return received.size() >= n; });
        return received;
    }
    // The line was closed by the other side (or dropped by the device).
    bool Ended() const { return ended; }

private:
    void Answer(const Bytes& bytes)
    {
        // A host that has gone must not end the test process with SIGPIPE;
        // a full or closed line just loses the answer.
        write_all(fd, bytes);
    }
    void Run()
    {
        std::mt19937 random(7);
        Bytes pending;
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            int ready = poll(&p, 1, 2);
            if (behaviour == Behaviour::Garbage) {
                Bytes noise(48);
                for (uint8_t& b : noise)
                    b = static_cast<uint8_t>(random());
                Answer(noise);
            }
            if (ready <= 0)
                continue;
            uint8_t buf[1024];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    break; // peer closed (TCP) or the slave went away
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
                if (behaviour == Behaviour::DropAfterText &&
                    received.find("\nUPDATE\n") != std::string::npos) {
                    dropped = true;
                }
            }
            changed.notify_all();
            if (dropped) {
                close(fd);
                fd = -1;
                ownsFd = false;
                break;
            }
            pending.insert(pending.end(), buf, buf + n);
            Scan(pending);
        }
        if (ownsFd && fd != -1)
            close(fd);
        fd = -1;
        ended = true;
    }
    // Answers the identification queries and boot Start frames in the stream.
    void Scan(Bytes& pending)
    {
        size_t i = 0;
        while (i < pending.size()) {
            size_t left = pending.size() - i;
            const uint8_t* p = pending.data() + i;
            static const Bytes query = Frames::query();
            // Any Start frame, known by the header word it shares with this one.
            static const Bytes start = Frames::boot_start();
            if (left >= 4 && memcmp(p, query.data(), 4) == 0) {
                if (behaviour == Behaviour::Update)
                    Answer(id_answer(0x0100, 0x8001));
                else if (behaviour == Behaviour::NeverUpdate)
                    Answer(id_answer(0x0100, 0x0001));
                i += 4;
            } else if (left >= 12 && memcmp(p, start.data(), 4) == 0) {
                if (behaviour == Behaviour::Update || behaviour == Behaviour::NeverUpdate)
                    Answer(Frames::ack(0x1000));
                i += 12;
            } else if (left < 12 &&
                       (memcmp(p, query.data(), std::min<size_t>(left, 4)) == 0 ||
                        memcmp(p, start.data(), std::min<size_t>(left, 4)) == 0)) {
                break; // the rest of a frame is still to come
            } else {
                ++i;
            }
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(i));
    }

    Behaviour behaviour;
    int fd = -1;
    bool ownsFd = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> dropped{false};
    std::atomic<bool> ended{false};
    std::thread worker;
    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
};

// A scripted device behind a TCP listener on a loopback address of its own,
// port 10001. Serves one connection after another.
class FakeLanDevice {
public:
    explicit FakeLanDevice(Behaviour behaviour)
        : behaviour(behaviour), peer(SimProcess::NextLoopbackAddress(), 10001),
          address(peer.address)
    {
        acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~FakeLanDevice()
    {
        stop = true;
        acceptor.join();
    }
    // Bytes received on every connection so far, in order.
    std::string Received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all = finished;
        if (current)
            all += current->Received();
        return all;
    }
    int Connections() const { return connections; }
    // Whether the connection being served has been closed by the program.
    bool CurrentClosed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !current;
    }

private:
    Behaviour behaviour;
    TcpPeer peer;

public:
    const std::string address;

private:
    void AcceptLoop()
    {
        while (!stop) {
            if (peer.Accept(5) != -1) {
                const int fd = peer.Release();
                ++connections;
                Finish();
                std::lock_guard<std::mutex> lock(mutex);
                current.reset(new FakeDevice(behaviour));
                current->Serve(fd, true);
            }
            bool ended = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ended = current && current->Ended();
            }
            if (ended)
                Finish();
        }
        Finish();
    }
    void Finish()
    {
        std::unique_ptr<FakeDevice> done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = std::move(current);
        }
        if (done) {
            done->Stop();
            std::lock_guard<std::mutex> lock(mutex);
            finished += done->Received();
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::thread acceptor;
    std::mutex mutex;
    std::unique_ptr<FakeDevice> current;
    std::string finished;
};

// A pseudo-terminal whose slave the program opens by name, with a scripted
// device on the master.
class FakeSerialDevice {
public:
    explicit FakeSerialDevice(Behaviour behaviour) : device(behaviour), path(pty.path)
    {
        device.Serve(pty.TakeMaster(), true);
    }
    ~FakeSerialDevice() { device.Stop(); }
    speed_t Speed() { return pty.Speed(); }

private:
    Pty pty; // before the device: the slave outlives the device's thread

public:
    FakeDevice device;
    const std::string path;
};

// Whether the LAN port still holds a connection to `device`: a closed one
// shows as end of stream on the device's side.
bool wait_closed(FakeLanDevice& device)
{
    for (int i = 0; i < 200; ++i) {
        if (device.CurrentClosed())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool wait_for_count(const SimProcess& sim, const std::string& event, size_t n)
{
    for (int i = 0; i < 400; ++i) {
        if (sim.Events(event).size() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Waits until the device has received `n` probe texts; the count seen.
template <class Device> size_t probe_texts(Device& device, size_t n)
{
    size_t seen = 0;
    for (int i = 0; i < 400; ++i) {
        seen = count_of(device.Received(), "\nUPDATE\n");
        if (seen >= n)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seen;
}

bool serial_open()
{
    return Com.GetParameter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0;
}

// Sentinel bus functions: show whether the manager bound its adapters.
std::atomic<int> sentinelCalls{0};
int sentinel_rcv(unsigned char*, int)
{
    ++sentinelCalls;
    return -1;
}
int sentinel_snd(unsigned char*, int count)
{
    ++sentinelCalls;
    return count;
}

std::string quiet(std::function<void()> fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

bool parse_address(const std::string& text, unsigned char out[4])
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    memcpy(out, &a.s_addr, 4);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Remembered connection
// ---------------------------------------------------------------------------

TEST(ConnectManagerState, PortNameByConnectType)
{
    struct Case {
        const char* lan;
        const char* serial;
        int type;
        const char* name;
    };
    const Case cases[] = {
        {"", "", cConnectManager::TypeNone, ""},
        {"", "/dev/ttyUSB0", cConnectManager::TypeNone, "/dev/ttyUSB0"},
        {"10.0.0.7", "/dev/ttyUSB0", cConnectManager::TypeNone, "10.0.0.7"},
        {"10.0.0.7", "", cConnectManager::TypeNone, "10.0.0.7"},
        {"10.0.0.7", "/dev/ttyUSB0", cConnectManager::TypeSerial, "/dev/ttyUSB0"},
        {"10.0.0.7", "", cConnectManager::TypeSerial, ""},
        {"10.0.0.7", "/dev/ttyUSB0", cConnectManager::TypeLan, "10.0.0.7"},
        {"", "/dev/ttyUSB0", cConnectManager::TypeLan, ""},
    };
    for (const Case& c : cases) {
        cConnectManager m;
        m.SetPortName(c.lan, true);
        m.SetPortName(c.serial, false);
        EXPECT_EQ(m.LastConnection(), cConnectManager::TypeNone) << "SetPortName changed the type";
        m.SetConnectType(c.type);
        EXPECT_EQ(m.GetPortName(), c.name) << c.lan << " / " << c.serial << " type " << c.type;
    }
}

TEST(ConnectManagerState, OnlySerialAndLanTypesAreTaken)
{
    cConnectManager m;
    const int none = cConnectManager::TypeNone;
    const int serial = cConnectManager::TypeSerial;
    const int lan = cConnectManager::TypeLan;
    const struct {
        int set;
        int after;
    } steps[] = {{none, none}, {3, none},  {serial, serial}, {none, serial}, {3, serial},
                 {-1, serial}, {lan, lan}, {none, lan},      {99, lan},      {serial, serial}};
    for (const auto& s : steps) {
        m.SetConnectType(s.set);
        EXPECT_EQ(m.LastConnection(), s.after) << "after SetConnectType(" << s.set << ")";
    }
}

TEST(ConnectManagerState, OpenWithoutConnectTypeTouchesNoPort)
{
    FakeSerialDevice serial(Behaviour::Silent);
    ASSERT_EQ(Com.Open(serial.path, ZQ_SPEED_115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    FakeLanDevice lan(Behaviour::Silent);
    ASSERT_EQ(Lan.Connect(lan.address.c_str(), 10001, 0.9), LanPort::Connected);

    cConnectManager m;
    m.SetPortName(serial.path, false);
    m.SetPortName(lan.address, true);
    EXPECT_EQ(m.Open(), cConnectManager::NoConnectType);
    EXPECT_EQ(m.LastConnection(), cConnectManager::TypeNone);
    EXPECT_TRUE(serial_open());
    EXPECT_EQ(Lan.Write("x", 1), 1);
    m.Close(); // type 0 closes nothing either
    EXPECT_TRUE(serial_open());
    EXPECT_EQ(Lan.Write("y", 1), 1);
    Com.Close();
    Lan.Close();
}

TEST(ConnectManagerState, ResetReturnsToTheStartState)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        FakeSerialDevice serial(Behaviour::Silent);
        ASSERT_EQ(Com.Open(serial.path, ZQ_SPEED_115200, 8, 1, 'N', 'N'), 0);
        FakeLanDevice lan(Behaviour::Silent);
        ASSERT_EQ(Lan.Connect(lan.address.c_str(), 10001, 0.9), 1);
        cConnectManager m;
        m.SetPortName(serial.path, false);
        m.SetPortName(lan.address, true);
        m.SetConnectType(type);

        m.Reset();

        EXPECT_EQ(m.LastConnection(), 0);
        EXPECT_EQ(m.GetPortName(), "");
        // Both ports closed, whichever the type named.
        EXPECT_FALSE(serial_open());
        EXPECT_EQ(Lan.Write("x", 1), -1);
        EXPECT_EQ(m.Open(), -6);
    }
}

// ---------------------------------------------------------------------------
// LAN
// ---------------------------------------------------------------------------

TEST(ConnectManagerLan, NothingListeningLeavesNoConnection)
{
    std::string address = SimProcess::NextLoopbackAddress();
    unsigned char a[4];
    ASSERT_TRUE(parse_address(address, a));
    cConnectManager m;
    m.SetPortName(SimProcess::NextLoopbackAddress(), true); // nothing listens there either
    m.SetConnectType(cConnectManager::TypeLan);
    Zqb.Open(sentinel_rcv, sentinel_snd);
    sentinelCalls = 0;

    int result = 0;
    std::string err = quiet([&] { result = m.OpenLanPort(a[0], a[1], a[2], a[3]); });
    EXPECT_EQ(result, cConnectManager::ConnectFailed);
    EXPECT_EQ(err, std::string("LanPort::Connect failed: ") + strerror(ECONNREFUSED) + "\n");
    EXPECT_EQ(m.LastConnection(), cConnectManager::TypeNone);
    EXPECT_EQ(m.GetPortName(), "");
    EXPECT_EQ(m.Open(), cConnectManager::NoConnectType)
        << "the failed connect must not be remembered";

    // The bus still holds the functions bound before: no adapter was bound.
    Zqb.SwitchToZqb();
    EXPECT_GT(sentinelCalls, 0);

    // The same through the text form and through Open.
    m.SetPortName(address, true);
    m.SetConnectType(cConnectManager::TypeLan);
    err = quiet([&] { result = m.Open(); });
    EXPECT_EQ(result, cConnectManager::ConnectFailed);
    EXPECT_EQ(m.LastConnection(), cConnectManager::TypeNone);
    err = quiet([&] { result = m.OpenLanPort(address); });
    EXPECT_EQ(result, cConnectManager::ConnectFailed);
}

TEST(ConnectManagerLan, TestOnlyProbeConnectsAndClosesAgain)
{
    HybridClock clock;
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--boot-starts", "0"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    unsigned char a[4];
    ASSERT_TRUE(parse_address(sim.Address(), a));

    EXPECT_EQ(ConnectManager.OpenLanPort(a[0], a[1], a[2], a[3]), cConnectManager::Connected);
    EXPECT_EQ(ConnectManager.LastConnection(), cConnectManager::TypeLan);
    EXPECT_EQ(ConnectManager.GetPortName(), sim.Address());
    EXPECT_TRUE(sim.WaitForEvent("disconnect")) << "the test-only probe left the port open";
    std::string dest;
    unsigned short port = 0;
    Lan.GetDest(&dest, &port);
    EXPECT_EQ(port, 10001);

    // Open connects again to the remembered address and keeps the port.
    EXPECT_EQ(ConnectManager.Open(), cConnectManager::Connected);
    EXPECT_EQ(ConnectManager.LastConnection(), cConnectManager::TypeLan);
    EXPECT_EQ(ConnectManager.GetPortName(), sim.Address());
    unsigned short version = 0, hardware = 0;
    EXPECT_EQ(Zqb.Id(&version, &hardware), ZqBus::Ok) << "the port did not stay open";
    EXPECT_EQ(version, 0x0100);
    EXPECT_TRUE(hardware & 0x8000);
    EXPECT_EQ(sim.Events("connect").size(), 2u);

    // A second Open replaces the connection.
    EXPECT_EQ(ConnectManager.Open(), cConnectManager::Connected);
    EXPECT_EQ(sim.Events("connect").size(), 3u);

    ConnectManager.Close();
    EXPECT_EQ(ConnectManager.LastConnection(), cConnectManager::TypeLan);
    EXPECT_EQ(ConnectManager.GetPortName(), sim.Address());
    EXPECT_TRUE(wait_for_count(sim, "disconnect", 3)) << "Close left the port open";
}

// A front end's probe reports what the device said about itself.
TEST(ConnectManagerLan, SuccessfulProbeKeepsTheReportedIdentity)
{
    HybridClock clock;
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp,
                   {"--boot-starts", "1", "--btl-version", "0x0123", "--hw-word", "0x0042"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    cConnectManager m;
    EXPECT_EQ(m.BootVersion(), 0);
    EXPECT_EQ(m.BootHardware(), 0);

    testing::internal::CaptureStdout(); // a loaded machine can stretch a wait past 0.5 s
    EXPECT_EQ(m.OpenLanPort(sim.Address()), cConnectManager::Connected);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.BootVersion(), 0x0123);
    EXPECT_EQ(m.BootHardware(), 0x8042) << "the identification after the boot requests";
    m.Close();
    EXPECT_EQ(m.BootVersion(), 0x0123) << "Close forgets nothing";
    EXPECT_EQ(m.BootHardware(), 0x8042);

    // The next open starts without them, whatever it comes to.
    EXPECT_EQ(m.OpenLanPort(cConnectManager::ConnectFailed, false), cConnectManager::ConnectFailed);
    EXPECT_EQ(m.BootVersion(), 0);
    EXPECT_EQ(m.BootHardware(), 0);
}

TEST(ConnectManagerLan, DeviceNeverInUpdateModeIsProbedFiveTimes)
{
    HybridClock clock;
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, {"--never-update"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    cConnectManager m;
    EXPECT_EQ(m.OpenLanPort(sim.Address()), cConnectManager::DeviceNotFound);
    EXPECT_EQ(probes_of_never_updating_device(HybridClock::Sleeps()), 5u);
    EXPECT_EQ(sim.Events("boot-start").size(), 100u);
    EXPECT_EQ(m.LastConnection(), cConnectManager::TypeNone);
    EXPECT_EQ(m.GetPortName(), "");
    EXPECT_TRUE(sim.WaitForEvent("disconnect")) << "port left open";
}

TEST(ConnectManagerLan, DeviceTalkingGarbageFailsInBoundedTime)
{
    FakeLanDevice device(Behaviour::Garbage);
    VirtualTime vt;
    // 1 ms per reading: the loops never wait long for garbage, yet the last
    // probe stays on the line long enough (in real time) for the device to
    // read it before the close, whose reset would discard it unread.
    vt.SetClockStep(1000000);
    cConnectManager m;
    EXPECT_EQ(m.OpenLanPort(device.address), cConnectManager::DeviceNotFound);
    EXPECT_EQ(m.LastConnection(), cConnectManager::TypeNone);
    EXPECT_TRUE(wait_closed(device));
    EXPECT_EQ(probe_texts(device, 5), 5u);
    EXPECT_LT(vt.Elapsed(), 60.0);
}

TEST(ConnectManagerLan, DeviceDroppingTheConnectionFailsInBoundedTime)
{
    FakeLanDevice device(Behaviour::DropAfterText);
    VirtualTime vt;
    cConnectManager m;
    EXPECT_EQ(m.OpenLanPort(device.address), cConnectManager::DeviceNotFound);
    EXPECT_EQ(m.LastConnection(), cConnectManager::TypeNone);
    EXPECT_EQ(device.Connections(), 1);
    EXPECT_LT(vt.Elapsed(), 60.0);
    // The port is closed: a later write reaches no socket.
    EXPECT_EQ(Lan.Write("x", 1), LanPort::Failed);
}

// ---------------------------------------------------------------------------
// Serial
// ---------------------------------------------------------------------------

namespace {

// What the program had sent, and the line speed, at each of its first pauses.
struct SwitchStep {
    unsigned ms;
    std::string sent;
    speed_t speed;
};
FakeSerialDevice* switchDevice = nullptr;
std::vector<SwitchStep> switchSteps;

void record_switch_step(unsigned ms)
{
    if (switchSteps.size() >= 4)
        return;
    // The program is held in this pause: what it wrote before is on its way
    // to the device, and the speed cannot change meanwhile.
    static const size_t expected[] = {8, 8, 10, 18};
    std::string sent = switchDevice->device.WaitReceived(expected[switchSteps.size()], 1000);
    switchSteps.push_back({ms, sent, switchDevice->Speed()});
}

} // namespace

TEST(ConnectManagerSerial, SwitchTextsGoOutAtTheirSpeedsBeforeAnyFrame)
{
    FakeSerialDevice device(Behaviour::Update);
    switchDevice = &device;
    switchSteps.clear();
    HybridClock clock;
    HybridClock::OnSleep(record_switch_step);

    EXPECT_EQ(ConnectManager.OpenSerialPort(device.path, false), cConnectManager::Connected);
    ASSERT_EQ(switchSteps.size(), 4u);
    EXPECT_EQ(switchSteps[0].ms, 20u);
    EXPECT_EQ(switchSteps[0].sent, "\nUpdate\n");
    EXPECT_EQ(switchSteps[0].speed, static_cast<speed_t>(B9600));
    EXPECT_EQ(switchSteps[1].ms, 2u);
    EXPECT_EQ(switchSteps[1].sent, "\nUpdate\n");
    EXPECT_EQ(switchSteps[1].speed, static_cast<speed_t>(B115200));
    EXPECT_EQ(switchSteps[2].ms, 10u);
    EXPECT_EQ(switchSteps[2].sent, "\nUpdate\n  ");
    EXPECT_EQ(switchSteps[2].speed, static_cast<speed_t>(B115200));
    EXPECT_EQ(switchSteps[3].ms, 200u); // the probe's own text, still no frame
    EXPECT_EQ(switchSteps[3].sent, "\nUpdate\n  \nUPDATE\n");

    // The connection stays open for the caller.
    EXPECT_TRUE(serial_open());
    EXPECT_EQ(ConnectManager.LastConnection(), cConnectManager::TypeSerial);
    EXPECT_EQ(ConnectManager.GetPortName(), device.path);
    EXPECT_EQ(ConnectManager.BootVersion(), 0x0100);
    EXPECT_EQ(ConnectManager.BootHardware(), 0x8001);
    unsigned short version = 0, hardware = 0;
    EXPECT_EQ(Zqb.Id(&version, &hardware), ZqBus::Ok);
    EXPECT_EQ(hardware, 0x8001);

    // Test only: connected, then closed; the type stays.
    EXPECT_EQ(ConnectManager.OpenSerialPort(device.path, true), cConnectManager::Connected);
    EXPECT_FALSE(serial_open());
    EXPECT_EQ(ConnectManager.LastConnection(), cConnectManager::TypeSerial);
    switchDevice = nullptr;
}

TEST(ConnectManagerSerial, PortThatCannotBeOpenedClearsTheConnection)
{
    HexFiles::TempFile file("", "zq_cm_test");
    ASSERT_TRUE(file.Ok());
    for (const std::string& name :
         {std::string("/dev/does-not-exist-zq"), file.Path(), std::string(4000, 'a')}) {
        cConnectManager m;
        m.SetPortName("/dev/ttyUSB7", false);
        m.SetConnectType(cConnectManager::TypeSerial);
        EXPECT_EQ(m.OpenSerialPort(name, false), cConnectManager::PortNotOpened);
        EXPECT_EQ(m.LastConnection(), cConnectManager::TypeNone);
        EXPECT_EQ(m.GetPortName(), "");
        EXPECT_FALSE(serial_open());
    }
    struct stat st { };
    ASSERT_EQ(stat(file.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the switch text was written into a plain file";
}

TEST(ConnectManagerSerial, DeviceNeverInUpdateModeIsProbedThreeTimes)
{
    HybridClock clock;
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Pty, {"--never-update"});
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    cConnectManager m;
    EXPECT_EQ(m.OpenSerialPort(sim.PtyPath(), false), cConnectManager::DeviceNotFound);
    EXPECT_EQ(probes_of_never_updating_device(HybridClock::Sleeps()), 3u);
    EXPECT_EQ(sim.Events("boot-start").size(), 60u);
    EXPECT_EQ(m.LastConnection(), cConnectManager::TypeNone);
    EXPECT_EQ(m.GetPortName(), "");
    EXPECT_FALSE(serial_open());
}

TEST(ConnectManagerSerial, SilentOrGarbageDeviceFailsInBoundedTime)
{
    for (Behaviour b : {Behaviour::Silent, Behaviour::Garbage, Behaviour::DropAfterText}) {
        SCOPED_TRACE(static_cast<int>(b));
        FakeSerialDevice device(b);
        VirtualTime vt;
        vt.SetClockStep(1000000);
        cConnectManager m;
        EXPECT_EQ(m.OpenSerialPort(device.path, false), cConnectManager::DeviceNotFound);
        EXPECT_EQ(m.LastConnection(), cConnectManager::TypeNone);
        EXPECT_FALSE(serial_open());
        EXPECT_LT(vt.Elapsed(), 60.0);
        if (b != Behaviour::DropAfterText) {
            EXPECT_EQ(probe_texts(device.device, 3), 3u);
        }
    }
}
