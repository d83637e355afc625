// The library tests preload into a start of the product, a game or a test
// program to stand for what the machine or a developer's tools do to it
// (tests/preload/reader_preload.c): a TOML reader that ends without a
// reply, is killed or stalls, or a library that prints as it loads.
#ifndef KV_TEST_READER_PRELOAD_H
#define KV_TEST_READER_PRELOAD_H

#include <string>
#include <vector>

namespace kvtest {

// The library's path.
std::string reader_preload_library();

// What it does, set in KV_PRELOAD_READER.
enum class PreloadAct {
    ReaderExits,
    ReaderKilled,
    ReaderStalls,
    ReaderHeldThreeSeconds, // then it reads as it would
    ReaderAtTheDataLimit,   // the machine's data limit is already reached
    Prints,
    ReapsEveryChild
};

// The environment entries ("NAME=value") that preload it with that act into
// a child, for an environment built from scratch or added to ours.
std::vector<std::string> reader_preload_env(PreloadAct act);

// The entries that hold every reader ms milliseconds and have each held
// reader leave in dir how many were held at once as its wait ended (a file
// "seen-N-<pid>"; see tests/preload/reader_preload.c).
std::vector<std::string> reader_preload_hold_env(unsigned ms, const std::string& dir);
// The most readers held at once that the files in dir tell of, and how
// many readers left one.
int reader_preload_most_held(const std::string& dir, int* readers = nullptr);

} // namespace kvtest

#endif
