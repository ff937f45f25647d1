// Cases that start the simulated device are compiled only in a build that
// has it (the helper programs, ZQ_BUILD_TOOLS). Where they are left out, a
// stand-in for each of their groups reports the group skipped with the
// reason, so that ctest's summary shows what did not run instead of passing
// in silence.
#ifndef SKIPWITHOUTSIM_H
#define SKIPWITHOUTSIM_H

#include <gtest/gtest.h>

#define ZQ_SKIPPED_WITHOUT_SIM(suite)                                                              \
    TEST(suite, SkippedWithoutTheSimulatedDevice)                                                  \
    {                                                                                              \
        GTEST_SKIP() << "these cases need the simulated device, which this build leaves out "      \
                        "(ZQ_BUILD_TOOLS=OFF)";                                                    \
    }

#endif
