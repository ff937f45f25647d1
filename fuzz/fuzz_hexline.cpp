// Line check and file check of the Intel HEX codec over arbitrary bytes.
//
// Beyond "no crash, no sanitizer report" the two checks must agree with each
// other and with the writer:
//  - a line the line check accepts is exactly what the writer produces from
//    the fields the check stored (hex digits in either case, trailing line
//    end noise aside);
//  - a text the file check accepts consists of lines (pieces of at most 254
//    characters of a longer one) that the line check accepts one by one.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IntelHex.h"

namespace {

void Fail(const char* what, const std::string& detail)
{
    fprintf(stderr, "fuzz_hexline: %s: [%s]\n", what, detail.c_str());
    abort();
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The line without what the check treats as line-end noise: everything
// from the last printable character on.
std::string Printable(const std::string& line)
{
    size_t n = line.size();
    while (n > 0 &&
           !(static_cast<unsigned char>(line[n - 1]) >= 0x20 &&
             static_cast<unsigned char>(line[n - 1]) <= 0x7E))
        --n;
    return line.substr(0, n);
}

void CheckLine(const std::string& line)
{
    IntelHex hex;
    const int r = hex.PrfLine(line.c_str());
    if (r != 0 && r != -1 && r != -2 && r != -3 && r != -4)
        Fail("line check result out of range", line);
    if (r != hex.result)
        Fail("line check result not stored", line);
    if (r != 0)
        return;
    if (hex.recordType > 5)
        Fail("accepted a record type above 5", line);
    const std::string again = hex.CreateLine(hex.recordType, hex.address, hex.data, hex.byteCount);
    if (Lower(again) != Lower(Printable(line)))
        Fail("accepted line differs from its re-encoding", line + "] vs [" + again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The whole input as one zero-terminated line (cut at a NUL as a C
    // string would be).
    CheckLine(std::string(text.c_str()));

    // The whole input as a file.
    if (size == 0)
        return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f)
        return 0;
    IntelHex hex;
    int err = 0;
    const int bad = hex.PrfFile(f, &err);
    fclose(f);
    if (bad < 0)
        Fail("file check returned a negative line number", text);
    if (bad > 0 && (err < -4 || err > -1))
        Fail("file check failed without a line code", text);
    if (bad == 0) {
        // Every line of an accepted file passes the line check, read the way
        // the file check reads it: in pieces of at most 254 characters.
        if (text.find('\0') != std::string::npos)
            Fail("file check accepted a NUL byte", text);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t lf = text.find('\n', pos);
            size_t end = lf == std::string::npos ? text.size() : lf + 1;
            if (end - pos > 254)
                end = pos + 254;
            const std::string piece = text.substr(pos, end - pos);
            IntelHex one;
            if (one.PrfLine(piece.c_str()) != 0)
                Fail("file check accepted a line the line check refuses", piece);
            pos = end;
        }
    }
    return 0;
}
