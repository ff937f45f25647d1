// What an update run hands out of each system and what it writes into its
// record: the pieces that the run (UpdateRun.h) and the run record
// (RunRecord.h) share, so that neither needs the other's header.
#ifndef UPDATERESULT_H
#define UPDATERESULT_H

#include <cstdint>
#include <string>

// How one system of the list ended.
enum class UpdateSystemStatus : int {
    Successful,     // all blocks and the end acknowledged
    InitError,      // start refused; nothing sent
    SendError,      // a block refused; rest skipped, no end sent
    EndError,       // end refused
    NotDeliverable, // image cannot be sent whole; not started
    Interrupted     // stopped at a frame boundary on request; no end sent
};

struct UpdateSystemResult {
    // The run's own result codes, below every bus code (0 .. -6).
    enum Code : int {
        // An image that cannot be sent whole: it holds programmed bytes beyond
        // its last whole block unit (the tail of a flash range whose size is
        // not a multiple of 4 bytes, or 8 under word addressing), or it has no
        // buffer at all. Such a system is never started: the device would
        // confirm the end of the update without holding those bytes. Written
        // after "\nUpdate error ".
        NotDeliverable = -7,
        // The front end asked to stop (UpdateRunView::stop).
        Interrupted = -8,
    };
    std::string name; // Id(false)
    UpdateSystemStatus status = UpdateSystemStatus::Successful;
    int code = 0; // bus result code or one of the run's own, 0 on success
    // The device closed the link while the system was written (the wait
    // or the send that failed met a closed connection, not silence).
    bool linkClosed = false;
    uint32_t blocks = 0;   // blocks acknowledged
    unsigned short sw = 0; // the file's software version
    unsigned short hw = 0; // the file's hardware version: the one the start asks for
    // What the device reported after the start (its identification), when it
    // reported anything: boot loader version and hardware word.
    bool reported = false;
    unsigned short btl = 0;
    unsigned short deviceHw = 0;
    uint32_t bytes = 0;    // programmed (not erased) bytes of the image
    uint32_t checksum = 0; // the image checksum the End carries
    double seconds = 0;    // from the system's start to its end
    std::string time;      // local time of its start, ISO 8601 with offset
    // "successful", "init error", "error", "end error" or "interrupted".
    std::string result;
    // The system's run record line (RunRecord.h), built whether or not a
    // record is written, for front ends that report its fields.
    std::string recordLine;
    // 1 for the system's first write, 2 for its first retry, ...
    int attempt = 1;
    // The system's place in the run: number (1-based) of count.
    int number = 0;
    int count = 0;
};

// What the run writes into its record, and where (RunRecord.h), and how
// often it tries a system.
struct UpdateRunRecord {
    std::string file;              // the update file's path
    std::string connection;        // LAN address or serial port name
    std::string logPath;           // the record file; empty: no record
    std::string tool = ZQ_VERSION; // the program's version
    // The update file's SHA-256 (hex); the run hashes `file` when empty.
    std::string sha256;
    // Shared by every line of one run; the run makes one up when empty.
    std::string run;
    // The lines carry "attempt" (the command line's records).
    bool withAttempt = false;
    // The run writes a "started" line before its first Start (the command
    // line's records): a run killed before its first system ended leaves
    // that line, not silence, as the device's latest state.
    bool withStart = false;
    // A station's unit (1-based; 0: not a station), its id and the station's
    // host name.
    int unit = 0;
    std::string unitId;
    std::string station;
    // A system that ends in "init error", "error" or "end error" is written
    // again from its Start up to this many more times; the link is opened
    // again first unless the device itself refused.
    int retries = 0;
};

#endif
