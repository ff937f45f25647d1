// The device's side of the bus protocol, independent of the transport: bytes
// go in through Feed, answers leave through SimIo.
#ifndef ZQ_SIM_DEVICE_H
#define ZQ_SIM_DEVICE_H

#include "SimLog.h"
#include "SimModels.h"
#include "SimOptions.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SimIo {
public:
    virtual ~SimIo() = default;
    // Writes all bytes; false when the connection is gone.
    virtual bool Write(const uint8_t* p, size_t n) = 0;
    // Sleeps; false when the program has been asked to stop.
    virtual bool Pause(unsigned ms) = 0;
};

// The image checksum: complement of the 32-bit wrap-around sum of the
// image's first size/4 little-endian words.
uint32_t sim_image_checksum(const std::vector<uint8_t>& image);

class SimDevice {
public:
    SimDevice(const SimOptions& opt, SimLog& log, SimIo& io);

    // Bytes from the host.
    void Feed(const uint8_t* p, size_t n);
    // Gives up an unfinished frame or text line once its time has run out.
    void Tick();
    // Milliseconds until Tick has something to do; -1 when nothing is pending.
    int MsUntilDeadline() const;
    // The connection ended: bytes of an unfinished frame are thrown away.
    // Mode, boot count and an open session stay, as on a real device behind
    // a network adapter.
    void ConnectionLost();
    // True once after --close-after fired: the transport must drop the line.
    bool TakeDropRequest();
    // True once after a reset under --reset-down: the transport goes away
    // for a while.
    bool TakeResetDown();
    // True when a pause was cut short by a stop request.
    bool Stopping() const { return stopping_; }

    void SetSerial(bool serial) { serial_ = serial; }

private:
    enum class Mode { Text, Bus };
    struct Session {
        int number = 0;
        const SimModel* model = nullptr;
        uint16_t software = 0;
        unsigned blocks = 0;
        std::vector<uint8_t> image;
    };

    void Process();
    // Whether the session faults hit the open session.
    bool Faulty() const;
    void Skip(size_t n, const char* why);
    bool HandleText(size_t* consumed); // false: need more bytes
    void HandleControl(uint32_t header);
    void HandleData(const uint8_t* f, size_t len);
    void HandleStart(const uint8_t* f, bool sumOk);
    void HandleBlock(const uint8_t* f, bool sumOk);
    void HandleEnd(const uint8_t* f, bool sumOk);
    void Restart(const char* cause);
    void AbortSession(const char* reason);
    void StoreSession(uint32_t hostSum, uint32_t devSum, const char* verdict, const char* answer);

    void Ack(uint16_t code, unsigned extraDelayMs, const std::string& details);
    void Refuse(uint16_t code, const std::string& reason);
    void SendIdent();
    void Send(const uint8_t* p, size_t n);

    const SimOptions& opt_;
    SimLog& log_;
    SimIo& io_;
    bool serial_ = false;

    Mode mode_ = Mode::Text;
    unsigned bootCount_ = 0;
    bool updateMode_ = false;
    std::unique_ptr<Session> session_;
    int sessionCount_ = 0;
    unsigned connectionsEnded_ = 0;

    std::vector<uint8_t> in_;
    bool pending_ = false; // the head of in_ waits for more bytes
    std::chrono::steady_clock::time_point pendingSince_;
    bool quietLf_ = false; // in_[0] is the closing line feed of a text command
    bool dropRequested_ = false;
    bool resetDown_ = false;
    bool stopping_ = false;
    uint32_t noiseState_;
};

#endif
