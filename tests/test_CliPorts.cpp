// The ports listing, with the ports that do not open and why.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliPorts.h"

// `ports` lists the ports that do not open too, with the reason and what to
// do; the JSON keeps the openable names in `ports`.
TEST(ZqUpdateReport, PortsThatDoNotOpenSayWhy)
{
    std::vector<SerialPortEntry> ports(3);
    ports[0].name = "/dev/ttyUSB0";
    ports[1].name = "/dev/ttyS0";
    ports[1].openErrno = EACCES;
    ports[2].name = "/dev/ttyACM0";
    ports[2].openErrno = EBUSY;
    // Each text copied before the next call: the system may keep them in
    // one buffer.
    const std::string denied = strerror(EACCES);
    const std::string busy = strerror(EBUSY);
    EXPECT_EQ(cli_ports_text(ports),
              "/dev/ttyUSB0\n/dev/ttyS0  cannot open: " + denied +
                  "; add yourself to the group that owns the port (dialout on Debian: sudo "
                  "adduser $USER dialout) and log in again\n/dev/ttyACM0  cannot open: " +
                  busy + "; another program uses the port\n");
    const nlohmann::json j = nlohmann::json::parse(cli_ports_json(ports));
    EXPECT_EQ(j["ports"], nlohmann::json::parse(R"(["/dev/ttyUSB0"])"));
    ASSERT_EQ(j["unavailable"].size(), 2u);
    EXPECT_EQ(j["unavailable"][0]["connection"], "/dev/ttyS0");
    EXPECT_EQ(j["unavailable"][0]["errno"], EACCES);
    EXPECT_NE(j["unavailable"][0]["reason"].get<std::string>().find("dialout"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(cli_ports_json({})),
              nlohmann::json::parse(R"({"event":"ports","ports":[],"unavailable":[]})"));
}
