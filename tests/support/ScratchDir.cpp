/*
 * Makes a new, uniquely named folder below the system's temporary directory, keeps its path for
 * building file names, and deletes the whole tree at the end.
 */
#include "ScratchDir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& stem)
{
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec)
        throw std::runtime_error("no temporary directory: " + ec.message());
    const std::string tmpl = (tmp / (stem + "_XXXXXX")).string();
#ifdef _WIN32
    // No mkdtemp: random names until create_directory makes a folder that was
    // not there (it fails on one that exists).
    std::random_device random;
    for (int attempt = 0; attempt < 100; attempt++) {
        // The six X's are cut off and a number below 1000000 takes their place, such as
        // zq_scratch_4711.
        const std::string name =
            tmpl.substr(0, tmpl.size() - 6) + std::to_string(random() % 1000000);
        if (fs::create_directory(name, ec) && !ec) {
            path_ = name;
            return;
        }
    }
    throw std::runtime_error("no new folder as " + tmpl + ": " + ec.message());
#else
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    path_ = buf.data();
#endif
}

ScratchDir::~ScratchDir()
{
    // With an error code a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string ScratchDir::File(const std::string& name) const
{
    return (fs::path(path_) / name).string();
}
