// Whole exchanges of ZqBus with the simulated device over a loopback TCP
// socket: probing, identification, and updates of loaded update files whose
// images the device must end up holding byte for byte. The socket here is a
// plain one that behaves like the program's LAN receive (it collects exactly
// the count asked for, or gives up after 0.5 s without a new byte), so the
// bus runs over the same kind of transport as in the program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "DestSystem.h"
#include "HexFiles.h"
#include "HybridClock.h"
#include "SimProcess.h"
#include "SystemList.h"
#include "zqb.h"

namespace {

int sock = -1;

int tcp_rcv(unsigned char* buf, int count)
{
    int got = 0;
    while (got < count) {
        pollfd p{sock, POLLIN, 0};
        int r = poll(&p, 1, 500);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1; // 0.5 s without a new byte: what was collected is lost
        ssize_t n = recv(sock, buf + got, static_cast<size_t>(count - got), 0);
        if (n <= 0)
            return -1;
        got += static_cast<int>(n);
    }
    return got;
}

int tcp_snd(unsigned char* data, int count)
{
    int sent = 0;
    while (sent < count) {
        ssize_t n = send(sock, data + sent, static_cast<size_t>(count - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        sent += static_cast<int>(n);
    }
    return sent;
}

class SimBus {
public:
    explicit SimBus(const std::vector<std::string>& args)
        : sim(ZQ_DEVICE_SIM, SimTransport::Tcp, args)
    {
        if (!sim.Ok())
            return;
        sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(sim.Port()));
        inet_pton(AF_INET, sim.Address().c_str(), &a.sin_addr);
        connected = sock >= 0 && connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (connected) {
            int one = 1;
            setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        bus.Open(tcp_rcv, tcp_snd);
    }
    ~SimBus()
    {
        if (sock >= 0)
            close(sock);
        sock = -1;
    }
    bool Ready() const { return sim.Ok() && connected; }

    HybridClock clock; // the device needs no pauses
    SimProcess sim;
    ZqBus bus;
    bool connected = false;
};

#define ASSERT_READY(s) ASSERT_TRUE((s).Ready()) << (s).sim.Error() << " errno " << errno

struct BootCase {
    const char* name;
    std::vector<std::string> args;
    int result;
    unsigned short version;
    unsigned short hardware;
    size_t bootStarts; // Start frames the device saw
};

TEST(BusWithSimDevice, BootAndIdentify)
{
    const std::vector<BootCase> cases = {
        {"already in update mode",
         {"--boot-starts", "0", "--btl-version", "0x0207", "--hw-word", "0x0005"},
         0,
         0x0207,
         0x8005,
         0},
        {"one boot request needed", {}, 0, 0x0100, 0x8001, 20},
        {"never enters update mode", {"--never-update"}, 1, 0x0100, 0x0001, 20},
        {"noise before every answer",
         {"--boot-starts", "3", "--noise", "7"},
         0,
         0x0100,
         0x8001,
         20},
        {"answers byte by byte", {"--boot-starts", "0", "--split"}, 0, 0x0100, 0x8001, 0},
    };
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimBus s(c.args);
        ASSERT_READY(s);
        unsigned short v = 0, h = 0;
        EXPECT_EQ(s.bus.Boot(&v, &h), c.result);
        EXPECT_EQ(v, c.version);
        EXPECT_EQ(h, c.hardware);
        EXPECT_EQ(s.sim.Events("boot-start").size(), c.bootStarts);

        unsigned short v2 = 0, h2 = 0;
        EXPECT_EQ(s.bus.Id(&v2, &h2), ZqBus::Ok);
        EXPECT_EQ(v2, c.version);
        EXPECT_EQ(h2, c.hardware);
    }
}

TEST(BusWithSimDevice, BadIdentificationChecksumAndSilence)
{
    {
        SimBus s({"--boot-starts", "0", "--bad-id-checksum"});
        ASSERT_READY(s);
        unsigned short v = 1, h = 2;
        ASSERT_EQ(s.bus.SwitchToZqb(), ZqBus::Ok);
        const unsigned damaged = s.bus.DamagedAnswers();
        EXPECT_EQ(s.bus.Id(&v, &h), ZqBus::BadChecksum);
        // Counted, so that a probe that ends in a later time-out still tells.
        EXPECT_EQ(s.bus.DamagedAnswers(), damaged + 1);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(h, 2);
        // Boot's second query follows a reset, which leaves the device in its
        // text interface: the probe fails and stores nothing.
        testing::internal::CaptureStdout();
        EXPECT_LT(s.bus.Boot(&v, &h), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(v, 1);
        EXPECT_EQ(h, 2);
    }
    {
        SimBus s({"--silent"});
        ASSERT_READY(s);
        unsigned short v = 1, h = 2;
        testing::internal::CaptureStdout();
        EXPECT_EQ(s.bus.Boot(&v, &h), ZqBus::Timeout);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(v, 1);
        EXPECT_EQ(h, 2);
        // The reset sequence went out between the two queries.
        EXPECT_TRUE(s.sim.WaitForEvent("reset"));
    }
}

// The one section of a generated update file.
std::string section_file(const char* model, uint32_t units, uint32_t seed, int fill)
{
    return HexFiles::update_file_text({HexFiles::random_section(model, 0x0312, units, seed, fill)});
}

// Sends the whole image; returns the first failing result, or ZqBus::Ok.
int send_image(ZqBus& bus, DestSystem& sys, int* blocks)
{
    unsigned short hw = sys.HwVersion();
    unsigned short sw = sys.SwVersion();
    int r = bus.UpdateStart(hw, sw);
    if (r != ZqBus::Ok)
        return r;
    sys.SetAdr(0);
    uint32_t adr = 0;
    unsigned char block[256];
    int len = sizeof block;
    *blocks = 0;
    while (sys.Get(&adr, block, &len)) {
        r = bus.Update(adr, block, static_cast<unsigned short>(len));
        if (r != ZqBus::Ok)
            return r;
        ++*blocks;
        len = sizeof block;
    }
    return bus.UpdateEnd(sys.PrfSum());
}

TEST(BusWithSimDevice, UpdateStoresExactlyTheLoadedImage)
{
    struct Case {
        const char* model;
        uint32_t units;
        int fill;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        // Word addressing over the whole range but its last word: an image of
        // an odd number of words never hands out its last one.
        {"KLV/GRD", 0xE000, 40, {"--boot-starts", "0"}},
        {"WN (1)", 0x6000, 70, {"--boot-starts", "0", "--noise", "3"}}, // byte addressing
        {"KLV/XS (3)", 0x800, 90, {"--boot-starts", "0", "--split"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        DestSystem sys;
        ASSERT_TRUE(load_system(section_file(c.model, c.units, 77, c.fill), sys));
        ASSERT_NE(sys.Data(), nullptr);

        SimBus s(c.args);
        ASSERT_READY(s);
        ASSERT_EQ(s.bus.Boot(nullptr, nullptr), ZqBus::Ok);
        int blocks = 0;
        testing::internal::CaptureStdout();
        ASSERT_EQ(send_image(s.bus, sys, &blocks), ZqBus::Ok);
        testing::internal::GetCapturedStdout();
        EXPECT_GT(blocks, 1);
        EXPECT_FLOAT_EQ(s.bus.GetTimeout(), 0.5f);
        s.bus.Reset();
        EXPECT_TRUE(s.sim.WaitForEvent("reset"));

        std::vector<SimSession> sessions = s.sim.Sessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].verdict, "ok");
        EXPECT_EQ(sessions[0].answer, "ack");
        EXPECT_EQ(sessions[0].hardware, sys.HwVersion());
        EXPECT_EQ(sessions[0].blocks, unsigned(blocks));
        EXPECT_EQ(sessions[0].hostChecksum, sys.PrfSum());
        std::vector<uint8_t> stored = s.sim.LoadImage(sessions[0]);
        ASSERT_EQ(stored.size(), sys.Size());
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), sys.Data()))
            << "the device holds another image";
    }
}

TEST(BusWithSimDevice, RefusedOrUnansweredStepsNeverSucceed)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int result;
    };
    const std::vector<Case> cases = {
        {"refused block", {"--boot-starts", "0", "--refuse-block", "2"}, ZqBus::AckMismatch},
        {"acknowledgement of a block lost",
         {"--boot-starts", "0", "--drop-ack", "3"},
         ZqBus::Timeout},
        {"refused end", {"--boot-starts", "0", "--refuse-end"}, ZqBus::AckMismatch},
        {"connection dropped", {"--boot-starts", "0", "--close-after", "2"}, ZqBus::Timeout},
    };
    DestSystem sys;
    ASSERT_TRUE(load_system(section_file("KLV/MOTR", 0x400, 5, 80), sys));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimBus s(c.args);
        ASSERT_READY(s);
        ASSERT_EQ(s.bus.Boot(nullptr, nullptr), ZqBus::Ok);
        int blocks = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(send_image(s.bus, sys, &blocks), c.result);
        testing::internal::GetCapturedStdout();
    }
}

} // namespace
