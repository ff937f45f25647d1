// The device's own copy of the model table: which hardware version selects
// which flash range and addressing. The program (src/DestSystem.cpp) and the
// tests (tests/support/HexFiles.cpp) keep tables of their own; none is taken
// from another, on purpose, so that a fault in the program's table shows up
// here as a refusal instead of being agreed with.
#ifndef ZQ_SIM_MODELS_H
#define ZQ_SIM_MODELS_H

#include <cstdint>
#include <cstddef>

struct SimModel {
    uint16_t hw; // hardware version sent in the Start frame
    const char* name;
    uint32_t flashStart; // first address unit
    uint32_t flashEnd;   // last address unit, inclusive
    bool wordAddressing; // one address unit = two bytes
};

// The model selected by a Start frame's hardware version, or null.
const SimModel* sim_find_model(uint16_t hw);

// Bytes the model's whole flash range takes in the image.
uint32_t sim_model_bytes(const SimModel& m);

// All rows, for --help.
const SimModel* sim_models(size_t* count);

#endif
