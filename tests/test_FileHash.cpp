// SHA-256 through the platform's own implementation: the standard test
// vectors, a file read in pieces, and a file that cannot be read.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "FileHash.h"
#include "SysFile.h"

namespace {

struct Vector {
    std::string message;
    const char* digest;
};

// The digests are lower-case hex and are compared as text. The 56-byte message needs a second
// 64-byte block, since its padding byte and 8-byte length make 65; the 112-byte one fills two
// blocks with 121.
const Vector Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    // Longer than the file reader's buffer: the pieces must join up.
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

std::string scratch_path(const char* name)
{
    return testing::TempDir() + name;
}

} // namespace

TEST(FileHash, StandardVectorsFromMemoryAndFromAFile)
{
    const std::string path = scratch_path("zq_filehash_vector.bin");
    for (const Vector& v : Vectors) {
        SCOPED_TRACE(v.message.size());
        EXPECT_EQ(sha256_hex(v.message.data(), v.message.size()), v.digest);

        // Mode "wb" empties the file left by the previous vector, so one path serves the whole
        // table. For the empty message fwrite returns 0, which equals its size, and a file of
        // length 0 is hashed.
        FILE* f = sys_fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(v.message.data(), 1, v.message.size(), f), v.message.size());
        // Closing flushes the buffered bytes; hashing before that could see a shorter file.
        ASSERT_EQ(std::fclose(f), 0);
        std::string hex, error;
        ASSERT_TRUE(sha256_file(path, &hex, &error)) << error;
        EXPECT_EQ(hex, v.digest);
    }
    std::remove(path.c_str());
}

TEST(FileHash, MissingFileSaysWhy)
{
    // The preset text shows that a failed call leaves the digest output alone and reports through
    // error instead.
    std::string hex = "unchanged", error;
    EXPECT_FALSE(sha256_file(scratch_path("zq_filehash_no_such_file.bin"), &hex, &error));
    EXPECT_EQ(hex, "unchanged");
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}
