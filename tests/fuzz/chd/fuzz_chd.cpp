// Arbitrary bytes as a CHD file: header, metadata chain, hunk map and the
// first hunks. Every damage must end in an error code, never a crash or a
// read outside a buffer.
//
// Built with libFuzzer (-fsanitize=fuzzer -DKV_FUZZ_WITH_LIBFUZZER) only the
// entry point is used. Otherwise a small driver replays the committed CHD
// fixtures and then mutates them for a bounded time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_args.h"
#include "disc/chd_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ChdFile* chd = nullptr;
    if (chd_file_open_memory(data, size, &chd) != CHD_OK)
        return 0;
    char text[256];
    for (uint32_t i = 0; i < 4; ++i) {
        if (chd_file_metadata(chd, 0x43485432, i, text, sizeof(text), nullptr) != CHD_OK)
            break;
    }
    const ChdHeader* h = chd_file_header(chd);
    // Hunks of a hostile header can be large; a few suffice to reach every
    // codec path.
    if (h->hunk_bytes <= (1u << 20)) {
        std::vector<uint8_t> hunk(h->hunk_bytes);
        for (uint32_t i = 0; i < h->hunk_count && i < 8; ++i)
            chd_file_read_hunk(chd, i, hunk.data());
    }
    chd_file_close(chd);
    return 0;
}

#ifndef KV_FUZZ_WITH_LIBFUZZER

namespace {

namespace fs = std::filesystem;

// Mostly small local damage, so the result still gets past the header and
// into the map and hunks.
void mutate(std::vector<uint8_t>& in, Rng& rng)
{
    const int edits = 1 + (int)rng.below(4);
    for (int e = 0; e < edits && !in.empty(); ++e) {
        switch (rng.below(6)) {
        case 0:
            in[rng.below(in.size())] ^= (uint8_t)(1u << rng.below(8));
            break;
        case 1:
            in[rng.below(in.size())] = (uint8_t)rng.next();
            break;
        case 2:
            in.resize(rng.below(in.size() + 1));
            break;
        case 3: {  // a header field set to an edge value
            static const uint32_t kValues[] = {0, 1, 0xFFFFFFFF, 0x80000000, 2448, 9792, 124};
            const size_t at = std::min<size_t>(rng.below(31) * 4, in.size() >= 4 ? in.size() - 4 : 0);
            const uint32_t v = kValues[rng.below(std::size(kValues))];
            for (int i = 0; i < 4 && at + i < in.size(); ++i)
                in[at + i] = (uint8_t)(v >> (24 - 8 * i));
            break;
        }
        case 4: {  // damage near the hunk map, which the header points to
            if (in.size() >= 48) {
                uint64_t map = 0;
                for (int i = 40; i < 48; ++i)
                    map = map << 8 | in[i];
                if (map < in.size())
                    in[map + rng.below(std::min<size_t>(in.size() - map, 64))] ^= (uint8_t)rng.next();
            }
            break;
        }
        default: {
            const size_t at = rng.below(in.size());
            in.insert(in.begin() + (long)at, (uint8_t)rng.next());
            break;
        }
        }
    }
}

std::vector<uint8_t> read_all(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

int usage()
{
    std::fprintf(stderr, "usage: fuzz_chd [--seconds N] [--iterations N] [--seed N] [chd files or folders...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    FuzzArgs args;
    args.seed = 0x2545F4914F6CDD1Dull;
    if (!fuzz_parse_args(argc, argv, &args))
        return usage();
    std::vector<fs::path>& paths = args.paths;
    if (paths.empty())
        paths.emplace_back(KV_TEST_DATA_DIR "/chd");

    std::vector<std::vector<uint8_t>> seeds;
    for (const fs::path& p : paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(p, ec)) {
                if (e.path().extension() == ".chd")
                    files.push_back(e.path());
            }
            std::sort(files.begin(), files.end());
            for (const fs::path& f : files)
                seeds.push_back(read_all(f));
        } else {
            seeds.push_back(read_all(p));
        }
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "fuzz_chd: no seed files\n");
        return 1;
    }
    return fuzz_run("fuzz_chd", args, seeds, LLVMFuzzerTestOneInput,
                    [](std::vector<uint8_t>& in, Rng& rng) { mutate(in, rng); });
}

#endif
