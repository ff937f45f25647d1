// SHA-256 of a byte string or a whole file, as 64 lower-case hex digits.
// The digest comes from what each platform maintains (libcrypto on Linux, the
// system's CNG on Windows); this unit only hides the difference.
#ifndef FILEHASH_H
#define FILEHASH_H

#include <cstddef>
#include <string>

// The digest of size bytes at data; empty when the platform refused.
std::string sha256_hex(const void* data, size_t size);

// The digest of the file at path (UTF-8). False, with a reason in *error
// ("No such file or directory", "the system's hash failed"), when the file
// cannot be read whole.
bool sha256_file(const std::string& path, std::string* hex, std::string* error);

// `bytes` bytes of the system's random source as lower-case hex digits: ids
// that differ between runs, processes and hosts.
std::string random_hex(size_t bytes);

#endif
