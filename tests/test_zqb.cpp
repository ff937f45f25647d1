// ZqBus against a scripted in-process device: bytes on the wire, the receive
// loop's resynchronisation and clock, and the boot and update commands. All
// waits run in virtual time except the few RealTime tests at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Frames.h"
#include "SysTime.h"
#include "VirtualTime.h"
#include "zqb.h"

namespace {

using Frames::Bytes;

// The link and the clock count in nanoseconds, so a wait in the tests is written as a number times
// one of these two. The sleep log counts in milliseconds instead, so 200 there equals 200 * Ms
// here.
const int64_t Ms = 1000000LL;
const int64_t Sec = 1000000000LL;

// The left operand is taken by value and grown in place, so chains such as noise + answer +
// checksum leave the named constants they start from unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using Frames::ack;
using Frames::checksum_ok;
using Frames::data_frame;
using Frames::get32;
using Frames::id_answer;
using Frames::le32;
using Frames::text;

// Read as a little-endian word this is 0x80000014: start byte 0x14, a zero byte, code 0, and bit
// 31 set, which marks it as a query.
const Bytes IdQuery{0x14, 0x00, 0x00, 0x80};
// Word 0 is 0x04FE0013, and the last word is the complement of the sum before it: ~0x04FE0013 =
// 0xFB01FFEC, sent low byte first as EC FF 01 FB.
const Bytes ResetFrame{0x13, 0x00, 0xFE, 0x04, 0xEC, 0xFF, 0x01, 0xFB};
// Code 0x1000 with the payload word 0x0000FFFF. The sum is 0x10000013 + 0x0000FFFF = 0x10010012,
// and its complement 0xEFFEFFED closes the frame.
const Bytes BootStartFrame{0x13, 0x00, 0x00, 0x10, 0xFF, 0xFF, 0x00, 0x00, 0xED, 0xFF, 0xFE, 0xEF};

// The far side of the link. Incoming bytes become readable at a virtual
// time; every send is recorded with its time and may make the device react.
struct FakeLink {
    struct Piece {
        // Absolute virtual time, not a delay; Queue does the conversion.
        int64_t at;
        Bytes bytes;
        int64_t cost; // virtual time the receive call that delivers it takes
    };
    struct Sent {
        Bytes bytes;
        int64_t at;
    };

    // Set by the fixture before any traffic, since Receive checks each buffer it is given against
    // this bus.
    ZqBus* bus = nullptr;
    // Kept sorted by arrival time, so the front piece tells both whether anything is readable and
    // when the next byte comes.
    std::deque<Piece> incoming;
    std::vector<Sent> sent;
    // Tests compare this list to prove how much the bus asked for, or that it did not wait at all
    // when the list is empty.
    std::vector<int> asked; // count of every receive call

    // Receive behaviour.
    int maxChunk = INT_MAX;     // most bytes one call hands over
    // In this mode a request for more than is readable also loses the bytes that were there, so a
    // bus asking for too much cannot recover them.
    bool lanExact = false;      // like the LAN port: exactly count, else -1
    // With 0 here an idle call takes no virtual time, so the test has to make the clock move by
    // other means or the wait would not end.
    int64_t idleWait = 50 * Ms; // a call with nothing readable waits this long
    int idleResult = -1;        // and then returns this
    // Added to the result of calls that deliver bytes, not to idle or failed ones.
    int overReport = 0;         // claim this many bytes more than were stored
    // Send behaviour: AllSent reports every byte sent, otherwise this value.
    static const int AllSent = INT_MIN;
    // Changes the reported count alone; the frame is still recorded and the device still reacts to
    // it.
    int sendResult = AllSent;
    std::function<void(FakeLink&, const Bytes&)> device;

    // Puts bytes on the wire, readable delay nanoseconds from now. Pieces may be queued in any
    // order; a delay of 0 makes them readable at once, and cost is spent later, by the call that
    // delivers them.
    void Queue(const Bytes& b, int64_t delay = 0, int64_t cost = 0)
    {
        int64_t at = VirtualTime::Now() + delay;
        // Keep the script in time order; equal times keep their order.
        auto pos = std::upper_bound(incoming.begin(), incoming.end(), at,
                                    [](int64_t t, const Piece& p) { return t < p.at; });
        // upper_bound finds the first piece with a later time, so a piece queued at the same time
        // as another lands behind it and the byte order of the script holds.
        incoming.insert(pos, Piece{at, b, cost});
    }

    // Counts the bytes whose time has come; pieces still in the future are left out, although they
    // are already in the queue.
    size_t Readable() const
    {
        size_t n = 0;
        for (const Piece& p : incoming)
            if (p.at <= VirtualTime::Now())
                n += p.bytes.size();
        return n;
    }

    // Works in a fixed order: check the room offered, wait if nothing is readable, apply the
    // exact-count rule, then copy. Time moves forward by the idle wait, the exact-count wait or
    // the cost of the pieces, which is how the bus comes to reach its time-out.
    int Receive(unsigned char* buf, int count)
    {
        asked.push_back(count);
        // The bus must never hand out room beyond its frame buffer.
        EXPECT_GE(buf, bus->Buffer());
        EXPECT_LE(buf + count, bus->Buffer() + ZqBus::FrameSize);
        // The expectations above record a failure but do not stop the call, so this test keeps the
        // copy from writing outside the buffer. The clock still moves, by at least 1 ms even with
        // an idleWait of 0, so that the waiting bus can run into its time-out.
        if (buf < bus->Buffer() || buf + count > bus->Buffer() + ZqBus::FrameSize) {
            VirtualTime::Advance(idleWait + 1 * Ms);
            return -1;
        }

        if (Readable() == 0) {
            // Sleeps until the next piece or the end of the idle wait, whichever is first. With a
            // 50 ms wait and a piece 20 ms away the call takes 20 ms and then delivers.
            int64_t until = VirtualTime::Now() + idleWait;
            if (!incoming.empty() && incoming.front().at < until)
                until = incoming.front().at;
            VirtualTime::Advance(until - VirtualTime::Now());
            if (Readable() == 0)
                return idleResult;
        }
        // Pieces that arrive during the 500 ms are not waited for: the call fails on what is
        // readable now.
        if (lanExact && Readable() < static_cast<size_t>(count)) {
            // The LAN port collects until the count is complete; what it
            // collected before its wait ran out is lost.
            while (!incoming.empty() && incoming.front().at <= VirtualTime::Now())
                incoming.pop_front();
            VirtualTime::Advance(500 * Ms);
            return -1;
        }
        int n = 0;
        int64_t cost = 0;
        // The smaller of the room offered and maxChunk, so a chunk size of 1 feeds the bus byte by
        // byte whatever it asks for.
        int limit = std::min(count, maxChunk);
        // One call may join several pieces that are already readable, and may leave the rest of a
        // piece for the next call.
        while (n < limit && !incoming.empty() && incoming.front().at <= VirtualTime::Now()) {
            Piece& p = incoming.front();
            // Pieces delivered together cost as much as the slowest one, not the sum.
            cost = std::max(cost, p.cost);
            size_t take = std::min(p.bytes.size(), static_cast<size_t>(limit - n));
            std::copy(p.bytes.begin(), p.bytes.begin() + take, buf + n);
            n += static_cast<int>(take);
            p.bytes.erase(p.bytes.begin(), p.bytes.begin() + take);
            if (p.bytes.empty())
                incoming.pop_front();
        }
        // Spent after the copy, so the bytes are in the buffer but the call returns late. The
        // late-frame test depends on this.
        VirtualTime::Advance(cost);
        return n + overReport;
    }

    // Records the frame first and then lets the device react, so an answer queued without delay is
    // already readable when the send returns.
    int Send(unsigned char* data, int count)
    {
        // A copy is needed because the bus receives answers into the same buffer it sends from.
        Bytes b(data, data + count);
        sent.push_back(Sent{b, VirtualTime::Now()});
        if (device)
            device(*this, b);
        return sendResult == AllSent ? count : sendResult;
    }

    // Drops the send times, for tests that compare the sequence of frames alone.
    std::vector<Bytes> SentBytes() const
    {
        std::vector<Bytes> out;
        for (const Sent& s : sent)
            out.push_back(s.bytes);
        return out;
    }
};

// The two functions handed to the bus carry no context argument, so they find the link of the
// running test through this pointer.
FakeLink* theLink = nullptr;

int fake_rcv(unsigned char* buf, int count)
{
    return theLink->Receive(buf, count);
}

int fake_snd(unsigned char* data, int count)
{
    return theLink->Send(data, count);
}

int progressCalls = 0;
// Times come from sys_now_ns, which follows the virtual clock in the fixture tests, so the gaps
// between calls can be compared exactly.
std::vector<int64_t> progressTimes;
// Shared by virtual and real-time tests; a test that counts calls must start from a zeroed
// counter.
void count_progress()
{
    ++progressCalls;
    progressTimes.push_back(sys_now_ns());
}

// Gives each test its own bus, link and virtual clock. The clock is declared first, so it exists
// before the link and the bus and is destroyed after them.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The link must be reachable and know its bus before the first call goes through the bound
        // functions.
        theLink = &link;
        link.bus = &bus;
        bus.Open(fake_rcv, fake_snd);
        progressCalls = 0;
        progressTimes.clear();
    }
    // The link ends with the fixture, so the global pointer is cleared along with it.
    void TearDown() override { theLink = nullptr; }

    // Copies the first n bytes of the frame buffer, so the result stays as it is when the next
    // command overwrites the buffer. n must not exceed ZqBus::FrameSize.
    Bytes Held(int n) { return Bytes(bus.Buffer(), bus.Buffer() + n); }

    VirtualTime vt;
    FakeLink link;
    ZqBus bus;
};

// ---------------------------------------------------------------- frame layer

TEST_F(BusTest, NewBusDefaults)
{
    // A bus of its own, so the default is read from an object no other code has configured.
    ZqBus fresh;
    EXPECT_FLOAT_EQ(fresh.GetTimeout(), 0.5f);
    fresh.SetTimeout(1.25f);
    EXPECT_FLOAT_EQ(fresh.GetTimeout(), 1.25f);
}

// One frame to build and the exact bytes expected. Word 0 is the header and word N-1 the checksum,
// both filled in by Snd; the payload lists what the caller stores between them.
struct SndCase {
    const char* name;
    unsigned short code;
    unsigned char selector;
    std::vector<uint32_t> payload; // words 1 .. N-2
    Bytes wire;
};

// The selector sits above the 13-bit code: code 1 with selector 3 gives 1 | 3 << 13 = 0x6001, so
// the header is 0x60010013. With code 0xFFFF and selector 0xFF the bits kept are 0x1FFF and 3,
// giving 0x7FFF0013.
TEST_F(BusTest, SndBuildsLittleEndianFrameWithChecksum)
{
    const std::vector<SndCase> cases = {
        {"reset frame", 0x04FE, 0, {}, ResetFrame},
        {"boot start frame", 0x1000, 0, {0x0000FFFFu}, BootStartFrame},
        {"selector in bits 29-30", 0x0001, 3, {}, data_frame({0x60010013u})},
        {"code cut to 13 bits, selector to 2",
         0xFFFF,
         0xFF,
         {0x01020304u},
         data_frame({0x7FFF0013u, 0x01020304u})},
    };
    for (const SndCase& c : cases) {
        SCOPED_TRACE(c.name);
        link.sent.clear();
        // The payload goes into the frame buffer before Snd, which is given a code and a length
        // but no data.
        for (size_t i = 0; i < c.payload.size(); ++i)
            bus.SetWord(static_cast<int>(i) + 1, c.payload[i]);
        // The length counts the whole frame in bytes, header and checksum included: 8 for the
        // reset frame, which has no payload.
        ASSERT_EQ(bus.Snd(c.code, (unsigned short)c.wire.size(), false, c.selector), ZqBus::Ok);
        ASSERT_EQ(link.sent.size(), 1u);
        EXPECT_EQ(link.sent[0].bytes, c.wire);
        EXPECT_TRUE(link.asked.empty()) << "no wait without acknowledgement";
    }
}

// A query is four bytes with no checksum. For code 0x1234 and selector 1 the upper half is 0x1234
// | 1 << 13 | 0x8000 = 0xB234, sent as 34 B2; for 0x1FFF and selector 2 it is 0xDFFF.
TEST_F(BusTest, AskSendsQueryWithBit31)
{
    EXPECT_EQ(bus.Ask(0, 0), ZqBus::Ok);
    EXPECT_EQ(bus.Ask(0x1234, 1), ZqBus::Ok); // code cut to 0x1234 & 0x1FFF = 0x1234
    link.sendResult = 0;                      // the result of the send is not examined
    EXPECT_EQ(bus.Ask(0x1FFF, 2), ZqBus::Ok);
    ASSERT_EQ(link.sent.size(), 3u);
    EXPECT_EQ(link.sent[0].bytes, IdQuery);
    EXPECT_EQ(link.sent[1].bytes, (Bytes{0x14, 0x00, 0x34, 0xB2}));
    EXPECT_EQ(link.sent[2].bytes, (Bytes{0x14, 0x00, 0xFF, 0xDF}));
    EXPECT_TRUE(link.asked.empty());
}

TEST_F(BusTest, SndWithWaitAcceptsItsAcknowledgement)
{
    // Answers frames that start with 0x13. The shift is applied before the mask, so the code is
    // cut out of the header without the selector and bit 31.
    link.device = [](FakeLink& l, const Bytes& b) {
        if (b.size() >= 4 && b[0] == 0x13)
            l.Queue(ack(static_cast<uint16_t>(get32(b, 0) >> 16 & 0x1FFF)), 10 * Ms);
    };
    bus.SetWord(1, 0xDEADBEEF);
    EXPECT_EQ(bus.Snd(0x1002, 12, true, 0), ZqBus::Ok);
    EXPECT_EQ(bus.Word(0), 0x10020014u) << "the acknowledgement replaced the sent frame";
    // Ack alone waits for the acknowledgement of the header still held.
    link.Queue(ack(0x1002));
    // The header held at this point is the acknowledgement just received; its code bits are still
    // 0x1002, so the wait is for the same code again.
    EXPECT_EQ(bus.Ack(), ZqBus::Ok);
}

// The frame has 12 bytes, and any other reported count is a failure, 13 as much as 11, 0 or -1.
TEST_F(BusTest, IncompleteSendFailsWithoutWaiting)
{
    for (int reported : {0, -1, 7, 11, 13}) {
        SCOPED_TRACE(reported);
        link.sendResult = reported;
        // An acknowledgement lies ready, so a bus that waited in spite of the failed send would
        // return Ok and be noticed.
        link.Queue(ack(0x1000));
        EXPECT_EQ(bus.Snd(0x1000, 12, true, 0), ZqBus::SendFailed);
        EXPECT_TRUE(link.asked.empty());
        // The unread acknowledgement would otherwise still be there for the next count.
        link.incoming.clear();
        link.asked.clear();
    }
}

// A frame needs at least its header and its checksum, 8 bytes, and at most 67 words, 268 bytes.
// Lengths outside that range are refused before the send function is called, and Get likewise
// refuses 269 bytes before it asks for any.
TEST_F(BusTest, FrameLengthsOutsideTheBufferAreRefusedUnsent)
{
    for (unsigned short length : {0, 3, 4, 7, 272, 1000, 65535}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(bus.Snd(0x1001, length, true, 0), ZqBus::SendFailed);
    }
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(bus.Snd(0x1001, 268, false, 0), ZqBus::Ok) << "the largest frame still goes out";
    EXPECT_EQ(bus.Get(269, 0), ZqBus::SendFailed);
    EXPECT_EQ(bus.Get(65535, 0), ZqBus::SendFailed);
    EXPECT_TRUE(link.asked.empty());
}

// With no functions bound each command returns an error code and leaves its output arguments
// alone. Id tells the two missing functions apart: NoSendFunction without a send function, Unbound
// when the receive function alone is missing.
TEST_F(BusTest, UnboundFunctionsTouchNoPort)
{
    ZqBus none;
    // Values that differ from each other and from 0, so a write to either variable would show.
    unsigned short v = 7, h = 9;
    EXPECT_EQ(none.Snd(0x04FE, 8, false, 0), ZqBus::Unbound);
    EXPECT_EQ(none.Ask(0, 0), ZqBus::Unbound);
    EXPECT_EQ(none.Get(4, 0), ZqBus::Unbound);
    EXPECT_EQ(none.Ack(), ZqBus::Unbound);
    EXPECT_EQ(none.Id(&v, &h), ZqBus::NoSendFunction);
    EXPECT_EQ(none.Boot(&v, &h), ZqBus::Unbound);
    EXPECT_EQ(none.SwitchToZqb(), ZqBus::Unbound);
    EXPECT_EQ(none.UpdateEnd(1), ZqBus::Unbound);
    unsigned char data[256] = {};
    EXPECT_EQ(none.Update(0, data, 256), ZqBus::Unbound);
    EXPECT_EQ(none.Update(0, data, 8), ZqBus::Unbound);
    none.Reset();
    EXPECT_EQ(v, 7);
    EXPECT_EQ(h, 9);
    EXPECT_TRUE(VirtualTime::Sleeps().empty()) << "Reset without a port does not pause";

    // Only the receive function bound: sends fail, the wait reports -5 too.
    ZqBus rcvOnly;
    rcvOnly.Open(fake_rcv, nullptr);
    EXPECT_EQ(rcvOnly.Snd(0x04FE, 8, true, 0), ZqBus::Unbound);
    EXPECT_EQ(rcvOnly.Id(&v, &h), ZqBus::NoSendFunction);
    ZqBus sndOnly;
    sndOnly.Open(nullptr, fake_snd);
    EXPECT_EQ(sndOnly.Id(&v, &h), ZqBus::Unbound);
    EXPECT_TRUE(link.asked.empty());
}

TEST_F(BusTest, NoiseBeforeAnAnswerIsDroppedOverAnExactCountTransport)
{
    // The LAN port hands over exactly what it is asked for or nothing: the
    // bus must ask only for the bytes still missing once noise was dropped.
    link.lanExact = true;
    const Bytes answer = id_answer(5, 0x8001);
    // With 3 bytes of noise the first request for 12 brings the noise and 9 bytes of the answer.
    // Dropping the noise leaves 3 missing, so the second request must be for 3. Up to 11 bytes of
    // noise at least one answer byte is in the first read.
    for (int noise = 1; noise <= 11; ++noise) {
        SCOPED_TRACE(noise);
        link.asked.clear();
        Bytes junk;
        for (int i = 0; i < noise; ++i)
            junk.push_back(static_cast<uint8_t>(0xA0 + 7 * i)); // never 0x13 or 0x14
        link.Queue(junk + answer);
        ASSERT_EQ(bus.Get(12, 0x13), ZqBus::Ok);
        EXPECT_EQ(Held(12), answer);
        // A second request for 12 would find fewer bytes readable, and the link would then discard
        // them and fail.
        EXPECT_EQ(link.asked, (std::vector<int>{12, noise}));
        EXPECT_TRUE(link.incoming.empty());
    }
}

// A frame starts with 0x13 or 0x14 followed by a zero byte. Each stream puts something misleading
// in front of the answer, and each chunk size cuts it at other places, so that a start pair or a
// header is split between two receive calls.
TEST_F(BusTest, ResynchronisesWhateverTheChunking)
{
    const Bytes answer = id_answer(0x1234, 0x8765);
    struct Stream {
        const char* name;
        Bytes before;
        // The full header word awaited. The identification answer has code 0, so its header is
        // 0x13; 0 accepts any frame start.
        unsigned int expected;
    };
    // The false start reads as the word 0xBBAA0013 and the foreign acknowledgement as 0x10010014.
    // Both begin like a frame and are rejected by the header comparison alone, after which the
    // search must go on behind them.
    const std::vector<Stream> streams = {
        {"plain noise", Bytes{0x00, 0xFF, 0x55, 0x12, 0x15}, 0x13},
        {"start bytes followed by non-zero", Bytes{0x13, 0x05, 0x14, 0x13, 0x07}, 0x13},
        {"false start with zero byte, filtered by header", Bytes{0x13, 0x00, 0xAA, 0xBB}, 0x13},
        {"whole frame of another kind first", ack(0x1001), 0x13},
        {"start bytes at the very end of the noise", Bytes{0x99, 0x14}, 0x13},
        {"nothing before", Bytes{}, 0x13},
        {"nothing before, no filter", Bytes{}, 0},
    };
    for (const Stream& s : streams) {
        // 64 is more than any stream here holds, so the link then hands over everything the bus
        // has room for.
        for (int chunk : {1, 2, 3, 5, 7, 12, 64}) {
            SCOPED_TRACE(std::string(s.name) + " chunk " + std::to_string(chunk));
            link.maxChunk = chunk;
            link.incoming.clear();
            link.Queue(s.before + answer);
            ASSERT_EQ(bus.Get(12, s.expected), ZqBus::Ok);
            EXPECT_EQ(Held(12), answer);
        }
    }
}

// Frames with another header are skipped without ending the wait, even a refusal, if it belongs to
// another code. The awaited frame comes after 300 ms, inside the default time-out of 500 ms.
TEST_F(BusTest, ExpectedHeaderFiltersOtherFrames)
{
    // An acknowledgement and a refusal of another command, then the awaited
    // acknowledgement.
    link.Queue(ack(0x1001) + ack(0x1001, true), 0);
    link.Queue(ack(0x1000), 300 * Ms);
    EXPECT_EQ(bus.Get(4, bus.SetFilter(0x1000, true)), ZqBus::Ok);
    EXPECT_EQ(Held(4), ack(0x1000));

    // Only wrong frames: the wait runs to the time-out.
    link.Queue(ack(0x1001) + id_answer(1, 2));
    int64_t t0 = VirtualTime::Now();
    EXPECT_EQ(bus.Get(4, 0x10000014), ZqBus::Timeout);
    EXPECT_GE(VirtualTime::Now() - t0, 500 * Ms);
    // The time is checked between receive calls, and an idle call takes up to 50 ms, so the wait
    // may overrun by about that much.
    EXPECT_LT(VirtualTime::Now() - t0, 600 * Ms);
}

// A refusal ends the wait at once, however it arrives, and is never taken
// for an acknowledgement; only what is not a refusal of the code sent runs to
// the time-out.
TEST_F(BusTest, RefusalIsToldApartFromSilence)
{
    // Stream is what the device sends 5 ms after the command, and chunk the most bytes one receive
    // call brings.
    struct Case {
        const char* name;
        Bytes stream;
        int chunk;
        int result;
    };
    // A refusal of 0x1000 is the acknowledgement with bit 31 set, 14 00 00 90. With 14 00 05 in
    // front and chunks of 4, the first word is 14 00 05 14: the header does not match, three bytes
    // are dropped, and the remaining 0x14 becomes the start of the refusal.
    const std::vector<Case> cases = {
        {"refusal arriving whole", ack(0x1000, true), 64, ZqBus::AckMismatch},
        {"refusal after a frame start with a non-zero second byte",
         Bytes{0x14, 0x00, 0x05} + ack(0x1000, true), 64, ZqBus::AckMismatch},
        {"refusal brought forward by dropped bytes", Bytes{0x14, 0x00, 0x05} + ack(0x1000, true), 4,
         ZqBus::AckMismatch},
        {"refusal trickling in", Bytes{0x22} + ack(0x1000, true), 1, ZqBus::AckMismatch},
        {"refusal of another code", ack(0x1001, true), 64, ZqBus::Timeout},
        {"acknowledgement of another code after dropped bytes", Bytes{0x13, 0x07} + ack(0x1001), 64,
         ZqBus::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link.incoming.clear();
        link.maxChunk = c.chunk;
        link.sent.clear();
        // Queued from the send itself, so the bytes arrive while the bus is already waiting. The
        // lambda refers to the current case and is therefore set again in each round.
        link.device = [&](FakeLink& l, const Bytes&) { l.Queue(c.stream, 5 * Ms); };
        int64_t t0 = VirtualTime::Now();
        // The cases that time out end a little after 0.5 s, since the 50 ms polls are shifted by
        // the 5 ms delay, and the bus then writes its time-out line.
        testing::internal::CaptureStdout();
        int r = bus.Snd(0x1000, 12, true, 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result);
        if (c.result == ZqBus::Timeout)
            EXPECT_GE(VirtualTime::Now() - t0, 500 * Ms);
        else
            EXPECT_LT(VirtualTime::Now() - t0, 100 * Ms) << "a refusal waited for the time-out";
    }
}

// The clock is read after each receive call, so a frame counts as late if the call that completes
// it returns late, even though its bytes were readable in time.
TEST_F(BusTest, CompleteFrameArrivingAfterTheTimeoutFails)
{
    // The last chunk is readable before the time-out, but the receive call
    // that delivers it returns after it.
    link.Queue(Bytes{0x14, 0x00}, 100 * Ms);
    // Readable at 450 ms and delivered by a call lasting 100 ms, so the frame is complete at 550
    // ms, 50 ms past the limit.
    link.Queue(Bytes{0x00, 0x10}, 450 * Ms, 100 * Ms);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bus.Get(4, 0x10000014), ZqBus::Timeout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nTimeout 0.55");
    // The whole acknowledgement is in the buffer, yet the result is Timeout: callers must go by
    // the result and not by what the buffer holds.
    EXPECT_EQ(Held(4), ack(0x1000));

    // The same frame completed just before the time-out is accepted.
    link.Queue(Bytes{0x14, 0x00}, 100 * Ms);
    // 450 + 49 = 499 ms, one millisecond inside the limit.
    link.Queue(Bytes{0x00, 0x10}, 450 * Ms, 49 * Ms);
    EXPECT_EQ(bus.Get(4, 0x10000014), ZqBus::Ok);
}

// A wait lasts at least the time-out and overruns it by no more than one idle receive call,
// whether the port returns at once or blocks, and whether it reports 0 or -1.
TEST_F(BusTest, NeverWaitsPastTheTimeout)
{
    struct Case {
        float timeout;
        int64_t idleWait;
        int idleResult;
    };
    // A silent port: one returning at once (serial), one waiting per call.
    const std::vector<Case> cases = {
        {0.5f, 1 * Ms, 0}, {0.5f, 90 * Ms, -1}, {20.0f, 500 * Ms, -1}, {0.05f, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        bus.SetTimeout(c.timeout);
        link.idleWait = c.idleWait;
        link.idleResult = c.idleResult;
        if (c.idleWait == 0)
            VirtualTime::SetClockStep(1 * Ms); // a port that takes no time at all
        int64_t t0 = VirtualTime::Now();
        testing::internal::CaptureStdout();
        EXPECT_EQ(bus.Get(12, 0), ZqBus::Timeout);
        testing::internal::GetCapturedStdout();
        int64_t took = VirtualTime::Now() - t0;
        // Compared with the float value widened to double, because 0.05f is not exactly 0.05 and a
        // limit written as a decimal could differ by some nanoseconds.
        EXPECT_GE(took, int64_t(double(c.timeout) * 1e9));
        EXPECT_LE(took, int64_t(double(c.timeout) * 1e9) + c.idleWait + 2 * Ms);
        // Back to a clock that moves by the link's waits alone, so the other tests and cases can
        // expect exact times.
        VirtualTime::SetClockStep(0);
    }
}

// The bus looks at the clock after each 100 ms receive call. At 2.0 s the limit is reached but not
// exceeded, so the call comes at 2.1 s and the count starts again from there. The tenth would fall
// at 21.0 s, after the 20 s time-out.
TEST_F(BusTest, ProgressCallbackEveryTwoSecondsOfAWait)
{
    bus.SetCallback(count_progress);
    bus.SetTimeout(20.0f);
    link.idleWait = 100 * Ms;
    testing::internal::CaptureStdout();
    EXPECT_EQ(bus.Get(4, 0x10000014), ZqBus::Timeout);
    testing::internal::GetCapturedStdout();
    // Called when more than 2 s have passed: at 2.1, 4.2, ... 18.9 s.
    EXPECT_EQ(progressCalls, 9);
    for (size_t i = 1; i < progressTimes.size(); ++i)
        EXPECT_EQ(progressTimes[i] - progressTimes[i - 1], 2100 * Ms);

    // Waits shorter than 2 s never call it, even back to back.
    progressCalls = 0;
    // Three waits of 1.9 s add up to 5.7 s, so any call here would mean that the interval is
    // carried over from one wait to the next.
    bus.SetTimeout(1.9f);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bus.Get(4, 0), ZqBus::Timeout);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(progressCalls, 0);

    // Removed: no call at all.
    bus.SetCallback(nullptr);
    // Long enough for two calls, at 2.1 and 4.2 s, if the callback were still set.
    bus.SetTimeout(5.0f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bus.Get(4, 0), ZqBus::Timeout);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(progressCalls, 0);
}

// The line reports how long a wait took, not that it failed: it appears for successful waits too,
// once they exceed 0.5 s. Exactly 0.5 s writes nothing, both for an answer and for a time-out.
TEST_F(BusTest, LongWaitsWriteTimeoutLine)
{
    struct Case {
        const char* name;
        float timeout;
        int64_t answerAt; // < 0: never
        int result;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"fast answer", 0.5f, 100 * Ms, ZqBus::Ok, ""},
        {"answer at the threshold", 20.0f, 500 * Ms, ZqBus::Ok, ""},
        {"slow answer still succeeds", 20.0f, 3 * Sec, ZqBus::Ok, "\nTimeout 3"},
        {"answer after 12.25 s", 20.0f, 12250 * Ms, ZqBus::Ok, "\nTimeout 12.25"},
        {"time-out exactly at 0.5 s", 0.5f, -1, ZqBus::Timeout, ""},
        {"time-out at 0.7 s", 0.7f, -1, ZqBus::Timeout, "\nTimeout 0.7"},
        {"time-out at 20 s", 20.0f, -1, ZqBus::Timeout, "\nTimeout 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.SetTimeout(c.timeout);
        // The cases share one link, so what an earlier case left unread must not answer this one.
        link.incoming.clear();
        if (c.answerAt >= 0)
            link.Queue(ack(0x1000), c.answerAt);
        testing::internal::CaptureStdout();
        EXPECT_EQ(bus.Get(4, 0x10000014), c.result);
        // The text starts with a line break and has none at the end, and the seconds are written
        // without trailing zeros: 3, 12.25, 0.7.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
}

// A command-line front end keeps its standard output for results and sends
// the line to standard error; null silences it. The result is the same.
TEST_F(BusTest, TimeoutLineGoesToTheChosenStream)
{
    struct Case {
        const char* name;
        FILE* stream;
        std::string out, err;
    };
    // The last case returns to standard output, showing that the choice can be changed back after
    // null.
    const std::vector<Case> cases = {
        {"standard error", stderr, "", "\nTimeout 0.7"},
        {"nowhere", nullptr, "", ""},
        {"standard output again", stdout, "\nTimeout 0.7", ""},
    };
    bus.SetTimeout(0.7f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.SetMessageStream(c.stream);
        // Capturing redirects the descriptor beneath the stream, so the FILE pointer given to the
        // bus before this point still leads to the captured output.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(bus.Get(4, 0x10000014), ZqBus::Timeout);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(err, c.err);
    }
}

// A command line takes the lines itself: the text alone, whatever stream the
// window's form would go to.
std::vector<std::pair<ZqBus::DiagLevel, std::string>> sunk;
// The text is copied into a string, so the entries do not depend on how long the caller keeps its
// buffer. A sink gets no context argument, which is why the list is global.
void sink(ZqBus::DiagLevel level, const char* text)
{
    sunk.emplace_back(level, text);
}

// With a sink set the line arrives there once, at level Detail and without the leading line break,
// although the message stream is null.
TEST_F(BusTest, TimeoutLineGoesToTheDiagnosticSinkWhenOneIsSet)
{
    // The list is global and outlives a single test, so it may hold entries from an earlier run.
    sunk.clear();
    bus.SetTimeout(0.7f);
    bus.SetMessageStream(nullptr);
    bus.SetDiagnosticSink(sink);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bus.Get(4, 0x10000014), ZqBus::Timeout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Removed before the assertion that can leave the test early.
    bus.SetDiagnosticSink(nullptr);
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].first, ZqBus::DiagLevel::Detail);
    EXPECT_EQ(sunk[0].second, "Timeout 0.7");
}

TEST_F(BusTest, ReceiveReportingMoreThanAskedCannotOverrun)
{
    // A receive function that claims more than it was asked for: the bus
    // counts only the room it gave.
    link.overReport = 300;
    link.Queue(Bytes{0x77} + ack(0x1000));
    EXPECT_EQ(bus.Get(4, 0x10000014), ZqBus::Ok);
    for (int n : link.asked)
        EXPECT_LE(n, 4);
    link.Queue(id_answer(1, 2));
    EXPECT_EQ(bus.Get(12, 0x13), ZqBus::Ok);
    EXPECT_EQ(Held(12), id_answer(1, 2));
}

// PrfSum compares the complement of the sum of the words before the last with the last word of the
// frame in the buffer. A length beyond the buffer gives false instead of reading past the end.
TEST_F(BusTest, PrfSumChecksHeldFrame)
{
    struct Case {
        const char* name;
        Bytes frame;
        unsigned short length;
        bool ok;
    };
    const Bytes good = id_answer(5, 0x8001);
    Bytes bad = good;
    // Flips one bit in the second payload byte and leaves the checksum as it was.
    bad[5] ^= 0x10;
    // 66 words plus the checksum make 67 words, the 268 bytes of the largest frame.
    const Bytes block = data_frame(std::vector<uint32_t>(66, 0xA5A5A5A5u));
    // For length 4 the header's complement is compared with word 1. In the reset frame that word
    // is its checksum, so the result is true for 4 and for 0. The two oversized lengths use a
    // frame that is valid at 268, so the length alone makes them fail.
    const std::vector<Case> cases = {
        {"identification answer", good, 12, true},
        {"one bit changed", bad, 12, false},
        {"reset frame", ResetFrame, 8, true},
        {"largest frame", block, 268, true},
        {"header alone compares with word 1", ResetFrame, 4, true},
        {"length 0 behaves like 4", ResetFrame, 0, true},
        {"length beyond the buffer", block, 272, false},
        {"length far beyond the buffer", block, 65535, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::copy(c.frame.begin(), c.frame.end(), bus.Buffer());
        EXPECT_EQ(bus.PrfSum(c.length), c.ok);
    }
}

// The code goes into the upper half and the start byte into the lower: 0x14 for an
// acknowledgement, 0x13 for a data frame. The result is the header that Get compares with.
TEST_F(BusTest, SetFilterBuildsHeaderWords)
{
    EXPECT_EQ(bus.SetFilter(0x1000, true), 0x10000014u);
    EXPECT_EQ(bus.SetFilter(0x1000, false), 0x10000013u);
    EXPECT_EQ(bus.SetFilter(0, false), 0x00000013u);
    EXPECT_EQ(bus.SetFilter(0x04FE, true), 0x04FE0014u);
}

TEST_F(BusTest, WordAccessIsLittleEndianAndBounded)
{
    bus.SetWord(1, 0x11223344u);
    // Word 1 begins at byte 4, so its lowest byte, 0x44, must be there and its highest, 0x11, at
    // byte 7.
    EXPECT_EQ(Held(8)[4], 0x44);
    EXPECT_EQ(Held(8)[7], 0x11);
    EXPECT_EQ(bus.Word(1), 0x11223344u);
    // Word 66 fills bytes 264 to 267, the last ones of the largest frame. Beyond it a write has no
    // effect and a read gives 0.
    bus.SetWord(66, 0xCAFEBABEu);
    EXPECT_EQ(bus.Word(66), 0xCAFEBABEu);
    bus.SetWord(67, 1); // outside: ignored
    bus.SetWord(-1, 1);
    EXPECT_EQ(bus.Word(67), 0u);
    EXPECT_EQ(bus.Word(-1), 0u);
}

// ------------------------------------------------------- bad input, randomized

TEST_F(BusTest, RandomStreamsNeverFakeSuccess)
{
    // The fixed seed makes a failing round repeat with the same standard library; the trace gives
    // its number.
    std::mt19937 rng(20240924u);
    // Both bounds are included, so rnd(0, 3) == 0 is true in about one round out of four.
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Whole frames, refusals, foreign codes and cut-off starts. Random bytes alone would hardly
    // ever form a header, so these are mixed in to lead the search close to a match.
    const std::vector<Bytes> fragments = {ack(0x1000),
                                          ack(0x1000, true),
                                          ack(0x1002),
                                          ack(0x1001),
                                          id_answer(3, 0x8002),
                                          id_answer(0, 0),
                                          Bytes{0x13, 0x00},
                                          Bytes{0x14},
                                          Bytes{0x13, 0x01},
                                          Bytes{0x14, 0x00, 0x00},
                                          Bytes{0x13, 0x00, 0x00, 0x00, 0x01}};

    for (int round = 0; round < 1500; ++round) {
        SCOPED_TRACE(round);
        link.incoming.clear();
        link.maxChunk = rnd(1, 300);
        // The transport's habits are drawn anew for each round, so exact counts, short chunks and
        // excessive counts also occur in combination.
        link.lanExact = rnd(0, 3) == 0;
        link.overReport = rnd(0, 3) == 0 ? rnd(1, 400) : 0;
        link.idleWait = rnd(1, 200) * Ms;
        link.idleResult = rnd(-1, 0);
        int64_t t = 0;
        int pieces = rnd(0, 12);
        for (int i = 0; i < pieces; ++i) {
            Bytes b;
            if (rnd(0, 2) == 0) {
                // About a third of the pieces are prepared fragments, the others noise.
                b = fragments[static_cast<size_t>(rnd(0, static_cast<int>(fragments.size()) - 1))];
            } else {
                b.resize(static_cast<size_t>(rnd(1, 40)));
                // One byte in five is 0x13 or 0x14, which makes false frame starts common.
                for (uint8_t& x : b)
                    x = static_cast<uint8_t>(rnd(0, 4) == 0 ? 0x13 + rnd(0, 1) : rnd(0, 255));
            }
            // The delays add up, so twelve pieces can stretch over 1.8 s and part of them arrives
            // after the time-out.
            t += rnd(0, 150) * Ms;
            link.Queue(b, t, rnd(0, 3) == 0 ? rnd(0, 100) * Ms : 0);
        }
        bus.SetTimeout(rnd(0, 1) ? 0.5f : 1.0f);
        // The time-out, plus one idle call that began just before it, plus the largest delivery
        // cost of 100 ms.
        const int64_t limit = static_cast<int64_t>(static_cast<double>(bus.GetTimeout()) * 1e9) +
            link.idleWait + 100 * Ms;
        int64_t t0 = VirtualTime::Now();
        testing::internal::CaptureStdout();
        switch (rnd(0, 3)) {
        case 0: {
            unsigned short count = static_cast<unsigned short>(rnd(0, 268));
            unsigned int expected = rnd(0, 1) ? 0 : 0x10000014u;
            int r = bus.Get(count, expected);
            EXPECT_TRUE(r == ZqBus::Ok || r == ZqBus::Timeout) << r;
            // With fewer than two bytes requested the start pair is not complete, so there is
            // nothing to check in the buffer.
            if (r == ZqBus::Ok && count >= 2) {
                EXPECT_TRUE(bus.Buffer()[0] == 0x13 || bus.Buffer()[0] == 0x14);
                EXPECT_EQ(bus.Buffer()[1], 0x00);
            }
            if (r == ZqBus::Ok && expected && count >= 4) {
                // The awaited acknowledgement, or its refusal.
                EXPECT_EQ(bus.Word(0) & 0x7FFFFFFFu, expected);
            }
            break;
        }
        case 1: {
            // Marker values that must survive each failure: Id writes its outputs once the
            // checksum has been verified.
            unsigned short v = 0xAAAA, h = 0xBBBB;
            int r = bus.Id(&v, &h);
            EXPECT_TRUE(r == ZqBus::Ok || r == ZqBus::Timeout || r == ZqBus::BadChecksum) << r;
            if (r == ZqBus::Ok) {
                EXPECT_EQ(bus.Word(0), 0x13u);
                EXPECT_TRUE(bus.PrfSum(12));
            } else {
                EXPECT_EQ(v, 0xAAAA);
                EXPECT_EQ(h, 0xBBBB);
            }
            break;
        }
        case 2: {
            int r = bus.Snd(0x1000, 12, true, 0);
            // SendFailed is not in the list, because the link reports every frame here as sent in
            // full.
            EXPECT_TRUE(r == ZqBus::Ok || r == ZqBus::Timeout || r == ZqBus::AckMismatch) << r;
            if (r == ZqBus::Ok) {
                // Compared without a mask, unlike the plain Get above: for a command with
                // acknowledgement, bit 31 must be clear before the result is Ok.
                EXPECT_EQ(bus.Word(0), 0x10000014u);
            }
            break;
        }
        default: {
            int r = bus.UpdateEnd(0x12345678u);
            EXPECT_TRUE(r == ZqBus::Ok || r == ZqBus::Timeout || r == ZqBus::AckMismatch) << r;
            if (r == ZqBus::Ok) {
                EXPECT_EQ(bus.Word(0), 0x10020014u);
            }
            break;
        }
        }
        testing::internal::GetCapturedStdout();
        // The extra 500 ms covers the exact-count transport, whose failing call takes that long by
        // itself.
        EXPECT_LE(VirtualTime::Now() - t0, limit + 500 * Ms);
    }
}

// ------------------------------------------------------------------ commands

TEST_F(BusTest, ResetSendsTextThenResetFrame)
{
    // Two pauses of 200 ms: the first separates the text from the binary frame, the second follows
    // the frame. The difference of the send times shows the first, the sleep log both.
    bus.Reset();
    ASSERT_EQ(link.sent.size(), 2u);
    EXPECT_EQ(link.sent[0].bytes, text("\n*RST\n"));
    EXPECT_EQ(link.sent[1].bytes, ResetFrame);
    EXPECT_EQ(link.sent[1].at - link.sent[0].at, 200 * Ms);
    EXPECT_EQ(VirtualTime::Sleeps(), (std::vector<unsigned>{200, 200}));
    EXPECT_TRUE(link.asked.empty()) << "waits for no answer";
}

// The text command is followed by one pause of 200 ms, and no answer is read.
TEST_F(BusTest, SwitchToZqbSendsUpdateText)
{
    EXPECT_EQ(bus.SwitchToZqb(), ZqBus::Ok);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].bytes, text("\nUPDATE\n"));
    EXPECT_EQ(VirtualTime::Sleeps(), (std::vector<unsigned>{200}));
}

TEST_F(BusTest, IdReadsIdentificationAndChecksIt)
{
    unsigned short v = 0, h = 0;
    // Word 1 carries the version in its lower half and the hardware in its upper half: 05 00 01 80
    // is 0x80010005, version 5 and hardware 0x8001. The frame is written out byte by byte here, so
    // the layout is also checked without the helper that builds it elsewhere.
    link.Queue(Bytes{0x13, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x80} +
               le32(~(0x13u + 0x80010005u)));
    EXPECT_EQ(bus.Id(&v, &h), ZqBus::Ok);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(h, 0x8001);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].bytes, IdQuery);

    Bytes wrong = id_answer(6, 0x0002);
    // Byte 11 belongs to the checksum, so the values themselves are intact and must still be
    // rejected.
    wrong[11] ^= 0x01;
    link.Queue(wrong);
    v = 111;
    h = 222;
    EXPECT_EQ(bus.Id(&v, &h), ZqBus::BadChecksum);
    EXPECT_EQ(v, 111);
    EXPECT_EQ(h, 222);

    // Nothing is queued any more, so the wait runs out, and the outputs keep the values set before
    // the previous call.
    EXPECT_EQ(bus.Id(&v, &h), ZqBus::Timeout) << "silent device";
    EXPECT_EQ(v, 111);
}

// A device in its bus mode: answers identification queries, acknowledges
// Start frames, and may enter update mode after some boot requests.
struct DeviceModel {
    bool answersId = true;
    bool acksStart = true;
    // Has an effect only together with acksStart: the answer is then sent with the refusal flag.
    bool refusesStart = false;
    int silentAfterIds = -1;    // stop answering after this many answers (-1: never)
    int identifyAfterReset = 0; // answer only once a Reset frame came (0: always)
    // Compared with the Start frames seen so far when a query arrives, so the mode can change
    // between two queries.
    int updateModeAfter = -1;   // boot requests needed (-1: never; 0: already)
    uint16_t version = 7;
    // Sent with bit 15 added once the model is in update mode; that bit is how the host recognises
    // the mode.
    uint16_t hardware = 0x0003;
    int64_t answerDelay = 20 * Ms;
    int64_t ackDelay = 10 * Ms;
    bool acksEnd = true;

    int starts = 0;
    int ids = 0;
    int resets = 0;
    std::vector<Bytes> startFrames;

    // The link keeps a pointer to this object, so nothing may be sent after the model is gone
    // until another device has been set.
    void Attach(FakeLink& link)
    {
        link.device = [this](FakeLink& l, const Bytes& b) { React(l, b); };
    }

    // Recognises frames by their exact bytes or by length and header. Text commands match none of
    // the branches and are ignored, so of the two sends of a reset the binary frame is the one
    // that counts.
    void React(FakeLink& l, const Bytes& b)
    {
        if (b == IdQuery) {
            if (!answersId || (identifyAfterReset && resets == 0))
                return;
            // ids counts the answers given. With a limit of 3 the fourth query is the first to
            // stay unanswered.
            if (silentAfterIds >= 0 && ids >= silentAfterIds)
                return;
            ++ids;
            bool update = updateModeAfter >= 0 && starts >= updateModeAfter;
            l.Queue(id_answer(version, static_cast<uint16_t>(hardware | (update ? 0x8000 : 0))),
                    answerDelay);
        } else if (b == ResetFrame) {
            ++resets;
        } else if (b.size() == 12 && get32(b, 0) == 0x10000013u) {
            // Counted before the acknowledgement is decided, so requests left unanswered or
            // refused move the device towards update mode too.
            ++starts;
            startFrames.push_back(b);
            if (acksStart)
                l.Queue(ack(0x1000, refusesStart), ackDelay);
        } else if (b.size() == 12 && get32(b, 0) == 0x10020013u) {
            if (acksEnd)
                l.Queue(ack(0x1002), ackDelay);
        }
    }
};

// One device behaviour with the expected result, number of Start frames, first sends and pauses of
// Boot. The middle fields set up the DeviceModel.
struct BootCase {
    const char* name;
    int updateModeAfter;
    int silentAfterIds;
    int identifyAfterReset;
    bool answersId;
    int result;
    int starts;
    std::vector<Bytes> sentPrefix; // the first sends, in order
    std::vector<unsigned> sleeps;
};

// Boot sends the update text and asks for the identification; if that fails it resets the device
// and asks once more. A device that identifies itself outside update mode gets 20 rounds of Start
// frame, 500 ms pause and query. Reaching update mode does not shorten the rounds, but a query
// left unanswered ends them.
TEST_F(BusTest, BootSequences)
{
    // The pause after the update text, then one of 500 ms for each of the 20 rounds.
    const std::vector<unsigned> twentyRounds = [] {
        std::vector<unsigned> s{200};
        s.insert(s.end(), 20, 500);
        return s;
    }();
    // In the last case the first query and those of rounds 1 and 2 use up the three answers, so
    // the query of round 3 times out. That gives 3 Start frames and the pauses 200, 500, 500, 500.
    const std::vector<BootCase> cases = {
        {"already in update mode",
         0,
         -1,
         0,
         true,
         ZqBus::Ok,
         0,
         {text("\nUPDATE\n"), IdQuery},
         {200}},
        {"never in update mode",
         -1,
         -1,
         0,
         true,
         ZqBus::NotInUpdateMode,
         20,
         {text("\nUPDATE\n"), IdQuery, BootStartFrame, IdQuery},
         twentyRounds},
        {"update mode after the first request",
         1,
         -1,
         0,
         true,
         ZqBus::Ok,
         20,
         {text("\nUPDATE\n"), IdQuery, BootStartFrame, IdQuery},
         twentyRounds},
        {"answers only after a reset",
         0,
         -1,
         1,
         true,
         ZqBus::Ok,
         0,
         {text("\nUPDATE\n"), IdQuery, text("\n*RST\n"), ResetFrame, IdQuery},
         {200, 200, 200}},
        {"silent device",
         0,
         -1,
         0,
         false,
         ZqBus::Timeout,
         0,
         {text("\nUPDATE\n"), IdQuery, text("\n*RST\n"), ResetFrame, IdQuery},
         {200, 200, 200}},
        {"falls silent during the requests",
         -1,
         3,
         0,
         true,
         ZqBus::Timeout,
         3,
         {text("\nUPDATE\n"), IdQuery, BootStartFrame, IdQuery},
         {200, 500, 500, 500}},
    };
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.name);
        link.sent.clear();
        link.incoming.clear();
        // The log collects over the whole test, so it is emptied for each case.
        VirtualTime::ClearSleeps();
        DeviceModel dev;
        dev.updateModeAfter = c.updateModeAfter;
        dev.silentAfterIds = c.silentAfterIds;
        dev.identifyAfterReset = c.identifyAfterReset;
        dev.answersId = c.answersId;
        dev.Attach(link);

        unsigned short v = 0xAAAA, h = 0xBBBB;
        int64_t t0 = VirtualTime::Now();
        EXPECT_EQ(bus.Boot(&v, &h), c.result);
        EXPECT_EQ(dev.starts, c.starts);
        EXPECT_EQ(VirtualTime::Sleeps(), c.sleeps);
        std::vector<Bytes> sent = link.SentBytes();
        ASSERT_GE(sent.size(), c.sentPrefix.size());
        // Compares the beginning of the sequence; the total number of sends is checked separately
        // below.
        EXPECT_EQ(std::vector<Bytes>(sent.begin(), sent.begin() + c.sentPrefix.size()),
                  c.sentPrefix);
        for (const Bytes& f : dev.startFrames)
            EXPECT_EQ(f, BootStartFrame);
        // Negative results leave the outputs alone. Any other result delivers the identification,
        // with bit 15 of the hardware set exactly when the result is Ok.
        if (c.result < 0) {
            EXPECT_EQ(v, 0xAAAA) << "pointers untouched on failure";
            EXPECT_EQ(h, 0xBBBB);
        } else {
            EXPECT_EQ(v, dev.version);
            EXPECT_EQ(h, uint16_t(dev.hardware | (c.result == ZqBus::Ok ? 0x8000 : 0)));
        }
        if (c.starts == 20) {
            // Every request: Start frame, its acknowledgement wait, 500 ms, a query.
            int idQueries = static_cast<int>(std::count(sent.begin(), sent.end(), IdQuery));
            // One query at the start and one in each of the 20 rounds.
            EXPECT_EQ(idQueries, 21);
            // The update text, the first query, and 20 pairs of Start frame and query: 42 sends.
            EXPECT_EQ(sent.size(), 1u + 1u + 40u);
        }
        if (std::string(c.name) == "silent device") {
            EXPECT_EQ(sent.size(), 5u);
            // 0.2 s + 0.5 s wait + 0.4 s reset + 0.5 s wait.
            EXPECT_NEAR(double(VirtualTime::Now() - t0) / 1e9, 1.6, 0.06);
        }
    }
}

// The missing acknowledgements do not stop the rounds: update mode is reached after five requests,
// all 20 are still sent, and the last identification decides the result. Null output pointers are
// accepted.
TEST_F(BusTest, BootWithoutPointersAndWithUnansweredRequests)
{
    DeviceModel dev;
    dev.acksStart = false; // the requests' own results are not examined
    dev.updateModeAfter = 5;
    dev.Attach(link);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bus.Boot(nullptr, nullptr), ZqBus::Ok);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev.starts, 20);
}

TEST_F(BusTest, BootFailsOnBadIdentificationChecksum)
{
    link.device = [](FakeLink& l, const Bytes& b) {
        if (b == IdQuery) {
            Bytes bad = id_answer(1, 0x8000);
            // Damages the first checksum byte in each answer, so asking again brings no better
            // one.
            bad[8] ^= 0xFF;
            l.Queue(bad);
        }
    };
    unsigned short v = 1, h = 2;
    EXPECT_EQ(bus.Boot(&v, &h), ZqBus::BadChecksum);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(h, 2);
}

// UpdateStart raises the time-out to 20 s for the acknowledgement and for the identification that
// follows, then puts the old value back. Both delays here exceed the 0.75 s set by the caller, so
// neither answer would be accepted without the raise.
TEST_F(BusTest, UpdateStartAcknowledgedCopiesIdentification)
{
    DeviceModel dev;
    dev.updateModeAfter = 0;
    dev.version = 9;
    dev.hardware = 0x0003;
    dev.ackDelay = 3 * Sec; // slow, but within the 20 s of the start
    dev.answerDelay = 2 * Sec;
    dev.Attach(link);
    bus.SetTimeout(0.75f);
    bus.SetCallback(count_progress);

    // The arguments are both input and output: the values sent to the device are replaced by those
    // it reports.
    unsigned short hw = 3, sw = 12;
    testing::internal::CaptureStdout();
    EXPECT_EQ(bus.UpdateStart(hw, sw), ZqBus::Ok);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(hw, 0x8003);
    EXPECT_EQ(sw, 9);
    EXPECT_FLOAT_EQ(bus.GetTimeout(), 0.75f);
    EXPECT_EQ(VirtualTime::Sleeps(), (std::vector<unsigned>{500}));
    ASSERT_EQ(dev.starts, 1);
    // The Start word holds the software in its upper half and the hardware in its lower, 12 << 16
    // | 3 = 0x000C0003. The identification answer has the two the other way round.
    EXPECT_EQ(dev.startFrames[0], data_frame({0x10000013u, 0x000C0003u}));
    // One line for each wait longer than 0.5 s: 3 s for the acknowledgement, then 2 s for the
    // identification.
    EXPECT_EQ(out, "\nTimeout 3\nTimeout 2");
    // The identification wait lasts exactly 2 s, which is not more than the interval, so it adds
    // no call.
    EXPECT_EQ(progressCalls, 1) << "one call during the 3 s acknowledgement wait";
}

// Up to three attempts are made, each followed by a pause of 500 ms, and the last error is
// returned if none succeeds. An acknowledged start stays Ok even if the identification after it
// fails; the arguments then keep their values.
TEST_F(BusTest, UpdateStartAttempts)
{
    struct Case {
        const char* name;
        bool acks;
        bool refuses;
        int sendResult;
        int failFirst; // attempts lost before the device acknowledges
        bool answersId;
        int result;
        int attempts;
        std::vector<unsigned> sleeps;
        bool valuesReplaced;
    };
    const std::vector<Case> cases = {
        {"never acknowledged",
         false,
         false,
         FakeLink::AllSent,
         0,
         true,
         ZqBus::Timeout,
         3,
         {500, 500, 500},
         false},
        {"always refused",
         true,
         true,
         FakeLink::AllSent,
         0,
         true,
         ZqBus::AckMismatch,
         3,
         {500, 500, 500},
         false},
        {"send incomplete", true, false, 11, 0, true, ZqBus::SendFailed, 3, {500, 500, 500}, false},
        {"send failed", true, false, -1, 0, true, ZqBus::SendFailed, 3, {500, 500, 500}, false},
        {"acknowledged on the second attempt",
         true,
         false,
         FakeLink::AllSent,
         1,
         true,
         ZqBus::Ok,
         2,
         {500, 500},
         true},
        {"acknowledged on the third attempt",
         true,
         false,
         FakeLink::AllSent,
         2,
         true,
         ZqBus::Ok,
         3,
         {500, 500, 500},
         true},
        {"final identification fails",
         true,
         false,
         FakeLink::AllSent,
         0,
         false,
         ZqBus::Ok,
         1,
         {500},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link.sent.clear();
        // After an incomplete send the model's acknowledgement stays unread, and it would satisfy
        // the next case.
        link.incoming.clear();
        link.sendResult = c.sendResult;
        VirtualTime::ClearSleeps();
        DeviceModel dev;
        dev.updateModeAfter = 0;
        dev.acksStart = c.acks;
        dev.refusesStart = c.refuses;
        dev.answersId = c.answersId;
        int lost = c.failFirst;
        // Swallows the first Start frames before the model sees them. They are added to starts by
        // hand, so the number of attempts stays right, but they do not enter startFrames.
        link.device = [&](FakeLink& l, const Bytes& b) {
            if (b.size() == 12 && get32(b, 0) == 0x10000013u && lost > 0) {
                --lost;
                ++dev.starts;
                return;
            }
            dev.React(l, b);
        };
        bus.SetTimeout(0.5f);
        unsigned short hw = 0x0102, sw = 0x0304;
        int64_t t0 = VirtualTime::Now();
        testing::internal::CaptureStdout();
        EXPECT_EQ(bus.UpdateStart(hw, sw), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(dev.starts, c.attempts);
        EXPECT_EQ(VirtualTime::Sleeps(), c.sleeps);
        EXPECT_FLOAT_EQ(bus.GetTimeout(), 0.5f) << "time-out restored";
        // Software 0x0304 above hardware 0x0102. Repeated attempts must carry the same payload,
        // although the answers received in between overwrite the buffer.
        for (const Bytes& f : dev.startFrames)
            EXPECT_EQ(f, data_frame({0x10000013u, 0x03040102u}));
        if (c.valuesReplaced) {
            EXPECT_EQ(hw, 0x8000 | dev.hardware);
            EXPECT_EQ(sw, dev.version);
        } else {
            EXPECT_EQ(hw, 0x0102);
            EXPECT_EQ(sw, 0x0304);
        }
        if (c.result == ZqBus::Timeout) { // each attempt waited the full 20 s
            // Three waits of 20 s and three pauses of 0.5 s make 61.5 s.
            EXPECT_GE(VirtualTime::Now() - t0, 3 * 20 * Sec + 1500 * Ms);
        }
        if (c.result == ZqBus::AckMismatch) { // no attempt waited for the time-out
            // A refusal arrives after 10 ms, so three attempts take about 1.5 s with their pauses.
            EXPECT_LT(VirtualTime::Now() - t0, 20 * Sec);
        }
    }
}

// The attempts and their pauses take place even when nothing can be sent, and the time-out is
// restored on this path as well.
TEST_F(BusTest, UpdateStartWithoutSendFunction)
{
    bus.Open(fake_rcv, nullptr);
    bus.SetTimeout(0.25f);
    unsigned short hw = 1, sw = 2;
    EXPECT_EQ(bus.UpdateStart(hw, sw), ZqBus::Unbound);
    EXPECT_EQ(VirtualTime::Sleeps(), (std::vector<unsigned>{500, 500, 500}));
    EXPECT_FLOAT_EQ(bus.GetTimeout(), 0.25f);
    EXPECT_EQ(hw, 1);
    EXPECT_EQ(sw, 2);
}

// 256 bytes go out as code 0x1001 with header, address, data and checksum: 4 + 4 + 256 + 4 = 268.
// Other lengths use 0x1003 with a two-byte length before the data, filled up to whole words: for
// 100 bytes 4 + 4 + 2 + 100 = 110, padded to 112, plus 4 gives 116.
TEST_F(BusTest, UpdateSendsBlockAndShortBlockFrames)
{
    struct Case {
        unsigned short length;
        size_t frameLength;
        uint16_t code;
    };
    const std::vector<Case> cases = {{256, 268, 0x1001},
                                     {4, 20, 0x1003},
                                     {8, 24, 0x1003},
                                     {100, 116, 0x1003},
                                     {252, 268, 0x1003}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        link.sent.clear();
        link.device = [](FakeLink& l, const Bytes& b) {
            // The selector is 0 in these frames, so the upper half of the header is the code
            // itself and needs no mask.
            l.Queue(ack(static_cast<uint16_t>(get32(b, 0) >> 16)), 5 * Ms);
        };
        // Stale bytes in the buffer must not leak into the length field.
        std::fill(bus.Buffer(), bus.Buffer() + ZqBus::FrameSize, 0xEE);
        Bytes data(c.length);
        // 13 is odd, so the 256 values of a full block all differ, and a shifted or swapped byte
        // shows up in the comparison.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 13 + 1);
        EXPECT_EQ(bus.Update(0x00012340u, data.data(), c.length), ZqBus::Ok);
        ASSERT_EQ(link.sent.size(), 1u);
        const Bytes& f = link.sent[0].bytes;
        ASSERT_EQ(f.size(), c.frameLength);
        EXPECT_EQ(get32(f, 0), uint32_t(c.code) << 16 | 0x13u);
        EXPECT_EQ(get32(f, 4), 0x00012340u);
        // The padding bytes are not compared one by one, but they are part of the sum, so the
        // checksum must be formed after they are in place.
        EXPECT_TRUE(checksum_ok(f));
        if (c.code == 0x1001) {
            EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 264), data);
        } else {
            // The length field is little-endian, low byte first, and the data begins at byte 10,
            // not on a word boundary.
            EXPECT_EQ(f[8], uint8_t(c.length));
            EXPECT_EQ(f[9], uint8_t(c.length >> 8));
            EXPECT_EQ(Bytes(f.begin() + 10, f.begin() + 10 + c.length), data);
        }
    }
}

TEST_F(BusTest, UpdateRefusesBlocksThatCannotFitUnsent)
{
    Bytes data(1000, 0x5A);
    for (unsigned short length : {253, 254, 255, 257, 260, 1000, 65535}) {
        SCOPED_TRACE(length);
        // The array holds 1000 bytes, so no pointer is passed for 65535; the length has to be
        // refused before the data is touched.
        EXPECT_EQ(bus.Update(0, length <= 1000 ? data.data() : nullptr, length), ZqBus::SendFailed);
    }
    EXPECT_EQ(bus.Update(0, nullptr, 4), ZqBus::SendFailed);
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(BusTest, UpdateResults)
{
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The refusal carries the code that was sent, so it ends the wait with its own result instead
    // of a time-out.
    link.device = [](FakeLink& l, const Bytes&) { l.Queue(ack(0x1003, true)); };
    EXPECT_EQ(bus.Update(0, data, 8), ZqBus::AckMismatch) << "refused block";
    // The header filter skips an acknowledgement of 0x1001 while 0x1003 is awaited, so the wait
    // runs out.
    link.device = [](FakeLink& l, const Bytes&) { l.Queue(ack(0x1001)); };
    EXPECT_EQ(bus.Update(0, data, 8), ZqBus::Timeout)
        << "acknowledgement of a Block for a ShortBlock";
    link.device = nullptr;
    // The frame for 8 data bytes is 24 bytes long, so a count of 10 is an incomplete send.
    link.sendResult = 10;
    EXPECT_EQ(bus.Update(0, data, 8), ZqBus::SendFailed);
}

// The image checksum travels as payload word 1, and the frame has its own checksum over header and
// payload behind it. UpdateEnd waits for the acknowledgement of code 0x1002.
TEST_F(BusTest, UpdateEndSendsImageChecksum)
{
    DeviceModel dev;
    dev.Attach(link);
    EXPECT_EQ(bus.UpdateEnd(0x89ABCDEFu), ZqBus::Ok);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].bytes,
              (Bytes{0x13, 0x00, 0x02, 0x10, 0xEF, 0xCD, 0xAB, 0x89} +
               le32(~(0x10020013u + 0x89ABCDEFu))));

    dev.acksEnd = false;
    EXPECT_EQ(bus.UpdateEnd(1), ZqBus::Timeout);
    // 4 of the 12 bytes: the failure is reported without the wait for an acknowledgement seen just
    // before.
    link.sendResult = 4;
    EXPECT_EQ(bus.UpdateEnd(1), ZqBus::SendFailed);
}

// ----------------------------------------------------- real clock, kept short

int silentCalls = 0;
// A silent port on the real clock. The short sleep keeps the waiting loop from spinning at full
// speed.
int silent_rcv(unsigned char*, int)
{
    ++silentCalls;
    sys_sleep_ms(1);
    return 0;
}

// Uses TEST instead of the fixture, so no VirtualTime object is created and the bus measures real
// time. Get works without a send function.
TEST(BusRealTime, GetTimesOutOnTheRealClock)
{
    ZqBus bus;
    bus.Open(silent_rcv, nullptr);
    bus.SetTimeout(0.2f);
    silentCalls = 0;
    int64_t t0 = sys_now_ns();
    EXPECT_EQ(bus.Get(4, 0), ZqBus::Timeout);
    double took = static_cast<double>(sys_now_ns() - t0) / 1e9;
    EXPECT_GE(took, 0.2);
    // Far above the 0.2 s expected, so a busy machine does not make the test fail.
    EXPECT_LT(took, 5.0);
    // More than one call proves that the bus went on polling and did not give up at the first
    // empty result.
    EXPECT_GT(silentCalls, 1);
}

// 2.3 s is just enough for one call after 2 s, and a second one would need more than 4 s.
TEST(BusRealTime, ProgressCallbackAfterTwoRealSeconds)
{
    ZqBus bus;
    bus.Open(silent_rcv, nullptr);
    bus.SetTimeout(2.3f);
    bus.SetCallback(count_progress);
    progressCalls = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(bus.Get(4, 0), ZqBus::Timeout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(progressCalls, 1);
    // Checks that the output starts with this text. The digits after the point depend on the real
    // clock and are left open.
    EXPECT_EQ(out.rfind("\nTimeout 2.", 0), 0u) << out;
}

} // namespace
