/*
 * Turns events into text lines stamped with the seconds since the log object was built. Event only
 * appends to a buffer; Flush does the writing, so callers flush wherever a reader must already see
 * the lines. The free functions format numbers, bytes and wire text for the details field.
 */
#include "SimLog.h"

SimLog::~SimLog()
{
    // Must come before the close, or lines still buffered would be lost. Standard error is left
    // open because own_ is false for it.
    Flush();
    if (own_ && f_)
        std::fclose(f_);
}

void SimLog::Flush()
{
    if (!f_ || pending_.empty())
        return;
    std::fwrite(pending_.data(), 1, pending_.size(), f_);
    std::fflush(f_);
    pending_.clear();
}

bool SimLog::Open(const std::string& path)
{
    if (path.empty()) {
        f_ = stderr;
        own_ = false;
        return true;
    }
    // Append mode keeps the lines of earlier runs.
    f_ = std::fopen(path.c_str(), "a");
    own_ = f_ != nullptr;
    return f_ != nullptr;
}

void SimLog::Event(const std::string& event, const std::string& details)
{
    if (!f_)
        return;
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.3f ", t);
    line += stamp;
    line += event;
    if (!details.empty()) {
        line += ' ';
        line += details;
    }
    if (!suffix_.empty()) {
        line += ' ';
        line += suffix_;
    }
    line += '\n';
    pending_ += line;
    // Bounds the buffer when no caller flushes for long.
    if (pending_.size() > 65536)
        Flush();
}

std::string sim_hex(unsigned value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
    return buf;
}

std::string sim_hex_bytes(const unsigned char* p, size_t n, size_t max)
{
    std::string s;
    char buf[4];
    // Bytes 13 00 FF with max 2 give "13 00 ...".
    for (size_t i = 0; i < n && i < max; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", p[i]);
        s += buf;
    }
    if (n > max)
        s += " ...";
    return s;
}

// Text from the wire is shown quoted with C escapes, so that a line never
// breaks and odd bytes stay visible.
std::string sim_quote(const std::string& s)
{
    std::string q = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c == '\n') {
            q += "\\n";
        } else if (c >= 0x20 && c < 0x7F) {
            q += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            q += buf;
        }
    }
    q += '"';
    return q;
}
