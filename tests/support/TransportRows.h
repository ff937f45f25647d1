// Tables of cases run over both transports of the simulated device: each
// case is a row of the table and a transport.
#ifndef TRANSPORTROWS_H
#define TRANSPORTROWS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>

#include "SimProcess.h"

// The test names of such a table, from rows() (whose rows have a name): the
// row's name and "_lan" or "_serial".
template <class Rows> auto transport_row_name(Rows rows)
{
    return [rows](const ::testing::TestParamInfo<std::tuple<size_t, SimTransport>>& info) {
        return std::string(rows()[std::get<0>(info.param)].name) +
            (std::get<1>(info.param) == SimTransport::Tcp ? "_lan" : "_serial");
    };
}

#endif
