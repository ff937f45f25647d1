/*
 * Plays the device end of a firmware update protocol on a byte stream. Feed appends received bytes
 * to in_, and Process cuts text commands, control words and data frames from its front and passes
 * them to the Handle methods, which log and answer through io_. An incomplete head stays queued
 * until more bytes arrive or Tick finds its deadline passed. A text command switches to bus mode;
 * there an accepted Start opens session_, blocks fill its image, and End compares checksums,
 * stores the result and closes it. The options inject faults such as refusals, lost answers,
 * delays, noise and dropped connections.
 */
#include "SimDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Data and Control are the first byte of a header word, whose second byte must be zero. The 16-bit
// values below them are the codes carried in the header's upper half, as code_of extracts them.
const uint8_t Data = 0x13;
const uint8_t Control = 0x14;
const uint16_t Reset = 0x04FE;
const uint16_t Start = 0x1000;
const uint16_t Block = 0x1001;
const uint16_t End = 0x1002;
const uint16_t ShortBlock = 0x1003;
const size_t MaxTextLine = 64;

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Drops the header's top three bits, which carry the query or refusal flag (bit 31) and the
// selector (bits 29 and 30). So 0x10010014 and 0x90010014 both give 0x1001.
uint16_t code_of(uint32_t header)
{
    return static_cast<uint16_t>((header >> 16) & 0x1FFF);
}

// The frame checksum: the last word is the complement of the sum of all
// words before it.
bool frame_sum_ok(const uint8_t* f, size_t len)
{
    uint32_t sum = 0;
    // Stops before the last word, which holds the checksum itself: a 12-byte frame sums the words
    // at 0 and 4. The length must be a multiple of four and at least 4, which the lengths worked
    // out in Process satisfy.
    for (size_t i = 0; i + 4 < len; i += 4)
        sum += le32(f + i);
    return le32(f + len - 4) == ~sum;
}

bool printable(uint8_t c)
{
    return c >= 0x20 && c < 0x7F;
}

} // namespace

// Uses the same rule as the frame checksum, but over whole little-endian words of the image, with
// the sum wrapping at 32 bits. One to three bytes left over at the end do not count. Eight bytes
// of 0xFF sum to 0xFFFFFFFE and give 1.
uint32_t sim_image_checksum(const std::vector<uint8_t>& image)
{
    uint32_t sum = 0;
    size_t words = image.size() / 4;
    for (size_t i = 0; i < words; ++i)
        sum += le32(image.data() + 4 * i);
    return ~sum;
}

SimDevice::SimDevice(const SimOptions& opt, SimLog& log, SimIo& io)
    : opt_(opt), log_(log), io_(io), noiseState_(opt.noiseSeed)
{
    // With bootStarts at 0 the device is in update mode from the outset; otherwise HandleStart
    // turns it on after enough boot starts. neverUpdate overrides both. Restart repeats this rule.
    updateMode_ = opt_.bootStarts == 0 && !opt_.neverUpdate;
}

// The chunks may be cut anywhere: a partial frame waits in in_ and is examined again together with
// the next bytes.
void SimDevice::Feed(const uint8_t* p, size_t n)
{
    in_.insert(in_.end(), p, p + n);
    Process();
}

// Gives up on an incomplete head once its deadline has passed. Only one byte is removed, because a
// real frame may begin inside the bytes that follow; clearing pending_ lets Process start a fresh
// deadline for whatever is left.
void SimDevice::Tick()
{
    if (!pending_ || in_.empty())
        return;
    if (MsUntilDeadline() > 0)
        return;
    // The head never completed: it was no frame or text command after all.
    if (quietLf_ && in_[0] == '\n') {
        // This line feed closed an earlier command, so its removal is normal and gets no skip
        // entry in the log.
        in_.erase(in_.begin());
        quietLf_ = false;
    } else {
        Skip(1, "timeout");
    }
    pending_ = false;
    Process();
}

// Returns -1 when nothing is waiting, 0 when the deadline has passed, and otherwise the
// milliseconds left, capped at 1000000 so that they fit an int.
int SimDevice::MsUntilDeadline() const
{
    if (!pending_ || in_.empty())
        return -1;
    auto due = pendingSince_ + std::chrono::milliseconds(opt_.frameTimeoutMs);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    due - std::chrono::steady_clock::now())
                    .count();
    if (left < 0)
        return 0;
    // The cast above cuts off fractions, so one is added to keep a caller that sleeps this long
    // from waking too early: 12.7 ms left gives 13.
    return static_cast<int>(std::min<long long>(left + 1, 1000000));
}

// Forgets only the bytes still queued. Mode, update mode and an open session survive, so a host
// can reconnect and carry on; the count of ended connections lets SendIdent report another
// hardware word afterwards.
void SimDevice::ConnectionLost()
{
    ++connectionsEnded_;
    if (!in_.empty() && !(in_.size() == 1 && quietLf_ && in_[0] == '\n'))
        log_.Event("discard",
                   "n=" + std::to_string(in_.size()) +
                       " bytes=" + sim_hex_bytes(in_.data(), in_.size(), 16));
    in_.clear();
    pending_ = false;
    quietLf_ = false;
}

// Reads and clears the request in one step, so each request is reported once. While it stays set,
// Process discards newly fed bytes.
bool SimDevice::TakeDropRequest()
{
    bool r = dropRequested_;
    dropRequested_ = false;
    return r;
}

bool SimDevice::TakeResetDown()
{
    bool r = resetDown_;
    resetDown_ = false;
    return r;
}

// Needs n to be no larger than in_.size(). The bytes are logged before they are erased; a null why
// leaves the reason out of the entry.
void SimDevice::Skip(size_t n, const char* why)
{
    log_.Event("skip",
               "n=" + std::to_string(n) + " bytes=" + sim_hex_bytes(in_.data(), n, 32) +
                   (why ? std::string(" reason=") + why : std::string()));
    in_.erase(in_.begin(), in_.begin() + n);
}

// Each pass removes something from the front of in_, or returns because the head is incomplete or
// the line is to be dropped. The loop also ends when an interrupted pause has set stopping_,
// leaving the rest queued.
void SimDevice::Process()
{
    while (!in_.empty() && !stopping_) {
        if (dropRequested_) {
            // The line is about to be dropped: what is still queued is lost with it.
            ConnectionLost();
            return;
        }
        uint8_t b = in_[0];
        if (b != Data && b != Control && b != '\n') {
            // Bytes that cannot open anything are gathered into one run, so that noise yields one
            // log entry instead of one per byte.
            size_t n = 1;
            while (n < in_.size() && in_[n] != Data && in_[n] != Control && in_[n] != '\n')
                ++n;
            quietLf_ = false;
            Skip(n, nullptr);
            pending_ = false;
            continue;
        }

        size_t consumed = 0;
        bool complete = false;
        if (b == '\n') {
            complete = HandleText(&consumed);
        } else if (in_.size() >= 2 && in_[1] != 0x00) {
            // Only the first byte is dropped, since the second may itself be the start of a frame
            // or command.
            Skip(1, "no zero byte");
            pending_ = false;
            quietLf_ = false;
            continue;
        } else if (in_.size() >= 4) {
            uint32_t header = le32(in_.data());
            // A control word is complete at four bytes and has no checksum.
            if (b == Control) {
                HandleControl(header);
                consumed = 4;
                complete = true;
            } else {
                uint16_t code = code_of(header);
                // Zero means that the length is not yet known, which sends the frame to the
                // incomplete case below. A Block has 268 bytes: header 4, address 4, data 256,
                // checksum 4.
                size_t len = 0;
                if (code == Reset)
                    len = 8;
                else if (code == Start || code == End)
                    len = 12;
                else if (code == Block)
                    len = 268;
                else if (code == ShortBlock) {
                    // The length field sits at bytes 8 and 9, so ten bytes must have arrived
                    // before it can be read.
                    if (in_.size() >= 10) {
                        unsigned l = le16(in_.data() + 8);
                        if (l < 4 || l > 252 || l % 4 != 0) {
                            // Without a valid length the frame's end is unknown: refuse
                            // it and look for the next frame start.
                            log_.Event("frame",
                                       "code=" + sim_hex(code, 4) +
                                           " bad-length=" + std::to_string(l));
                            // In text mode HandleData leaves frames unanswered, and a frame with a
                            // bad length is treated alike.
                            if (mode_ == Mode::Bus)
                                Refuse(code, "bad length " + std::to_string(l));
                            Skip(1, "bad frame");
                            pending_ = false;
                            continue;
                        }
                        // The 16 extra bytes are header 4, address 4, length field 2, two bytes
                        // after the data that bring the frame to a multiple of four, and checksum
                        // 4. With l = 8 the frame has 24 bytes.
                        len = l + 16;
                    }
                } else {
                    log_.Event("frame", "code=" + sim_hex(code, 4) + " unknown");
                    Skip(1, "unknown frame");
                    pending_ = false;
                    continue;
                }
                if (len != 0 && in_.size() >= len) {
                    // The frame is copied and leaves the queue before its handler runs. If the
                    // handler requests a drop, the discard entry then counts only the bytes after
                    // this frame.
                    std::vector<uint8_t> frame(in_.begin(), in_.begin() + len);
                    in_.erase(in_.begin(), in_.begin() + len);
                    pending_ = false;
                    quietLf_ = false;
                    HandleData(frame.data(), len);
                    continue;
                }
            }
        }

        if (!complete) {
            // The clock starts when the head is first found incomplete, and later bytes do not
            // restart it. A frame that trickles in must therefore be complete within
            // frameTimeoutMs as a whole.
            if (!pending_) {
                pending_ = true;
                pendingSince_ = std::chrono::steady_clock::now();
            }
            return;
        }
        pending_ = false;
        // Zero means that HandleText has already removed its byte through Skip.
        if (consumed)
            in_.erase(in_.begin(), in_.begin() + consumed);
    }
}

// A text command is a line feed, printable characters, and a line feed. The
// closing line feed is left in place: it may open the next command.
bool SimDevice::HandleText(size_t* consumed)
{
    // k runs to the closing line feed, so k - 1 is the number of characters in between. Returning
    // false asks for more input. 64 characters are accepted; the 65th settles that this is no
    // command, even before a line feed arrives.
    size_t k = 1;
    for (;; ++k) {
        if (k >= in_.size()) {
            if (k - 1 > MaxTextLine)
                break;
            return false;
        }
        uint8_t c = in_[k];
        if (c == '\n')
            break;
        if (!printable(c) || k - 1 > MaxTextLine) {
            // Zero marks a line broken off by an unsuitable character or by its length; a real
            // closing line feed is at index 1 or higher.
            k = 0;
            break;
        }
    }
    if (k == 1) {
        // An empty line: the first line feed only ended something; the second
        // may still open a command.
        *consumed = 1;
        // The line feed that stays is marked quiet: if no command follows, it is removed without a
        // skip entry.
        quietLf_ = true;
        return true;
    }
    if (k == 0 || k - 1 > MaxTextLine) {
        // Not a command: a lone line feed, usually the end of the previous one.
        if (quietLf_) {
            *consumed = 1;
        } else {
            // Skip erases the byte itself, hence the zero for consumed. Returning true lets
            // Process go on with the bytes behind it.
            Skip(1, "not a text command");
            *consumed = 0;
        }
        quietLf_ = false;
        return true;
    }
    // For a line feed, UPDATE and a line feed, k is 7: the command is bytes 1 to 6, and seven
    // bytes are consumed. The closing line feed remains, so a following *RST and line feed need no
    // opening one of their own.
    std::string cmd(in_.begin() + 1, in_.begin() + k);
    *consumed = k;
    quietLf_ = true;

    std::string details = "cmd=" + sim_quote(cmd);
    // The mixed-case spelling counts only when serial_ is set; otherwise it is logged as unknown
    // and the mode stays as it was.
    if (cmd == "UPDATE" || (serial_ && cmd == "Update")) {
        mode_ = Mode::Bus;
        log_.Event("text", details + " mode=bus");
    } else if (cmd == "*RST") {
        log_.Event("text", details);
        Restart("text");
    } else {
        log_.Event("text", details + " unknown");
    }
    return true;
}

// Answers a single request, the identification query: bit 31 set, code 0 and selector 0, as in the
// bytes 14 00 00 80. Anything else, and any control word in text mode, is logged and gets no
// answer.
void SimDevice::HandleControl(uint32_t header)
{
    uint16_t code = code_of(header);
    bool query = header & 0x80000000u;
    unsigned sel = (header >> 29) & 3;
    std::string details = "code=" + sim_hex(code, 4) + (query ? " query" : " no-query");
    if (sel)
        details += " sel=" + std::to_string(sel);
    if (mode_ == Mode::Text) {
        log_.Event("control", details + " ignored=text-mode");
        return;
    }
    if (!query || code != 0 || sel != 0) {
        log_.Event("control", details + " ignored");
        return;
    }
    log_.Event("control", details);
    SendIdent();
}

// Expects a complete frame of the length found by Process. Selector and bit 31 are logged but do
// not change the handling. The checksum result is passed on, so that each handler decides how to
// treat a bad frame.
void SimDevice::HandleData(const uint8_t* f, size_t len)
{
    uint32_t header = le32(f);
    uint16_t code = code_of(header);
    bool sumOk = frame_sum_ok(f, len);
    unsigned sel = (header >> 29) & 3;
    std::string details = "code=" + sim_hex(code, 4) + " len=" + std::to_string(len) +
        " sum=" + (sumOk ? "ok" : "bad");
    if (sel)
        details += " sel=" + std::to_string(sel);
    if (header & 0x80000000u)
        details += " bit31";
    if (mode_ == Mode::Text) {
        log_.Event("frame", details + " ignored=text-mode");
        return;
    }
    log_.Event("frame", details);
    switch (code) {
    case Reset:
        // A Reset is never acknowledged or refused; with a bad checksum it has no effect beyond
        // the log entry.
        if (sumOk)
            Restart("frame");
        break;
    case Start:
        HandleStart(f, sumOk);
        break;
    case Block:
    case ShortBlock:
        HandleBlock(f, sumOk);
        break;
    case End:
        HandleEnd(f, sumOk);
        break;
    default:
        break;
    }
}

void SimDevice::HandleStart(const uint8_t* f, bool sumOk)
{
    if (!sumOk) {
        Refuse(Start, "checksum");
        return;
    }
    uint16_t v1 = le16(f + 4), v2 = le16(f + 6);
    // This pair of values is a boot start, not a model. It is acknowledged whether or not update
    // mode is reached, and leaves an open session alone. With bootStarts at 3, the third one turns
    // update mode on, which then lasts until Restart.
    if (v1 == 0xFFFF && v2 == 0x0000) {
        ++bootCount_;
        if (!opt_.neverUpdate && bootCount_ >= opt_.bootStarts)
            updateMode_ = true;
        log_.Event("boot-start",
                   "count=" + std::to_string(bootCount_) +
                       " update-mode=" + (updateMode_ ? "yes" : "no"));
        Ack(Start, 0, "boot");
        return;
    }
    const SimModel* m = sim_find_model(v1);
    if (!m) {
        Refuse(Start, "unknown hardware version " + sim_hex(v1, 4));
        return;
    }
    if (!updateMode_) {
        Refuse(Start, "not in update mode");
        return;
    }
    if (std::find(opt_.refuseStart.begin(), opt_.refuseStart.end(), v1) != opt_.refuseStart.end()) {
        Refuse(Start, "refuse-start " + sim_hex(v1, 4));
        return;
    }
    // Reached only after all the checks, so a refused Start leaves a running session untouched.
    if (session_)
        AbortSession("new Start");
    session_.reset(new Session);
    session_->number = ++sessionCount_;
    session_->model = m;
    session_->software = v2;
    // Bytes that no block writes stay 0xFF and enter the final checksum as such, so the host's sum
    // must cover the whole flash range, gaps included.
    session_->image.assign(sim_model_bytes(*m), 0xFF);
    log_.Event("session-open",
               "n=" + std::to_string(session_->number) + " model=" + sim_quote(m->name) +
                   " hw=" + sim_hex(v1, 4) + " sw=" + sim_hex(v2, 4) +
                   " start=" + sim_hex(m->flashStart, 8) + " end=" + sim_hex(m->flashEnd, 8) +
                   " addressing=" + (m->wordAddressing ? "word" : "byte"));
    Ack(Start, opt_.startDelayMs, "session");
}

// Tells whether the configured faults apply to the current session; an empty list means all
// sessions. Needs an open session_, so HandleEnd must call it before closing the session.
bool SimDevice::Faulty() const
{
    if (opt_.faultSessions.empty())
        return true;
    const unsigned n = static_cast<unsigned>(session_->number);
    return std::find(opt_.faultSessions.begin(), opt_.faultSessions.end(), n) !=
        opt_.faultSessions.end();
}

void SimDevice::HandleBlock(const uint8_t* f, bool sumOk)
{
    uint16_t code = code_of(le32(f));
    if (!session_) {
        Refuse(code, "no session");
        return;
    }
    // Counted before any check, so refused and repeated blocks have numbers too. If block 5 is
    // refused by refuseBlock, its repetition is number 6 and passes that test.
    unsigned n = ++session_->blocks;
    uint32_t adr = le32(f + 4);
    const uint8_t* data = f + 8;
    size_t count = 256;
    if (code == ShortBlock) {
        // Process has already limited this length to multiples of four from 4 to 252, so the copy
        // below stays inside the frame.
        count = le16(f + 8);
        data = f + 10;
    }
    std::string where =
        "block=" + std::to_string(n) + " adr=" + sim_hex(adr, 8) + " n=" + std::to_string(count);
    if (!sumOk) {
        Refuse(code, "checksum " + where);
        return;
    }
    const bool faulty = Faulty();
    if (faulty && n == opt_.refuseBlock) {
        Refuse(code, "refuse-block " + where);
        return;
    }
    const SimModel& m = *session_->model;
    // With word addressing one address step covers two bytes: an address 0x80 above flashStart
    // means offset 0x100, and successive 256-byte blocks lie 0x80 addresses apart.
    uint64_t unit = m.wordAddressing ? 2 : 1;
    // The lower bound is tested first because the subtraction would wrap for a smaller address.
    // The 64-bit arithmetic keeps the doubled distance from overflowing. A block that reaches past
    // the end is refused whole, with nothing written.
    if (adr < m.flashStart ||
        (static_cast<uint64_t>(adr) - m.flashStart) * unit + count > session_->image.size()) {
        Refuse(code, "outside flash range " + where);
        return;
    }
    size_t offset = static_cast<size_t>((static_cast<uint64_t>(adr) - m.flashStart) * unit);
    std::memcpy(session_->image.data() + offset, data, count);
    log_.Event("block", where + " offset=" + sim_hex(static_cast<unsigned>(offset), 6));
    // The data are already in the image, so the host sees a lost answer, not a lost block. Sending
    // it again writes the same place once more under a new number.
    if (faulty && n == opt_.dropAckBlock) {
        log_.Event("ack-dropped", "code=" + sim_hex(code, 4) + " block=" + std::to_string(n));
    } else {
        Ack(code, 0, where);
    }
    if (faulty && n == opt_.closeAfterBlocks) {
        log_.Event("drop-connection", "after-block=" + std::to_string(n));
        // Only a request: the block has been answered by now, and the line goes down when the
        // caller collects the flag through TakeDropRequest.
        dropRequested_ = true;
    }
}

void SimDevice::HandleEnd(const uint8_t* f, bool sumOk)
{
    if (!session_) {
        Refuse(End, "no session");
        return;
    }
    // A damaged End keeps the session open, so the host can send it again.
    if (!sumOk) {
        Refuse(End, "checksum");
        return;
    }
    uint32_t hostSum = le32(f + 4);
    uint32_t devSum = sim_image_checksum(session_->image);
    const bool refuse = opt_.refuseEnd && Faulty();
    // A real mismatch takes precedence over a forced refusal, so the stored verdict still shows
    // that the image was wrong.
    const char* verdict = hostSum != devSum ? "mismatch" : refuse ? "forced-refusal" : "ok";
    bool ok = hostSum == devSum && !refuse;
    const char* answer = opt_.silent ? "none" : ok ? "ack" : "refused";
    // Stored and logged before the answer: a host that has the answer finds
    // the image already in place.
    StoreSession(hostSum, devSum, verdict, answer);
    // The session ends with either verdict; a second End is refused for want of a session.
    session_.reset();
    if (ok)
        Ack(End, 0, std::string("verdict=") + verdict);
    else
        Refuse(End, std::string("verdict=") + verdict);
}

// Returns to text mode and the initial update state, so the host must send the text command and
// any boot starts again. Session numbers go on counting, which keeps file names from repeating
// after a reset.
void SimDevice::Restart(const char* cause)
{
    if (session_)
        AbortSession("reset");
    mode_ = Mode::Text;
    bootCount_ = 0;
    updateMode_ = opt_.bootStarts == 0 && !opt_.neverUpdate;
    log_.Event("reset",
               std::string("cause=") + cause + " update-mode=" + (updateMode_ ? "yes" : "no"));
    resetDown_ = opt_.resetDownMs > 0;
}

// Needs an open session. Its image is thrown away without a file; only the log shows how many
// blocks had arrived.
void SimDevice::AbortSession(const char* reason)
{
    log_.Event("session-abort",
               "n=" + std::to_string(session_->number) +
                   " blocks=" + std::to_string(session_->blocks) + " reason=" + sim_quote(reason));
    session_.reset();
}

void SimDevice::StoreSession(uint32_t hostSum, uint32_t devSum, const char* verdict,
                             const char* answer)
{
    const Session& s = *session_;
    const SimModel& m = *s.model;
    // Counts bytes that differ from 0xFF, so a block byte that is itself 0xFF does not show up as
    // programmed.
    size_t programmed = 0;
    for (uint8_t b : s.image)
        if (b != 0xFF)
            ++programmed;
    char base[32];
    std::snprintf(base, sizeof base, "session-%03d", s.number);
    std::string file = "-";
    if (!opt_.outDir.empty()) {
        std::string dir = opt_.outDir + "/";
        std::string bin = dir + base + ".bin", txt = dir + base + ".txt";
        bool ok = false;
        // Written under a temporary name and then renamed, so that a reader never meets a
        // half-written image under the final name. The text file follows only when the image is in
        // place, and can serve as the sign that both are ready.
        if (FILE* f = std::fopen((bin + ".tmp").c_str(), "wb")) {
            ok = std::fwrite(s.image.data(), 1, s.image.size(), f) == s.image.size();
            // fclose stands first so that the file is closed even after a short write; it also
            // reports errors from data still buffered.
            ok = std::fclose(f) == 0 && ok;
            ok = ok && std::rename((bin + ".tmp").c_str(), bin.c_str()) == 0;
        }
        if (ok) {
            ok = false;
            if (FILE* f = std::fopen((txt + ".tmp").c_str(), "w")) {
                std::fprintf(
                    f,
                    "model=%s\nhardware=0x%04X\nsoftware=0x%04X\nflash_start=0x%08X\nflash_end=0x%"
                    "08X\n"
                    "addressing=%s\nbytes=%zu\nprogrammed=%zu\nblocks=%u\nhost_checksum=0x%08X\n"
                    "device_checksum=0x%08X\nverdict=%s\nanswer=%s\n",
                    m.name, m.hw, s.software, m.flashStart, m.flashEnd,
                    m.wordAddressing ? "word" : "byte", s.image.size(), programmed, s.blocks,
                    hostSum, devSum, verdict, answer);
                ok = std::fclose(f) == 0;
                ok = ok && std::rename((txt + ".tmp").c_str(), txt.c_str()) == 0;
            }
        }
        if (ok)
            file = std::string(base) + ".bin";
        else
            log_.Event("error", "cannot store " + sim_quote(bin));
    }
    log_.Event("session-end",
               "n=" + std::to_string(s.number) + " model=" + sim_quote(m.name) +
                   " blocks=" + std::to_string(s.blocks) +
                   " programmed=" + std::to_string(programmed) + " host=" + sim_hex(hostSum, 8) +
                   " device=" + sim_hex(devSum, 8) + " verdict=" + verdict + " file=" + file);
}

// The answer is one control word with the code in its upper half: code 0x1001 goes out as 14 00 01
// 10. In silent mode the pause is skipped and the entry is logged as suppressed. If the pause is
// cut short, no answer is sent and Process stops.
void SimDevice::Ack(uint16_t code, unsigned extraDelayMs, const std::string& details)
{
    unsigned delay = opt_.ackDelayMs + extraDelayMs;
    if (delay && !opt_.silent) {
        log_.Event("delay", "ms=" + std::to_string(delay) + " code=" + sim_hex(code, 4));
        if (!io_.Pause(delay)) {
            stopping_ = true;
            return;
        }
    }
    log_.Event("ack",
               "code=" + sim_hex(code, 4) + (details.empty() ? "" : " " + details) +
                   (opt_.silent ? " suppressed=silent" : ""));
    uint8_t a[4];
    put_le32(a, static_cast<uint32_t>(code) << 16 | Control);
    Send(a, 4);
}

void SimDevice::Refuse(uint16_t code, const std::string& reason)
{
    if (opt_.ackDelayMs && !opt_.silent) {
        log_.Event("delay", "ms=" + std::to_string(opt_.ackDelayMs) + " code=" + sim_hex(code, 4));
        if (!io_.Pause(opt_.ackDelayMs)) {
            stopping_ = true;
            return;
        }
    }
    log_.Event("refuse",
               "code=" + sim_hex(code, 4) + " reason=" + sim_quote(reason) +
                   (opt_.silent ? " suppressed=silent" : ""));
    uint8_t a[4];
    // Differs from an acknowledgement only in bit 31: code 0x1001 goes out as 14 00 01 90.
    put_le32(a, 0x80000000u | static_cast<uint32_t>(code) << 16 | Control);
    Send(a, 4);
}

void SimDevice::SendIdent()
{
    const uint16_t word = opt_.nextHw && connectionsEnded_ > 0 ? opt_.nextHwWord : opt_.hwWord;
    // Bit 15 reports update mode and replaces whatever the configured word holds there: 0x0123
    // becomes 0x8123 in update mode.
    uint16_t hw = static_cast<uint16_t>((word & 0x7FFF) | (updateMode_ ? 0x8000 : 0));
    uint8_t a[12];
    uint32_t w0 = Data,
             w1 = static_cast<uint32_t>(opt_.btlVersion) | static_cast<uint32_t>(hw) << 16;
    uint32_t sum = ~(w0 + w1);
    // Flipping two bits of the correct sum ensures that the check fails, whatever the other words
    // are.
    if (opt_.badIdChecksum)
        sum ^= 0x00010001u;
    put_le32(a, w0);
    put_le32(a + 4, w1);
    put_le32(a + 8, sum);
    log_.Event("ident",
               "version=" + sim_hex(opt_.btlVersion, 4) + " hw=" + sim_hex(hw, 4) +
                   (opt_.badIdChecksum ? " checksum=bad" : " checksum=ok") +
                   (opt_.silent ? " suppressed=silent" : ""));
    Send(a, sizeof a);
}

// All answers leave through here, so silence, noise and slow sending apply to acknowledgements,
// refusals and identification alike.
void SimDevice::Send(const uint8_t* p, size_t n)
{
    if (opt_.silent)
        return;
    std::vector<uint8_t> out;
    out.reserve(opt_.noise + n);
    for (unsigned i = 0; i < opt_.noise;) {
        noiseState_ = noiseState_ * 1103515245u + 12345u;
        uint8_t b = static_cast<uint8_t>(noiseState_ >> 16);
        // Noise must not contain a byte that could open a frame, or the host could take it for the
        // answer. Rejected values do not advance i, so exactly opt_.noise bytes precede the
        // answer.
        if (b == Data || b == Control)
            continue;
        out.push_back(b);
        ++i;
    }
    out.insert(out.end(), p, p + n);
    if (!opt_.split && opt_.trickleMs == 0) {
        io_.Write(out.data(), out.size());
        return;
    }
    // split without trickleMs still sends byte by byte, 1 ms apart.
    const unsigned gapMs = opt_.trickleMs != 0 ? opt_.trickleMs : 1;
    for (size_t i = 0; i < out.size(); ++i) {
        // No pause comes before the first byte: 12 bytes at 5 ms take 11 pauses, 55 ms. An
        // interrupted pause leaves the answer cut off and stops Process.
        if (i && !io_.Pause(gapMs)) {
            stopping_ = true;
            return;
        }
        // A failed write gives up the rest of this answer but does not set stopping_, so queued
        // input is still processed.
        if (!io_.Write(&out[i], 1))
            return;
    }
}
