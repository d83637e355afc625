// Arbitrary bytes into the three binding-file readers: input.ini (controller
// maps), keybinds.ini (keyboard bindings) and the KeyMap section of
// config.ini (hotkeys). Each may only ignore what it does not understand,
// never crash or read outside its text.
//
// Built with libFuzzer (-fsanitize=fuzzer -DKV_FUZZ_WITH_LIBFUZZER) only the
// entry point is used. Otherwise a small driver replays the committed corpus
// and then mutates it for a bounded time.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_args.h"
#include "input/controller_map.h"
#include "input/host_keymap.h"
#include "input/psx_keybinds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text((const char*)data, size);
    input_config_apply_text(text);
    psx_keybinds_apply_text(text.data(), text.size());
    host_keymap_load_text(text.data(), text.size());
    // Whatever was read must answer queries sanely.
    for (const PsxButtonMap& e : controller_map)
        for (const PsxButtonSource& s : e.sources)
            if (s.kind < 1 || s.kind > 3 || s.index < 0 || s.index > 25)
                __builtin_trap();
    char label[16];
    for (int a = 0; a < HOST_ACTION_COUNT; a++)
        host_keymap_label(a, label, sizeof label);
    return 0;
}

#ifndef KV_FUZZ_WITH_LIBFUZZER

namespace {

// Line-shaped damage: binding files are lines of "key = value".
void mutate(std::vector<uint8_t>& in, Rng& rng)
{
    static const char* const k_pieces[] = {"[",  "]",      "=",       ",",      "\n",         "[mapping.",
                                           "+",  "\xE2\x88\x92", "-", "Ctrl+", "[player",    "[KeyMap]",
                                           ";",  "#",      "None",    "Mouse",  "(unbound)", "\r\n"};
    const int edits = 1 + (int)rng.below(4);
    for (int e = 0; e < edits; ++e) {
        switch (rng.below(4)) {
        case 0:
            if (!in.empty())
                in[rng.below(in.size())] = (uint8_t)rng.next();
            break;
        case 1:
            if (!in.empty())
                in.erase(in.begin() + (long)rng.below(in.size()));
            break;
        case 2: {
            const char* p = k_pieces[rng.below(std::size(k_pieces))];
            in.insert(in.begin() + (long)rng.below(in.size() + 1), p, p + std::strlen(p));
            break;
        }
        default: {  // a long line
            const size_t at = rng.below(in.size() + 1);
            in.insert(in.begin() + (long)at, 300 + rng.below(300), (uint8_t)('a' + rng.below(26)));
            break;
        }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    FuzzArgs args;
    args.seed = 0x9E3779B97F4A7C15ull;
    if (!fuzz_parse_args(argc, argv, &args)) {
        std::fprintf(stderr, "usage: fuzz_input [--seconds N] [--iterations N] [--seed N] [files or folders...]\n");
        return 2;
    }
    if (args.paths.empty())
        args.paths.emplace_back(KV_FUZZ_CORPUS_DIR);
    std::vector<std::vector<uint8_t>> seeds = fuzz_load_seeds(args.paths);
    seeds.push_back(std::vector<uint8_t>(k_input_ini_default_text, k_input_ini_default_text + 872));
    // Unknown key names are reported on standard error; thousands of them
    // say nothing here.
    std::freopen("/dev/null", "w", stderr);
    return fuzz_run("fuzz_input", args, seeds, LLVMFuzzerTestOneInput, mutate);
}

#endif
