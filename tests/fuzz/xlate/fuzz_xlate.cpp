// Arbitrary bytes as a file of the translations folder: the loader must
// skip what it cannot use, and the dispatch hook, the fixed-address passes
// and the report must then run over whatever was loaded without crashing,
// hanging or touching memory outside guest RAM and the report buffer, and
// give whole JSON at every buffer size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "machine/cpu_state.h"
#include "machine/memory.h"
#include "mods/mod_runtime.h"
#include "mods/text_xlate.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const fs::path& game = kvfuzz::scratch_dir("kv_fuzz_xlate");
    fs::create_directories(game / "translations");
    kvfuzz::write_file(game / "translations" / "t.toml", data, size);
    text_xlate_reset_for_tests();
    setenv("PSX_XLATE_CAPTURE", "1", 1);
    text_xlate_init(game.string(), size && data[0] & 1 ? "de" : "en");

    // Guest RAM near the places fuzzed addresses tend to name: its start,
    // its end, and a Shift-JIS string for the hook to capture.
    uint8_t* ram = memory_get_ram_ptr();
    std::memset(ram, 0x40, 64);
    std::memset(ram + 0x1FFFC0, 0x81, 64);
    const uint8_t kana[] = {0x83, 0x65, 0x83, 0x4C, 0x83, 0x58, 0x83, 0x67, 0};
    std::memcpy(ram + 0x100, kana, sizeof kana);
    CPUState cpu{};
    cpu.gpr[4] = 0x80000100;
    cpu.gpr[5] = 0x807FFFC0;
    cpu.gpr[6] = 0x80000000;
    cpu.gpr[29] = 0x80001100;
    text_xlate_on_dispatch(&cpu, 0x80010000);

    // Whatever the labels and the buffer size, the report is whole JSON
    // (or empty when not even its empty form fits).
    static char out[4096];
    for (const char* q : {"stats", "glyph", "vpatch", "todo", "all"}) {
        for (int32_t size : {1, 64, 600, 700, int32_t(sizeof out)}) {
            const int32_t n = text_xlate_debug_json(q, out, size);
            if (n < 0 || n >= size || out[n] != '\0')
                std::abort();
            if (n > 0 && !nlohmann::json::accept(std::string(out, size_t(n))))
                std::abort();
        }
    }
    return 0;
}
