// Destination systems loaded for a test: an owner of a list of systems as the
// program's list holds them (deleted with the owner), filled the way the
// program loads an update file: the line check over the whole file, a rewind,
// then DestSystem::Read one system after another until one does not load.
//
//   SystemList sys;
//   ASSERT_TRUE(sys.Load(HexFiles::UpdateFileText({a, b})));
//   update_run(sys.list, view);
//
//   DestSystem one;
//   ASSERT_TRUE(LoadSystem(HexFiles::SectionText(m, 3, img), one));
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
#include "IntelHex.h"

class SystemList {
public:
    SystemList() = default;
    ~SystemList() { Clear(); }
    SystemList(const SystemList&) = delete;
    SystemList& operator=(const SystemList&) = delete;

    void Clear()
    {
        for (DestSystem* d : list)
            delete d;
        list.clear();
    }

    // Replaces the list with the systems loaded from the open stream f; the
    // line check's result (0: every line valid), its line code in *err. A
    // failed check loads nothing.
    int Read(FILE* f, int* err = nullptr)
    {
        Clear();
        IntelHex hex;
        int lineErr = 0;
        const int prf = hex.PrfFile(f, &lineErr);
        if (err)
            *err = lineErr;
        if (prf != 0)
            return prf;
        std::rewind(f);
        for (;;) {
            DestSystem* d = new DestSystem;
            if (d->Read(f) != 0) {
                delete d;
                break;
            }
            list.push_back(d);
            if (list.size() > MostSystems) {
                ADD_FAILURE() << "loading does not come to an end";
                break;
            }
        }
        return 0;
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
        Clear();
        HexFiles::TempFile file(text, "zq_systems");
        FILE* f = file.Open();
        if (!f)
            return ::testing::AssertionFailure() << "cannot write " << file.Path();
        int err = 0;
        if (Read(f, &err) != 0)
            return ::testing::AssertionFailure()
                << "update file fails the line check (" << err << ")";
        if (list.empty())
            return ::testing::AssertionFailure() << "no system recognised";
        return ::testing::AssertionSuccess();
    }

    std::list<DestSystem*> list;

private:
    static const size_t MostSystems = 64;
};

// Loads the first system of update-file text into sys.
inline bool LoadSystem(const std::string& text, DestSystem& sys)
{
    HexFiles::TempFile file(text, "zq_system");
    FILE* stream = file.Open();
    return stream && sys.Read(stream) == 0;
}

#endif
