// What the program learns of its host: its own file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "SysHost.h"

namespace fs = std::filesystem;

TEST(SysExecutablePath, NamesThisTestProgram)
{
    const std::string self = sys_executable_path();
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(fs::is_regular_file(fs::u8path(self))) << self;
    EXPECT_EQ(fs::u8path(self).stem().u8string(), "test_SysHost") << self;
}
