// Intel HEX line codec (check, address search, writer) and the record reader
// that hands a section's data records out as contiguous blocks.
#ifndef INTELHEX_H
#define INTELHEX_H

#include <cstdint>
#include <cstdio>
#include <string>

class IntelHex {
public:
    IntelHex();
    ~IntelHex();

    int ToInt(char c);
    int GetHexbyte(const char* p);
    unsigned short GetHex(const char* p, int n, uint8_t* sum = nullptr);
    uint32_t MergeHex(const unsigned char* p, int n);

    int PrfLine(const char* line);
    int PrfFile(FILE* stream, int* err = nullptr);

    void Swap(unsigned char* p, unsigned short n);

    int SrcAdr(FILE* stream, uint32_t adr, uint8_t* len, unsigned char* out, bool word);
    int SrcW(FILE* stream, uint32_t adr, uint32_t* out, bool word);
    int SrcW(FILE* stream, uint32_t adr, uint16_t* out, bool word);

    std::string HexToString(uint64_t value, int n);
    std::string CreateLine(uint8_t type, uint16_t adr, const unsigned char* data, int len);

    // Fields of the last line check, in this order.
    char digits[17];
    int32_t result;
    uint8_t lineLength;
    uint8_t byteCount;
    uint16_t address;
    uint8_t recordType;
    unsigned char data[255];
};

class IntelHexDecode : public IntelHex {
public:
    IntelHexDecode();
    explicit IntelHexDecode(FILE* stream);
    ~IntelHexDecode();

    void AssingFile(FILE* stream);
    // 0 block delivered, 1 end of section (or no stream), -1 record not accepted.
    int Read(uint32_t* adr, unsigned char* buf, int* len, bool word);

    uint32_t adrCurrent;
    FILE* stream;
};

#endif
