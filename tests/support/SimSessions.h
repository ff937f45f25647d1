// The sessions the simulated device stores with --out DIR: session-NNN.txt
// (key=value lines) beside session-NNN.bin (the model's whole flash). Read
// here once for every test, on Linux and Windows alike.
#ifndef ZQ_TEST_SIMSESSIONS_H
#define ZQ_TEST_SIMSESSIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct SimSession {
    int number = 0;
    std::string model;
    uint16_t hardware = 0;
    uint16_t software = 0;
    uint32_t flashStart = 0;
    uint32_t flashEnd = 0;
    bool wordAddressing = false;
    uint32_t bytes = 0;      // size of the image: the whole flash range
    uint32_t programmed = 0; // bytes that are not 0xFF
    unsigned blocks = 0;     // Block and ShortBlock frames received
    uint32_t hostChecksum = 0;
    uint32_t deviceChecksum = 0;
    std::string verdict; // "ok", "mismatch" or "forced-refusal"
    std::string answer;  // "ack", "refused" or "none"
    std::string imagePath;
};

// Every session stored in dir so far, in session order.
std::vector<SimSession> sim_sessions(const std::string& dir);

// Session `number` of dir, waiting up to `seconds` for the device to finish
// storing it (its info file carries the verdict last). False when it never
// appeared.
bool sim_wait_session(const std::string& dir, int number, double seconds, SimSession* session);

// The stored image of a session.
std::vector<uint8_t> sim_session_image(const SimSession& session);

// The session was confirmed whole (verdict "ok", the End acknowledged) and
// the device holds exactly `flash`, the image the file gives.
::testing::AssertionResult sim_session_holds(const SimSession& session,
                                             const std::vector<uint8_t>& flash);

#endif
