// Descriptors of the test process: how many are open (a port or a peer that
// leaks one shows as a count that does not come back), and writing a whole
// buffer to a socket or a terminal and reading what one sends. POSIX only.
#ifndef ZQ_TEST_DESCRIPTORS_H
#define ZQ_TEST_DESCRIPTORS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Entries of /proc/self/fd; -1 when it cannot be read.
int open_descriptors();

// Writes all n bytes to fd, a socket (without the signal of a closed
// connection) or anything else write() takes. False as soon as a write fails
// or writes nothing: a closed or full line just loses the rest.
bool write_all(int fd, const uint8_t* data, size_t n);
bool write_all(int fd, const std::vector<uint8_t>& bytes);
bool write_all(int fd, const std::string& bytes);

// Everything fd delivers until nothing more comes for quietMs, or until the
// other end closes or fails. Waits with poll(), so fd may be blocking.
std::string read_until_quiet(int fd, int quietMs);

#endif
