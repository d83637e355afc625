// Arbitrary bytes as every file the launcher's binding stores read: the
// PS1 gamepad and keyboard files, the N64, NES, Genesis and Game Boy files,
// the generic keybinds.ini and config.ini (hotkey chords, the SNES gamepad
// order and the INI key upsert). Each reader may only skip what it does not
// understand; each writer must keep what is not its own.
#include <cstdint>
#include <cstring>
#include <string>

#include "input/gb_binds.h"
#include "input/genesis_binds.h"
#include "input/keybinds.h"
#include "input/launcher_binds.h"
#include "input/n64_binds.h"
#include "input/nes_binds.h"
#include "input/psx_binds.h"
#include "input/psx_pad_binds.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

std::string file(const char* name) { return (kvfuzz::scratch_dir("fuzz_launcher_binds") / name).string(); }

void check_label(const char* label, size_t size)
{
    if (std::strlen(label) >= size)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Binding files are small; the readers cap what they load far above this.
    if (size > 64 * 1024)
        return 0;
    static const std::string pads = file("input.ini"), keys = file("keybinds.ini"), n64 = file("input.cfg"),
                             nes = file("nes.ini"), genesis = file("settings.ini"), gb = file("runtime_prefs.ini"),
                             config = file("config.ini");
    for (const std::string* p : {&pads, &keys, &n64, &nes, &genesis, &gb, &config})
        kvfuzz::write_file(*p, data, size);

    rui_psx_pad_binds_init(pads.c_str());
    char label[32], guid[40], name[64];
    for (int32_t n = 0; rui_psx_pad_binds_known_at(pads.c_str(), n, guid, sizeof guid, name, sizeof name); n++) {
        check_label(guid, sizeof guid);
        check_label(name, sizeof name);
        for (int32_t i = 0; i < 24; i++) {
            rui_psx_pad_binds_label(pads.c_str(), guid, i, label, sizeof label);
            check_label(label, sizeof label);
        }
    }
    rui_psx_pad_binds_set(pads.c_str(), "fuzz", 6, 1, 0, 0);

    rui_psx_binds_init(keys.c_str());
    for (int32_t p = 0; p < 5; p++)
        for (int32_t i = 0; i < 24; i++)
            if (rui_psx_binds_get_slot(keys.c_str(), p, i, 1) < 0)
                __builtin_trap();

    rui_n64_binds_init(n64.c_str());
    for (int32_t i = 0; i < 18; i++) {
        int32_t kind = 0, value = 0;
        rui_n64_binds_get(n64.c_str(), 1, i, 0, &kind, &value);
        rui_n64_binds_label(kind, value, label, sizeof label);
        check_label(label, sizeof label);
    }

    rui_nes_binds_init(nes.c_str());
    rui_nes_binds_set(nes.c_str(), 1, 7, 44);

    rui_genesis_binds_init(genesis.c_str());
    rui_genesis_binds_set_key(genesis.c_str(), 0, 11, 4);

    rui_gb_binds_init(gb.c_str());
    rui_gb_binds_set(gb.c_str(), 7, 4);

    // The generic store, given a hint, reads keybinds.ini beside it.
    kvfuzz::write_file(keys, data, size);
    ostrelui_keybinds_init(keys.c_str());

    // The bridge reads config.ini for the hotkey chords (when it loads) and
    // for the SNES gamepad order (when it shows a player), then upserts.
    static LauncherSystemProfile k_psx, k_snes;
    k_psx.id = "psx";
    k_snes.id = "snes";
    static LauncherModel model;
    launcher_model_clear(&model);
    model.profile = &k_psx;
    model.max_players = 2;
    launcher_binds_load(&model, config.c_str(), keys.c_str());
    for (const auto& hotkey : model.hotkey_names)
        check_label(hotkey, sizeof hotkey);
    model.profile = &k_snes;
    reload_player_display(&model, 1);
    for (const auto& row : model.pad_names[0])
        check_label(row, sizeof row);
    launcher_binds_set_pad_button(&model, 2, 3, 1, 12, 0);
    launcher_ini_kv_write(config.c_str(), "KeyMap", "Turbo", "F5");
    return 0;
}
