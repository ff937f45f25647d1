/*
 * Computes SHA-256 digests as hex text, for bytes in memory or a file, and makes random hex
 * strings. Both digest functions drive a local Sha256: its constructor prepares the platform's
 * hash, Add feeds it and Finish returns the text through to_hex. A failed step sticks in the
 * object, so callers need only test whether Finish returned an empty string. The preprocessor
 * picks CNG or OpenSSL bodies for the class and for system_random.
 */
#include "FileHash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <vector>

#include "SysTime.h"
#include "SysFile.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

namespace {

const size_t DigestBytes = 32;

// Reads exactly DigestBytes bytes and writes the high half of each first, so 0xA7 becomes "a7".
std::string to_hex(const unsigned char* digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * DigestBytes);
    for (size_t i = 0; i < DigestBytes; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
    }
    return hex;
}

// One digest fed piece by piece; Ok() is false once the platform refused.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Add(const void* data, size_t size);
    // The hex digest, or empty when any step failed.
    std::string Finish();

private:
    // True only between a successful constructor and the first failure or Finish; afterwards Add
    // does nothing and Finish returns an empty string.
    bool ok = false;
#ifdef _WIN32
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
#else
    EVP_MD_CTX* ctx = nullptr;
#endif
};

#ifdef _WIN32

bool system_random(unsigned char* out, size_t size)
{
    // The null algorithm handle goes with the flag, which selects the system's preferred
    // generator.
    return BCRYPT_SUCCESS(
        BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

Sha256::Sha256()
{
    // The hash is created only if the provider opened; the destructor therefore tests each handle
    // on its own.
    ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
        BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256()
{
    // The hash goes before the provider it was created from.
    if (hash != nullptr)
        BCryptDestroyHash(hash);
    if (alg != nullptr)
        BCryptCloseAlgorithmProvider(alg, 0);
}

void Sha256::Add(const void* data, size_t size)
{
    // BCryptHashData takes at most a ULONG at a time.
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (ok && size > 0) {
        // A size of 0xA0000000 goes in as two pieces of 0x40000000 and one of 0x20000000.
        const ULONG n = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(p), n, 0));
        p += n;
        size -= n;
    }
}

std::string Sha256::Finish()
{
    unsigned char digest[DigestBytes];
    if (!ok || !BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, DigestBytes, 0)))
        return std::string();
    ok = false;
    return to_hex(digest);
}

#else

bool system_random(unsigned char* out, size_t size)
{
    return RAND_bytes(out, static_cast<int>(size)) == 1;
}

Sha256::Sha256()
{
    ctx = EVP_MD_CTX_new();
    ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256()
{
    // Accepts null, so a failed allocation in the constructor needs no test here.
    EVP_MD_CTX_free(ctx);
}

void Sha256::Add(const void* data, size_t size)
{
    if (ok && size > 0)
        ok = EVP_DigestUpdate(ctx, data, size) == 1;
}

std::string Sha256::Finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The length is checked because to_hex reads a fixed 32 bytes from a buffer sized for the
    // largest digest.
    if (!ok || EVP_DigestFinal_ex(ctx, digest, &length) != 1 || length != DigestBytes)
        return std::string();
    ok = false;
    return to_hex(digest);
}

#endif

} // namespace

std::string sha256_hex(const void* data, size_t size)
{
    Sha256 digest;
    digest.Add(data, size);
    return digest.Finish();
}

bool sha256_file(const std::string& path, std::string* hex, std::string* error)
{
    // Cleared so that a code left by earlier work is not reported as the cause of a read failure.
    errno = 0;
    // Only a regular file: a named pipe would hold the read for ever.
    FILE* f = sys_open_regular_file(path.c_str(), error);
    if (f == nullptr)
        return false;
    Sha256 digest;
    std::vector<unsigned char> buffer(1 << 16);
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0)
        digest.Add(buffer.data(), n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart. errno is
    // saved before fclose can change it.
    const bool readFailed = std::ferror(f) != 0;
    const int readErrno = errno;
    std::fclose(f);
    if (readFailed) {
        *error = std::strerror(readErrno != 0 ? readErrno : EIO);
        // *hex is still untouched here, whereas a failed hash below leaves it empty.
        return false;
    }
    *hex = digest.Finish();
    if (hex->empty()) {
        *error = "the system's hash failed";
        return false;
    }
    return true;
}

std::string random_hex(size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    static const char digits[] = "0123456789abcdef";
    // Zero bytes need no random source and give an empty string.
    if (bytes > 0 && !system_random(raw.data(), bytes)) {
        // No random source: the clocks, this call's place in the process and
        // a counter, hashed, still differ between processes and calls.
        static unsigned counter = 0;
        const std::string seed = std::to_string(sys_now_ns()) + "/" +
            std::to_string(static_cast<long long>(std::time(nullptr))) + "/" +
            std::to_string(reinterpret_cast<uintptr_t>(&raw)) + "/" + std::to_string(++counter);
        std::string h = sha256_hex(seed.data(), seed.size());
        while (h.size() < 2 * bytes)
            h += sha256_hex(h.data(), h.size());
        return h.substr(0, 2 * bytes);
    }
    std::string hex;
    for (unsigned char b : raw) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}
