// A scratch folder for one test, and reading a file whole.
//
//   ScratchDir dir("zq_mytest");                  // <tmp>/zq_mytest_XXXXXX
//   HexFiles::write_text(dir.File("fw.hex"), text);
//   EXPECT_EQ(read_all(dir.File("ZQS_Update.cfg")), "...");
//   // the destructor removes the folder with everything in it
//
// As a fixture member it lives from before SetUp() until after TearDown(),
// so the folder outlasts whatever TearDown() still does with its files.
//
// The constructor throws std::runtime_error when no folder can be made: a
// test must not go on with an empty path, which would put its files into the
// current directory. GoogleTest reports the exception as the test's failure.
#ifndef ZQ_TEST_SCRATCHDIR_H
#define ZQ_TEST_SCRATCHDIR_H

#include <string>

#include "HexFiles.h"

class ScratchDir {
public:
    explicit ScratchDir(const std::string& stem = "zq_scratch");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path of a file in the folder (not created).
    std::string File(const std::string& name) const;

private:
    std::string path_;
};

// The bytes of a file as they stand; empty when it cannot be read.
inline std::string read_all(const std::string& path)
{
    return HexFiles::read_text(path);
}

#endif
