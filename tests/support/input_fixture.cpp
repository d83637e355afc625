#include "input_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

#include "host/host_menus.h"
#include "host/mod_present.h"
#include "host/runtime_paths.h"
#include "input/controller_map.h"
#include "input/pad_sample.h"
#include "input/psx_keybinds.h"
#include "test_files.h"

namespace kvi {

namespace {
std::vector<SDL_JoystickID> s_attached;
bool s_keys[SDL_SCANCODE_COUNT];
std::filesystem::path s_exe_dir;
} // namespace

void sdl_gamepads_start()
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // Only the virtual pads: no scan of the machine's own devices.
    SDL_SetHint("SDL_JOYSTICK_HIDAPI", "0");
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    // A failed ASSERT returns from this function only; the caller goes on unless it checks for a
    // fatal failure itself.
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) << SDL_GetError();
}

SDL_JoystickID attach(const char* name)
{
    const SDL_JoystickID id = platform_sdl_attach_virtual_gamepad(name);
    EXPECT_NE(id, 0u) << SDL_GetError();
    s_attached.push_back(id);
    return id;
}

void detach(SDL_JoystickID id)
{
    platform_sdl_detach_virtual_gamepad(id);
    // Forgotten here so that sdl_gamepads_stop() does not detach the same pad twice.
    std::erase(s_attached, id);
}

void sdl_gamepads_stop()
{
    release_stand_ins();
    close_player();
    for (SDL_JoystickID id : s_attached)
        platform_sdl_detach_virtual_gamepad(id);
    s_attached.clear();
    SDL_Quit();
}

void reset_input_state()
{
    // Comes before the record is overwritten, so that closing still sees what the player held.
    close_player();
    PlayerInput& p = g_players[0];
    p = PlayerInput{PSX_SOURCE_NONE, "", PSX_PAD_ANALOG, 3277, nullptr, -1, 0, 0, 0, 0};
    input_config_apply_text("");
    controller_deadzone = 3277;
    controller_anti_deadzone = 0;
    // Key bindings number the players from 1, while g_players starts at 0.
    for (int player = 1; player <= PSX_KEYBINDS_PLAYERS; player++)
        psx_keybinds_reset_player(player);
    g_controller_ports_swapped = 0;
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    g_mod_controller_policy = {nullptr, 1, false};
    release_keys();
    platform_sdl_override_keyboard_state(s_keys);
    platform_sdl_override_mod_state(0);
    platform_sdl_override_mouse_buttons(0);
    platform_sdl_rumble_log_reset();
    host_menus_reset_for_tests();
}

void release_stand_ins()
{
    platform_sdl_override_keyboard_state(nullptr);
    platform_sdl_override_mod_state(-1);
    platform_sdl_override_mouse_buttons(-1);
}

void hold_keys(std::initializer_list<int> scancodes)
{
    // Adds to the keys already held. Each scancode must lie from 0 to SDL_SCANCODE_COUNT - 1, as
    // it indexes the array directly.
    for (int sc : scancodes)
        s_keys[sc] = true;
}

void release_keys() { std::memset(s_keys, 0, sizeof s_keys); }

SDL_Event key_event(uint32_t type, uint32_t key, int32_t scancode, uint16_t mod, bool repeat)
{
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.key.key = key;
    e.key.scancode = scancode;
    e.key.mod = mod;
    e.key.down = type == SDL_EVENT_KEY_DOWN;
    e.key.repeat = repeat;
    return e;
}

std::filesystem::path make_exe_dir()
{
    // Without a folder of its own the fixture cannot run: falling back to
    // the temporary root would have the clean-up remove everything there.
    const std::string dir = kvtest::make_temp_dir("input");
    if (dir.empty())
        std::abort();
    // Only one folder is remembered, so remove it before making another.
    s_exe_dir = dir;
    runtime_paths_set_module_path_for_tests((s_exe_dir / "kestrovan").c_str());
    return s_exe_dir;
}

void remove_exe_dir()
{
    runtime_paths_set_module_path_for_tests(nullptr);
    if (!s_exe_dir.empty())
        kvtest::remove_tree(s_exe_dir.string());
    s_exe_dir.clear();
}

std::string read_file(const std::filesystem::path& p)
{
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace kvi
