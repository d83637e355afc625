// Arbitrary bytes into the three binding-file readers: input.ini (controller
// maps), keybinds.ini (keyboard bindings) and the KeyMap section of
// config.ini (hotkeys). Each may only ignore what it does not understand,
// never crash or read outside its text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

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
