// Detached signatures of update files: ECDSA on the curve P-256 (prime256v1)
// with SHA-256, the signature in the DER form `openssl dgst -sha256 -sign`
// writes, the public keys in the PEM form `openssl pkey -pubout` writes.
//
// The PEM armour and the two DER shapes (the key's SubjectPublicKeyInfo, the
// signature's two integers) are read by the small portable readers here,
// strictly and within fixed size limits, because they take whatever lies on
// a shared drive or a stick. The arithmetic is left to what each platform
// maintains: libcrypto on Linux, CNG on Windows.
//
// The signature is checked over bytes in memory: the very bytes a load read
// and parsed, never a second read of the file, which could differ.
#ifndef SIGNATURE_H
#define SIGNATURE_H

#include <array>
#include <cstddef>
#include <string>
#include <vector>

// The largest key file or signature file that is read at all; a larger one is
// refused before its bytes are parsed. (A P-256 key in PEM is 178 bytes, a
// signature at most 72.)
const size_t SignatureMaxFileBytes = 4096;

// A P-256 public key as read from its file.
struct SigPublicKey {
    // The point, X and Y as 32 bytes each, big-endian.
    std::array<unsigned char, 32> x{};
    std::array<unsigned char, 32> y{};
    // The DER SubjectPublicKeyInfo the key was read from (exactly its bytes:
    // the reader takes the one canonical form only).
    std::vector<unsigned char> der;
    // The key's name in every output: the first 16 hex digits of the SHA-256
    // of der, the same as `openssl pkey -pubin -in K.pem -outform DER |
    // sha256sum` gives.
    std::string name;
    // The file it came from; empty for a key read from memory.
    std::string origin;
};

// An ECDSA signature's two integers, each as 32 bytes, big-endian and
// left-padded with zeros (the form CNG takes as r||s).
struct SigValue {
    std::array<unsigned char, 32> r{};
    std::array<unsigned char, 32> s{};
};

// The name of a key from its DER SubjectPublicKeyInfo (see SigPublicKey);
// empty when the platform's hash failed.
std::string sig_key_name(const unsigned char* der, size_t size);

// Reads a DER SubjectPublicKeyInfo: algorithm id-ecPublicKey
// (1.2.840.10045.2.1) on the curve prime256v1 (1.2.840.10045.3.1.7) with an
// uncompressed point 0x04||X||Y on the curve, in strict DER with nothing
// after it. Fills x, y, der and name (not origin). False with *why saying
// what the bytes are instead ("an RSA key", "a key on the curve secp384r1",
// "cut short", ...).
bool sig_read_public_key_der(const unsigned char* der, size_t size, SigPublicKey* key,
                             std::string* why);

// Reads the PEM armour of a public key ("-----BEGIN PUBLIC KEY-----", base64
// lines, "-----END PUBLIC KEY-----"; text outside the block is ignored, as
// PEM allows) and the key inside it, as sig_read_public_key_der. Refused with
// words: no PEM block, a private key anywhere in the text, a certificate, an
// RSA key, more than one public key, bad base64, a text over
// SignatureMaxFileBytes.
bool sig_read_public_key_pem(const std::string& text, SigPublicKey* key, std::string* why);

// Reads an ECDSA signature SEQUENCE { INTEGER r, INTEGER s } in strict DER
// (minimal lengths and integers, nothing after it), r and s each between 1
// and the order of P-256 less one. False with *why saying what is wrong.
bool sig_read_signature_der(const unsigned char* der, size_t size, SigValue* sig, std::string* why);

// Reads the key file at the UTF-8 `path` (a regular file of at most
// SignatureMaxFileBytes) with sig_read_public_key_pem, and has the platform
// take the point. False with *why
// naming the path and saying why ("PATH: holds a private key ...").
bool sig_read_key_file(const std::string& path, SigPublicKey* key, std::string* why);

// Loads the trusted keys: every file whose name ends in ".pem" (in any case)
// in each of `folders` (a folder that does not exist holds none) and each of
// `files`. The same key found twice counts once. False on the first key file
// or folder that cannot be read, with *why naming it: a bad key file must not
// leave the program with fewer keys than were installed, so nothing is
// loaded then. On success *keys holds the keys (possibly none).
bool sig_load_keys(const std::vector<std::string>& folders, const std::vector<std::string>& files,
                   std::vector<SigPublicKey>* keys, std::string* why);

// The path of the detached signature of the update file at `path`.
std::string sig_path_for(const std::string& path);

// The check of one signature.
struct SigCheck {
    // Result codes of a check.
    enum Result : int {
        Valid = 0, // a trusted key's valid signature over the bytes; signer names it
        // No signature to check: the signature file is not there (ENOENT).
        NoSignature = 1,
        // The signature file exists but cannot be read (a folder, no right to
        // read it); readErrno and detail tell why.
        Unreadable = 2,
        // The signature is not an ECDSA P-256 signature in DER form (empty,
        // cut short, too large, garbage); detail tells what is wrong.
        Damaged = 3,
        // A well-formed signature that no trusted key verifies over the bytes:
        // either it was made by a key not trusted here, or the bytes changed
        // after signing. ECDSA cannot tell the two apart (a signature does not
        // carry its key), so the keys tried are named instead.
        NoMatch = 4,
        // A well-formed signature, but no trusted key to check it with.
        NoKeys = 5,
        // The platform's hash or ECDSA check failed (no memory, no provider);
        // detail tells what.
        SystemFailed = 6
    };
    int result = NoSignature;
    std::string signer;             // Valid: the key's name
    std::string signerOrigin;       // Valid: the key's file, if it came from one
    std::vector<std::string> tried; // NoMatch: the names of the keys tried
    std::string sigPath;            // the signature file, when read from one
    std::string detail;             // Unreadable, Damaged, SystemFailed: why
    int readErrno = 0;              // Unreadable: errno of the failed read
};

// Checks the signature `sig` (sigSize bytes, DER) over the `size` bytes at
// `data` with each of `keys`. Damaged before NoKeys: a broken signature reads
// as broken also where no key is installed.
SigCheck sig_verify(const void* data, size_t size, const unsigned char* sig, size_t sigSize,
                    const std::vector<SigPublicKey>& keys);

// As sig_verify, with the signature read from the file at `sigPath`:
// NoSignature when it is not there, Unreadable when it cannot be read,
// Damaged when it is larger than SignatureMaxFileBytes (not read then).
SigCheck sig_verify_file(const void* data, size_t size, const std::string& sigPath,
                         const std::vector<SigPublicKey>& keys);

// The check in words for a person, one line: "signed by 0123456789abcdef",
// "no signature (PATH not found)", "the signature PATH is damaged: ...", "the
// signature does not match any trusted key (tried ...): ...".
std::string sig_check_text(const SigCheck& check);

#endif
