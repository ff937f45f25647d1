// The line read that the LAN port and the serial port share: text collected
// from the port until a terminator, under a total time-out. Internal to the
// ports.
#ifndef PORTTEXT_H
#define PORTTEXT_H

#include <string>

#include "SysTime.h"

// Collects text from reads of at most 255 bytes until the last occurrence of
// the terminator stands at an index beyond minPos, or timeout seconds have
// passed in all. readChunk(buffer, 255) makes one read of the port and
// returns its byte count: 0 when nothing came (it may wait a little then, so
// that the loop does not spin), negative when the port can bring nothing
// more, which ends the read at once as a time-out would. Each chunk counts up
// to its first zero byte. The text gathered is stored in every case. Returns
// the index of the last terminator, or failed.
template <typename ReadChunk>
int port_read_text(ReadChunk readChunk, std::string* text, double timeout, char terminator,
                   unsigned short minPos, int failed)
{
    SysDeadline deadline(timeout);
    std::string collected;
    long pos = -1;
    bool gone = false;
    do {
        char chunk[256];
        int n = readChunk(chunk, 255);
        if (n > 0) {
            chunk[n < 255 ? n : 255] = '\0';
            collected.append(chunk); // up to the first zero byte
        }
        gone = n < 0;
        deadline.Check();
        std::string::size_type found = collected.rfind(terminator);
        pos = found == std::string::npos ? -1 : static_cast<long>(found);
    } while (pos <= static_cast<long>(minPos) && !deadline.Reached() && !gone);
    if (text)
        *text = collected;
    if (deadline.Reached() || pos <= static_cast<long>(minPos))
        return failed;
    return static_cast<int>(pos);
}

#endif
