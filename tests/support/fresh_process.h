// Behaviour the system defines once per process (a switch read on first use
// and never again, a trace that arms once) can only be seen from a process
// that has not used it yet: the statement runs in a fresh run of the test
// binary (a death test's child re-executes it), and any failure inside it
// shows in that child's output.
#ifndef KESTROVAN_TESTS_SUPPORT_FRESH_PROCESS_H
#define KESTROVAN_TESTS_SUPPORT_FRESH_PROCESS_H

#include <gtest/gtest.h>

#include <cstdlib>

#define KV_IN_FRESH_PROCESS(...)                                                                             \
    do {                                                                                                     \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                      \
        EXPECT_EXIT(([&]() { __VA_ARGS__; }(), std::exit(::testing::Test::HasFailure() ? 1 : 0)),           \
                    ::testing::ExitedWithCode(0), "");                                                       \
    } while (0)

#endif
