/*
 * Turns the files a simulator run leaves in its output folder into session records, and compares a
 * stored flash image with an expected one. Each session has a text file of key=value lines and a
 * binary image under the same numbered stem. A verdict in the text file is the sign that the
 * session is complete, and waiting for a session polls until it appears.
 */
#include "SimSessions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

uint32_t parse_number(const std::string& s)
{
    // Base 0 follows the prefix: "0x1F" and "31" both give 31.
    return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0));
}

std::string session_stem(const std::string& dir, int number)
{
    char stem[32];
    // Session 7 becomes "/session-007"; numbers above 999 simply grow longer.
    std::snprintf(stem, sizeof stem, "/session-%03d", number);
    return dir + stem;
}

// Reads one info file; false when it is missing or not yet complete.
bool read_session(const std::string& stem, int number, SimSession* s)
{
    std::ifstream in(stem + ".txt");
    if (!in)
        return false;
    *s = SimSession();
    s->number = number;
    s->imagePath = stem + ".bin";
    std::string line;
    while (std::getline(in, line)) {
        // Only the first "=" separates, so a value may hold more of them. Lines without one and
        // unknown keys are passed over.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "model")
            s->model = v;
        else if (k == "hardware")
            s->hardware = static_cast<uint16_t>(parse_number(v));
        else if (k == "software")
            s->software = static_cast<uint16_t>(parse_number(v));
        else if (k == "flash_start")
            s->flashStart = parse_number(v);
        else if (k == "flash_end")
            s->flashEnd = parse_number(v);
        else if (k == "addressing")
            s->wordAddressing = v == "word";
        else if (k == "bytes")
            s->bytes = parse_number(v);
        else if (k == "programmed")
            s->programmed = parse_number(v);
        else if (k == "blocks")
            s->blocks = parse_number(v);
        else if (k == "host_checksum")
            s->hostChecksum = parse_number(v);
        else if (k == "device_checksum")
            s->deviceChecksum = parse_number(v);
        else if (k == "verdict")
            s->verdict = v;
        else if (k == "answer")
            s->answer = v;
    }
    // On false the record may already hold the fields read so far.
    return !s->verdict.empty();
}

} // namespace

std::vector<SimSession> sim_sessions(const std::string& dir)
{
    std::vector<int> numbers;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list through the error code, not an exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        // The prefix has 8 characters and the ending 4, so more than 12 leaves at least one for
        // the number. In "session-007.txt" atoi starts at offset 8 and stops at the dot, giving 7.
        if (n.size() > 12 && n.compare(0, 8, "session-") == 0 &&
            n.compare(n.size() - 4, 4, ".txt") == 0)
            numbers.push_back(std::atoi(n.c_str() + 8));
    }
    // Directory order is unspecified. Sorting as numbers puts 1000 after 999, which sorting the
    // names would not.
    std::sort(numbers.begin(), numbers.end());
    std::vector<SimSession> sessions;
    for (int number : numbers) {
        SimSession s;
        // A file still without a verdict also gets an entry, with that field empty.
        read_session(session_stem(dir, number), number, &s);
        sessions.push_back(s);
    }
    return sessions;
}

bool sim_wait_session(const std::string& dir, int number, double seconds, SimSession* session)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        // Tried before the time is checked, so 0 seconds still makes one attempt.
        if (read_session(session_stem(dir, number), number, session))
            return true;
        if (std::chrono::steady_clock::now() - t0 >= std::chrono::duration<double>(seconds))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<uint8_t> sim_session_image(const SimSession& session)
{
    // Binary mode keeps the bytes unchanged; a file that cannot be opened gives an empty image.
    std::ifstream in(session.imagePath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

::testing::AssertionResult sim_session_holds(const SimSession& session,
                                             const std::vector<uint8_t>& flash)
{
    // The outcome is checked before the image, so a refused session is reported as such and not as
    // a difference in bytes.
    if (session.verdict != "ok" || session.answer != "ack")
        return ::testing::AssertionFailure()
            << "session " << session.number << " of " << session.model << " ended with verdict "
            << session.verdict << ", answer " << session.answer;
    const std::vector<uint8_t> stored = sim_session_image(session);
    if (stored != flash)
        return ::testing::AssertionFailure()
            << "session " << session.number << " of " << session.model
            << ": the device holds another image (" << stored.size() << " bytes, " << flash.size()
            << " expected)";
    return ::testing::AssertionSuccess();
}
