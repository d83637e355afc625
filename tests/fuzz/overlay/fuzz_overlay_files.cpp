// Arbitrary bytes as the files of the native overlay cache: an input that
// starts like an ELF file goes to the walk of a module's exported
// functions, anything else to the .ranges manifest reader (then the
// structural and delay-slot rules over each entry it accepts). Every
// damage must end in a refusal, never a crash or a read outside a buffer.
//
// Built with libFuzzer (-fsanitize=fuzzer -DKV_FUZZ_WITH_LIBFUZZER) only the
// entry point is used. Otherwise a small driver replays the committed seeds
// and then mutates them for a bounded time.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "overlays/overlay_loader.h"
#include "platform/dynlib.h"
#include "tests/fuzz/fuzz_args.h"

namespace {

uint8_t s_ram[0x200000];

int32_t touch_name(void* user, const char* name, uint64_t value)
{
    *(uint64_t*)user += std::strlen(name) + (value & 1u);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= 4 && std::memcmp(data, "\x7f" "ELF", 4) == 0) {
        uint64_t sink = 0;
        (void)platform_elf_exported_functions(data, size, touch_name, &sink);
        return 0;
    }
    int32_t count = 0, has_pair = 0, provenance = 0;
    uint64_t pair = 0;
    OverlayManifestEntry* e =
        parse_manifest_text((const char*)data, size, &count, &pair, &has_pair, &provenance);
    for (int32_t i = 0; e && i < count; ++i) {
        if (man_structurally_valid(&e[i]))
            (void)ranges_delay_slots_ok_in(s_ram, e[i].range_start, e[i].range_len, e[i].range_count);
    }
    std::free(e);
    return 0;
}

#ifndef KV_FUZZ_WITH_LIBFUZZER

namespace {

// Text damage for manifests (digits, record letters, blanks, line breaks)
// and byte damage for modules.
void mutate(std::vector<uint8_t>& in, Rng& rng)
{
    static const char kBytes[] = "FPR0123456789abcdefABCDEF \t\r\n#\x80";
    const int edits = 1 + (int)rng.below(4);
    for (int e = 0; e < edits; ++e) {
        switch (rng.below(5)) {
        case 0:
            if (!in.empty())
                in[rng.below(in.size())] ^= (uint8_t)(1u << rng.below(8));
            break;
        case 1:
            if (!in.empty())
                in[rng.below(in.size())] = (uint8_t)kBytes[rng.below(sizeof kBytes - 1)];
            break;
        case 2:
            in.resize(rng.below(in.size() + 1));
            break;
        case 3: {
            const size_t at = rng.below(in.size() + 1);
            in.insert(in.begin() + (long)at, (uint8_t)kBytes[rng.below(sizeof kBytes - 1)]);
            break;
        }
        default: { // repeat a slice, as a line or a table might be
            if (in.size() < 2)
                break;
            const size_t from = rng.below(in.size()), len = 1 + rng.below(std::min<size_t>(64, in.size() - from));
            std::vector<uint8_t> slice(in.begin() + (long)from, in.begin() + (long)(from + len));
            in.insert(in.begin() + (long)rng.below(in.size()), slice.begin(), slice.end());
            break;
        }
        }
    }
}

int usage()
{
    std::fprintf(stderr, "usage: fuzz_overlay_files [--seconds N] [--iterations N] [--seed N] [files or folders...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    FuzzArgs args;
    args.seed = 0x9E3779B97F4A7C15ull;
    if (!fuzz_parse_args(argc, argv, &args))
        return usage();
    if (args.paths.empty())
        args.paths.emplace_back(KV_FUZZ_CORPUS_DIR);
    const std::vector<std::vector<uint8_t>> seeds = fuzz_read_seeds(args.paths);
    if (seeds.empty()) {
        std::fprintf(stderr, "fuzz_overlay_files: no seed files\n");
        return 1;
    }
    return fuzz_run("fuzz_overlay_files", args, seeds, LLVMFuzzerTestOneInput,
                    [](std::vector<uint8_t>& in, Rng& rng) { mutate(in, rng); });
}

#endif
