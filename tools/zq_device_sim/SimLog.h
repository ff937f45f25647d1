// The event log: one line per event, "SECONDS EVENT key=value ...". Lines
// are collected and written out before the device answers, pauses or waits
// for input, so that a host reading the file finds every event that came
// before the answer it just received, without a system call per line.
#ifndef ZQ_SIM_LOG_H
#define ZQ_SIM_LOG_H

#include <chrono>
#include <cstdio>
#include <string>

class SimLog {
public:
    SimLog() = default;
    ~SimLog();
    SimLog(const SimLog&) = delete;
    SimLog& operator=(const SimLog&) = delete;

    // Empty path: standard error. False when the file cannot be opened.
    bool Open(const std::string& path);

    // Appended to every line while set (the serial line speed); empty: none.
    void SetSuffix(const std::string& suffix) { suffix_ = suffix; }

    void Event(const std::string& event, const std::string& details = std::string());
    void Flush();

private:
    FILE* f_ = nullptr;
    bool own_ = false;
    std::string suffix_;
    std::string pending_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Helpers for log fields.
std::string sim_hex(unsigned value, int digits);
std::string sim_hex_bytes(const unsigned char* p, size_t n, size_t max);
std::string sim_quote(const std::string& s);

#endif
