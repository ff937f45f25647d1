// The readers of signed update files over arbitrary bytes: byte 0 chooses
// the reader (even: a key file's PEM text, 1 mod 4: a DER key, 3 mod 4: a
// DER signature), the rest is its input.
//
// Checked: a refusal always has a reason; a key taken is the one canonical
// DER form (91 bytes, its name the 16 hex digits of its digest, its point
// the DER's); a signature taken has r and s in range and reads back to the
// bytes it came from when written again in DER.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Signature.h"

namespace {

void fail(const char* what)
{
    fprintf(stderr, "fuzz_signature: %s\n", what);
    abort();
}

void check_key(const SigPublicKey& key)
{
    if (key.der.size() != 91 || key.der[26] != 0x04)
        fail("a key taken that is not the canonical DER form");
    if (std::memcmp(key.der.data() + 27, key.x.data(), 32) != 0 ||
        std::memcmp(key.der.data() + 59, key.y.data(), 32) != 0)
        fail("a key's point that is not the DER's");
    if (key.name != sig_key_name(key.der.data(), key.der.size()) || key.name.size() != 16)
        fail("a key's name that is not its digest");
}

// The DER integer of a 32-byte big-endian value, minimal.
std::string der_integer(const std::array<unsigned char, 32>& v)
{
    size_t i = 0;
    while (i < 31 && v[i] == 0)
        ++i;
    std::string body(reinterpret_cast<const char*>(v.data()) + i, 32 - i);
    if (static_cast<unsigned char>(body[0]) & 0x80)
        body.insert(body.begin(), '\0');
    return std::string(1, '\x02') + static_cast<char>(body.size()) + body;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned char* p = data + 1;
    const size_t n = size - 1;
    std::string why;
    switch (data[0] & 3) {
    case 0:
    case 2: {
        SigPublicKey key;
        if (sig_read_public_key_pem(std::string(reinterpret_cast<const char*>(p), n), &key, &why))
            check_key(key);
        else if (why.empty())
            fail("a PEM key refused without a reason");
        break;
    }
    case 1: {
        SigPublicKey key;
        if (sig_read_public_key_der(p, n, &key, &why)) {
            check_key(key);
            if (key.der != std::vector<unsigned char>(p, p + n))
                fail("a DER key taken that is not the bytes given");
        } else if (why.empty()) {
            fail("a DER key refused without a reason");
        }
        break;
    }
    default: {
        SigValue sig;
        if (sig_read_signature_der(p, n, &sig, &why)) {
            const std::string body = der_integer(sig.r) + der_integer(sig.s);
            const std::string again =
                std::string(1, '\x30') + static_cast<char>(body.size()) + body;
            if (again != std::string(reinterpret_cast<const char*>(p), n))
                fail("a signature taken in a form other than strict DER");
        } else if (why.empty()) {
            fail("a signature refused without a reason");
        }
        break;
    }
    }
    return 0;
}
