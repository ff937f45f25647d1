// The ports under stress: a LAN peer that closes in the middle of a frame,
// resets the connection or sends more than was asked for; a pseudo-terminal
// whose device side goes away in the middle of an update. Through the ports
// directly, through the bus on the program's own adapters, and through a whole
// update run against a scripted device. Every case must end in bounded time
// with the result the run turns into its error text, never spin without end,
// crash or report a write that did not happen.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Connect.h"
#include "ConnectManager.h"
#include "Descriptors.h"
#include "DestSystem.h"
#include "Frames.h"
#include "HexFiles.h"
#include "HybridClock.h"
#include "LanPort.h"
#include "Pty.h"
#include "RunTexts.h"
#include "SerialPort.h"
#include "SimProcess.h"
#include "SysTime.h"
#include "SystemList.h"
#include "TcpPeer.h"
#include "UpdateFile.h"
#include "UpdateRun.h"
#include "VirtualTime.h"
#include "zqb.h"

namespace {

using Frames::Bytes;
using Frames::get32;

// The identification answer of a device in update mode, boot loader 7,
// hardware word 0x8001.
Bytes ident_answer()
{
    return Frames::id_answer(7, 0x8001);
}

// ---------------------------------------------------------------------------
// LAN port and bus directly

// The peer sends part of a frame, then closes or resets the connection. The
// wait ends with the bus's time-out (in virtual time: a dead connection
// answers at once, the port pauses between its reads), and nothing that
// arrived is taken for an answer.
TEST(LanStress, PeerGoesAwayMidFrame)
{
    const Bytes answer = ident_answer();
    for (bool reset : {false, true}) {
        for (size_t part : {0u, 1u, 2u, 3u, 4u, 8u, 11u}) {
            SCOPED_TRACE(std::string(reset ? "reset" : "closed") + " after " +
                         std::to_string(part) + " bytes");
            TcpPeer peer;
            ASSERT_EQ(Lan.Connect("127.0.0.1", peer.port, 0.9), LanPort::Connected);
            ASSERT_NE(peer.Accept(), -1);
            peer.Send(answer, part);
            peer.ClosePeer(reset);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

            VirtualTime vt;
            Zqb.Open(connect_lan_rcv, connect_lan_snd);
            unsigned short v = 0xAAAA, h = 0xBBBB;
            EXPECT_EQ(Zqb.Id(&v, &h), ZqBus::Timeout);
            EXPECT_EQ(v, 0xAAAA);
            EXPECT_EQ(h, 0xBBBB);
            // The wait's 0.5 s, and at most one more inactivity wait of the
            // port behind it.
            EXPECT_GE(vt.Elapsed(), 0.5);
            EXPECT_LT(vt.Elapsed(), 0.5 + 0.5 + 0.1);
            // Later exchanges on the dead connection fail the same way.
            const int end = Zqb.UpdateEnd(0x11223344);
            EXPECT_TRUE(end == ZqBus::Timeout || end == ZqBus::SendFailed) << end;
            Lan.Close();
        }
    }
}

// A peer that sends far more than was asked for: each read takes exactly what
// it asked for (the buffer holds the count and its terminator, nothing more),
// and the rest waits, in order, for the next read.
TEST(LanStress, MoreThanAskedStaysForTheNextRead)
{
    TcpPeer peer;
    LanPort lan;
    ASSERT_EQ(lan.Connect("127.0.0.1", peer.port, 0.9), LanPort::Connected);
    ASSERT_NE(peer.Accept(), -1);
    Bytes stream;
    for (int i = 0; i < 1000; i++)
        stream.push_back(static_cast<uint8_t>(i * 13 + 5));
    peer.Send(stream);

    Bytes got;
    size_t sizes[] = {4, 1, 12, 268, 7, 100};
    for (size_t k = 0; got.size() < stream.size(); k++) {
        const int want = static_cast<int>(std::min(sizes[k % 6], stream.size() - got.size()));
        std::unique_ptr<char[]> buf(
            new char[static_cast<size_t>(want) + 1]); // exactly what the port may touch
        int n = k % 2 ? lan.Read(buf.get(), want, 0.5) : lan.Read(buf.get(), want);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, want);
        EXPECT_EQ(buf[size_t(n)], '\0');
        got.insert(got.end(), buf.get(), buf.get() + n);
    }
    EXPECT_EQ(got, stream);
}

// The bus's LAN adapter, asked for more than a frame, takes no more than a
// frame and leaves the rest for later.
TEST(LanStress, AdapterTakesAtMostAFrame)
{
    TcpPeer peer;
    ASSERT_EQ(Lan.Connect("127.0.0.1", peer.port, 0.9), LanPort::Connected);
    ASSERT_NE(peer.Accept(), -1);
    Bytes stream;
    for (int i = 0; i < 1000; i++)
        stream.push_back(static_cast<uint8_t>(i * 31 + 1));
    peer.Send(stream);
    std::vector<unsigned char> big(1000);
    int n = connect_lan_rcv(big.data(), 1000);
    const int frame = ZqBus::FrameSize;
    ASSERT_EQ(n, frame);
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + n, stream.begin()));
    n = connect_lan_rcv(big.data(), 4);
    ASSERT_EQ(n, 4);
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 4, stream.begin() + frame));
    Lan.Close();
}

// An answer followed by a flood of bytes: the answer is taken, the rest is
// dropped by the next wait until the frame it waits for, which is found.
TEST(LanStress, AnswerFollowedByAFlood)
{
    TcpPeer peer;
    ASSERT_EQ(Lan.Connect("127.0.0.1", peer.port, 0.9), LanPort::Connected);
    ASSERT_NE(peer.Accept(), -1);
    Zqb.Open(connect_lan_rcv, connect_lan_snd);

    Bytes flood = ident_answer();
    for (int i = 0; i < 700; i++)
        flood.push_back(static_cast<uint8_t>(0x20 + i % 90)); // no frame start in it
    // Frames the next wait does not wait for, whole and cut.
    Bytes other = Frames::ack(0x1001);
    flood.insert(flood.end(), other.begin(), other.end());
    Bytes refusal = Frames::ack(0x1001, true);
    flood.insert(flood.end(), refusal.begin(), refusal.end());
    flood.push_back(0x13);
    flood.push_back(0x55);
    Bytes ack = Frames::ack(0x1002);
    flood.insert(flood.end(), ack.begin(), ack.end());
    peer.Send(flood);

    unsigned short v = 0, h = 0;
    ASSERT_EQ(Zqb.Id(&v, &h), ZqBus::Ok);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(h, 0x8001);
    EXPECT_EQ(Zqb.UpdateEnd(0x01020304), ZqBus::Ok);
    Lan.Close();
}

// A peer that trickles, a byte at a time, slower than nothing but faster than
// the bus's 0.5-s wait: noise that never forms a frame, or a real answer sent
// one byte every 0.45 s. Either way the wait ends at its time-out, not once
// the port has collected what it asked for (the 12 bytes of an answer, more
// than five seconds at that pace).
TEST(LanStress, TricklingPeerCannotStretchAWait)
{
    struct Case {
        const char* what;
        Bytes bytes; // sent one by one, over and over
        int gapMs;
    } cases[] = {
        {"noise every 0.1 s", Bytes{0x55}, 100},
        {"an answer every 0.45 s", ident_answer(), 450},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpPeer peer;
        ASSERT_EQ(Lan.Connect("127.0.0.1", peer.port, 0.9), LanPort::Connected);
        ASSERT_NE(peer.Accept(), -1);
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            for (size_t i = 0; !stop; i = (i + 1) % c.bytes.size()) {
                if (!write_all(peer.conn, Bytes{c.bytes[i]}))
                    break;
                for (int waited = 0; waited < c.gapMs && !stop; waited += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        Zqb.Open(connect_lan_rcv, connect_lan_snd);
        Zqb.SetTimeout(0.5f);
        const auto t0 = std::chrono::steady_clock::now();
        unsigned short v = 0, h = 0;
        const int r = Zqb.Id(&v, &h);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stop = true;
        trickle.join();
        EXPECT_EQ(r, ZqBus::Timeout);
        EXPECT_GE(took, 0.5);
        // Generous for a loaded machine, far below the seconds of collecting.
        EXPECT_LT(took, 1.5);
        Lan.Close();
    }
}

// ---------------------------------------------------------------------------
// Serial port and bus on a pseudo-terminal whose device side goes away

// Every operation on a line whose other end is gone returns at once or at
// its time-out, with its failure value.
TEST(SerialStress, OperationsAfterTheLineWentAway)
{
    Pty pty;
    SerialPort port;
    ASSERT_EQ(port.Open(pty.path, ZQ_SPEED_115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    pty.Send(ident_answer(), 5);
    pty.CloseMaster();

    VirtualTime vt;
    unsigned char buf[300];
    for (int i = 0; i < 100; i++)
        EXPECT_LE(port.ReadB(buf, 12), 5); // at most what was on its way; never blocks
    EXPECT_LE(port.ReadB(buf, 12), 0);
    // The timed reads end at once: nothing more can come.
    const double t0 = vt.Elapsed();
    EXPECT_EQ(port.ReadB(buf, 12, 0.5, 12), SerialPort::Failed);
    port.Flush();
    std::string text = "kept";
    EXPECT_EQ(port.Read(&text, 0.3, '\n', 0), SerialPort::Failed);
    EXPECT_EQ(text, "");
    EXPECT_LT(vt.Elapsed() - t0, 0.01);
    Bytes query = Frames::query();
    EXPECT_LT(port.WriteB(query.data(), 4), 4);
    EXPECT_LT(port.Write("\n*RST\n"), 6);
    port.Close();
    EXPECT_EQ(port.GetParameter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

double cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
        static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The device side hangs up while the bus waits on the real clock: the line
// then reports its hang-up at once to every look, and a wait that answered
// each look with the next one would burn the processor until its time-out.
// The bus still waits out its time-out (its result is a time-out), pausing
// between looks; the port's own timed reads end at once. The CPU bound is
// generous: a spinning wait takes about as much CPU as its time-out on an
// idle machine, and still a fifth of it on one shared with other work.
TEST(SerialStress, HangUpMidWaitDoesNotSpin)
{
    Pty pty;
    ASSERT_EQ(Com.Open(pty.path, ZQ_SPEED_115200, 8, 1, 'N', 'N'), SerialPort::Ok);
    Zqb.Open(connect_rs232_rcv, connect_rs232_snd);
    Zqb.SetTimeout(2.0f);
    std::thread hangUp([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pty.CloseMaster();
    });
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    unsigned short v = 0, h = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zqb.Id(&v, &h), ZqBus::Timeout);
    testing::internal::GetCapturedStdout();
    const double cpu = cpu_seconds() - cpu0;
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    hangUp.join();
    Zqb.SetTimeout(0.5f);
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 10.0);
    EXPECT_LT(cpu, 0.1 * took) << "the wait spun: " << cpu << " s CPU in " << took << " s";
    RecordProperty("hangup_wait_cpu_ms", static_cast<int>(cpu * 1000));

    unsigned char buf[16];
    std::string text = "kept";
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(Com.ReadB(buf, 12, 5.0, 12), SerialPort::Failed);
    EXPECT_EQ(Com.Read(&text, 5.0, '\n', 0), SerialPort::Failed);
    EXPECT_EQ(text, "");
    Com.Flush();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), 2.0)
        << "a timed read waited for a line that hung up";
    Com.Close();
}

// After each send the serial adapter waits for the answer in one read of up
// to a tenth of a second, then looks every millisecond. An answer that comes
// after that tenth is still taken, one in pieces too, and a silent device
// still times out when the bus's time-out says (a wait in tenths, or the
// terminal's former whole second, would end much later). Real time: the
// bound on the silent case is loose for a busy machine.
TEST(SerialStress, AnswerWaitKeepsTheBusTimeOut)
{
    const Bytes answer = ident_answer();
    struct Case {
        const char* name;
        int firstMs;  // after the request, before the first part; -1 silent
        size_t split; // bytes in the first part
        int restMs;   // pause before the rest
    };
    // clang-format off
    const Case cases[] = {
        // name                 firstMs  split            restMs
        {"prompt",                    0, answer.size(),   0},
        {"in pieces",                 0, 1,              30},
        {"after the tenth",         150, answer.size(),   0},
        {"late, in pieces",         150, 3,              20},
        {"silent",                   -1, 0,               0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_EQ(Com.Open(pty.path, ZQ_SPEED_115200, 8, 1, 'N', 'N'), SerialPort::Ok);
        Zqb.Open(connect_rs232_rcv, connect_rs232_snd);
        Zqb.SetTimeout(0.25f);
        std::thread device([&] {
            if (c.firstMs < 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.firstMs));
            pty.Send(answer, c.split);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.restMs));
            pty.Send(Bytes(answer.begin() + static_cast<long>(c.split), answer.end()),
                     answer.size() - c.split);
        });
        unsigned short v = 0, h = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const int result = Zqb.Id(&v, &h);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        device.join();
        Zqb.SetTimeout(0.5f);
        Com.Close();
        if (c.firstMs < 0) {
            EXPECT_EQ(result, ZqBus::Timeout);
            EXPECT_GE(took, 0.25);
            EXPECT_LT(took, 0.45);
        } else {
            EXPECT_EQ(result, ZqBus::Ok);
            EXPECT_EQ(v, 7);
            EXPECT_EQ(h, 0x8001);
        }
    }
}

// The bus on the program's serial adapters: the device side goes away after
// part of an answer. The serial receive returns at once, so the wait polls;
// the clock advances with every reading, and the wait still ends at its
// time-out.
TEST(SerialStress, LineGoesAwayMidFrame)
{
    const Bytes answer = ident_answer();
    for (size_t part : {0u, 1u, 4u, 11u}) {
        SCOPED_TRACE("closed after " + std::to_string(part) + " bytes");
        Pty pty;
        ASSERT_EQ(Com.Open(pty.path, ZQ_SPEED_115200, 8, 1, 'N', 'N'), SerialPort::Ok);
        pty.Send(answer, part);
        pty.CloseMaster();
        VirtualTime vt;
        vt.SetClockStep(100000); // 0.1 ms per reading
        Zqb.Open(connect_rs232_rcv, connect_rs232_snd);
        unsigned short v = 1, h = 2;
        EXPECT_EQ(Zqb.Id(&v, &h), ZqBus::Timeout);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(h, 2);
        EXPECT_GE(vt.Elapsed(), 0.5);
        EXPECT_LT(vt.Elapsed(), 0.6);
        // A start on the dead line: the frame cannot be written, three
        // attempts with their pauses, the time-out restored.
        unsigned short hw = 0x5001, sw = 4;
        const double t0 = vt.Elapsed();
        EXPECT_EQ(Zqb.UpdateStart(hw, sw), ZqBus::SendFailed);
        EXPECT_EQ(hw, 0x5001);
        EXPECT_EQ(sw, 4);
        EXPECT_LT(vt.Elapsed() - t0, 3 * 0.5 + 0.1);
        EXPECT_FLOAT_EQ(Zqb.GetTimeout(), 0.5f);
        Com.Close();
    }
}

// ---------------------------------------------------------------------------
// Whole update runs against a scripted device


// A device for one model that speaks just enough of the protocol for an
// update: identification (always in update mode), Start, blocks into an
// image of the model's flash range, End checked against that image, reset.
// Faults are injected at a block number of the session.
class ScriptedDevice {
public:
    enum class Cut { None, BeforeAck, MidAck, Reset };
    struct Plan {
        int cutAtBlock = 0;
        Cut cut = Cut::None;
        bool duplicateAcks = false; // every acknowledgement sent twice
        int refuseBlock = 0;
    };

    ScriptedDevice(const HexFiles::Model& m, Plan p) : model(m), plan(p) { }
    ~ScriptedDevice()
    {
        Stop();
        if (fd != -1)
            close(fd);
    }

    // TCP: a listener at address:10001 (the program's fixed port).
    bool ListenTcp(const std::string& address)
    {
        tcp = true;
        peer.reset(new TcpPeer(address, 10001, 2));
        return peer->Listening();
    }
    // Serial: a pseudo-terminal; the program opens SlavePath().
    bool OpenPty()
    {
        pty.reset(new Pty);
        if (!pty->Ok())
            return false;
        fd = pty->TakeMaster();
        slavePath = pty->path;
        return true;
    }
    const std::string& SlavePath() const { return slavePath; }

    void Start()
    {
        thread = std::thread([this] { Run(); });
    }
    void Stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

    // Results, read after Stop().
    Bytes image;
    int blocks = 0;
    bool endAccepted = false;
    bool cutDone = false;

private:
    void Run()
    {
        if (tcp) {
            while (!stopping && peer->Accept(20) == -1) { }
            if (stopping)
                return;
            fd = peer->Release();
        }
        Bytes in;
        uint8_t buf[1024];
        while (!stopping && fd != -1) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            in.insert(in.end(), buf, buf + n);
            while (fd != -1 && Parse(in)) { }
        }
    }

    // Handles the first complete item of `in`; false when more is needed.
    bool Parse(Bytes& in)
    {
        if (in.empty())
            return false;
        if (in[0] == '\n') { // text command: up to the next line feed
            auto lf = std::find(in.begin() + 1, in.end(), static_cast<uint8_t>('\n'));
            if (lf == in.end())
                return in.size() > 16 ? (in.erase(in.begin()), true) : false;
            in.erase(in.begin(), lf + 1);
            return true;
        }
        if (in[0] == 0x14) {
            if (in.size() < 4)
                return false;
            if (get32(in.data()) == 0x80000014u)
                Send(ident_answer());
            in.erase(in.begin(), in.begin() + 4);
            return true;
        }
        if (in[0] != 0x13) { // the switch's blanks and anything else
            in.erase(in.begin());
            return true;
        }
        if (in.size() < 4)
            return false;
        const uint16_t code = static_cast<uint16_t>((get32(in.data()) >> 16) & 0x1FFF);
        size_t len = 12;
        if (code == 0x04FE)
            len = 8;
        else if (code == 0x1001)
            len = 268;
        else if (code == 0x1003) {
            if (in.size() < 10)
                return false;
            len = static_cast<size_t>(in[8] | in[9] << 8) + 16;
        }
        if (in.size() < len)
            return false;
        Bytes f(in.begin(), in.begin() + len);
        in.erase(in.begin(), in.begin() + len);
        Frame(code, f);
        return true;
    }

    void Frame(uint16_t code, const Bytes& f)
    {
        if (code == 0x1000) {
            if ((f[4] | f[5] << 8) != 0xFFFF) {
                image.assign(HexFiles::flash_bytes(model), 0xFF);
                blocks = 0;
            }
            Ack(code);
        } else if (code == 0x1001 || code == 0x1003) {
            const int n = ++blocks;
            const uint32_t adr = get32(&f[4]);
            const size_t count = code == 0x1001 ? 256 : static_cast<size_t>(f[8] | f[9] << 8);
            const uint8_t* data = &f[code == 0x1001 ? 8 : 10];
            if (n == plan.refuseBlock) {
                Send(Frames::ack(code, true));
                return;
            }
            const uint64_t off =
                (static_cast<uint64_t>(adr) - model.flashStart) * (model.word ? 2 : 1);
            if (adr >= model.flashStart && off + count <= image.size())
                std::copy(data, data + count, image.begin() + static_cast<long>(off));
            if (n == plan.cutAtBlock && plan.cut != Cut::None) {
                if (plan.cut == Cut::MidAck)
                    Send(Frames::ack(code), 2);
                CutLine(plan.cut == Cut::Reset);
                return;
            }
            Ack(code);
        } else if (code == 0x1002) {
            endAccepted = get32(&f[4]) == HexFiles::image_sum(image);
            if (endAccepted)
                Ack(code);
            else
                Send(Frames::ack(code, true));
        }
    }

    void Ack(uint16_t code)
    {
        Send(Frames::ack(code));
        if (plan.duplicateAcks)
            Send(Frames::ack(code));
    }
    void Send(const Bytes& b) { Send(b, b.size()); }
    void Send(const Bytes& b, size_t n)
    {
        if (fd != -1)
            write_all(fd, b.data(), n);
    }
    void CutLine(bool reset)
    {
        if (tcp && reset) {
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(fd);
        fd = -1;
        cutDone = true;
    }

    const HexFiles::Model& model;
    Plan plan;
    bool tcp = false;
    std::unique_ptr<TcpPeer> peer;
    std::unique_ptr<Pty> pty; // keeps the slave open while the program reopens it
    int fd = -1;              // the line: the accepted connection or the master
    std::string slavePath;
    std::thread thread;
    std::atomic<bool> stopping{false};
};

struct RunCase {
    const char* what;
    bool tcp;
    ScriptedDevice::Plan plan;
    UpdateRunOutcome outcome;
    std::vector<std::string> texts; // without percentages and dots
    const char* stderrPattern;
    bool imageComplete; // the device holds the whole image
};

const char* const Btl = R"(\nBtl V7 \(Hw: 32769\))";

TEST(RunStress, WholeRunsAgainstADeviceThatMisbehaves)
{
    using C = ScriptedDevice::Cut;
    using O = UpdateRunOutcome;
    const std::vector<std::string> failed{"Update Init ", "Update error (KLV/BRK)",
                                          "Update failed!"};
    const std::vector<std::string> ok{"Update Init ", "Update successful", "Update finish"};
    const std::string sendErr = std::string(Btl) + R"(\nUpdate error -2)";
    const RunCase cases[] = {
        {"LAN: closed after half an acknowledgement",
         true,
         {2, C::MidAck, false, 0},
         O::Failed,
         failed,
         sendErr.c_str(),
         false},
        {"LAN: closed before the acknowledgement",
         true,
         {2, C::BeforeAck, false, 0},
         O::Failed,
         failed,
         sendErr.c_str(),
         false},
        {"LAN: connection reset",
         true,
         {2, C::Reset, false, 0},
         O::Failed,
         failed,
         sendErr.c_str(),
         false},
        {"LAN: every acknowledgement twice",
         true,
         {0, C::None, true, 0},
         O::Finished,
         ok,
         Btl,
         true},
        // A surplus acknowledgement is taken for the refused block's; the
        // refusal then answers the next block, and the system fails there.
        {"LAN: acknowledgements twice, block 3 refused",
         true,
         {0, C::None, true, 3},
         O::Failed,
         {"Update Init ", "Update error (KLV/BRK)", "Update failed!"},
         R"(\nBtl V7 \(Hw: 32769\)\nUpdate error -6)",
         false},
        {"serial: line gone after half an acknowledgement",
         false,
         {2, C::MidAck, false, 0},
         O::Failed,
         failed,
         sendErr.c_str(),
         false},
        {"serial: line gone before the acknowledgement",
         false,
         {2, C::BeforeAck, false, 0},
         O::Failed,
         failed,
         sendErr.c_str(),
         false},
        {"serial: every acknowledgement twice",
         false,
         {0, C::None, true, 0},
         O::Finished,
         ok,
         Btl,
         true},
    };

    // Six whole Block frames (no erased byte in them), then the short blocks
    // of the identification words: surplus acknowledgements of one block
    // match the next one's.
    const HexFiles::Model& m = HexFiles::model_by_name("KLV/BRK");
    Bytes run;
    for (int i = 0; i < 6 * 256; i++)
        run.push_back(static_cast<uint8_t>(i * 7 % 255));
    HexFiles::SparseImage image;
    image.Put(m.flashStart, run);
    HexFiles::Section section{&m, 4, image};
    SystemList sys;
    ASSERT_TRUE(sys.Load(HexFiles::update_file_text({section})));
    const Bytes expected = HexFiles::expected_flash(section);

    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        HybridClock clock;
        const int fds = open_descriptors();
        std::unique_ptr<ScriptedDevice> device(new ScriptedDevice(m, c.plan));
        ScriptedDevice& dev = *device;
        if (c.tcp) {
            const std::string address = SimProcess::NextLoopbackAddress();
            ASSERT_TRUE(dev.ListenTcp(address)) << strerror(errno);
            use_connection(SimTransport::Tcp, address);
        } else {
            ASSERT_TRUE(dev.OpenPty());
            use_connection(SimTransport::Pty, dev.SlavePath());
        }
        dev.Start();

        RunTexts rec; // diagnostics stay on standard error, checked as a whole
        const double begin = HybridClock::Seconds();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        UpdateRunResult r = update_run(sys.list, rec.View(RunTexts::Diag::ToStandardError));
        const std::string err = ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        const double took = HybridClock::Seconds() - begin;
        dev.Stop();

        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(fixed_texts(rec.shown), c.texts);
        EXPECT_TRUE(std::regex_match(err, std::regex(c.stderrPattern)))
            << "standard error: " << err;
        EXPECT_EQ(dev.cutDone, c.plan.cut != C::None);
        // Success only with the whole image in the device, confirmed by it.
        if (c.outcome == O::Finished) {
            EXPECT_TRUE(dev.endAccepted);
            EXPECT_TRUE(dev.image == expected);
        } else {
            EXPECT_FALSE(dev.endAccepted);
        }
        EXPECT_EQ(dev.image == expected, c.imageComplete);
        // Port closed (once the device's own descriptors are gone too), and
        // no longer than the waits of the protocol: probe, start with its
        // identification, the blocks, the end, the pauses.
        device.reset();
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_EQ(Com.GetParameter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        const double wait = 0.5 + (c.tcp ? 0.9 : 0.01);
        const double bound = 0.2 + wait + 0.1 + 2 * (20 + wait) + 0.5 +
            (r.systems.at(0).blocks + 2) * wait + 1.0 + 0.4 + 3.0;
        EXPECT_LE(took, bound);
    }
    ConnectManager.Close();
}

} // namespace
