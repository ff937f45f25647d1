/*
 * Holds a fixed table of models, looked up by hardware version or listed whole, and works out a
 * model's image size from its flash range.
 */
#include "SimModels.h"

namespace {

// clang-format off
const SimModel Models[] = {
  //                       flash range
  // hw      name          first unit   last unit    word addressing
    {0x7000, "QUA/KM/RTE", 0x1D000000u, 0x1D1FFF00u, false},
    {4,      "KLV/ACQ",    0x1D000000u, 0x1D1FFFFFu, false},
    {0x5001, "KLV/BRK",    0x1D000000u, 0x1D0FFFFFu, false},
    {0,      "KLV/GRD",    0x3E8000u,   0x3F6000u,   true},
    {1,      "KLV/MOTR",   0x3E8000u,   0x3F6000u,   true},
    {9,      "KLV/XS (1)", 0x82000u,    0xC0000u,    true},
    {10,     "KLV/XS (2)", 0x82000u,    0xC0000u,    true},
    {11,     "KLV/XS (3)", 0x200000u,   0x27C000u,   true},
    {3,      "WN (1)",     0x08004000u, 0x081FFF00u, false},
};
// clang-format on

} // namespace

const SimModel* sim_find_model(uint16_t hw)
{
    for (const SimModel& m : Models)
        if (m.hw == hw)
            return &m;
    return nullptr;
}

uint32_t sim_model_bytes(const SimModel& m)
{
    // The end address is inclusive, hence the + 1. For 0x3E8000 to 0x3F6000 that is 0xE001 = 57345
    // units, and with word addressing 114690 bytes.
    uint32_t units = m.flashEnd - m.flashStart + 1u;
    return m.wordAddressing ? units * 2u : units;
}

const SimModel* sim_models(size_t* count)
{
    *count = sizeof(Models) / sizeof(Models[0]);
    return Models;
}
