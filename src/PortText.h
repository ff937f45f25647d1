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
// returns its byte count (0 or less: nothing); it may wait a little when
// nothing came, so that the loop does not spin. Each chunk counts up to its
// first zero byte. The text gathered is stored in every case, time-out
// included. Returns the index of the last terminator, or failed on time-out.
template <typename ReadChunk>
int PortReadText(ReadChunk readChunk, std::string* text, double timeout, char terminator,
                 unsigned short minPos, int failed)
{
    SysDeadline deadline(timeout);
    std::string collected;
    long pos = -1;
    do {
        char chunk[256];
        int n = readChunk(chunk, 255);
        if (n > 0) {
            chunk[n < 255 ? n : 255] = '\0';
            collected.append(chunk); // up to the first zero byte
        }
        deadline.Check();
        std::string::size_type found = collected.rfind(terminator);
        pos = found == std::string::npos ? -1 : static_cast<long>(found);
    } while (pos <= static_cast<long>(minPos) && !deadline.Reached());
    if (text)
        *text = collected;
    if (deadline.Reached())
        return failed;
    return static_cast<int>(pos);
}

#endif
