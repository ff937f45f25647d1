// The simulated device, tested through its wire with frames built here by
// hand: a peer that shared the program's frame code would share its faults.
#include "SimProcess.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Frames.h"
#include "HexFiles.h"

namespace {

using Frames::Bytes;
using Clock = std::chrono::steady_clock;

// Frames come from the test's own view of the wire (Frames.h).
using Frames::ack;
using Frames::block_frame;
using Frames::boot_start;
using Frames::end_frame;
using Frames::Ident;
using Frames::parse_ident;
using Frames::query;
using Frames::refusal;
using Frames::reset_frame;
using Frames::short_block_frame;
using Frames::start_frame;
using Frames::text;

// ---- the host's end of the line ------------------------------------------

class Wire {
public:
    // Holds no descriptor. Tcp and Serial return such a Wire when the line can't be opened, and
    // Send on it fails because write refuses a descriptor of -1.
    Wire() = default;
    explicit Wire(int fd) : fd_(fd) { }
    // The source gives up its descriptor; otherwise both destructors would close the same number,
    // which could by then belong to another file.
    Wire(Wire&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // Swapping hands the old descriptor to the source, whose destructor closes it. When the source
    // is a temporary, as in `wire = Wire::Tcp(sim)`, that happens at the end of the statement.
    Wire& operator=(Wire&& o) noexcept
    {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Wire() { Close(); }

    static Wire Tcp(const SimProcess& sim)
    {
        // Close-on-exec keeps the socket out of processes started later. An inherited copy would
        // hold the connection open after Close, and the device would see no disconnect.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(sim.Port()));
        inet_pton(AF_INET, sim.Address().c_str(), &sa.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            return Wire();
        }
        return Wire(fd);
    }

    static Wire Serial(const std::string& path, speed_t speed)
    {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return Wire();
        Wire w(fd);
        w.SetSpeed(speed);
        return w;
    }

    // Also puts the line into raw mode. Without it the terminal layer would act on binary data:
    // 0x13, the first byte of the control frames, is the XOFF character, and line feeds could be
    // translated.
    bool SetSpeed(speed_t speed)
    {
        termios t;
        if (tcgetattr(fd_, &t) != 0)
            return false;
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        return tcsetattr(fd_, TCSANOW, &t) == 0;
    }

    bool Valid() const { return fd_ >= 0; }
    // Setting -1 makes a second Close, or the destructor after a Close, do nothing.
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    // Repeats because write may take only part of the data. False means an error on the way; some
    // bytes may already have gone out.
    bool Send(const Bytes& b)
    {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = write(fd_, b.data() + done, b.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool Send(const char* line) { return Send(text(line)); }

    // Up to `n` bytes, waiting at most `ms` in all.
    Bytes Recv(size_t n, int ms = 2000)
    {
        Bytes b;
        // One deadline for the whole call: an answer that trickles in byte by byte does not extend
        // the wait.
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (b.size() < n) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            // A time-out or a poll error ends the wait without setting eof_; only read decides
            // that the line has failed.
            if (poll(&p, 1, left) <= 0)
                break;
            uint8_t buf[512];
            // Reads no more than was asked for, so bytes of a following answer stay queued for the
            // next Recv instead of being lost.
            ssize_t r = read(fd_, buf, std::min(sizeof buf, n - b.size()));
            // Zero is the end of the file, a negative value an error, such as the one a
            // pseudo-terminal gives after its other side has closed. Both count as a failed line.
            if (r <= 0) {
                eof_ = true;
                break;
            }
            b.insert(b.end(), buf, buf + r);
        }
        return b;
    }

    // True when the line reports end-of-file or an error within `ms`.
    bool Fails(int ms = 2000)
    {
        // Recv sets the flag but does not clear it, so an earlier failure would otherwise be
        // reported again here.
        eof_ = false;
        Bytes rest = Recv(1024, ms);
        return eof_;
    }

    // Returns as soon as `answer` bytes are in, or with fewer when time runs out. A failed send
    // gives an empty result, which the comparisons in the tests then show as an empty string.
    Bytes Exchange(const Bytes& out, size_t answer, int ms = 2000)
    {
        if (!Send(out))
            return {};
        return Recv(answer, ms);
    }
    // Twelve bytes is the full length of an identification answer; WireBytesOfAKnownAnswer spells
    // them out.
    Ident Identify() { return parse_ident(Exchange(query(), 12)); }

private:
    int fd_ = -1;
    bool eof_ = false;
};

// A silence of `ms`: nothing at all arrives.
bool silent(Wire& w, int ms = 300)
{
    // Takes the whole of `ms` when it succeeds and returns at once when a byte comes, which is
    // then consumed. A line that has ended also gives no byte and counts as silent.
    return w.Recv(1, ms).empty();
}
// Sends `out` and expects no answer.
bool no_answer(Wire& w, const Bytes& out)
{
    return w.Send(out) && silent(w);
}

// Makes frames comparable as text, so that a failed check prints readable bytes: {0x13, 0x00}
// becomes "13 00 ". The buffer holds two digits, the blank and the closing zero.
std::string hex(const Bytes& b)
{
    std::string s;
    char buf[4];
    for (uint8_t c : b) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    return s;
}

// The part must lie within a single line; an empty list gives false, so a missing event fails the
// check.
bool line_has(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> args(std::initializer_list<const char*> a)
{
    return std::vector<std::string>(a.begin(), a.end());
}

// Brings a fresh TCP device into update mode (it needs no boot requests).
struct BusDevice {
    // Declared before `wire`, so it is built first and destroyed last: the connection closes while
    // the simulator object still exists.
    SimProcess sim;
    Wire wire;
    explicit BusDevice(std::vector<std::string> extra)
        : sim(ZQ_DEVICE_SIM, SimTransport::Tcp, WithBoot0(extra))
    {
        // The constructor can't return an error. `wire` stays without a descriptor here, which is
        // why the tests assert sim.Ok() before they use it.
        if (!sim.Ok())
            return;
        wire = Wire::Tcp(sim);
        // The result is not looked at: if the command did not get through, the first exchange of
        // the test fails.
        wire.Send("\nUPDATE\n");
    }
    // With zero boot requests needed, the device reports bit 15 of the hardware word as soon as it
    // is in bus mode. The pair goes in front of the test's own flags.
    static std::vector<std::string> WithBoot0(std::vector<std::string> a)
    {
        a.insert(a.begin(), {"--boot-starts", "0"});
        return a;
    }
};

// The two models used for sessions, as the device's flash looks to a host.
struct ModelCase {
    const char* name;
    uint16_t hw;
    uint32_t start;
    // The last address that belongs to the range, not the one behind it; hence the + 1 in Bytes().
    uint32_t end;
    // True when one wire address stands for two bytes. Offset 0x1000 is then 0x800 addresses above
    // `start`, and offsets must be even, since halving drops the lowest bit.
    bool word;
    // For Brk 0x1D0FFFFF - 0x1D000000 + 1 = 0x100000 bytes; for Grd 0x3F6000 - 0x3E8000 + 1 =
    // 0xE001 words, which is 0x1C002 bytes.
    uint32_t Bytes() const { return (end - start + 1) * (word ? 2 : 1); }
    // Wire address of a byte offset in the image.
    uint32_t Adr(uint32_t offset) const { return start + (word ? offset / 2 : offset); }
};
const ModelCase Brk{"KLV/BRK", 0x5001, 0x1D000000, 0x1D0FFFFF, false};
const ModelCase Grd{"KLV/GRD", 0x0000, 0x3E8000, 0x3F6000, true};

// Steps by 7 modulo 256: pattern(4, 16) is 10 17 1E 25. As 7 is odd, 256 neighbouring bytes are
// all different, so a shifted or swapped byte shows up.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

} // namespace

// ---- identification ---------------------------------------------------------

TEST(SimIdentTest, AnswerCarriesVersionHardwareWordAndChecksum)
{
    // `hw` is the word as it arrives: the configured value, plus bit 15 once the needed boot
    // requests have been seen. So 0x0123 is read as 0x8123, and 32767 (0x7FFF), the largest value
    // that leaves bit 15 free, as 0xFFFF.
    struct Case {
        std::vector<std::string> args;
        uint16_t version, hw;
    } cases[] = {
        {{}, 0x0100, 0x0001}, // defaults: one boot request needed, so no bit 15 yet
        {{"--btl-version", "0x0205", "--hw-word", "0x0123", "--boot-starts", "0"}, 0x0205, 0x8123},
        {{"--hw-word", "32767", "--boot-starts", "0"}, 0x0100, 0xFFFF},
        {{"--hw-word", "0x0042", "--boot-starts", "2"}, 0x0100, 0x0042},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, c.args);
        ASSERT_TRUE(sim.Ok()) << sim.Error();
        Wire w = Wire::Tcp(sim);
        // A fresh device is in its text interface and answers no frames until this command has
        // switched it to bus mode.
        ASSERT_TRUE(w.Send("\nUPDATE\n"));
        Ident id = w.Identify();
        ASSERT_TRUE(id.ok);
        EXPECT_TRUE(id.sumOk);
        EXPECT_EQ(id.version, c.version);
        EXPECT_EQ(id.hw, c.hw);
    }
}

TEST(SimIdentTest, WireBytesOfAKnownAnswer)
{
    // Version 5 travels as 05 00 and hardware word 1 with bit 15 as 01 80, low byte first. The
    // last four bytes are the complement of the sum of the 32-bit words before them: 0x00000013 +
    // 0x80010005 = 0x80010018, complement 0x7FFEFFE7, sent as E7 FF FE 7F.
    BusDevice d({"--btl-version", "5", "--hw-word", "1"});
    ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
    Bytes expect = {0x13, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x80, 0xE7, 0xFF, 0xFE, 0x7F};
    EXPECT_EQ(hex(d.wire.Exchange(query(), 12)), hex(expect));
}

TEST(SimIdentTest, TextModeAnswersNoFramesUntilUpdate)
{
    // No boot requests are needed, so the text mode is the only thing that can keep the device
    // from answering below.
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, args({"--boot-starts", "0"}));
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    Wire w = Wire::Tcp(sim);
    ASSERT_TRUE(w.Send(query()));
    EXPECT_TRUE(silent(w));
    // The serial line's spelling is not a command on the network.
    ASSERT_TRUE(w.Send("\nUpdate\n"));
    ASSERT_TRUE(w.Send(query()));
    EXPECT_TRUE(silent(w));
    ASSERT_TRUE(w.Send("\nUPDATE\n"));
    EXPECT_TRUE(w.Identify().ok);
    // The log separates a query that was recognised and ignored from one that never arrived;
    // silence on the wire alone can't tell the two apart.
    EXPECT_TRUE(line_has(sim.Events("control"), "ignored=text-mode"));
    EXPECT_TRUE(line_has(sim.Events("text"), "cmd=\"Update\" unknown"));
    EXPECT_TRUE(line_has(sim.Events("text"), "cmd=\"UPDATE\" mode=bus"));
}

// ---- boot requests and reset -----------------------------------------------

TEST(SimBootTest, UpdateModeAfterTheConfiguredBootStarts)
{
    // Hardware word 7 leaves bit 15 clear, so that bit in an answer can only come from the count
    // of boot requests.
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp,
                   args({"--boot-starts", "3", "--hw-word", "7"}));
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    Wire w = Wire::Tcp(sim);
    ASSERT_TRUE(w.Send("\nUPDATE\n"));
    // The boot request exactly as the host writes it.
    Bytes boot = {0x13, 0x00, 0x00, 0x10, 0xFF, 0xFF, 0x00, 0x00, 0xED, 0xFF, 0xFE, 0xEF};
    // Ties the helper to the bytes written out above. Their checksum: 0x10000013 + 0x0000FFFF =
    // 0x10010012, complement 0xEFFEFFED, sent as ED FF FE EF.
    ASSERT_EQ(hex(boot_start()), hex(boot));
    EXPECT_EQ(w.Identify().hw, 0x0007);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hex(w.Exchange(boot, 4)), hex(ack(0x1000)));
        // The bit appears with the third request and not before: 0x0007 after the first and
        // second, 0x8007 after the third.
        EXPECT_EQ(w.Identify().hw, i < 3 ? 0x0007 : 0x8007);
    }
    // A fourth request is still acknowledged and changes nothing.
    EXPECT_EQ(hex(w.Exchange(boot, 4)), hex(ack(0x1000)));
    EXPECT_EQ(w.Identify().hw, 0x8007);
    // The surplus request is logged like the three that counted.
    EXPECT_EQ(sim.Events("boot-start").size(), 4u);
}

TEST(SimBootTest, ResetByTextOrFrameRestartsTheDevice)
{
    // `name` is also the cause the device must log, so a new case needs the word that the log
    // uses.
    struct Case {
        const char* name;
        Bytes reset;
    } cases[] = {
        {"text", text("\n*RST\n")},
        {"frame", {0x13, 0x00, 0xFE, 0x04, 0xEC, 0xFF, 0x01, 0xFB}},
    };
    // The reset frame has no payload; its checksum is simply the complement of its first word:
    // 0x04FE0013 gives 0xFB01FFEC, sent as EC FF 01 FB.
    ASSERT_EQ(hex(reset_frame()), hex(cases[1].reset));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, args({"--boot-starts", "1"}));
        ASSERT_TRUE(sim.Ok()) << sim.Error();
        Wire w = Wire::Tcp(sim);
        ASSERT_TRUE(w.Send("\nUPDATE\n"));
        ASSERT_EQ(hex(w.Exchange(boot_start(), 4)), hex(ack(0x1000)));
        // Bit 15 has to be set before the reset, or its absence afterwards would prove nothing.
        ASSERT_EQ(w.Identify().hw & 0x8000, 0x8000);
        // The open session is lost with the restart.
        ASSERT_EQ(hex(w.Exchange(start_frame(Brk.hw, 1), 4)), hex(ack(0x1000)));

        ASSERT_TRUE(w.Send(c.reset));
        // Waits for the restart itself, so that the silence checked next belongs to the restarted
        // device.
        ASSERT_TRUE(sim.WaitForEvent("reset", std::string("cause=") + c.name));
        EXPECT_TRUE(no_answer(w, query())); // back in the text interface
        ASSERT_TRUE(w.Send("\nUPDATE\n"));
        EXPECT_EQ(w.Identify().hw & 0x8000, 0); // boot count restarted
        // The model was started before the reset, so a refused End shows that the session did not
        // outlive it; the abort counted below confirms that there was one to lose.
        EXPECT_EQ(hex(w.Exchange(end_frame(0), 4)), hex(refusal(0x1002)));
        EXPECT_EQ(sim.Events("session-abort").size(), 1u);
    }
}

TEST(SimBootTest, NeverUpdateAcknowledgesButStaysOut)
{
    // A count of zero would set bit 15 at once in a device without the first flag, as the
    // identification cases show; here it has to stay clear.
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp,
                   args({"--never-update", "--boot-starts", "0"}));
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    Wire w = Wire::Tcp(sim);
    ASSERT_TRUE(w.Send("\nUPDATE\n"));
    EXPECT_EQ(w.Identify().hw & 0x8000, 0);
    // Requests are acknowledged as usual, so a host can notice the refusal only from the
    // identification, or from the Start refused below.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(hex(w.Exchange(boot_start(), 4)), hex(ack(0x1000)));
    EXPECT_EQ(w.Identify().hw & 0x8000, 0);
    // A model's Start needs update mode.
    EXPECT_EQ(hex(w.Exchange(start_frame(Brk.hw, 1), 4)), hex(refusal(0x1000)));
}

// ---- update sessions ----------------------------------------------------------

TEST(SimSessionTest, StoresTheImageByteForByte)
{
    for (const ModelCase& m : {Brk, Grd}) {
        SCOPED_TRACE(m.name);
        BusDevice d({});
        ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
        Wire& w = d.wire;
        // The test's own copy of the flash, erased to 0xFF. `place` repeats in it what the device
        // acknowledged, and both the checksum and the stored image are compared with it.
        Bytes image(m.Bytes(), 0xFF);
        auto place = [&](uint32_t offset, const Bytes& data) {
            std::copy(data.begin(), data.end(), image.begin() + offset);
        };

        ASSERT_EQ(hex(w.Exchange(start_frame(m.hw, 0x0C), 4)), hex(ack(0x1000)));
        Bytes full = pattern(256, 1);
        // A block of the full 256 bytes has its own frame, acknowledged with 0x1001; the shorter
        // ones are answered with 0x1003.
        ASSERT_EQ(hex(w.Exchange(block_frame(m.Adr(0), full), 4)), hex(ack(0x1001)));
        place(0, full);
        Bytes mid = pattern(8, 0x40);
        ASSERT_EQ(hex(w.Exchange(short_block_frame(m.Adr(0x1000), mid), 4)), hex(ack(0x1003)));
        place(0x1000, mid);
        // 252 bytes is the longest short block the device takes; the refused frames further down
        // include one of 256.
        Bytes big = pattern(252, 0x80);
        ASSERT_EQ(hex(w.Exchange(short_block_frame(m.Adr(0x2000), big), 4)), hex(ack(0x1003)));
        place(0x2000, big);
        // The last whole bytes of the range are inside; one unit further is not.
        uint32_t last = (m.Bytes() - 4) & ~1u;
        // Four bytes that end exactly with the range. Brk: offset 0xFFFFC, address 0x1D0FFFFC up
        // to 0x1D0FFFFF. Grd: offset 0x1BFFE, address 0x3F5FFF, two words up to 0x3F6000.
        Bytes tail = {0x11, 0x22, 0x33, 0x44};
        ASSERT_EQ(hex(w.Exchange(short_block_frame(m.Adr(last), tail), 4)), hex(ack(0x1003)));
        place(last, tail);
        // Brk gets address 0x1D0FFFFE, where two of the four bytes are past the end; Grd gets
        // 0x3F6001, the first word outside. Neither goes into `image`, since nothing of a refused
        // block may be stored.
        EXPECT_EQ(hex(w.Exchange(short_block_frame(m.Adr(last + 2 + (m.word ? 2 : 0)), tail), 4)),
                  hex(refusal(0x1003)));
        // A later block for the same address wins.
        Bytes again = {0, 1, 2, 3};
        ASSERT_EQ(hex(w.Exchange(short_block_frame(m.Adr(0x1000), again), 4)), hex(ack(0x1003)));
        // Replaces only the first four of the eight bytes written there before; the other four
        // must keep their values.
        place(0x1000, again);

        uint32_t sum = HexFiles::image_sum(image);
        ASSERT_EQ(hex(w.Exchange(end_frame(sum), 4)), hex(ack(0x1002)));

        std::vector<SimSession> s = d.sim.Sessions();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].model, m.name);
        EXPECT_EQ(s[0].hardware, m.hw);
        EXPECT_EQ(s[0].software, 0x0C);
        EXPECT_EQ(s[0].flashStart, m.start);
        EXPECT_EQ(s[0].flashEnd, m.end);
        EXPECT_EQ(s[0].wordAddressing, m.word);
        EXPECT_EQ(s[0].bytes, m.Bytes());
        // Counts the refused block too: five were acknowledged, one was not.
        EXPECT_EQ(s[0].blocks, 6u);
        EXPECT_EQ(s[0].hostChecksum, sum);
        EXPECT_EQ(s[0].deviceChecksum, sum);
        EXPECT_EQ(s[0].verdict, "ok");
        EXPECT_EQ(s[0].answer, "ack");
        Bytes stored = d.sim.LoadImage(s[0]);
        ASSERT_EQ(stored.size(), image.size());
        // Compared as a truth value because a failing EXPECT_EQ would try to print both images, up
        // to a megabyte each.
        EXPECT_TRUE(stored == image) << "stored image differs";
        // Counted from the finished image, not from the blocks sent: an address written twice
        // counts once, and a pattern byte that happens to be 0xFF looks like erased flash.
        // pattern(256, 1) contains one such byte.
        size_t programmed = 0;
        for (uint8_t b : image)
            programmed += b != 0xFF;
        EXPECT_EQ(s[0].programmed, programmed);
    }
}

TEST(SimSessionTest, ChecksumCoversWholeWordsOnlyOfAnOddSizedRange)
{
    // 0x1D000000..0x1D1FFF00 is 0x1FFF01 bytes: the last byte is outside every word.
    BusDevice d({});
    ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
    ASSERT_EQ(hex(d.wire.Exchange(start_frame(0x7000, 2), 4)), hex(ack(0x1000)));
    // One byte less than the range holds, so the End is acknowledged only if the device leaves the
    // odd last byte out of its sum. `bytes` below still reports the full 0x1FFF01.
    Bytes erased(0x1FFF00, 0xFF);
    ASSERT_EQ(hex(d.wire.Exchange(end_frame(HexFiles::image_sum(erased)), 4)), hex(ack(0x1002)));
    std::vector<SimSession> s = d.sim.Sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].bytes, 0x1FFF01u);
    EXPECT_EQ(s[0].model, "QUA/KM/RTE");
}

TEST(SimSessionTest, WrongImageChecksumIsRefusedAndStillStored)
{
    BusDevice d({});
    ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
    ASSERT_EQ(hex(d.wire.Exchange(start_frame(Brk.hw, 1), 4)), hex(ack(0x1000)));
    ASSERT_EQ(hex(d.wire.Exchange(short_block_frame(Brk.start, {1, 2, 3, 4}), 4)),
              hex(ack(0x1003)));
    // A sum that is right for an erased flash but not for one that holds 1, 2, 3, 4, so the frame
    // itself is well formed and only its content is wrong.
    Bytes image(Brk.Bytes(), 0xFF); // without the block
    uint32_t wrong = HexFiles::image_sum(image);
    EXPECT_EQ(hex(d.wire.Exchange(end_frame(wrong), 4)), hex(refusal(0x1002)));
    // The refused session is recorded all the same, with both sums, so a test can see what the
    // device had computed.
    std::vector<SimSession> s = d.sim.Sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].verdict, "mismatch");
    EXPECT_EQ(s[0].answer, "refused");
    EXPECT_EQ(s[0].hostChecksum, wrong);
    EXPECT_NE(s[0].deviceChecksum, wrong);
    // The session is over: a second End has nothing to end.
    EXPECT_EQ(hex(d.wire.Exchange(end_frame(wrong), 4)), hex(refusal(0x1002)));
}

TEST(SimSessionTest, MalformedOrMisplacedFramesAreRefused)
{
    Bytes badSum = short_block_frame(Brk.start, {1, 2, 3, 4});
    // One flipped bit is enough to break the frame checksum while the length and the start of the
    // frame stay as they were.
    badSum.back() ^= 0x01;
    Bytes badEnd = end_frame(0);
    badEnd[5] ^= 0x10;
    // `session` says whether a model is started first; `code` is the code the refusal carries,
    // which follows the kind of frame and not the reason. "past the range" starts at 0x1D0FFF04
    // and runs to 0x1D100003, four bytes too far. In "far past the range" address plus length is
    // exactly 2^32, which wraps to 0 in 32 bits, so a check of the end address alone would let it
    // through.
    struct Case {
        const char* name;
        bool session;
        Bytes frame;
        uint16_t code;
    } cases[] = {
        {"block without session", false, short_block_frame(Brk.start, {1, 2, 3, 4}), 0x1003},
        {"end without session", false, end_frame(0), 0x1002},
        {"unknown model", false, start_frame(0x1234, 0), 0x1000},
        {"frame checksum", true, badSum, 0x1003},
        {"end frame checksum", true, badEnd, 0x1002},
        {"below the range", true, short_block_frame(Brk.start - 4, {1, 2, 3, 4}), 0x1003},
        {"past the range", true, block_frame(Brk.end - 255 + 4, pattern(256, 3)), 0x1001},
        {"far past the range", true, block_frame(0xFFFFFF00u, pattern(256, 3)), 0x1001},
        {"length not a multiple of 4", true, short_block_frame(Brk.start, {1, 2, 3, 4, 5, 6}, 6),
         0x1003},
        {"length zero", true, short_block_frame(Brk.start, {}, 0), 0x1003},
        {"length above 252", true, short_block_frame(Brk.start, pattern(256, 1), 256), 0x1003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, so that no session or stored byte carries over from the one
        // before.
        BusDevice d({});
        ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
        if (c.session) {
            ASSERT_EQ(hex(d.wire.Exchange(start_frame(Brk.hw, 1), 4)), hex(ack(0x1000)));
        }
        EXPECT_EQ(hex(d.wire.Exchange(c.frame, 4)), hex(refusal(c.code)));
        // Whatever was refused, the device still understands the next frame and
        // nothing reached the image.
        EXPECT_TRUE(d.wire.Identify().ok);
        // The sum of an erased flash is accepted only if no byte was stored. It also shows that
        // these refusals leave the session open, even the one for an End with a bad frame
        // checksum; an End with a wrong image sum closes it.
        if (c.session) {
            Bytes erased(Brk.Bytes(), 0xFF);
            EXPECT_EQ(hex(d.wire.Exchange(end_frame(HexFiles::image_sum(erased)), 4)),
                      hex(ack(0x1002)));
        }
    }
}

TEST(SimSessionTest, NewStartReplacesAnOpenSession)
{
    BusDevice d({});
    ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
    ASSERT_EQ(hex(d.wire.Exchange(start_frame(Brk.hw, 1), 4)), hex(ack(0x1000)));
    ASSERT_EQ(hex(d.wire.Exchange(short_block_frame(Brk.start, {1, 2, 3, 4}), 4)),
              hex(ack(0x1003)));
    // The block stored for the first model must not count here: the sum sent below is that of an
    // erased flash of the second model.
    ASSERT_EQ(hex(d.wire.Exchange(start_frame(Grd.hw, 2), 4)), hex(ack(0x1000)));
    Bytes erased(Grd.Bytes(), 0xFF);
    ASSERT_EQ(hex(d.wire.Exchange(end_frame(HexFiles::image_sum(erased)), 4)), hex(ack(0x1002)));
    std::vector<SimSession> s = d.sim.Sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].model, "KLV/GRD");
    // The replaced session has used up number 1. It leaves no entry in Sessions(), only the abort
    // in the log.
    EXPECT_EQ(s[0].number, 2);
    EXPECT_EQ(d.sim.Events("session-abort").size(), 1u);
}

// ---- the byte stream ----------------------------------------------------------

TEST(SimStreamTest, NoiseIsSkippedAndFramesMayArriveInPieces)
{
    BusDevice d({"--frame-timeout", "200"});
    ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
    Wire& w = d.wire;
    // Garbage, a 0x13 without its zero byte, then a query written in pieces.
    ASSERT_TRUE(w.Send(Bytes{0x20, 0x20, 0x41, 0x13, 0x55, 0x14}));
    ASSERT_TRUE(w.Send(Bytes{0x00}));
    // Well below the 200 ms frame time-out set above, so the device has to keep the two bytes it
    // already holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(w.Send(Bytes{0x00, 0x80}));
    EXPECT_TRUE(parse_ident(w.Recv(12)).ok);
    EXPECT_TRUE(line_has(d.sim.Events("skip"), "bytes=20 20 41"));
    // The 0x13 was followed by 0x55. The device drops it, yet must still find the 0x14 behind it,
    // which opens the query.
    EXPECT_TRUE(line_has(d.sim.Events("skip"), "reason=no zero byte"));

    // An unfinished frame is given up after the frame time-out; what follows
    // is read afresh.
    ASSERT_TRUE(w.Send(Bytes{0x13, 0x00, 0x00, 0x10, 0xFF}));
    // Sending the next query before the time-out would let its bytes be taken as the rest of the
    // unfinished frame.
    ASSERT_TRUE(d.sim.WaitForEvent("skip", "reason=timeout", 3.0));
    EXPECT_TRUE(w.Identify().ok);
}

TEST(SimStreamTest, TextCommandsMayShareTheirLineFeeds)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, args({"--boot-starts", "0"}));
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    Wire w = Wire::Tcp(sim);
    // "\nUPDATE\n*RST\n" holds both commands; the device ends in text mode.
    ASSERT_TRUE(w.Send("\nUPDATE\n*RST\n\nUPDATE\n\n\n"));
    ASSERT_TRUE(sim.WaitForEvent("reset", "cause=text"));
    // The last command on the line is a second UPDATE after the reset, so the device answers
    // frames again.
    EXPECT_TRUE(w.Identify().ok);
    std::vector<std::string> text = sim.Events("text");
    // UPDATE, *RST and UPDATE, in the order sent. More entries would mean that the extra line
    // feeds had been taken for commands.
    ASSERT_EQ(text.size(), 3u);
    EXPECT_EQ(SimProcess::Field(text[1], "cmd"), "*RST");
    // Line feeds that only close a command are not logged as noise.
    EXPECT_TRUE(sim.Events("skip").empty());
}

// ---- fault injection ----------------------------------------------------------

TEST(SimFaultTest, AnswerShapingFlags)
{
    // `minMs` follows from the bytes sent one at a time: the 12 bytes of an identification have 11
    // gaps of at least 1 ms, and 3 noise bytes in front make it 14. The acknowledgement delay
    // leaves the identification alone, hence its 0 there.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        size_t noise; // bytes before the answer
        int minMs;    // the answer takes at least this long
        bool silent;
        bool identSumOk;
        bool delaysBootAck; // the boot request's ack is delayed, too
    } cases[] = {
        {"plain", {}, 0, 0, false, true, false},
        {"noise", {"--noise", "11"}, 11, 0, false, true, false},
        {"split", {"--split"}, 0, 11, false, true, false},
        {"split with noise", {"--split", "--noise", "3"}, 3, 14, false, true, false},
        {"ack delay", {"--ack-delay", "150"}, 0, 0, false, true, true},
        {"silent", {"--silent"}, 0, 0, true, true, false},
        {"bad identification checksum", {"--bad-id-checksum"}, 0, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusDevice d(c.args);
        ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
        Wire& w = d.wire;
        auto t0 = Clock::now();
        // The silent case waits its time out in full, so it gets a shorter one.
        Bytes answer = w.Exchange(query(), c.noise + 12, c.silent ? 300 : 2000);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (c.silent) {
            EXPECT_TRUE(answer.empty());
            EXPECT_TRUE(no_answer(w, boot_start()));
            // The device did receive the boot request and held its answer back; silence alone
            // would also fit a lost frame.
            EXPECT_TRUE(line_has(d.sim.Events("ack"), "suppressed=silent"));
            continue;
        }
        ASSERT_EQ(answer.size(), c.noise + 12) << hex(answer);
        // 0x13 and 0x14 open the frames of this protocol. Noise containing them could be read as
        // the start of an answer, and the cut below relies on the noise being only noise.
        for (size_t i = 0; i < c.noise; ++i)
            EXPECT_TRUE(answer[i] != 0x13 && answer[i] != 0x14) << i;
        Ident id = parse_ident(Bytes(answer.begin() + static_cast<long>(c.noise), answer.end()));
        ASSERT_TRUE(id.ok) << hex(answer);
        EXPECT_EQ(id.sumOk, c.identSumOk);
        EXPECT_GE(ms, c.minMs);

        // The clock starts anew, so the boot request is timed without the identification before
        // it.
        t0 = Clock::now();
        Bytes answered = w.Exchange(boot_start(), c.noise + 4);
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        ASSERT_EQ(answered.size(), c.noise + 4);
        EXPECT_EQ(hex(Bytes(answered.begin() + long(c.noise), answered.end())), hex(ack(0x1000)));
        if (c.delaysBootAck) {
            // Must agree with the value given to --ack-delay in the table.
            EXPECT_GE(ms, 150);
        }
    }
}

TEST(SimFaultTest, StartDelayHoldsOnlyTheModelStart)
{
    BusDevice d({"--start-delay", "250"});
    ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
    auto t0 = Clock::now();
    // The wait of 5 seconds leaves a slow machine ample room beyond the 250 ms.
    ASSERT_EQ(hex(d.wire.Exchange(start_frame(Brk.hw, 1), 4, 5000)), hex(ack(0x1000)));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
              250);
    EXPECT_TRUE(line_has(d.sim.Events("delay"), "ms=250"));
    // The boot request's acknowledgement is not held.
    ASSERT_EQ(hex(d.wire.Exchange(boot_start(), 4)), hex(ack(0x1000)));
    // Still the single delay of the Start, though a boot request has been answered since.
    EXPECT_EQ(d.sim.Events("delay").size(), 1u);
}

TEST(SimFaultTest, RefuseStartOnlyForTheNamedModel)
{
    // The flag may be repeated and each use adds a hardware word, in hexadecimal or decimal. A
    // model that is not named starts as usual.
    BusDevice d({"--refuse-start", "0x5001", "--refuse-start", "9"});
    ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
    EXPECT_EQ(hex(d.wire.Exchange(start_frame(Brk.hw, 1), 4)), hex(refusal(0x1000)));
    EXPECT_EQ(hex(d.wire.Exchange(start_frame(9, 1), 4)), hex(refusal(0x1000)));
    EXPECT_EQ(hex(d.wire.Exchange(start_frame(Grd.hw, 1), 4)), hex(ack(0x1000)));
}

// A session of four 4-byte blocks and an End, under one session flag each.
TEST(SimFaultTest, SessionFlags)
{
    // A acknowledged, R refused, None no answer at all.
    enum Answer { A, R, None };
    // What the host hears and what the device holds are separate columns: with --drop-ack 2 the
    // second block is stored although its acknowledgement never comes.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Answer blocks[4];
        bool stored[4]; // which blocks the device holds
        Answer end;
        const char* verdict;
    } cases[] = {
        {"none", {}, {A, A, A, A}, {true, true, true, true}, A, "ok"},
        {"drop-ack", {"--drop-ack", "2"}, {A, None, A, A}, {true, true, true, true}, A, "ok"},
        {"refuse-block", {"--refuse-block", "3"}, {A, A, R, A}, {true, true, false, true}, A, "ok"},
        {"refuse-end",
         {"--refuse-end"},
         {A, A, A, A},
         {true, true, true, true},
         R,
         "forced-refusal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusDevice d(c.args);
        ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
        Wire& w = d.wire;
        Bytes image(Brk.Bytes(), 0xFF);
        ASSERT_EQ(hex(w.Exchange(start_frame(Brk.hw, 1), 4)), hex(ack(0x1000)));
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i + 1);
            Bytes data = pattern(4, static_cast<uint8_t>(16 * i));
            // Offsets 0, 0x100, 0x200 and 0x300; together with a different seed for each block, a
            // block stored at the wrong place changes the image.
            uint32_t offset = 0x100u * static_cast<uint32_t>(i);
            // Where no answer is expected the full time is spent, so it is kept short.
            Bytes got = w.Exchange(short_block_frame(Brk.Adr(offset), data), 4,
                                   c.blocks[i] == None ? 300 : 2000);
            Bytes expect = c.blocks[i] == A ? ack(0x1003)
                : c.blocks[i] == R          ? refusal(0x1003)
                                            : Bytes();
            EXPECT_EQ(hex(got), hex(expect));
            if (c.stored[i])
                std::copy(data.begin(), data.end(), image.begin() + offset);
        }
        // Built from what the device should hold, not from what was sent. This is why the End
        // after a refused block is still acknowledged.
        uint32_t sum = HexFiles::image_sum(image);
        EXPECT_EQ(hex(w.Exchange(end_frame(sum), 4)),
                  hex(c.end == A ? ack(0x1002) : refusal(0x1002)));
        std::vector<SimSession> s = d.sim.Sessions();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].verdict, c.verdict);
        // Holds for the forced refusal too: the sums agree there, and the verdict tells it apart
        // from a real mismatch.
        EXPECT_EQ(s[0].deviceChecksum, sum);
        EXPECT_TRUE(d.sim.LoadImage(s[0]) == image);
    }
}

// Only the listed sessions are faulted: the first and third End are refused,
// the second and fourth acknowledged, so that a host's retry can pass.
TEST(SimFaultTest, FaultSessionsLimitTheSessionFlags)
{
    // Block numbers start again with each session, so "1" hits the first block of session 1 and of
    // session 3.
    BusDevice d({"--refuse-end", "--refuse-block", "1", "--fault-sessions", "1,3"});
    ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
    Wire& w = d.wire;
    const Bytes data = pattern(4, 0x40);
    Bytes image(Brk.Bytes(), 0xFF);
    std::copy(data.begin(), data.end(), image.begin());
    const bool faulted[] = {true, false, true, false};
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n + 1);
        ASSERT_EQ(hex(w.Exchange(start_frame(Brk.hw, 1), 4)), hex(ack(0x1000)));
        EXPECT_EQ(hex(w.Exchange(short_block_frame(Brk.Adr(0), data), 4)),
                  hex(faulted[n] ? refusal(0x1003) : ack(0x1003)));
        // A faulted session has lost its only block, so the matching sum is that of an erased
        // flash. The conditional yields a temporary copy, which the reference keeps alive to the
        // end of the loop body.
        const Bytes& held = faulted[n] ? Bytes(Brk.Bytes(), 0xFF) : image;
        EXPECT_EQ(hex(w.Exchange(end_frame(HexFiles::image_sum(held)), 4)),
                  hex(faulted[n] ? refusal(0x1002) : ack(0x1002)));
    }
    std::vector<SimSession> s = d.sim.Sessions();
    // A session refused at its End is recorded like the others, so all four are there and s[3] is
    // the fourth.
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].verdict, "forced-refusal");
    EXPECT_EQ(s[1].verdict, "ok");
    EXPECT_EQ(s[2].verdict, "forced-refusal");
    EXPECT_TRUE(d.sim.LoadImage(s[3]) == image);
}

// ---- connections --------------------------------------------------------------

TEST(SimTcpTest, StateSurvivesReconnects)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Tcp, args({"--boot-starts", "2"}));
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    {
        // The inner block closes the connection before the next one is opened.
        Wire w = Wire::Tcp(sim);
        ASSERT_TRUE(w.Send("\nUPDATE\n"));
        ASSERT_EQ(hex(w.Exchange(boot_start(), 4)), hex(ack(0x1000)));
    }
    {
        Wire w = Wire::Tcp(sim); // still in bus mode: no "\nUPDATE\n" needed
        // One of the two boot requests came in over the first connection, so the bit is still
        // missing; the next request completes the count across the reconnect.
        EXPECT_EQ(w.Identify().hw & 0x8000, 0);
        ASSERT_EQ(hex(w.Exchange(boot_start(), 4)), hex(ack(0x1000)));
        EXPECT_EQ(w.Identify().hw & 0x8000, 0x8000);
        ASSERT_EQ(hex(w.Exchange(start_frame(Brk.hw, 1), 4)), hex(ack(0x1000)));
        ASSERT_TRUE(w.Send(Bytes{0x13, 0x00})); // half a frame, lost with the line
    }
    Wire w = Wire::Tcp(sim);
    EXPECT_EQ(w.Identify().hw & 0x8000, 0x8000);
    Bytes erased(Brk.Bytes(), 0xFF);
    // Ends the session that was opened over the second connection.
    EXPECT_EQ(hex(w.Exchange(end_frame(HexFiles::image_sum(erased)), 4)), hex(ack(0x1002)));
    EXPECT_EQ(sim.Events("connect").size(), 3u);
    // Exactly the two bytes of the half frame. Had they been kept, they would have run into the
    // first query of the third connection.
    EXPECT_TRUE(line_has(sim.Events("discard"), "n=2"));
}

TEST(SimTcpTest, CloseAfterDropsTheConnectionButNotTheSession)
{
    BusDevice d({"--close-after", "2"});
    ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
    Bytes image(Brk.Bytes(), 0xFF);
    ASSERT_EQ(hex(d.wire.Exchange(start_frame(Brk.hw, 1), 4)), hex(ack(0x1000)));
    // The second block is the one that triggers the close, and its acknowledgement still has to
    // arrive first. The blocks lie at offsets 0 and 8.
    for (uint32_t i = 0; i < 2; ++i) {
        Bytes data = pattern(4, static_cast<uint8_t>(i + 1));
        ASSERT_EQ(hex(d.wire.Exchange(short_block_frame(Brk.Adr(8 * i), data), 4)),
                  hex(ack(0x1003)));
        std::copy(data.begin(), data.end(), image.begin() + 8 * i);
    }
    EXPECT_TRUE(d.wire.Fails());
    // Waits until the device itself has recorded the close, so that the new connection is not
    // mixed up with the old one.
    ASSERT_TRUE(d.sim.WaitForEvent("disconnect", "reason=close-after"));
    Wire again = Wire::Tcp(d.sim);
    ASSERT_TRUE(again.Valid());
    // Accepted only if both blocks and the open session outlived the lost connection.
    EXPECT_EQ(hex(again.Exchange(end_frame(HexFiles::image_sum(image)), 4)), hex(ack(0x1002)));
}

TEST(SimPtyTest, SerialSwitchSpeedsAndReopen)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Pty, args({"--boot-starts", "0"}));
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    // Before any reopening, the current terminal is the one the simulator started with.
    EXPECT_EQ(sim.CurrentPtySlave(), sim.PtySlave());
    {
        Wire w = Wire::Serial(sim.PtyPath(), B9600);
        ASSERT_TRUE(w.Valid());
        ASSERT_TRUE(w.Send("\nUpdate\n"));
        // The speed may change only after the command has been read, because the log entry checked
        // below has to show it arriving at 9600.
        ASSERT_TRUE(sim.WaitForEvent("text", "mode=bus"));
        ASSERT_TRUE(w.SetSpeed(B115200));
        // Two blanks sent at the new speed; the device has to skip them as noise before it reads
        // the query.
        ASSERT_TRUE(w.Send("  "));
        Ident id = w.Identify();
        ASSERT_TRUE(id.ok);
        EXPECT_EQ(id.hw & 0x8000, 0x8000);
    }
    std::vector<std::string> text = sim.Events("text");
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(SimProcess::Field(text[0], "speed"), "9600");
    // at() throws when the list is empty, so a missing log entry fails the test instead of reading
    // past the end.
    EXPECT_EQ(SimProcess::Field(sim.Events("control").at(0), "speed"), "115200");
    EXPECT_TRUE(line_has(sim.Events("skip"), "bytes=20 20"));

    // The host closed its side; the device is still there, in the same state.
    for (int round = 0; round < 2; ++round) {
        Wire w = Wire::Serial(sim.PtyPath(), B115200);
        ASSERT_TRUE(w.Valid());
        EXPECT_EQ(w.Identify().hw & 0x8000, 0x8000);
    }
    EXPECT_EQ(sim.Stop(), 0);
    struct stat st;
    // lstat looks at the link itself. stat would also fail on a link left behind whose target is
    // gone, and the leftover would go unnoticed.
    EXPECT_NE(lstat(sim.PtyPath().c_str(), &st), 0) << "link left behind";
    EXPECT_TRUE(line_has(sim.Events("stop"), "signal"));
}

TEST(SimPtyTest, CloseAfterFailsTheHostsLineAndComesBackOnANewOne)
{
    SimProcess sim(ZQ_DEVICE_SIM, SimTransport::Pty,
                   args({"--boot-starts", "0", "--close-after", "1"}));
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    Wire w = Wire::Serial(sim.PtyPath(), B115200);
    ASSERT_TRUE(w.Send("\nUPDATE\n"));
    ASSERT_EQ(hex(w.Exchange(start_frame(Brk.hw, 1), 4)), hex(ack(0x1000)));
    ASSERT_EQ(hex(w.Exchange(short_block_frame(Brk.start, {9, 8, 7, 6}), 4)), hex(ack(0x1003)));
    // The next block finds the line gone.
    w.Send(short_block_frame(Brk.start + 4, {1, 1, 1, 1}));
    EXPECT_TRUE(w.Fails());
    // The path leads to the new terminal only after the device has reopened it; opening sooner
    // could reach the old one.
    ASSERT_TRUE(sim.WaitForEvent("pty-reopen"));
    EXPECT_NE(sim.CurrentPtySlave(), sim.PtySlave());

    Wire again = Wire::Serial(sim.PtyPath(), B115200);
    ASSERT_TRUE(again.Valid());
    Bytes image(Brk.Bytes(), 0xFF);
    // Only the first block belongs in the image. The one sent to the closed line must not have
    // been stored.
    image[0] = 9, image[1] = 8, image[2] = 7, image[3] = 6;
    EXPECT_EQ(hex(again.Exchange(end_frame(HexFiles::image_sum(image)), 4)), hex(ack(0x1002)));
}

// ---- the program itself -------------------------------------------------------

namespace {

// Runs the simulator to its end with `args`; returns its exit status and
// what it wrote to standard output and standard error together.
int run_sim(const std::string& args, std::string* output)
{
    // The string goes through the shell, which splits it into arguments and merges standard error
    // into the pipe.
    std::string cmd = std::string(ZQ_DEVICE_SIM) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[1024];
    size_t n;
    // Reads to the end before pclose; a simulator blocked on a full pipe would otherwise never
    // exit. The text is appended to what `output` already holds.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output->append(buf, n);
    int status = pclose(p);
    // An end by a signal also gives -1, which matches none of the exit statuses the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(SimProgramTest, StopCutsALongDelayShort)
{
    // 3600000 ms is one hour, far longer than any test would wait for the answer.
    BusDevice d({"--start-delay", "3600000"});
    ASSERT_TRUE(d.sim.Ok()) << d.sim.Error();
    ASSERT_TRUE(d.wire.Send(start_frame(Brk.hw, 1)));
    // Makes sure the device is inside the delay when it is told to stop; stopped earlier, it would
    // prove nothing.
    ASSERT_TRUE(d.sim.WaitForEvent("delay", "ms=3600000"));
    EXPECT_EQ(d.sim.Stop(), 0); // -1 would mean it had to be killed
    EXPECT_TRUE(line_has(d.sim.Events("stop"), "signal"));
}

TEST(SimProgramTest, HelpDocumentsEveryFlag)
{
    std::string out;
    ASSERT_EQ(run_sim("--help", &out), 0);
    // Kept by hand: a new option has to be added here to be covered. READY is no flag but the word
    // the harness waits for when it starts the simulator.
    for (const char* flag : {"--tcp",
                             "--pty",
                             "--link",
                             "--log",
                             "--out",
                             "--btl-version",
                             "--hw-word",
                             "--boot-starts",
                             "--never-update",
                             "--noise",
                             "--split",
                             "--ack-delay",
                             "--start-delay",
                             "--drop-ack",
                             "--refuse-block",
                             "--refuse-end",
                             "--refuse-start",
                             "--silent",
                             "--close-after",
                             "--bad-id-checksum",
                             "--frame-timeout",
                             "--noise-seed",
                             "--fault-sessions",
                             "--help",
                             "READY"})
        EXPECT_NE(out.find(flag), std::string::npos) << flag;
}

TEST(SimProgramTest, BadCommandLinesAreRejected)
{
    // 0x8000 is refused because bit 15 of the hardware word is set by the device itself, and 70000
    // because a port ends at 65535. Each rejected line has to end with status 2, while --help ends
    // with 0.
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"--bogus", "unknown option"},
        {"--noise", "needs a value"},
        {"--hw-word 0x8000", "--hw-word"},
        {"--ack-delay 12ms", "--ack-delay"},
        {"--tcp 127.0.0.1:70000", "bad port"},
        {"--fault-sessions 1,,2", "bad session number"},
        {"--fault-sessions 0", "bad session number"},
        {"--link /tmp/x", "--link needs --pty"},
        {"--tcp 300.1.2.3", "not an IPv4 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(run_sim(c.args, &out), 2);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

TEST(SimProgramTest, HarnessReportsAStartThatFails)
{
    // The address is chosen here and passed to both devices, so that the second one is certain to
    // collide with the first.
    std::string address = SimProcess::NextLoopbackAddress();
    SimProcess first(ZQ_DEVICE_SIM, SimTransport::Tcp, {}, address);
    ASSERT_TRUE(first.Ok()) << first.Error();
    // A second device cannot listen on the same address; the harness says so
    // instead of waiting for ever.
    EXPECT_NE(SimProcess::NextLoopbackAddress(), address);
    // Starts with the opposite of what is expected, so the checks below can't pass on values that
    // were never set.
    bool ok = true;
    int reported = 0;
    std::string error;
    {
        testing::TestPartResultArray failures;
        // The harness reports a failed start as a test failure of its own. Inside this block such
        // failures go into `failures` and don't fail this test.
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        SimProcess second(ZQ_DEVICE_SIM, SimTransport::Tcp, {}, address);
        // Copied out because `second` ends with the block. The checks stand behind it: inside,
        // their own failures would be intercepted as well.
        ok = second.Ok();
        error = second.Error();
        reported = failures.size();
    }
    EXPECT_EQ(reported, 1);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("no READY"), std::string::npos) << error;
}
