// Memory image of one flash range: erased (0xFF) where nothing was loaded.
// Under word addressing each address unit is a 16-bit word, held low byte
// first in the buffer.
#ifndef MEMSIM_H
#define MEMSIM_H

#include <cstdint>

class MemSim {
public:
    MemSim();
    ~MemSim();
    MemSim(const MemSim&) = delete;
    MemSim& operator=(const MemSim&) = delete;

    // Creates the erased buffer over [start, end] (address units, end
    // inclusive). When it cannot be obtained the image stays without buffer;
    // a second call replaces the buffer.
    void Set(uint32_t start, uint32_t end, bool word);
    // Places n bytes at adr; only the part inside the buffer is kept.
    void Add(uint32_t adr, const unsigned char* bytes, uint16_t n);
    void SetAdr(uint32_t adr);
    // Next block of non-erased units from the cursor, at most *len bytes.
    bool Get(uint32_t* adr, unsigned char* buf, int* len);
    bool Get8(uint32_t* adr, unsigned char* buf, int* len);
    bool Get16(uint32_t* adr, unsigned char* buf, int* len);
    int Num();
    // Programmed bytes that Get never delivers: the tail of a buffer whose
    // size is not a whole number of units (4 bytes, 8 under word addressing).
    int NumUndelivered();
    uint32_t PrfSum();

    // Read access for tests and tools (buffer may be null).
    const unsigned char* Data() const { return data; }
    uint32_t Size() const { return size; }
    uint32_t Start() const { return start; }

protected:
    uint32_t start;
    uint32_t size;
    unsigned char* data;
    uint32_t cursor; // byte offset into data
    bool word;

private:
    bool GetUnits(uint32_t unit, uint32_t* adr, unsigned char* buf, int* len);
    void Release();
};

#endif
