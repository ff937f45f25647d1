// A piece of a test run in a child process of its own, for what must not
// touch the test process: another user, a private mount namespace, a
// read-only folder. POSIX only.
#ifndef ZQ_TEST_INCHILD_H
#define ZQ_TEST_INCHILD_H

#include <functional>
#include <string>

// Runs `body` in a forked child and returns the text it returned, or
// "FAIL ..." when the child could not be started or did not end normally.
std::string run_in_child(const std::function<std::string()>& body);

#endif
