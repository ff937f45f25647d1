// ZqBus: the binary frame protocol spoken with a device in update (bus) mode,
// and its boot and update commands. Knows nothing about ports: it is given a
// receive and a send function.
#ifndef ZQB_H
#define ZQB_H

#include <cstdint>

class ZqBus {
public:
    typedef int (*RcvFn)(unsigned char* buffer, int count);
    typedef int (*SndFn)(unsigned char* data, int count);
    typedef void (*ProgressFn)();

    static const int FrameSize = 268;

    ZqBus();
    ~ZqBus();

    // Frame layer
    void Open(RcvFn rcv, SndFn snd);
    void SetCallback(ProgressFn cb);
    void SetTimeout(float seconds);
    float GetTimeout();
    int Snd(unsigned short code, unsigned short length, bool wait, unsigned char selector);
    int Ask(unsigned short code, unsigned char selector);
    int Get(unsigned short count, unsigned int expected);
    int Ack();
    bool PrfSum(unsigned short length);
    unsigned int SetFilter(unsigned short code, bool answer);

    // Commands
    int Id(unsigned short* version, unsigned short* hardware);
    void Reset();
    int Boot(unsigned short* version, unsigned short* hardware);
    int SwitchToZqb();
    int UpdateStart(unsigned short& hardware, unsigned short& software);
    int Update(unsigned int address, const unsigned char* data, unsigned short length);
    int UpdateEnd(unsigned int checksum);

    // The frame buffer: callers of Snd place the payload behind the header
    // word; after a wait it holds the received frame.
    unsigned char* Buffer() { return frame; }
    // Little-endian word access to the frame buffer (index 0..66).
    uint32_t Word(int index) const;
    void SetWord(int index, uint32_t value);

private:
    RcvFn rcv;
    SndFn snd;
    float timeout;
    ProgressFn progress;
    alignas(4) unsigned char frame[FrameSize];
};

#endif
