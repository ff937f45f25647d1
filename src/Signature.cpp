/*
 * Checks ECDSA P-256 signatures over SHA-256 digests and reads the public keys they are checked
 * against. A key file passes through armour scanning, base64, a strict DER parse and a curve
 * check, and then a trial import by the platform: CNG on Windows, OpenSSL's libcrypto elsewhere.
 * For a check, the DER signature becomes two 32-byte integers, the data is hashed once, and the
 * keys are tried in order until one fits or the platform fails. Parsers report a refusal as a text
 * fragment that their callers join into longer sentences, so a change of wording can break a
 * caller. The outcome travels in a SigCheck, which sig_check_text turns into words.
 */
#include "Signature.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "FileHash.h"
#include "SysFile.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#endif

namespace {

// One size serves for a coordinate, for r and s, for the curve's order and for a SHA-256 digest,
// because each of them is 256 bits wide on this curve.
const size_t CoordBytes = 32;

// The DER of the OIDs a key is checked against (tag and length left out).
const unsigned char OidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
// Stored as the raw contents of the OID element, so it can be compared directly with what
// DerReader::Next hands back.
const unsigned char OidPrime256v1[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// The order n of P-256: r and s lie in [1, n-1].
const unsigned char P256Order[CoordBytes] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// P-256's field prime p and the constant b of its equation y^2 = x^3 - 3x + b.
const unsigned char P256Prime[CoordBytes] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Big-endian like the other constants, and already below the prime, so FromBytes gives a number
// the field arithmetic accepts without reduction.
const unsigned char P256B[CoordBytes] = {
    0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7, 0xb3, 0xeb, 0xbd, 0x55, 0x76, 0x98, 0x86, 0xbc,
    0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53, 0xb0, 0xf6, 0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60, 0x4b};

const unsigned char TagInteger = 0x02;
const unsigned char TagBitString = 0x03;
const unsigned char TagOid = 0x06;
// SEQUENCE is tag number 0x10 with the constructed bit 0x20 set, which is why it is 0x30 on the
// wire.
const unsigned char TagSequence = 0x30;

// Returns false in every case, so a parser can refuse and explain in a single return statement. A
// null `why` is accepted and drops the text.
bool fail(std::string* why, const std::string& text)
{
    if (why)
        *why = text;
    return false;
}

// A DER reader over a byte range: one element at a time, each checked for
// the tag wanted, a minimal definite length and room in the range.
class DerReader {
public:
    // Borrows the range without copying it: the bytes must outlive the reader, and so must they
    // for the body pointers that Next gives out. Nested elements are read by building a second
    // reader over such a body.
    DerReader(const unsigned char* data, size_t size) : p_(data), end_(data + size) { }

    bool AtEnd() const { return p_ == end_; }
    // The tag of the next element; -1 at the end.
    int PeekTag() const { return p_ < end_ ? *p_ : -1; }

    // The next element, which must carry `tag`: its contents in *body and
    // *length. False with *why (`what` named in it) otherwise.
    bool Next(unsigned char tag, const char* what, const unsigned char** body, size_t* length,
              std::string* why)
    {
        // This test must come before the tag is read, since at the end of the range p_ points one
        // past the last byte.
        if (p_ >= end_)
            return fail(why, std::string("cut short before ") + what);
        if (*p_ != tag) {
            char found[8];
            std::snprintf(found, sizeof found, "0x%02X", *p_);
            return fail(why, std::string(what) + " is missing (a byte " + found + " in its place)");
        }
        const unsigned char* q = p_ + 1;
        if (q >= end_)
            return fail(why, std::string("cut short in ") + what);
        // The first length byte is the length itself up to 0x7F, or 0x80 plus the number of length
        // bytes that follow. 0x80 alone is the indefinite form.
        size_t n = *q++;
        if (n == 0x80)
            return fail(why,
                        std::string(what) + " has an indefinite length, which DER does not allow");
        if (n > 0x80) {
            // Long form: at most two length bytes (nothing here is longer),
            // no leading zero, and only for lengths the short form cannot say.
            const size_t bytes = n - 0x80;
            if (bytes > 2)
                return fail(why, std::string(what) + " is too long");
            // Compares the count with the room left, rather than testing q + bytes against end_,
            // so no pointer beyond the range is ever formed.
            if (static_cast<size_t>(end_ - q) < bytes)
                return fail(why, std::string("cut short in ") + what);
            // The length bytes are big-endian. For 82 01 00 two bytes follow and n goes 0, 1, 256,
            // which is accepted.
            n = 0;
            for (size_t i = 0; i < bytes; ++i)
                n = (n << 8) | *q++;
            // 81 7F is refused because 127 fits the short form, and 82 00 FF because 255 needs one
            // length byte. Without this, one key could be written in several ways, and its name
            // and the duplicate test, both taken from the DER bytes, would differ.
            if (n < 0x80 || (bytes == 2 && n < 0x100))
                return fail(
                    why, std::string(what) + "'s length is not in the shortest form DER requires");
        }
        if (static_cast<size_t>(end_ - q) < n)
            return fail(why, std::string("cut short in ") + what);
        *body = q;
        *length = n;
        // The position moves only after all checks have passed, so a failed Next leaves the
        // reader, *body and *length as they were.
        p_ = q + n;
        return true;
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
};

bool same_bytes(const unsigned char* a, size_t aSize, const unsigned char* b, size_t bSize)
{
    // The sizes are compared first, so memcmp cannot read past the shorter range.
    return aSize == bSize && std::memcmp(a, b, aSize) == 0;
}

// An OID's contents in dotted form ("1.3.132.0.34"); "?" when malformed.
std::string oid_text(const unsigned char* p, size_t n)
{
    std::string text;
    // Each arc is written in groups of seven bits, highest first, with the top bit set on all
    // bytes but its last. 86 48 gives (6 << 7) | 0x48 = 840.
    uint64_t arc = 0;
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
        // Shifting a larger value left by seven would push bits out at the top and print a wrong
        // number, so such an arc counts as malformed.
        if (arc > (UINT64_MAX >> 7))
            return "?";
        arc = (arc << 7) | (p[i] & 0x7F);
        if (p[i] & 0x80)
            continue;
        if (first) {
            // The first two arcs share one value, 40 * top + second. 0x2a is 42, so top is 1 and
            // the text starts "1.2". From 80 on top stays 2, because under it the second arc may
            // exceed 39.
            const uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            text = std::to_string(top) + "." + std::to_string(arc - 40 * top);
            first = false;
        } else {
            text += "." + std::to_string(arc);
        }
        arc = 0;
    }
    // Catches empty contents, and an OID whose last byte still announces another one, which would
    // leave an arc unfinished.
    if (text.empty() || (n > 0 && (p[n - 1] & 0x80)))
        return "?";
    return text;
}

// What a key of another algorithm or curve is, in words a maker knows.
std::string algorithm_words(const std::string& algorithm, const std::string& curve)
{
    // Every text returned here starts with "a " or "an ". sig_read_public_key_pem looks for
    // exactly that to tell "holds an RSA key..." from "holds no valid key: ...", so a new entry
    // must keep to it.
    if (algorithm == "1.2.840.113549.1.1.1" || algorithm == "1.2.840.113549.1.1.10")
        return "an RSA key";
    if (algorithm == "1.3.101.112")
        return "an Ed25519 key";
    if (algorithm == "1.3.101.113")
        return "an Ed448 key";
    if (algorithm == "1.2.840.10040.4.1")
        return "a DSA key";
    // From here on the algorithm is an EC key, and only the curve decides the words.
    if (algorithm != "1.2.840.10045.2.1")
        return "a key of the algorithm " + algorithm;
    if (curve == "1.3.132.0.34")
        return "a key on the curve secp384r1 (P-384)";
    if (curve == "1.3.132.0.35")
        return "a key on the curve secp521r1 (P-521)";
    if (curve == "1.3.132.0.10")
        return "a key on the curve secp256k1";
    if (curve.empty())
        return "an EC key without a named curve";
    return "a key on the curve " + curve;
}

// Numbers modulo P-256's prime, just enough to check that a key's point is
// on the curve. Not every platform's import checks it (Wine's CNG does not),
// and a point off the curve must read as a bad key everywhere. Slow and
// simple: it runs once per key file.
class FieldP256 {
public:
    using Number = std::array<uint32_t, 8>; // little-endian 32-bit limbs

    // Does not reduce: bytes that stand for the prime or more come out as they are, and the caller
    // must compare with Prime() before doing arithmetic. be[0] lands in the top byte of limb 7,
    // be[31] in the lowest byte of limb 0.
    static Number FromBytes(const unsigned char* be)
    {
        Number n{};
        for (size_t i = 0; i < CoordBytes; ++i)
            n[(CoordBytes - 1 - i) / 4] |= static_cast<uint32_t>(be[i])
                << (8 * ((CoordBytes - 1 - i) % 4));
        return n;
    }
    static bool Less(const Number& a, const Number& b)
    {
        // Starts at the most significant limb, so the first difference decides. Equal numbers give
        // false.
        for (size_t i = a.size(); i-- > 0;)
            if (a[i] != b[i])
                return a[i] < b[i];
        return false;
    }
    // Both operands must be below the prime. Their sum is then below twice the prime, so one
    // subtraction brings it back into range.
    static Number Add(const Number& a, const Number& b)
    {
        Number r{};
        uint64_t carry = 0;
        for (size_t i = 0; i < r.size(); ++i) {
            carry += static_cast<uint64_t>(a[i]) + b[i];
            r[i] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        // With a carry, r holds the sum less 2^256 and may look smaller than the prime although
        // the true sum is not. RawSub then wraps round 2^256 and still ends at sum - p, so the
        // carry itself can be dropped.
        if (carry != 0 || !Less(r, Prime()))
            r = RawSub(r, Prime());
        return r;
    }
    static Number Sub(const Number& a, const Number& b)
    {
        // For a < b the result is a + (p - b). In a field of 7, 2 - 5 becomes 2 + (7 - 5) = 4.
        // Here b is above zero, so p - b stays below p as Add requires.
        return Less(a, b) ? Add(a, RawSub(Prime(), b)) : RawSub(a, b);
    }
    // Doubles and adds from the top bit of b down. For b = 5, binary 101, r goes a, 2a, then 4a +
    // a. Since each step is a reduced Add, r stays below the prime and no product wider than 256
    // bits arises.
    static Number Mul(const Number& a, const Number& b)
    {
        Number r{};
        for (size_t bit = 256; bit-- > 0;) {
            r = Add(r, r);
            if ((b[bit / 32] >> (bit % 32)) & 1)
                r = Add(r, a);
        }
        return r;
    }
    static const Number& Prime()
    {
        // Built on the first call and then shared, since Add asks for it on each reduction test.
        static const Number p = FromBytes(P256Prime);
        return p;
    }

private:
    // a - b modulo 2^256 (for a >= b, or a sum past 2^256 in Add).
    static Number RawSub(const Number& a, const Number& b)
    {
        Number r{};
        int64_t borrow = 0;
        for (size_t i = 0; i < r.size(); ++i) {
            // Taken in signed 64 bits so a negative difference shows. The cast below keeps it
            // modulo 2^32, and the borrow carries the missing unit to the next limb. The borrow
            // left after the last limb is dropped, which makes the result modulo 2^256.
            const int64_t d = static_cast<int64_t>(a[i]) - b[i] - borrow;
            r[i] = static_cast<uint32_t>(d);
            borrow = d < 0 ? 1 : 0;
        }
        return r;
    }
};

bool on_p256(const unsigned char* xBytes, const unsigned char* yBytes)
{
    using F = FieldP256;
    const F::Number x = F::FromBytes(xBytes);
    const F::Number y = F::FromBytes(yBytes);
    // A coordinate of p or more would be a second spelling of a smaller one, and it would break
    // the range that Add and Sub rely on.
    if (!F::Less(x, F::Prime()) || !F::Less(y, F::Prime()))
        return false;
    const F::Number three = {3, 0, 0, 0, 0, 0, 0, 0};
    // Computes x^3 - 3x + b. The point (0, 0) is refused as well, since its left side is 0 and b
    // is not.
    const F::Number rhs =
        F::Add(F::Sub(F::Mul(F::Mul(x, x), x), F::Mul(three, x)), F::FromBytes(P256B));
    const F::Number lhs = F::Mul(y, y);
    return lhs == rhs;
}

// Completes the words of algorithm_words, and also the message for an "RSA PUBLIC KEY" block,
// whose contents are not parsed at all.
const char NotP256[] = ", not a P-256 (prime256v1) public key";

// One signature integer into 32 bytes, left-padded: strict DER (positive,
// minimal), not zero, below the curve's order.
bool read_integer(DerReader& der, const char* name, std::array<unsigned char, 32>* out,
                  std::string* why)
{
    const unsigned char* p = nullptr;
    size_t n = 0;
    const std::string what = std::string("the integer ") + name;
    if (!der.Next(TagInteger, what.c_str(), &p, &n, why))
        return false;
    if (n == 0)
        return fail(why, what + " is empty");
    // DER integers are two's complement, so a set top bit means a negative number. A positive
    // value with that bit set carries a zero byte in front.
    if (p[0] & 0x80)
        return fail(why, what + " is negative");
    // 00 80 is the proper form of 128, while 00 7F is refused because 7F alone says the same. The
    // single byte 00 passes here and is caught below as zero.
    if (n > 1 && p[0] == 0 && (p[1] & 0x80) == 0)
        return fail(why, what + " has a leading zero that DER does not allow");
    // The sign byte goes before the length is tested, so 33 bytes of contents are fine when the
    // first is that zero.
    if (p[0] == 0) {
        ++p;
        --n;
    }
    if (n > CoordBytes)
        return fail(why, what + " is longer than 32 bytes, too large for P-256");
    // Clearing first provides the padding: a value of 30 bytes is copied to positions 2 to 31 and
    // leaves 0 and 1 at zero.
    out->fill(0);
    std::copy(p, p + n, out->begin() + static_cast<std::ptrdiff_t>(CoordBytes - n));
    if (std::all_of(out->begin(), out->end(), [](unsigned char b) { return b == 0; }))
        return fail(why, what + " is zero");
    // Both sides are big-endian and of equal width, so comparing them byte by byte compares them
    // as numbers.
    if (std::memcmp(out->data(), P256Order, CoordBytes) >= 0)
        return fail(why, what + " is not below the order of P-256");
    return true;
}

// Strict base64 (RFC 4648, padded) with the line ends and blanks of an
// armour in between left out.
bool base64_decode(const std::string& text, std::vector<unsigned char>* out, std::string* why)
{
    std::string digits;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
            continue;
        digits += c;
    }
    if (digits.empty())
        return fail(why, "the PEM block is empty");
    // With blanks gone, whole groups of four must remain. This also guarantees that the last group
    // is written out, since output happens at each fourth character.
    if (digits.size() % 4 != 0)
        return fail(why, "the PEM block's base64 is cut short");
    out->clear();
    uint32_t group = 0;
    size_t padding = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        uint32_t v = 0;
        if (c >= 'A' && c <= 'Z') {
            v = static_cast<uint32_t>(c - 'A');
        } else if (c >= 'a' && c <= 'z') {
            v = static_cast<uint32_t>(c - 'a' + 26);
        } else if (c >= '0' && c <= '9') {
            v = static_cast<uint32_t>(c - '0' + 52);
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            // Padding is taken only among the last two characters. Elsewhere '=' falls through to
            // the refusal below. It adds six zero bits to the group through v = 0.
            v = 63;
        } else if (c == '=' && i + 2 >= digits.size() && i % 4 >= 2) {
            ++padding;
        } else {
            return fail(why, "the PEM block holds a character that is not base64");
        }
        // Refuses a last group such as "QQ=A", where '=' stands in an allowed place but a digit
        // follows it.
        if (padding > 0 && c != '=')
            return fail(why, "the PEM block's base64 goes on after its padding");
        group = (group << 6) | v;
        if (i % 4 == 3) {
            // A group holds 24 bits, that is three bytes, less one for each padding character.
            // "AQ==" makes the group 0x010000 and yields the one byte 01, while "AR==" makes
            // 0x011000, whose low 16 bits are not zero, and is refused.
            out->push_back(static_cast<unsigned char>(group >> 16));
            if (padding < 2)
                out->push_back(static_cast<unsigned char>(group >> 8));
            if (padding < 1)
                out->push_back(static_cast<unsigned char>(group));
            // The bits the padding leaves over must be zero: one text, one key.
            if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
                return fail(why, "the PEM block's base64 has stray bits before its padding");
            group = 0;
        }
    }
    return true;
}

// A line of the text without its line end and blanks at either end.
std::string trimmed(const std::string& line)
{
    size_t b = 0, e = line.size();
    // The cast matters because isspace is undefined for negative values, which a plain char may
    // hold for bytes above 0x7F. A carriage return counts as a blank, so CRLF files read like LF
    // ones.
    while (b < e && std::isspace(static_cast<unsigned char>(line[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1])))
        --e;
    return line.substr(b, e - b);
}

// The label of an armour line "-----BEGIN X-----" (or END), or false.
bool armour_label(const std::string& line, const char* kind, std::string* label)
{
    const std::string head = std::string("-----") + kind + " ";
    const std::string tail = "-----";
    // The size test keeps head and tail from overlapping, and keeps the subtraction in the substr
    // below from going under zero. Both compares then stay inside the line.
    if (line.size() < head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    *label = line.substr(head.size(), line.size() - head.size() - tail.size());
    return true;
}

// The 32 bytes of a SHA-256 digest from the platform, through the file
// hash's hex digits; false when the platform failed.
bool sha256_bytes(const void* data, size_t size, unsigned char* digest)
{
    const std::string hex = sha256_hex(data, size);
    // Any other size than 64 digits is taken as a failed hash, before the digits are cut into
    // pairs.
    if (hex.size() != 2 * CoordBytes)
        return false;
    // Two hex digits make one byte: "a3" becomes 163. stoi throws on text that is not a number, so
    // this relies on sha256_hex returning hex digits only.
    for (size_t i = 0; i < CoordBytes; ++i)
        digest[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

// One key as the platform holds it, ready to verify digests.
class PlatformKey {
public:
    // Starts with null handles, so an object can be destroyed whether or not Import was called or
    // succeeded. Import expects a fresh object, and Verify needs an Import that returned true.
    PlatformKey() = default;
    ~PlatformKey();
    // The object owns its handles and frees them in the destructor. A copy would free them a
    // second time.
    PlatformKey(const PlatformKey&) = delete;
    PlatformKey& operator=(const PlatformKey&) = delete;

    // Takes the point; false with *why when the platform refuses it (a
    // point off the curve) or fails.
    bool Import(const SigPublicKey& key, std::string* why);
    // 1 when the signature verifies the digest, 0 when it does not, -1 when
    // the platform failed (*why says so).
    int Verify(const unsigned char* digest, const SigValue& sig, std::string* why);

private:
#ifdef _WIN32
    BCRYPT_ALG_HANDLE alg_ = nullptr;
    BCRYPT_KEY_HANDLE key_ = nullptr;
#else
    EVP_PKEY* key_ = nullptr;
#endif
};

#ifdef _WIN32

PlatformKey::~PlatformKey()
{
    // The key is destroyed before the provider it was imported through is closed.
    if (key_ != nullptr)
        BCryptDestroyKey(key_);
    if (alg_ != nullptr)
        BCryptCloseAlgorithmProvider(alg_, 0);
}

std::string status_text(const char* step, NTSTATUS status)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
    return std::string(step) + " failed (status " + hex + ")";
}

bool PlatformKey::Import(const SigPublicKey& key, std::string* why)
{
    NTSTATUS status = BCryptOpenAlgorithmProvider(&alg_, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) {
        // Nulled so the destructor does not close a handle that was not opened. The same is done
        // for key_ after a failed import.
        alg_ = nullptr;
        return fail(why, status_text("the system's ECDSA P-256 provider", status));
    }
    // The layout CNG expects is a header followed directly by x and y, both big-endian and 32
    // bytes long here. cbKey gives the size of one coordinate, not of both.
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 2 * CoordBytes);
    BCRYPT_ECCKEY_BLOB head;
    head.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    head.cbKey = static_cast<ULONG>(CoordBytes);
    std::memcpy(blob.data(), &head, sizeof head);
    std::memcpy(blob.data() + sizeof head, key.x.data(), CoordBytes);
    std::memcpy(blob.data() + sizeof head + CoordBytes, key.y.data(), CoordBytes);
    status = BCryptImportKeyPair(alg_, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key_, blob.data(),
                                 static_cast<ULONG>(blob.size()), 0);
    if (!BCRYPT_SUCCESS(status)) {
        key_ = nullptr;
        return fail(
            why, "the system refused the key's point: " + status_text("importing the key", status));
    }
    return true;
}

int PlatformKey::Verify(const unsigned char* digest, const SigValue& sig, std::string* why)
{
    // CNG takes the signature as r followed by s, 64 bytes in all, and not as DER. This is why
    // read_integer pads both to full width.
    unsigned char rs[2 * CoordBytes];
    std::memcpy(rs, sig.r.data(), CoordBytes);
    std::memcpy(rs + CoordBytes, sig.s.data(), CoordBytes);
    // The call takes a non-const pointer for the digest but only reads from it, so the cast is
    // sound. The null argument means no padding information, as ECDSA has none.
    const NTSTATUS status =
        BCryptVerifySignature(key_, nullptr, const_cast<PUCHAR>(digest),
                              static_cast<ULONG>(CoordBytes), rs, static_cast<ULONG>(sizeof rs), 0);
    if (BCRYPT_SUCCESS(status))
        return 1;
    // STATUS_INVALID_SIGNATURE: a signature that does not fit; anything
    // else is the system's failure.
    if (status == static_cast<NTSTATUS>(0xC000A000L))
        return 0;
    fail(why, status_text("the system's ECDSA check", status));
    return -1;
}

#else

PlatformKey::~PlatformKey()
{
    // EVP_PKEY_free accepts null, so a key that was not imported needs no test.
    EVP_PKEY_free(key_);
}

bool PlatformKey::Import(const SigPublicKey& key, std::string* why)
{
    unsigned char point[1 + 2 * CoordBytes];
    // 0x04 marks an uncompressed point, the form that carries both coordinates: 65 bytes in all.
    point[0] = 0x04;
    std::memcpy(point + 1, key.x.data(), CoordBytes);
    std::memcpy(point + 1 + CoordBytes, key.y.data(), CoordBytes);
    // An array and not a string literal, because the parameter constructor takes a non-const
    // pointer. The parameters point at `group` and `point` without copying, so both must live
    // until the import is done.
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
        OSSL_PARAM_construct_end()};
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return fail(why, "the system's EC keys are not available");
    // The import decodes the point, which refuses one off the curve.
    if (EVP_PKEY_fromdata(ctx.get(), &key_, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        key_ = nullptr;
        return fail(why, "the system refused the key's point (not on the curve P-256)");
    }
    return true;
}

int PlatformKey::Verify(const unsigned char* digest, const SigValue& sig, std::string* why)
{
    // The signature again in DER, from the two integers the reader checked.
    std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> value(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(sig.r.data(), static_cast<int>(CoordBytes), nullptr);
    BIGNUM* s = BN_bin2bn(sig.s.data(), static_cast<int>(CoordBytes), nullptr);
    // ECDSA_SIG_set0 takes over r and s when it succeeds, and they are then freed with `value`. On
    // each path into this block they are still ours, so they are freed here. BN_free accepts null.
    if (!value || r == nullptr || s == nullptr || ECDSA_SIG_set0(value.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        fail(why, "the system could not hold the signature");
        return -1;
    }
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, so it must be given back with
    // OPENSSL_free after the verification has read it.
    unsigned char* der = nullptr;
    const int derSize = i2d_ECDSA_SIG(value.get(), &der);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key_, nullptr),
                                                               EVP_PKEY_CTX_free);
    int verified = -1;
    if (derSize > 0 && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1)
        verified =
            EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derSize), digest, CoordBytes);
    OPENSSL_free(der);
    // 0 and negative both mean "does not verify" to libcrypto's ECDSA once
    // the context is set up; only a failed setup is the system's failure.
    if (verified == 1)
        return 1;
    if (derSize > 0 && ctx)
        return 0;
    fail(why, "the system's ECDSA check failed");
    return -1;
}

#endif

// Reads a whole small file (at most SignatureMaxFileBytes) into *bytes.
// False with *why and *err: the open's reason, or a file too large.
bool read_small_file(const std::string& path, std::vector<unsigned char>* bytes, bool* tooLarge,
                     int* err, std::string* why)
{
    *tooLarge = false;
    // Cleared so the value read after a failed open is not left over from an earlier call.
    // sig_verify_file depends on it to tell a missing signature from an unreadable one.
    errno = 0;
    FILE* f = sys_open_regular_file(path.c_str(), why);
    if (f == nullptr) {
        *err = errno;
        return false;
    }
    // One byte more than the limit is asked for: if it arrives, the file is too large, and no size
    // query is needed that a growing file could outrun.
    bytes->assign(SignatureMaxFileBytes + 1, 0);
    const size_t n = std::fread(bytes->data(), 1, bytes->size(), f);
    const bool readFailed = std::ferror(f) != 0;
    // Saved before fclose, which may itself change errno.
    const int readErrno = errno;
    std::fclose(f);
    if (readFailed) {
        *err = readErrno != 0 ? readErrno : EIO;
        return fail(why, std::strerror(*err));
    }
    if (n > SignatureMaxFileBytes) {
        *tooLarge = true;
        *err = 0;
        return fail(why, "is larger than " + std::to_string(SignatureMaxFileBytes) + " bytes");
    }
    // Cuts the buffer to what was read. An empty file succeeds with no bytes and is left for the
    // parsers to refuse.
    bytes->resize(n);
    return true;
}

bool ends_with_pem(const std::string& name)
{
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    // Lower-cases the ending only, so "STATION.PEM" is taken as well. The lambda's unsigned char
    // parameter keeps tolower within its defined range.
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".pem";
}

std::string joined_folder(const std::string& folder, const std::string& name)
{
    // Without this, back() would be called on an empty string, which is undefined.
    if (folder.empty())
        return name;
    const char last = folder.back();
#ifdef _WIN32
    if (last == '\\' || last == '/')
        return folder + name;
    return folder + "\\" + name;
#else
    return last == '/' ? folder + name : folder + "/" + name;
#endif
}

} // namespace

std::string sig_key_name(const unsigned char* der, size_t size)
{
    const std::string hex = sha256_hex(der, size);
    // The first 8 bytes of the SHA-256 of the key's DER, as 16 hex digits. An empty result means
    // the hash failed, and callers must test for it.
    return hex.size() < 16 ? std::string() : hex.substr(0, 16);
}

bool sig_read_public_key_der(const unsigned char* der, size_t size, SigPublicKey* key,
                             std::string* why)
{
    if (size > SignatureMaxFileBytes)
        return fail(why,
                    "the key is larger than " + std::to_string(SignatureMaxFileBytes) + " bytes");
    // The structure walked here is SEQUENCE { SEQUENCE { algorithm OID, curve OID }, BIT STRING
    // point }. A reader is opened for each level, and AtEnd is asked on each so that no extra
    // bytes slip through.
    DerReader top(der, size);
    const unsigned char* info = nullptr;
    size_t infoSize = 0;
    if (!top.Next(TagSequence, "the key's SEQUENCE", &info, &infoSize, why))
        return false;
    if (!top.AtEnd())
        return fail(why, "bytes follow the key");
    DerReader fields(info, infoSize);
    const unsigned char* algorithm = nullptr;
    size_t algorithmSize = 0;
    if (!fields.Next(TagSequence, "the key's algorithm", &algorithm, &algorithmSize, why))
        return false;
    DerReader ids(algorithm, algorithmSize);
    const unsigned char* oid = nullptr;
    size_t oidSize = 0;
    if (!ids.Next(TagOid, "the algorithm's OID", &oid, &oidSize, why))
        return false;
    const unsigned char* curve = nullptr;
    size_t curveSize = 0;
    // A missing curve is not refused at once. An RSA key has a NULL in this place, and it should
    // be reported as an RSA key and not as a parse error.
    const bool hasCurve = ids.PeekTag() == TagOid;
    if (hasCurve && !ids.Next(TagOid, "the curve's OID", &curve, &curveSize, why))
        return false;
    const bool isP256 = same_bytes(oid, oidSize, OidEcPublicKey, sizeof OidEcPublicKey) &&
        hasCurve && same_bytes(curve, curveSize, OidPrime256v1, sizeof OidPrime256v1);
    // Must stay ahead of the AtEnd test below, or the parameters of another algorithm would be
    // reported as stray bytes instead of the key being named.
    if (!isP256)
        return fail(why,
                    algorithm_words(oid_text(oid, oidSize),
                                    hasCurve ? oid_text(curve, curveSize) : std::string()) +
                        NotP256);
    if (!ids.AtEnd())
        return fail(why, "bytes follow the key's curve");
    const unsigned char* bits = nullptr;
    size_t bitsSize = 0;
    if (!fields.Next(TagBitString, "the key's point", &bits, &bitsSize, why))
        return false;
    if (!fields.AtEnd())
        return fail(why, "bytes follow the key's point");
    // The first byte of a BIT STRING tells how many bits of its last byte are unused. A point is
    // made of whole bytes, so it must be 0.
    if (bitsSize == 0 || bits[0] != 0)
        return fail(why, "the key's point is not a whole number of bytes");
    // 0x02 and 0x03 mark a compressed point, x with the parity of y. It may be a good key, so the
    // message says how to get the form accepted here.
    if (bitsSize >= 2 && (bits[1] == 0x02 || bits[1] == 0x03))
        return fail(why,
                    "the key's point is compressed; give the key as `openssl pkey -pubout` "
                    "writes it");
    // 66 bytes: the unused-bits count, the 0x04 mark, then x at 2 to 33 and y at 34 to 65. The
    // size is tested first, so a BIT STRING of one byte does not lead to a read of bits[1].
    if (bitsSize != 2 + 2 * CoordBytes || bits[1] != 0x04)
        return fail(why, "the key's point is not an uncompressed P-256 point");
    if (!on_p256(bits + 2, bits + 2 + CoordBytes))
        return fail(why, "the key's point is not on the curve P-256");
    // *key is not touched until the whole structure and the point have passed. A hash failure
    // below does leave it filled, with an empty name, so callers must go by the return value.
    std::copy(bits + 2, bits + 2 + CoordBytes, key->x.begin());
    std::copy(bits + 2 + CoordBytes, bits + 2 + 2 * CoordBytes, key->y.begin());
    key->der.assign(der, der + size);
    key->name = sig_key_name(der, size);
    if (key->name.empty())
        return fail(why, "the system's hash failed");
    return true;
}

bool sig_read_public_key_pem(const std::string& text, SigPublicKey* key, std::string* why)
{
    if (text.size() > SignatureMaxFileBytes)
        return fail(why,
                    "is larger than " + std::to_string(SignatureMaxFileBytes) +
                        " bytes, too large for a public key");
    // Every armour line first: what the file holds decides the words.
    size_t publicKeys = 0;
    bool inBlock = false;
    bool privateKey = false;
    bool certificate = false;
    bool rsaPublic = false;
    std::string body;
    std::string label;
    std::string inside;
    size_t pos = 0;
    while (pos < text.size()) {
        // The last line may lack a line end. `end` is then the size of the text and `pos` goes one
        // past it, which ends the loop.
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = trimmed(text.substr(pos, end - pos));
        pos = end + 1;
        if (!inBlock) {
            if (!armour_label(line, "BEGIN", &label))
                continue; // text outside a block
            inBlock = true;
            inside = label;
            if (label.find("PRIVATE KEY") != std::string::npos)
                privateKey = true;
            else if (label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE")
                certificate = true;
            else if (label == "RSA PUBLIC KEY")
                rsaPublic = true;
            else if (label == "PUBLIC KEY" && ++publicKeys == 1)
                body.clear();
            continue;
        }
        // `label` is overwritten by this call, so the opening label is kept in `inside` for the
        // comparison and for the messages.
        if (armour_label(line, "END", &label)) {
            if (label != inside)
                return fail(why, "the PEM block \"" + inside + "\" ends as \"" + label + "\"");
            inBlock = false;
            continue;
        }
        // Collects the first public key only. Lines of a second one are skipped, as publicKeys is
        // 2 by then and the file is refused below.
        if (inside == "PUBLIC KEY" && publicKeys == 1)
            body += line;
    }
    if (inBlock)
        return fail(why, "the PEM block \"" + inside + "\" has no END line (cut short)");
    // Comes before the counts, so a file with a private key is refused even when a good public key
    // lies beside it. Any label containing "PRIVATE KEY" counts, such as "EC PRIVATE KEY".
    if (privateKey)
        return fail(why,
                    "holds a private key, which must not lie on a station; give the public key "
                    "(openssl pkey -in KEY.pem -pubout)");
    if (publicKeys > 1)
        return fail(why, "holds more than one public key; give one key a file");
    // The other kinds matter only when there is no public key: a certificate next to a single
    // public key does not stop that key from being read.
    if (publicKeys == 0) {
        if (certificate)
            return fail(why, "is a certificate, not a public key");
        if (rsaPublic)
            return fail(why, std::string("holds an RSA key") + NotP256);
        return fail(why, "is not a PEM public key (no \"-----BEGIN PUBLIC KEY-----\" line)");
    }
    std::vector<unsigned char> der;
    if (!base64_decode(body, &der, why))
        return false;
    std::string derWhy;
    // The reason is joined in one of two ways: "an RSA key, not a P-256..." becomes "holds an RSA
    // key, not...", while "bytes follow the key" becomes "holds no valid key: bytes follow the
    // key".
    if (!sig_read_public_key_der(der.data(), der.size(), key, &derWhy))
        return fail(why,
                    "holds " +
                        (derWhy.compare(0, 2, "a ") == 0 || derWhy.compare(0, 3, "an ") == 0
                             ? derWhy
                             : "no valid key: " + derWhy));
    return true;
}

bool sig_read_signature_der(const unsigned char* der, size_t size, SigValue* sig, std::string* why)
{
    if (size == 0)
        return fail(why, "it is empty");
    if (size > SignatureMaxFileBytes)
        return fail(why, "it is larger than " + std::to_string(SignatureMaxFileBytes) + " bytes");
    DerReader top(der, size);
    const unsigned char* body = nullptr;
    size_t bodySize = 0;
    if (!top.Next(TagSequence, "the signature's SEQUENCE", &body, &bodySize, why))
        return false;
    if (!top.AtEnd())
        return fail(why, "bytes follow the signature");
    DerReader values(body, bodySize);
    // The order matters: the reader moves on with each call, and r comes first in the SEQUENCE.
    // After a failure *sig may be partly written.
    if (!read_integer(values, "r", &sig->r, why) || !read_integer(values, "s", &sig->s, why))
        return false;
    if (!values.AtEnd())
        return fail(why, "bytes follow the integer s");
    return true;
}

bool sig_read_key_file(const std::string& path, SigPublicKey* key, std::string* why)
{
    std::vector<unsigned char> bytes;
    bool tooLarge = false;
    int err = 0;
    std::string readWhy;
    if (!read_small_file(path, &bytes, &tooLarge, &err, &readWhy))
        return fail(why, path + ": " + readWhy + (tooLarge ? ", too large for a public key" : ""));
    std::string pemWhy;
    const std::string text(bytes.begin(), bytes.end());
    if (!sig_read_public_key_pem(text, key, &pemWhy))
        return fail(why, path + ": " + pemWhy);
    // The imported key is thrown away. The trial makes a key the platform will not take fail at
    // load time, with its path in the message, instead of during a later check.
    PlatformKey platform;
    if (!platform.Import(*key, &pemWhy))
        return fail(why, path + ": " + pemWhy);
    key->origin = path;
    return true;
}

// All or nothing: *keys is assigned only after every file has been read, so one bad key file fails
// the load and leaves the caller's list as it was.
bool sig_load_keys(const std::vector<std::string>& folders, const std::vector<std::string>& files,
                   std::vector<SigPublicKey>* keys, std::string* why)
{
    std::vector<std::string> paths;
    for (const std::string& folder : folders) {
        std::vector<std::string> names;
        std::string listWhy;
        // Cleared so that an old ENOENT cannot make a different listing failure pass for a folder
        // that does not exist.
        errno = 0;
        if (!sys_list_folder(folder, &names, &listWhy)) {
            if (errno == ENOENT)
                continue; // no keys installed there
            return fail(why, "the key folder " + folder + " cannot be read: " + listWhy);
        }
        for (const std::string& name : names)
            if (ends_with_pem(name))
                paths.push_back(joined_folder(folder, name));
    }
    // Named files come after the folders' keys. A missing one is an error, unlike a missing
    // folder, since it goes straight to sig_read_key_file.
    paths.insert(paths.end(), files.begin(), files.end());
    std::vector<SigPublicKey> loaded;
    for (const std::string& path : paths) {
        SigPublicKey key;
        if (!sig_read_key_file(path, &key, why))
            return false;
        // Compares the whole DER and not the short name. The first copy stays, so a key found in a
        // folder and also named as a file keeps the folder's path as its origin.
        const bool seen = std::any_of(loaded.begin(), loaded.end(),
                                      [&](const SigPublicKey& k) { return k.der == key.der; });
        if (!seen)
            loaded.push_back(key);
    }
    *keys = loaded;
    return true;
}

std::string sig_path_for(const std::string& path)
{
    return path + ".sig";
}

SigCheck sig_verify(const void* data, size_t size, const unsigned char* sig, size_t sigSize,
                    const std::vector<SigPublicKey>& keys)
{
    SigCheck check;
    SigValue value;
    // Parsed before the keys are looked at, so a broken signature is reported as Damaged even
    // where no key is installed.
    if (!sig_read_signature_der(sig, sigSize, &value, &check.detail)) {
        check.result = SigCheck::Damaged;
        return check;
    }
    if (keys.empty()) {
        check.result = SigCheck::NoKeys;
        return check;
    }
    unsigned char digest[CoordBytes];
    if (!sha256_bytes(data, size, digest)) {
        check.result = SigCheck::SystemFailed;
        check.detail = "the system's hash failed";
        return check;
    }
    // The first key that fits ends the loop. A platform failure also ends it instead of moving to
    // the next key, because NoMatch would then claim that a key was tried which was not.
    for (const SigPublicKey& key : keys) {
        PlatformKey platform;
        std::string why;
        if (!platform.Import(key, &why)) {
            check.result = SigCheck::SystemFailed;
            check.detail = key.name + ": " + why;
            return check;
        }
        const int verified = platform.Verify(digest, value, &why);
        if (verified < 0) {
            check.result = SigCheck::SystemFailed;
            check.detail = why;
            return check;
        }
        if (verified == 1) {
            check.result = SigCheck::Valid;
            check.signer = key.name;
            check.signerOrigin = key.origin;
            // A valid result names its signer alone. Keys that did not fit before it are dropped
            // from the list.
            check.tried.clear();
            return check;
        }
        check.tried.push_back(key.name);
    }
    check.result = SigCheck::NoMatch;
    return check;
}

SigCheck sig_verify_file(const void* data, size_t size, const std::string& sigPath,
                         const std::vector<SigPublicKey>& keys)
{
    std::vector<unsigned char> bytes;
    bool tooLarge = false;
    int err = 0;
    std::string why;
    SigCheck check;
    if (!read_small_file(sigPath, &bytes, &tooLarge, &err, &why)) {
        // A file over the limit exists but cannot be a signature, so it is Damaged and not
        // Unreadable. ENOENT alone means that nothing was signed here.
        check.result = tooLarge ? SigCheck::Damaged
            : err == ENOENT     ? SigCheck::NoSignature
                                : SigCheck::Unreadable;
        check.readErrno = err;
        // The size message has no subject of its own, so "it " is added to fit the "is damaged: it
        // is larger than..." that sig_check_text makes.
        check.detail = tooLarge ? "it " + why : why;
    } else {
        check = sig_verify(data, size, bytes.data(), bytes.size(), keys);
    }
    // Set last, because sig_verify returns a new SigCheck that replaces the whole of `check`.
    check.sigPath = sigPath;
    return check;
}

std::string sig_check_text(const SigCheck& check)
{
    // sigPath is empty when the result came straight from sig_verify, which works on bytes and
    // knows no path. The sentences must read well without it.
    const std::string named =
        check.sigPath.empty() ? "the signature" : "the signature " + check.sigPath;
    switch (check.result) {
    case SigCheck::Valid:
        return "signed by " + check.signer +
            (check.signerOrigin.empty() ? std::string() : " (" + check.signerOrigin + ")");
    case SigCheck::NoSignature:
        return check.sigPath.empty() ? "no signature"
                                     : "no signature (" + check.sigPath + " not found)";
    case SigCheck::Unreadable:
        return named + " cannot be read: " + check.detail;
    case SigCheck::Damaged:
        return named + " is damaged: " + check.detail;
    // A failed check cannot tell a foreign key from changed data, so the text offers both, with
    // the names of the keys tried in their order.
    case SigCheck::NoMatch: {
        std::string tried;
        for (const std::string& name : check.tried)
            tried += (tried.empty() ? "" : ", ") + name;
        return "the signature does not match any trusted key (tried " + tried +
            "): it was made by another key, or the file changed after it was signed";
    }
    case SigCheck::NoKeys:
        return "no trusted key is installed to check the signature with";
    case SigCheck::SystemFailed:
        return named + " could not be checked: " + check.detail;
    // Reached when `result` holds none of the values above. The number is shown so that a newly
    // added result without its own text here can be recognised.
    default:
        return named + ": unknown result " + std::to_string(check.result);
    }
}
