// The persistent game option values the runtime saves at exit and reads
// back at the next start: whatever bytes the file holds, reading it only
// reports, and a value it hands back to a store lies in its option's range;
// the file the exit writes back over it (what the game stored, and the
// rest of the lines as they were) reads back with the stored value.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/game_options_store.h"
#include "machine/memory.h"
#include "tests/fuzz/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path file = kvfuzz::scratch_dir("kv_fuzz_option_values") / "game.options";
    kvfuzz::write_file(file, data, size);
    const uint32_t addrs[3] = {0x80010000u, 0x80010004u, 0x80010008u};
    const uint8_t sizes[3] = {1, 2, 1};
    const char* const names[3] = {"opt0", "opt1", "opt2"};
    const int32_t mins[3] = {0, -5, INT32_MIN};
    const int32_t maxs[3] = {3, 5, INT32_MAX};
    if (game_options_configure(file.c_str(), addrs, sizes, names, mins, maxs, 3) != 0)
        std::abort();
    // Out of both ranges: a store answered with it was left alone.
    const uint32_t untouched = 0xDEADBEEFu;
    for (int i = 0; i < 2; ++i) {
        const uint32_t got = psx_game_option_store(addrs[i], untouched);
        if (got != untouched && ((int32_t)got < mins[i] || (int32_t)got > maxs[i]))
            std::abort();
    }
    // The game stores opt2: none of the kept lines may stand in for it.
    char json[1024];
    game_options_debug_json(json, sizeof json);
    const bool newer = std::strstr(json, "\"version_rejected\":1") != nullptr;
    const uint32_t stored = psx_game_option_store(addrs[2], 0x5Au) & 0xFFu;
    psx_write_byte(addrs[2], stored);
    game_options_save_now();
    if (game_options_configure(file.c_str(), addrs, sizes, names, mins, maxs, 3) != 0)
        std::abort();
    if (!newer && psx_game_option_store(addrs[2], untouched) != stored)
        std::abort();
    return 0;
}
