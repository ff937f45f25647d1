#include "zqb.h"

#include <cstdio>
#include <cstring>

#include "SysTime.h"

namespace {

const unsigned char TypeData = 0x13;
const unsigned char TypeControl = 0x14;
const uint32_t Bit31 = 0x80000000u;

const uint16_t CodeReset = 0x04FE;
const uint16_t CodeStart = 0x1000;
const uint16_t CodeBlock = 0x1001;
const uint16_t CodeShortBlock = 0x1003;
const uint16_t CodeEnd = 0x1002;

const uint32_t HeaderIdQuery = 0x80000014u;
const uint32_t HeaderIdAnswer = 0x00000013u;


const char TextReset[] = "\n*RST\n";
const char TextUpdate[] = "\nUPDATE\n";

const int BootRounds = 20;
const int StartAttempts = 3;
const float StartTimeout = 20.0f;

// Only the first two bytes of a frame mark its start: 0x13 or 0x14, then 0x00.
bool is_start_byte(unsigned char b)
{
    return b == TypeData || b == TypeControl;
}

// A refusal is the awaited acknowledgement with bit 31 set. It is a whole
// answer of its own: waiting on after it only turns "the device said no"
// into "the device said nothing", many seconds later.
bool is_refusal_of(uint32_t header, uint32_t expected, int count)
{
    return count == 4 && (expected & 0xFF) == TypeControl && (expected & Bit31) == 0 &&
        header == (expected | Bit31);
}

uint32_t code_of(uint32_t header)
{
    return (header >> 16) & 0x1FFF;
}

} // namespace

ZqBus::ZqBus()
    : rcv(nullptr), snd(nullptr), timeout(0.5f), progress(nullptr), messages(stdout),
      diagnostic(nullptr), stop(nullptr), bootRound(nullptr)
{
    std::memset(frame, 0, sizeof frame);
}

ZqBus::~ZqBus() { }

uint32_t ZqBus::Word(int index) const
{
    if (index < 0 || index >= FrameSize / 4)
        return 0;
    const unsigned char* p = frame + 4 * index;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void ZqBus::SetWord(int index, uint32_t value)
{
    if (index < 0 || index >= FrameSize / 4)
        return;
    unsigned char* p = frame + 4 * index;
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

uint16_t ZqBus::Half(int offset) const
{
    return static_cast<uint16_t>(frame[offset] | (frame[offset + 1] << 8));
}

void ZqBus::SetHalf(int offset, uint16_t value)
{
    frame[offset] = static_cast<unsigned char>(value);
    frame[offset + 1] = static_cast<unsigned char>(value >> 8);
}

void ZqBus::Drop(int n, int& held)
{
    if (n <= 0)
        return;
    if (n >= held) {
        held = 0;
        return;
    }
    std::memmove(frame, frame + n, static_cast<size_t>(held - n));
    held -= n;
}

int ZqBus::SendRaw(const char* text, int count)
{
    // The send function takes a writable buffer; the texts are constants.
    unsigned char bytes[16];
    std::memcpy(bytes, text, static_cast<size_t>(count));
    return snd(bytes, count);
}

void ZqBus::Open(RcvFn r, SndFn s)
{
    rcv = r;
    snd = s;
}

void ZqBus::SetCallback(ProgressFn cb)
{
    progress = cb;
}

void ZqBus::SetStopCheck(StopFn fn)
{
    stop = fn;
}

void ZqBus::SetBootRoundCallback(BootRoundFn fn)
{
    bootRound = fn;
}

void ZqBus::Pause(unsigned int ms)
{
    if (!stop) {
        sys_sleep_ms(ms);
        return;
    }
    // Slices of at most 100 ms, so that a stop ends the pause soon.
    while (ms > 0 && !stop()) {
        const unsigned int slice = ms < 100 ? ms : 100;
        sys_sleep_ms(slice);
        ms -= slice;
    }
}

void ZqBus::SetTimeout(float seconds)
{
    timeout = seconds;
}

float ZqBus::GetTimeout()
{
    return timeout;
}

void ZqBus::SetMessageStream(FILE* stream)
{
    messages = stream;
}

void ZqBus::SetDiagnosticSink(DiagnosticFn fn)
{
    diagnostic = fn;
}

void ZqBus::Diagnostic(DiagLevel level, FILE* stream, const char* text)
{
    if (diagnostic) {
        diagnostic(level, text);
        return;
    }
    if (!stream)
        return;
    std::fprintf(stream, "\n%s", text);
    std::fflush(stream);
}

unsigned int ZqBus::SetFilter(unsigned short code, bool answer)
{
    return (static_cast<unsigned int>(code) << 16) | (answer ? TypeControl : TypeData);
}

int ZqBus::Snd(unsigned short code, unsigned short length, bool wait, unsigned char selector)
{
    if (!snd)
        return Unbound;
    // The checksum goes into word length/4 - 1: anything shorter than header
    // plus checksum, or longer than the buffer, cannot be built.
    if (length < 8 || length > FrameSize)
        return SendFailed;
    SetWord(0,
            (static_cast<uint32_t>(code & 0x1FFF) << 16) | TypeData |
                (static_cast<uint32_t>(selector & 3) << 29));
    const int last = length / 4 - 1;
    uint32_t sum = 0;
    for (int i = 0; i < last; ++i)
        sum += Word(i);
    SetWord(last, ~sum);
    if (snd(frame, length) != length)
        return SendFailed;
    if (!wait)
        return Ok;
    return Ack();
}

int ZqBus::Ack()
{
    const uint32_t code = code_of(Word(0));
    int result = Get(4, (code << 16) | TypeControl);
    if (result != Ok)
        return result;
    const uint32_t answer = Word(0);
    if (code_of(answer) != code || (answer & Bit31))
        return AckMismatch;
    return Ok;
}

int ZqBus::Ask(unsigned short code, unsigned char selector)
{
    if (!snd)
        return Unbound;
    SetWord(0,
            HeaderIdQuery | (static_cast<uint32_t>(code & 0x1FFF) << 16) |
                (static_cast<uint32_t>(selector & 3) << 29));
    snd(frame, 4);
    return Ok;
}

int ZqBus::Get(unsigned short count, unsigned int expected)
{
    if (!rcv)
        return Unbound;
    if (count > FrameSize)
        return SendFailed;

    SysDeadline deadline(timeout);
    int64_t lastProgress = sys_now_ns();
    int held = 0;

    for (;;) {
        // Ask only for what is missing: the LAN receive collects exactly the
        // count it is given, so asking for the whole frame after noise was
        // dropped would wait for bytes that never come.
        const int want = count - held;
        int k = rcv(frame + held, want);
        if (k > 0) {
            if (k > want)
                k = want;
            held += k;

            // Resynchronise, each step once per chunk; the next chunk checks
            // everything held again.
            int skip = 0;
            while (skip < held && !is_start_byte(frame[skip]))
                ++skip;
            Drop(skip, held);

            if (held >= 2 && frame[1] != 0x00) {
                skip = 1;
                while (skip < held && !is_start_byte(frame[skip]))
                    ++skip;
                Drop(skip, held);
            }

            if (expected != 0 && held >= 4 && Word(0) != expected &&
                !is_refusal_of(Word(0), expected, count)) {
                skip = 1;
                while (skip < held && !is_start_byte(frame[skip]))
                    ++skip;
                Drop(skip, held);
            }
        }

        deadline.Check();
        const int64_t now = deadline.LastNs();
        if (progress && now - lastProgress > 2000000000LL) {
            lastProgress = now;
            progress();
        }
        if (held >= count || deadline.Reached())
            break;
        if (stop && stop())
            break;
    }

    if (deadline.Elapsed() > 0.5) {
        char line[48];
        std::snprintf(line, sizeof line, "Timeout %g", deadline.Elapsed());
        Diagnostic(DiagLevel::Detail, messages, line);
    }
    // The clock decides: a frame completed by a chunk that came after the
    // time-out is still a time-out.
    if (deadline.Reached() || held < count)
        return Timeout;
    return Ok;
}

bool ZqBus::PrfSum(unsigned short length)
{
    if (length > FrameSize)
        return false;
    const int n = length / 4;
    uint32_t sum = Word(0);
    for (int i = 1; i <= n - 2; ++i)
        sum += Word(i);
    const uint32_t stored = n <= 1 ? Word(1) : Word(n - 1);
    return ~sum == stored;
}

int ZqBus::Id(unsigned short* version, unsigned short* hardware)
{
    if (!snd)
        return NoSendFunction;
    SetWord(0, HeaderIdQuery);
    snd(frame, 4);
    int result = Get(12, HeaderIdAnswer);
    if (result != Ok)
        return result;
    if (Word(2) != ~(Word(0) + Word(1))) {
        damagedAnswers++;
        return BadChecksum;
    }
    if (version)
        *version = Half(4);
    if (hardware)
        *hardware = Half(6);
    return Ok;
}

void ZqBus::Reset()
{
    if (!snd)
        return;
    SendRaw(TextReset, 6);
    sys_sleep_ms(200);
    Snd(CodeReset, 8, false, 0);
    sys_sleep_ms(200);
}

int ZqBus::Boot(unsigned short* version, unsigned short* hardware)
{
    if (!snd)
        return Unbound;
    SendRaw(TextUpdate, 8);
    Pause(200);

    unsigned short v = 0;
    unsigned short h = 0;
    int r = Id(&v, &h);
    if (r != Ok && StopRequested()) {
        Reset();
        return r;
    }
    if (r != Ok) {
        // A device still in its text interface may need a reset before it
        // answers; the switch text is not sent again.
        Reset();
        r = Id(&v, &h);
        if (r != Ok)
            return r;
    }

    int result = Ok;
    if (!zqb_update_mode(h)) {
        // The device needs all its boot requests, even when it reports update
        // mode early.
        for (int round = 0; round < BootRounds; ++round) {
            if (StopRequested()) {
                // The device may be halfway into update mode: back to its
                // normal operation.
                Reset();
                return Timeout;
            }
            if (bootRound)
                bootRound(round + 1, BootRounds);
            SetWord(1, 0x0000FFFFu);
            Snd(CodeStart, 12, true, 0);
            Pause(500);
            r = Id(&v, &h);
            if (r != Ok) {
                if (StopRequested())
                    Reset();
                return r;
            }
        }
        result = zqb_update_mode(h) ? Ok : NotInUpdateMode;
    }
    if (version)
        *version = v;
    if (hardware)
        *hardware = h;
    return result;
}

int ZqBus::SwitchToZqb()
{
    if (!snd)
        return Unbound;
    SendRaw(TextUpdate, 8);
    sys_sleep_ms(200);
    return Ok;
}

int ZqBus::UpdateStart(unsigned short& hardware, unsigned short& software)
{
    const float kept = timeout;
    timeout = StartTimeout;

    int result = Ok;
    bool started = false;
    for (int attempt = 0; attempt < StartAttempts && !started && !(attempt > 0 && StopRequested());
         ++attempt) {
        SetHalf(4, hardware);
        SetHalf(6, software);
        result = Snd(CodeStart, 12, true, 0);
        started = result == Ok;
        if (!started)
            Pause(500);
    }

    if (!started) {
        timeout = kept;
        return result;
    }

    Pause(500);
    unsigned short v = 0;
    unsigned short h = 0;
    if (Id(&v, &h) == Ok) {
        hardware = h;
        software = v;
    }
    timeout = kept;
    return Ok;
}

int ZqBus::Update(unsigned int address, const unsigned char* data, unsigned short length)
{
    // A block must fit the frame buffer: 256 bytes as a Block frame, at most
    // 252 (+16) as a ShortBlock frame.
    if (length != 256 && length > FrameSize - 16)
        return SendFailed;
    if (!data && length != 0)
        return SendFailed;
    SetWord(1, address);
    if (length == 256) {
        std::memcpy(frame + 8, data, 256);
        return Snd(CodeBlock, FrameSize, true, 0);
    }
    SetHalf(8, length);
    if (length != 0)
        std::memcpy(frame + 10, data, length);
    return Snd(CodeShortBlock, static_cast<unsigned short>(length + 16), true, 0);
}

int ZqBus::UpdateEnd(unsigned int checksum)
{
    SetWord(1, checksum);
    return Snd(CodeEnd, 12, true, 0);
}
