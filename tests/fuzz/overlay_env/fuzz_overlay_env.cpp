// The overlay loader's environment lists: the native-block list and the
// boundary probe's watch list, fed the input as the variables' text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "overlays/dirty_ram_xprobe.h"
#include "overlays/overlay_loader.h"
#include "overlays/overlay_loader_internal.h"
#include "tests/fuzz/fuzz_env.h"

namespace {
std::vector<char> s_block;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An environment value ends at its first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string value = text.substr(0, text.find('\0'));

    overlay_loader_native_block_clear();
    kvfuzz::put_env(s_block, "PSX_NATIVE_BLOCK", value);
    overlay_dispatch_read_switches();
    uint32_t blocked[OVL_NATIVE_BLOCK_CAP + 1];
    if (overlay_loader_native_block_list(blocked, OVL_NATIVE_BLOCK_CAP + 1) > OVL_NATIVE_BLOCK_CAP)
        std::abort();

    dirty_ram_xprobe_watch_set(value.c_str());
    const int32_t n = dirty_ram_xprobe_watch_count();
    uint32_t address = 0;
    for (int32_t i = 0; i < n; ++i)
        if (!dirty_ram_xprobe_watch_get(i, &address))
            std::abort();
    return 0;
}
