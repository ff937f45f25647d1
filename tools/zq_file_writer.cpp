// A process that does one file write of the program and nothing else, for
// tests that kill it at a system call or make a call fail (strace's fault
// injection), and for many processes writing one record at once:
//   zq_file_writer settings PATH TEXT    replace the settings file with TEXT
//   zq_file_writer record PATH LINE [N]  append LINE to the record N times
// Exit status 0 when every write succeeded, 1 when one failed (a line on
// standard error says why), 2 for a wrong call. Nothing else is written
// before the file, so the first write(2) is the file's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RunRecord.h"
#include "Settings.h"

int main(int argc, char** argv)
{
    if (argc >= 4 && strcmp(argv[1], "settings") == 0) {
        std::string why;
        if (settings_write(argv[2], argv[3], &why))
            return 0;
        fprintf(stderr, "settings not written: %s\n", why.c_str());
        return 1;
    }
    if (argc >= 4 && strcmp(argv[1], "record") == 0) {
        const long count = argc >= 5 ? strtol(argv[4], nullptr, 10) : 1;
        for (long i = 0; i < count; ++i) {
            std::string why;
            if (!run_record_append(argv[2], argv[3], &why).written) {
                fprintf(stderr, "record not written: %s\n", why.c_str());
                return 1;
            }
        }
        return 0;
    }
    fprintf(stderr, "usage: zq_file_writer settings PATH TEXT | record PATH LINE [N]\n");
    return 2;
}
