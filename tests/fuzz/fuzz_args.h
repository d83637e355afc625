// Command line of the fuzz drivers used when they are not built with
// libFuzzer: --seconds N, --iterations N, --seed N and seed paths.
#ifndef KESTROVAN_TESTS_FUZZ_FUZZ_ARGS_H
#define KESTROVAN_TESTS_FUZZ_FUZZ_ARGS_H

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

struct FuzzArgs {
    double seconds = 10;
    uint64_t iterations = UINT64_MAX;
    uint64_t seed = 0;
    std::vector<std::filesystem::path> paths;
};

// False on an unknown option (the caller prints its usage).
inline bool fuzz_parse_args(int argc, char** argv, FuzzArgs* out)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if ((a == "--seconds" || a == "--iterations" || a == "--seed") && i + 1 < argc) {
            const char* v = argv[++i];
            if (a == "--seconds")
                out->seconds = std::atof(v);
            else if (a == "--iterations")
                out->iterations = std::strtoull(v, nullptr, 10);
            else
                out->seed = std::strtoull(v, nullptr, 0) | 1;
        } else if (a.rfind("--", 0) == 0) {
            return false;
        } else {
            out->paths.emplace_back(a);
        }
    }
    return true;
}

#endif
