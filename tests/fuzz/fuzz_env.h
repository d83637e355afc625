// Environment variables set from fuzz input. setenv keeps every distinct
// value it was ever given (the C library cannot free one a caller may still
// hold), which millions of runs turn into gigabytes; putenv points the
// variable at a slot of ours that each run overwrites.
#ifndef KESTROVAN_TESTS_FUZZ_FUZZ_ENV_H
#define KESTROVAN_TESTS_FUZZ_FUZZ_ENV_H

#include <cstdlib>
#include <string>
#include <vector>

namespace kvfuzz {

// One slot per variable, alive for the whole program.
inline void put_env(std::vector<char>& slot, const char* name, const std::string& value)
{
    const std::string entry = std::string(name) + "=" + value;
    slot.assign(entry.begin(), entry.end());
    slot.push_back('\0');
    putenv(slot.data());
}

} // namespace kvfuzz

#endif
