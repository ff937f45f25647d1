// ZqBus: the binary frame protocol spoken with a device in update (bus) mode,
// and its boot and update commands. Knows nothing about ports: it is given a
// receive and a send function.
//
// Frames are sequences of little-endian 32-bit words. Word 0 is the header:
// type byte (0x13 data frame, 0x14 control frame), a zero byte, a 13-bit
// command code, a 2-bit selector and bit 31 (query / refused). A data frame
// ends with the one's complement of the 32-bit sum of all words before it.
#ifndef ZQB_H
#define ZQB_H

#include <cstdint>
#include <cstdio>

// A device reports its hardware word with bit 15 set while it is in update
// mode; no model's hardware version has that bit.
inline bool zqb_update_mode(unsigned reported)
{
    return (reported & 0x8000u) != 0;
}
// The word without that bit: the hardware version as the device's model has it.
inline unsigned zqb_hardware_word(unsigned reported)
{
    return reported & 0x7FFFu;
}

class ZqBus {
public:
    // Result codes of every operation. The values are fixed: the update run
    // reports them and the connection manager passes some of them on.
    enum Result : int {
        Ok = 0,
        // Boot: the device still does not report update mode after the boot
        // requests.
        NotInUpdateMode = 1,
        // Id: no send function bound.
        NoSendFunction = -1,
        // The wait for a frame reached the time-out.
        Timeout = -2,
        // The send function did not report the full frame as sent. Also the
        // refusal of a frame that cannot fit the 268-byte frame buffer (Snd
        // with a length below 8 or above 268, Update with a length other than
        // 256 that is above 252, Get with a count above 268): nothing is sent
        // or received then.
        SendFailed = -3,
        // Id: the identification answer has a wrong checksum.
        BadChecksum = -4,
        // No receive function (Get) or no send function bound.
        Unbound = -5,
        // The acknowledgement does not match: another command code, or
        // refused (bit 31).
        AckMismatch = -6,
    };

    // Reads up to count bytes into buffer; returns how many (<= 0: none
    // arrived within the port's own wait).
    typedef int (*RcvFn)(unsigned char* buffer, int count);
    // Sends count bytes; returns how many were sent (negative on failure).
    typedef int (*SndFn)(unsigned char* data, int count);
    typedef void (*ProgressFn)();
    // True when the caller wants the bus to give up (the user stopped).
    typedef bool (*StopFn)();
    // Called before each boot request of Boot: round 1..rounds.
    typedef void (*BootRoundFn)(int round, int rounds);

    static const int FrameSize = 268;

    ZqBus();
    ~ZqBus();

    // Frame layer
    void Open(RcvFn rcv, SndFn snd);
    void SetCallback(ProgressFn cb);
    void SetTimeout(float seconds);
    float GetTimeout();
    // Where a wait longer than 0.5 s writes its "\nTimeout <seconds>" line:
    // standard output unless set; null writes it nowhere. A front end whose
    // standard output is meant for machines sends it to standard error.
    // Without effect while a diagnostic sink is set.
    void SetMessageStream(FILE* stream);

    // The diagnostic lines of the bus and of its users: Note, what the
    // device reported at a start (the boot loader line); Detail, the bus's
    // long waits ("Timeout 0.91").
    enum class DiagLevel : int { Note, Detail };
    // Gets each diagnostic line as its text alone, without line feeds.
    typedef void (*DiagnosticFn)(DiagLevel level, const char* text);
    // Unset (the default), a line is written as the window program always
    // wrote it: a line feed, the text, no line end, to the stream that the
    // writer names. A command line sets its own, to write whole lines or
    // none.
    void SetDiagnosticSink(DiagnosticFn fn);
    void Diagnostic(DiagLevel level, FILE* stream, const char* text);
    // When set, every pause and every wait for a frame asks it at least
    // every 100 ms; once it says stop, waits end as time-outs, Boot resets
    // the device and gives up, UpdateStart makes no further attempt. Unset
    // (the default), the pauses are single sleeps of their full length.
    void SetStopCheck(StopFn fn);
    bool StopRequested() const { return stop != nullptr && stop(); }
    void SetBootRoundCallback(BootRoundFn fn);
    // Sends the data frame whose payload is already in the buffer behind the
    // header word; length is the whole frame with its checksum.
    int Snd(unsigned short code, unsigned short length, bool wait, unsigned char selector);
    // Sends a query (control frame with bit 31 set).
    int Ask(unsigned short code, unsigned char selector);
    // Waits until count bytes of a frame starting at byte 0 of the buffer are
    // held. expected: the exact header word, or 0 for any header. When an
    // acknowledgement is awaited (4 bytes, a control header), its refusal
    // (the same word with bit 31 set) also ends the wait, with Ok and the
    // refusal in word 0: the caller's bit-31 check tells the two apart. The
    // receive function is only ever asked for the bytes still missing.
    int Get(unsigned short count, unsigned int expected);
    // Waits for the acknowledgement of the data frame whose header word is in
    // the buffer.
    int Ack();
    bool PrfSum(unsigned short length);
    unsigned int SetFilter(unsigned short code, bool answer);

    // Commands
    int Id(unsigned short* version, unsigned short* hardware);
    // Identification answers with a wrong checksum (Id's BadChecksum) since
    // construction: a caller compares the count before and after a probe
    // whose own result may be another failure that followed (Boot queries
    // again after a reset).
    unsigned DamagedAnswers() const { return damagedAnswers; }
    void Reset();
    int Boot(unsigned short* version, unsigned short* hardware);
    int SwitchToZqb();
    int UpdateStart(unsigned short& hardware, unsigned short& software);
    // length: 256 (Block frame) or up to 252 (ShortBlock frame, callers use
    // multiples of 4); any other length is refused with -3.
    int Update(unsigned int address, const unsigned char* data, unsigned short length);
    int UpdateEnd(unsigned int checksum);

    // The frame buffer: callers of Snd place the payload behind the header
    // word; after a wait it holds the received frame.
    unsigned char* Buffer() { return frame; }
    // Little-endian word access to the frame buffer (index 0..66; outside
    // that range Word gives 0 and SetWord does nothing).
    uint32_t Word(int index) const;
    void SetWord(int index, uint32_t value);

private:
    void SetHalf(int offset, uint16_t value);
    uint16_t Half(int offset) const;
    void Drop(int n, int& held);
    int SendRaw(const char* text, int count);
    // A pause of the bus: in slices when a stop check is set.
    void Pause(unsigned int ms);

    RcvFn rcv;
    SndFn snd;
    float timeout;
    ProgressFn progress;
    FILE* messages;
    DiagnosticFn diagnostic;
    StopFn stop;
    BootRoundFn bootRound;
    unsigned damagedAnswers = 0;
    alignas(4) unsigned char frame[FrameSize];
};

#endif
