// Signed update files: the key and signature readers, the platform's ECDSA
// check and the trusted keys' folders, against keys and signatures the
// openssl command line made (tests/data/signing/make_fixtures.sh; on Linux
// also fresh ones made while the test runs). The Windows build runs the same
// cases on the committed fixtures, so both platforms are held to what
// openssl writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "HexFiles.h"
#include "ScratchDir.h"
#include "Signature.h"
#include "SysFile.h"
#include "TrustedKeys.h"

namespace fs = std::filesystem;

namespace {

// ZQ_TEST_DATA_DIR comes from the build and is a string or converts to one. The tests compare the
// result verbatim with a key's origin and with message texts, so both sides must spell the path
// through this function.
std::string fixture_path(const std::string& name)
{
    return std::string(ZQ_TEST_DATA_DIR) + "/signing/" + name;
}

// EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a function
// that returns a string. A missing fixture is recorded as a failure and the test goes on with
// empty text.
std::string fixture(const std::string& name)
{
    const std::string text = read_all(fixture_path(name));
    EXPECT_FALSE(text.empty()) << "no fixture " << name;
    return text;
}

// The name make_fixtures.sh took from openssl and sha256sum.
std::string fixture_name(const std::string& key)
{
    std::string name = fixture(key + ".name");
    // Strips the line end, whether LF or CRLF: "12ab\r\n" becomes "12ab". The empty check comes
    // first because back() on an empty string is undefined.
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return name;
}

// Reads the key through the same file reader the tests check, so its origin is the fixture's path.
// If reading fails, the failure is recorded with the reason and the key comes back in whatever
// state the reader left it.
SigPublicKey fixture_key(const std::string& key)
{
    SigPublicKey k;
    std::string why;
    EXPECT_TRUE(sig_read_key_file(fixture_path(key + ".pub.pem"), &k, &why)) << why;
    return k;
}

// The pointer is borrowed from the string and is valid only while that string lives unchanged. A
// temporary passed to verify() is fine, since it lives until the call has returned.
const unsigned char* bytes_of(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Checks a signature held in memory, with no .sig file involved. Sizes travel beside the pointers,
// so zero bytes in the data or the signature do not end them early.
SigCheck verify(const std::string& data, const std::string& sig,
                const std::vector<SigPublicKey>& keys)
{
    return sig_verify(data.data(), data.size(), bytes_of(sig), sig.size(), keys);
}

std::string base64(const std::vector<unsigned char>& der)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < der.size(); i += 3) {
        // Packs up to three bytes into 24 bits, the first one highest, with zero for those past
        // the end. The lone byte 0x41 gives 0x410000, whose four 6-bit groups start 16, 16; the
        // last two become padding, so the result is "QQ==".
        const unsigned v = (der[i] << 16) | ((i + 1 < der.size() ? der[i + 1] : 0) << 8) |
            (i + 2 < der.size() ? der[i + 2] : 0);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < der.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < der.size() ? digits[v & 63] : '=';
    }
    return out;
}

// Wraps arbitrary DER as a PEM public key, so that damaged keys get past the PEM and base64 steps
// and are refused for what the DER holds. The base64 stands on one unbroken line, which the reader
// has to accept.
std::string pem_of(const std::vector<unsigned char>& der)
{
    return "-----BEGIN PUBLIC KEY-----\n" + base64(der) + "\n-----END PUBLIC KEY-----\n";
}

// Sets or (with null) removes an environment variable for one test.
void set_env(const char* name, const char* value)
{
#ifdef _WIN32
    // An empty value makes _putenv_s remove the variable, so null and "" mean the same on Windows;
    // elsewhere "" leaves the variable set but empty.
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value == nullptr)
        unsetenv(name);
    else
        setenv(name, value, 1);
#endif
}

// An environment variable as it was, put back at the end of the test.
class SavedEnv {
public:
    // Keeps the name as a pointer without copying it, so the name must outlive this object. The
    // value is copied, because the text getenv returns may change once the variable is set again.
    explicit SavedEnv(const char* name) : name_(name)
    {
        const char* v = getenv(name);
        had_ = v != nullptr;
        if (had_)
            value_ = v;
    }
    // A variable that was unset before is removed again, not left behind as an empty one.
    ~SavedEnv() { set_env(name_, had_ ? value_.c_str() : nullptr); }
    // A copy would restore the variable a second time when it is destroyed, perhaps over a value
    // set in between.
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string value_;
};

} // namespace

// a.sig holds a 33-byte integer (its leading zero dropped on the way to the
// platform), a.short.sig one shorter than 32 bytes (left-padded for CNG): a
// fault in either conversion fails one of them.
TEST(SignatureCheck, GoodSignatureNamesItsKey)
{
    const std::string data = fixture("data.hex");
    // Both keys are offered for each signature, so b.sig passes only if the check goes on after a
    // has failed to match.
    const std::vector<SigPublicKey> keys = {fixture_key("a"), fixture_key("b")};
    struct Row {
        const char* sig;
        const char* signer;
    };
    for (const Row& row : {Row{"a.sig", "a"}, Row{"a.short.sig", "a"}, Row{"b.sig", "b"}}) {
        SCOPED_TRACE(row.sig);
        const SigCheck check = verify(data, fixture(row.sig), keys);
        // ASSERT ends the test at the first bad row, because signer and the text below mean
        // something only for a valid signature.
        ASSERT_EQ(check.result, SigCheck::Valid) << sig_check_text(check);
        EXPECT_EQ(check.signer, fixture_name(row.signer));
        EXPECT_EQ(sig_check_text(check),
                  "signed by " + fixture_name(row.signer) + " (" +
                      fixture_path(std::string(row.signer) + ".pub.pem") + ")");
    }
}

// Shows that well-formed input which does not fit gives NoMatch, not Damaged, and that the keys
// tried are reported by name in the order they were given.
TEST(SignatureCheck, ChangedFileOrSignatureOrAnotherKeyDoesNotMatch)
{
    const std::string data = fixture("data.hex");
    const std::string sig = fixture("a.sig");
    const SigPublicKey a = fixture_key("a");
    const SigPublicKey b = fixture_key("b");
    std::string changedData = data;
    // Flips one bit and keeps the length, so nothing but the content can cause the mismatch.
    changedData[data.size() / 2] ^= 0x01;
    std::string changedSig = sig; // the last byte of s
    // The signature is a SEQUENCE of r and then s, so its last byte is the lowest byte of s.
    // Changing it leaves tags and lengths intact: the signature still parses and fails in the
    // ECDSA check itself.
    changedSig.back() ^= 0x01;
    struct Row {
        const char* what;
        std::string data;
        std::string sig;
        std::vector<SigPublicKey> keys;
        std::vector<std::string> tried;
    };
    const Row rows[] = {
        {"one byte of the file", changedData, sig, {a}, {a.name}},
        {"one byte of the signature", data, changedSig, {a}, {a.name}},
        {"another key's signature", data, fixture("b.sig"), {a}, {a.name}},
        {"each key tried", changedData, sig, {b, a}, {b.name, a.name}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const SigCheck check = verify(row.data, row.sig, row.keys);
        EXPECT_EQ(check.result, SigCheck::NoMatch) << sig_check_text(check);
        EXPECT_EQ(check.tried, row.tried);
        EXPECT_TRUE(check.signer.empty());
    }
    // Repeats the wrong-key case to pin the full message, including the name of the key tried.
    const SigCheck check = verify(data, fixture("b.sig"), {a});
    EXPECT_EQ(sig_check_text(check),
              "the signature does not match any trusted key (tried " + a.name +
                  "): it was made by another key, or the file changed after it was signed");
}

// Separates three outcomes a user must be able to tell apart: no signature file, one that cannot
// be read, and one whose content is no signature. In each case the result and its text must name
// the path.
TEST(SignatureCheck, MissingUnreadableAndDamagedSignatureFiles)
{
    ScratchDir dir("zq_sig_files");
    const std::string data = fixture("data.hex");
    const std::string good = fixture("a.sig");
    const std::vector<SigPublicKey> keys = {fixture_key("a")};
    struct Row {
        const char* name;
        std::string content; // what the .sig holds; "(none)" and "(folder)" are no file
        int result;
        const char* words;
    };
    // The truncated, overlong and huge rows start from a good signature, so size is their one
    // defect. The huge one is the good signature plus SignatureMaxFileBytes more, which puts it
    // over the limit whatever the signature's own length.
    const Row rows[] = {
        {"missing", "(none)", SigCheck::NoSignature, "no signature ("},
        {"a folder", "(folder)", SigCheck::Unreadable, "cannot be read"},
        {"empty", "", SigCheck::Damaged, "it is empty"},
        {"truncated", good.substr(0, good.size() - 1), SigCheck::Damaged, "cut short"},
        {"a byte too many", good + std::string(1, '\0'), SigCheck::Damaged,
         "bytes follow the signature"},
        {"huge", good + std::string(SignatureMaxFileBytes, 'x'), SigCheck::Damaged,
         "larger than 4096 bytes"},
        {"garbage", "this is no signature\n", SigCheck::Damaged,
         "the signature's SEQUENCE is missing"},
        {"a key instead", fixture("a.pub.pem"), SigCheck::Damaged, "is damaged"},
        {"the header byte", std::string(1, '\x31') + good.substr(1), SigCheck::Damaged,
         "is damaged"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.File(std::string(row.name) + ".sig");
        // A directory at the signature's path exists but cannot be read as a file, which must not
        // be reported as a missing signature. The "(none)" row creates nothing at all.
        if (row.content == "(folder)") {
            fs::create_directory(fs::u8path(path));
        } else if (row.content != "(none)") {
            ASSERT_TRUE(HexFiles::write_text(path, row.content));
        }
        const SigCheck check = sig_verify_file(data.data(), data.size(), path, keys);
        EXPECT_EQ(check.result, row.result) << sig_check_text(check);
        EXPECT_EQ(check.sigPath, path);
        const std::string text = sig_check_text(check);
        EXPECT_NE(text.find(row.words), std::string::npos) << text;
        EXPECT_NE(text.find(path), std::string::npos) << text;
    }
    // Beside the update file, under its name.
    EXPECT_EQ(sig_path_for(dir.File("fw.hex")), dir.File("fw.hex.sig"));
}

// Without a key the signature is still read: a broken one reads as broken.
TEST(SignatureCheck, NoTrustedKey)
{
    const std::string data = fixture("data.hex");
    SigCheck check = verify(data, fixture("a.sig"), {});
    EXPECT_EQ(check.result, SigCheck::NoKeys);
    EXPECT_EQ(sig_check_text(check), "no trusted key is installed to check the signature with");
    // The same empty key list with garbage gives Damaged instead of NoKeys, so parsing has to come
    // before the check for keys.
    check = verify(data, "garbage", {});
    EXPECT_EQ(check.result, SigCheck::Damaged);
}

TEST(SignatureKeys, KeyNameIsTheDigestOfTheDerKey)
{
    for (const char* key : {"a", "b"}) {
        SCOPED_TRACE(key);
        const SigPublicKey k = fixture_key(key);
        EXPECT_EQ(k.name, fixture_name(key));
        EXPECT_EQ(k.origin, fixture_path(std::string(key) + ".pub.pem"));
        // An uncompressed P-256 key in DER has a fixed size: 2 bytes of outer header, 21 for the
        // algorithm and curve, 4 before the point, and 64 for X and Y, 91 in all.
        EXPECT_EQ(k.der.size(), 91u);
    }
}

// Every refusal names the file and says what it holds instead.
TEST(SignatureKeys, KeyFilesThatAreNoP256PublicKeyAreRefusedWithWords)
{
    ScratchDir dir("zq_sig_keys");
    const std::string good = fixture("a.pub.pem");
    SigPublicKey a = fixture_key("a");
    std::vector<unsigned char> offCurve = a.der;
    // The last byte of the DER is the lowest byte of Y. For a given X at most two values of Y lie
    // on the curve, so the lengths stay right and the curve equation fails.
    offCurve.back() ^= 0x01; // Y no longer fits X
    // 30 59 | 30 13 (OID OID) | 03 42 00 04 X Y, cut to 03 22 00 02|03 X.
    std::vector<unsigned char> compressed(a.der.begin(), a.der.begin() + 59);
    // The lengths must shrink with the point, or the key would be refused as cut short. Of 59
    // bytes, 57 (0x39) follow the outer header; the bit string holds 34 (0x22): the unused-bits
    // byte, the point's form byte and 32 bytes of X.
    compressed[1] = 0x39;
    compressed[24] = 0x22;
    // The form byte of a compressed point carries the parity of Y: 0x02 for even, 0x03 for odd.
    // The lowest bit of Y is in y[31], as the bytes are stored highest first.
    compressed[26] = static_cast<unsigned char>(0x02 | (a.y[31] & 1));
    struct Row {
        const char* name;
        std::string content;
        const char* words;
    };
    // The rows go from a wrong kind of key, through damaged PEM, to DER that is well formed but
    // holds an unsuitable point. Dropping the character at offset 40 leaves the frame lines whole
    // and makes the base64 one character short of a multiple of four.
    const Row rows[] = {
        {"p384", fixture("p384.pub.pem"),
         "holds a key on the curve secp384r1 (P-384), not a P-256 (prime256v1) public key"},
        {"rsa", fixture("rsa.pub.pem"), "holds an RSA key, not a P-256 (prime256v1) public key"},
        {"private", fixture("test-only-private-key.pem"), "holds a private key"},
        {"empty", "", "is not a PEM public key"},
        {"garbage", "\x01\x02garbage\xff", "is not a PEM public key"},
        {"cut in its base64", good.substr(0, 60), "has no END line"},
        {"cut after its base64", good.substr(0, good.find("-----END")), "has no END line"},
        {"a byte of base64 lost", good.substr(0, 40) + good.substr(41), "base64"},
        {"huge", good + std::string(SignatureMaxFileBytes, '\n'), "larger than 4096 bytes"},
        {"two keys", good + fixture("b.pub.pem"), "more than one public key"},
        {"off the curve", pem_of(offCurve), "not on the curve P-256"},
        {"compressed", pem_of(compressed), "compressed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.File(std::string(row.name) + ".pem");
        ASSERT_TRUE(HexFiles::write_text(path, row.content));
        SigPublicKey key;
        std::string why;
        EXPECT_FALSE(sig_read_key_file(path, &key, &why));
        // rfind with position 0 can match only at the start, so this is a prefix test: the reason
        // has to open with the path.
        EXPECT_EQ(why.rfind(path + ": ", 0), 0u) << why;
        EXPECT_NE(why.find(row.words), std::string::npos) << why;
    }
    // A file that does not exist is refused in the same form, with its path in front.
    std::string why;
    SigPublicKey key;
    EXPECT_FALSE(sig_read_key_file(dir.File("none.pem"), &key, &why));
    EXPECT_EQ(why.rfind(dir.File("none.pem") + ": ", 0), 0u) << why;
}

// What PEM allows around the block, and what a file copied on Windows looks like.
TEST(SignatureKeys, PemAsItTravels)
{
    const std::string good = fixture("a.pub.pem");
    std::string crlf;
    for (char c : good)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Three variants of one key: CRLF line ends, text before the block with blank lines around it,
    // and no newline after the END line. All must give the same name, as the name depends on the
    // DER and not on the text around it.
    for (const std::string& text :
         {crlf, "Maker's release key, 2026\n\n" + good + "\n", good.substr(0, good.size() - 1)}) {
        SigPublicKey key;
        std::string why;
        EXPECT_TRUE(sig_read_public_key_pem(text, &key, &why)) << why;
        EXPECT_EQ(key.name, fixture_name("a"));
    }
}

// The readers take the one DER form: everything else is damaged, not left
// to the platform's parser to guess at.
TEST(SignatureDer, SignatureFormsRefused)
{
    // 0x11 has its top bit clear, so these 32 bytes are a positive DER integer without a leading
    // zero.
    const std::string r32(32, '\x11');
    // The order of the P-256 group, highest byte first; r and s must lie from 1 to one below it.
    // The explicit length is needed because the value holds zero bytes, at which a plain C string
    // would end.
    const std::string order("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
                            "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51",
                            32);
    // Builds a DER INTEGER with a one-byte length, which holds up to 127 bytes. The value goes in
    // as it is, so a row can break the rules on sign, leading zeros or emptiness.
    auto integer = [](const std::string& v) {
        return std::string("\x02", 1) + static_cast<char>(v.size()) + v;
    };
    // Computes the outer length from the body, so a row built with it is wrong inside and not in
    // its outer length. Rows about the length form write their header by hand.
    auto seq = [](const std::string& body) {
        return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
    };
    const std::string s = integer(r32);
    struct Row {
        const char* what;
        std::string der;
        const char* words; // null: accepted
    };
    // DER integers are signed: a value whose first byte is 0x80 or more needs a zero in front, and
    // any other must not have one. So 00 80... is accepted, 00 11... has a needless zero, and a
    // lone 80 is negative. The order is refused while the same bytes ending in 0x50, one less,
    // pass, which fixes the limit exactly.
    const Row rows[] = {
        {"minimal", seq(integer("\x01") + integer("\x7f")), nullptr},
        {"33 bytes with its zero", seq(integer(std::string(1, '\0') + std::string(32, '\x80')) + s),
         nullptr},
        {"order less one", seq(integer(std::string(1, '\0') + order.substr(0, 31) + "\x50") + s),
         nullptr},
        {"a needless leading zero", seq(integer(std::string(1, '\0') + r32) + s), "leading zero"},
        {"negative", seq(integer("\x80") + s), "negative"},
        {"zero", seq(integer(std::string(1, '\0')) + s), "is zero"},
        {"empty integer", seq(integer("") + s), "empty"},
        {"the order itself", seq(integer(std::string(1, '\0') + order) + s), "not below the order"},
        {"33 bytes of value", seq(integer(std::string(1, '\0') + std::string(33, '\x80')) + s),
         "longer than 32"},
        {"long form for a short length", "\x30\x81\x06" + integer("\x01") + integer("\x01"),
         "shortest form"},
        {"indefinite length", "\x30\x80" + integer("\x01") + integer("\x01") + std::string(2, '\0'),
         "indefinite"},
        {"one integer", seq(integer("\x01")), "cut short before the integer s"},
        {"three integers", seq(integer("\x01") + integer("\x01") + integer("\x01")),
         "bytes follow the integer s"},
        {"an octet string for r", seq("\x04\x01\x01" + integer("\x01")),
         "the integer r is missing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SigValue value;
        std::string why;
        const bool ok = sig_read_signature_der(bytes_of(row.der), row.der.size(), &value, &why);
        if (row.words == nullptr) {
            EXPECT_TRUE(ok) << why;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(why.find(row.words), std::string::npos) << why;
        }
    }
    SigValue value;
    const std::string der =
        seq(integer("\x01") + integer(std::string(1, '\0') + std::string(32, '\x80')));
    // The null reason pointer has to be accepted by a caller that wants no words. The input has a
    // one-byte r and a 33-byte s, one for each direction of the conversion to 32 bytes.
    ASSERT_TRUE(sig_read_signature_der(bytes_of(der), der.size(), &value, nullptr));
    // Short values are padded on the left: r = 1 ends up in the last byte with zeros before it.
    // For s the sign byte is dropped, so 0x80 is the first byte.
    EXPECT_EQ(value.r[31], 1);
    EXPECT_EQ(value.r[0], 0);
    EXPECT_EQ(value.s[0], 0x80);
}

TEST(SignatureDer, KeyFormsRefused)
{
    const std::vector<unsigned char> good = fixture_key("a").der;
    // Works on a copy with one byte replaced, so each row differs from a good key in a single
    // place and keeps all lengths right.
    auto changed = [&](size_t at, unsigned char to) {
        std::vector<unsigned char> d = good;
        d[at] = to;
        return d;
    };
    std::vector<unsigned char> trailing = good;
    // The outer length still says 89 bytes, so the added byte lies after the key and not inside
    // it.
    trailing.push_back(0);
    // The same 89 (0x59) bytes of content behind a two-byte length. DER requires the short form
    // below 128, so a parser that accepted this would allow two encodings, and two digests, for
    // one key.
    std::vector<unsigned char> longForm = {0x30, 0x81, 0x59};
    longForm.insert(longForm.end(), good.begin() + 2, good.end());
    struct Row {
        const char* what;
        std::vector<unsigned char> der;
        const char* words;
    };
    // Offsets in the 91-byte key: 12 is the last byte of the algorithm's OID, 22 the last byte of
    // the curve's, 25 the count of unused bits and 26 the form of the point. Raising the curve's
    // last byte from 7 to 8 yields the 1.2.840.10045.3.1.8 the message must show.
    const Row rows[] = {
        {"a byte after it", trailing, "bytes follow the key"},
        {"cut short", std::vector<unsigned char>(good.begin(), good.end() - 1), "cut short"},
        {"long form length", longForm, "shortest form"},
        {"unused bits in the point", changed(25, 0x01), "whole number of bytes"},
        {"a hybrid point", changed(26, 0x06), "not an uncompressed P-256 point"},
        {"another curve's OID", changed(22, 0x08), "a key on the curve 1.2.840.10045.3.1.8"},
        {"another algorithm", changed(12, 0x02), "a key of the algorithm 1.2.840.10045.2.2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SigPublicKey key;
        std::string why;
        EXPECT_FALSE(sig_read_public_key_der(row.der.data(), row.der.size(), &key, &why));
        EXPECT_NE(why.find(row.words), std::string::npos) << why;
    }
}

TEST(SignatureDer, Base64FormsRefused)
{
    const std::string good = fixture("a.pub.pem");
    // Offset of the first base64 character, just after the BEGIN line; the positions given to
    // replaced() count from here.
    const size_t body = good.find('\n') + 1;
    auto replaced = [&](size_t at, const std::string& with) {
        std::string t = good;
        t.replace(body + at, 1, with);
        return t;
    };
    // The key's 91 bytes are 30 groups of three and one byte over, so the text ends in "==". The
    // character before it carries two bits of data and four that must be zero; "B" is the value 1
    // and sets one of those four.
    const size_t pad = good.find('=');
    ASSERT_NE(pad, std::string::npos);
    struct Row {
        const char* what;
        std::string text;
        const char* words;
    };
    const Row rows[] = {
        {"a character outside base64", replaced(10, "*"), "not base64"},
        {"padding in the middle", replaced(10, "="), "base64"},
        {"stray bits before the padding", replaced(pad - body - 1, "B"), "stray bits"},
        {"an empty block", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n", "empty"},
        {"the END of another block",
         "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END CERTIFICATE-----\n", "ends as"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SigPublicKey key;
        std::string why;
        EXPECT_FALSE(sig_read_public_key_pem(row.text, &key, &why));
        EXPECT_NE(why.find(row.words), std::string::npos) << why;
    }
}

// The user's and the system's folders, each taken from the environment as
// the program takes it, and what the loader makes of their files.
class TrustedKeysFolders : public testing::Test {
protected:
    // Runs after the members are built, so the SavedEnv objects already hold the values from
    // before these changes. Both folders point into the scratch directory, which keeps keys
    // installed on the machine out of the tests.
    void SetUp() override
    {
#ifdef _WIN32
        set_env("APPDATA", dir.File("config").c_str());
        userFolder = dir.File("config") + "\\update_tool\\keys\\";
#else
        set_env("XDG_CONFIG_HOME", dir.File("config").c_str());
        userFolder = dir.File("config") + "/update_tool/keys/";
#endif
        set_env(SystemKeysDirVariable, dir.File("system").c_str());
    }

    // Creates the folder on first use and leaves an existing one alone. A failed ASSERT here
    // leaves this helper only; the test is marked as failed but goes on.
    void Put(const std::string& folder, const std::string& name, const std::string& content)
    {
        fs::create_directories(fs::u8path(folder));
        ASSERT_TRUE(HexFiles::write_text((fs::u8path(folder) / name).u8string(), content));
    }

    // Declared first and so destroyed last: the saved variables are restored while the scratch
    // directory still exists.
    ScratchDir dir{"zq_sig_folders"};
    SavedEnv savedXdg{"XDG_CONFIG_HOME"};
    SavedEnv savedAppData{"APPDATA"};
    SavedEnv savedSystem{SystemKeysDirVariable};
    std::string userFolder;
};

TEST_F(TrustedKeysFolders, EveryPemOfBothFoldersAndTheFilesGiven)
{
    EXPECT_EQ(trusted_keys_user_folder(), userFolder);
    const std::string systemFolder = trusted_keys_system_folder();
    // Compared as paths and not as strings, so that on Windows a slash and a backslash count as
    // the same separator.
    EXPECT_EQ(fs::u8path(systemFolder), fs::u8path(dir.File("system") + "/"));

    // Neither folder there yet: no key, no failure.
    std::vector<SigPublicKey> keys;
    std::string why;
    ASSERT_TRUE(trusted_keys_load({}, &keys, &why)) << why;
    EXPECT_TRUE(keys.empty());

    // Two of these files must be skipped: README.txt, and maker.pem.old, whose extension is .old.
    // Reading either would refuse the whole set. Second.PEM must be taken, so the extension is
    // matched without regard to case.
    Put(userFolder, "maker.pem", fixture("a.pub.pem"));
    Put(userFolder, "README.txt", "not a key, not read\n");
    Put(userFolder, "maker.pem.old", fixture("p384.pub.pem")); // a retired file
    Put(systemFolder, "Second.PEM", fixture("b.pub.pem"));
    Put(systemFolder, "same-as-maker.pem", fixture("a.pub.pem"));
    ASSERT_TRUE(trusted_keys_load({}, &keys, &why)) << why;
    std::vector<std::string> names;
    for (const SigPublicKey& k : keys)
        names.push_back(k.name);
    // Three key files give two keys: the user's folder comes first, and the copy of a in the
    // system folder adds nothing. The origin below is therefore the user's file.
    EXPECT_EQ(names, (std::vector<std::string>{fixture_name("a"), fixture_name("b")}));
    EXPECT_EQ(fs::u8path(keys[0].origin), fs::u8path(userFolder) / "maker.pem");

    // A key given on the command line comes on top; one that is no key
    // refuses the whole set, naming itself.
    const std::string extra = dir.File("extra.pem");
    ASSERT_TRUE(HexFiles::write_text(extra, fixture("a.pub.pem")));
    // The extra file holds key a under another path. The count stays at 2, so duplicates are
    // recognised by the key and not by the file, and loading again does not pile keys up on the
    // previous result.
    ASSERT_TRUE(trusted_keys_load({extra}, &keys, &why)) << why;
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_FALSE(trusted_keys_load({fixture_path("rsa.pub.pem")}, &keys, &why));
    EXPECT_EQ(why.rfind(fixture_path("rsa.pub.pem") + ": holds an RSA key", 0), 0u) << why;
}

// A bad file among the installed keys must not leave the program with fewer
// keys (with none, every unsigned file would pass): nothing is loaded.
TEST_F(TrustedKeysFolders, ABadKeyFileRefusesTheWholeSet)
{
    Put(userFolder, "a.pem", fixture("a.pub.pem"));
    Put(trusted_keys_system_folder(), "private.pem", fixture("test-only-private-key.pem"));
    // Starts with a key that is in neither folder, so it would show if the failed load had cleared
    // or replaced the caller's list.
    std::vector<SigPublicKey> keys = {fixture_key("b")};
    std::string why;
    EXPECT_FALSE(trusted_keys_load({}, &keys, &why));
    EXPECT_NE(why.find("private.pem: holds a private key"), std::string::npos) << why;
    EXPECT_EQ(keys.size(), 1u); // left as it was

#ifndef _WIN32
    // A folder that exists but cannot be read is no folder without keys.
    const std::string folder = trusted_keys_system_folder();
    // With the private key gone, the folder's permissions are the one thing left that can make the
    // load fail.
    fs::remove(fs::u8path(folder) / "private.pem");
    fs::permissions(fs::u8path(folder), fs::perms::none);
    // Root reads a folder whatever its permission bits say, so the refusal can be expected only
    // for other users.
    if (geteuid() != 0) {
        EXPECT_FALSE(trusted_keys_load({}, &keys, &why));
        EXPECT_NE(why.find("the key folder"), std::string::npos) << why;
    }
    // Gives the owner access again, so that the folder can be listed and cleared away after the
    // test.
    fs::permissions(fs::u8path(folder), fs::perms::owner_all);
#endif
}

#ifndef _WIN32

namespace {

// Runs a shell command line; its exit status.
int run(const std::string& command)
{
    // The value is what system() returns, a wait status on POSIX and not the plain exit code: exit
    // code 1 reads as 256 on Linux. Callers should compare it with 0 and nothing else.
    return std::system((command + " 2>/dev/null").c_str());
}

} // namespace

// Fresh keys and a larger file, signed by the openssl command line while the
// test runs: the readers and the platform check take what openssl makes
// today, not only what it made for the fixtures.
TEST(SignatureOpenssl, FreshKeysAndSignaturesAgree)
{
    if (run("openssl version >/dev/null") != 0)
        GTEST_SKIP() << "no openssl command";
    ScratchDir dir("zq_sig_openssl");
    const std::string d = dir.Path() + "/";
    std::string data;
    // Fills 200000 bytes with a repeatable pattern: i = 0, 1, 2 give 0x00, 0xDD, 0xBB. The largest
    // product, 199999 * 7919, is about 1.58 billion and still fits a 32-bit int.
    for (int i = 0; i < 200000; ++i)
        data += static_cast<char>((i * 7919) >> 3);
    // openssl signs the file while the checks below use the string in memory, so both must hold
    // the same bytes, zeros included.
    ASSERT_TRUE(HexFiles::write_text(d + "fw.hex", data));
    for (const char* k : {"k1", "k2"}) {
        ASSERT_EQ(run("openssl ecparam -name prime256v1 -genkey -noout -out " + d + k + ".pem"), 0);
        ASSERT_EQ(run("openssl pkey -in " + d + k + ".pem -pubout -out " + d + k + ".pub.pem"), 0);
        // Derives the expected name without the program's own code: the first 16 hex digits of the
        // SHA-256 of the DER key. The file ends in a newline, which is why the comparisons below
        // add one to the name.
        ASSERT_EQ(run("openssl pkey -pubin -in " + d + k +
                      ".pub.pem -outform DER | sha256sum | cut -c1-16 > " + d + k + ".name"),
                  0);
    }
    ASSERT_EQ(
        run("openssl dgst -sha256 -sign " + d + "k1.pem -out " + d + "fw.hex.sig " + d + "fw.hex"),
        0);

    std::vector<SigPublicKey> keys;
    std::string why;
    // k2 is listed first although k1 made the signature, so the signer is the second key and a
    // check that stopped after one would fail. The index checks below also rely on this order
    // being kept.
    ASSERT_TRUE(sig_load_keys({}, {d + "k2.pub.pem", d + "k1.pub.pem"}, &keys, &why)) << why;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].name + "\n", read_all(d + "k1.name"));
    EXPECT_EQ(keys[0].name + "\n", read_all(d + "k2.name"));

    SigCheck check = sig_verify_file(data.data(), data.size(), sig_path_for(d + "fw.hex"), keys);
    EXPECT_EQ(check.result, SigCheck::Valid) << sig_check_text(check);
    EXPECT_EQ(check.signer, keys[1].name);

    std::string changed = data;
    changed[123456] ^= 0x40;
    check = sig_verify_file(changed.data(), changed.size(), sig_path_for(d + "fw.hex"), keys);
    EXPECT_EQ(check.result, SigCheck::NoMatch);
    // The file and its signature are intact here and only k2 is offered, so the mismatch comes
    // from the key alone.
    check = sig_verify_file(data.data(), data.size(), sig_path_for(d + "fw.hex"), {keys[0]});
    EXPECT_EQ(check.result, SigCheck::NoMatch);
}

#endif
