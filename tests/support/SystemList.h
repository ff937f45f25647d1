// Destination systems loaded for a test: an owner of a list of systems as the
// program's list holds them (deleted with the owner), filled by the program's
// own loader (upd_read_systems): the line check over the whole text keeping
// its lines, then DestSystem::Read one system after another until one does
// not load.
//
//   SystemList sys;
//   ASSERT_TRUE(sys.Load(HexFiles::update_file_text({a, b})));
//   update_run(sys.list, view);
//
//   DestSystem one;
//   ASSERT_TRUE(load_system(HexFiles::section_text(m, 3, img), one));
//
// Header only and portable: the Windows build of the tests uses it as well.
#ifndef ZQ_TEST_SYSTEMLIST_H
#define ZQ_TEST_SYSTEMLIST_H

#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <string>

#include "DestSystem.h"
#include "HexFiles.h"
#include "UpdateFile.h"

class SystemList {
public:
    SystemList() = default;
    ~SystemList() { Clear(); }
    SystemList(const SystemList&) = delete;
    SystemList& operator=(const SystemList&) = delete;

    void Clear() { upd_clear(list); }

    // Replaces the list with the systems loaded from update-file text: 0
    // when every line is valid, otherwise nonzero with the failing line's
    // code in *err and nothing loaded.
    int ReadText(const std::string& text, int* err = nullptr)
    {
        Clear();
        const UpdLoad r = upd_read_systems(list, text.data(), text.size());
        if (err)
            *err = r.lineCode;
        return r.result == UpdLoad::Corrupt ? r.result : 0;
    }

    // The same from the rest of the open stream f.
    int Read(FILE* f, int* err = nullptr)
    {
        std::string text;
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        return ReadText(text, err);
    }

    // The same from the file at path; a file that cannot be opened is a
    // recorded failure and gives -1.
    int LoadFile(const std::string& path, int* err = nullptr)
    {
        Clear();
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) {
            ADD_FAILURE() << "cannot open " << path;
            return -1;
        }
        const int prf = Read(f, err);
        std::fclose(f);
        return prf;
    }

    // The same from update-file text; succeeds when every line is valid and
    // at least one system was recognised.
    ::testing::AssertionResult Load(const std::string& text)
    {
        int err = 0;
        if (ReadText(text, &err) != 0)
            return ::testing::AssertionFailure()
                << "update file fails the line check (" << err << ")";
        if (list.empty())
            return ::testing::AssertionFailure() << "no system recognised";
        return ::testing::AssertionSuccess();
    }

    std::list<DestSystem*> list;
};

// Loads the first system of update-file text into sys.
inline bool load_system(const std::string& text, DestSystem& sys)
{
    HexFiles::TempFile file(text, "zq_system");
    FILE* stream = file.Open();
    return stream && sys.Read(stream) == 0;
}

#endif
