// The fuzz drivers used when the targets are not built with libFuzzer:
// their command line (--seconds N, --iterations N, --seed N, seed paths),
// a small random source and the bounded mutation loop.
#ifndef KESTROVAN_TESTS_FUZZ_FUZZ_ARGS_H
#define KESTROVAN_TESTS_FUZZ_FUZZ_ARGS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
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

struct Rng {
    uint64_t s;
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    size_t below(size_t n) { return n ? (size_t)(next() % n) : 0; }
};

// Runs every seed once, then mutated copies of random seeds until the
// iteration count or the time runs out; a crash ends the process.
template <typename TestOne, typename Mutate>
int fuzz_run(const char* name, const FuzzArgs& args, const std::vector<std::vector<uint8_t>>& seeds, TestOne test_one,
             Mutate mutate)
{
    for (const auto& s : seeds)
        test_one(s.data(), s.size());
    Rng rng{args.seed};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(args.seconds);
    uint64_t done = 0;
    std::vector<uint8_t> input;
    while (done < args.iterations && std::chrono::steady_clock::now() < deadline) {
        input = seeds[rng.below(seeds.size())];
        mutate(input, rng);
        test_one(input.data(), input.size());
        done++;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %zu seeds, %llu mutated inputs in %.1f s, no crash\n", name, seeds.size(),
                (unsigned long long)done, took);
    return 0;
}

#endif
