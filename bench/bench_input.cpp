// Input costs per guest frame. Goals: sample_pad_into_sio with one gamepad
// at most 20 us; psx_stick_to_dualshock at most 50 ns; the host frame body
// with input and rumble at most 0.3 ms. The pad is a virtual SDL gamepad
// under the dummy video driver, so the figures hold SDL's own gamepad
// bookkeeping but no device driver.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "devices/sio.h"
#include "devices/sio_internal.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/host_menus.h"
#include "host/host_rumble.h"
#include "host/module_settings.h"
#include "host/start_options.h"
#include "input/controller_map.h"
#include "input/pad_sample.h"
#include "machine/psx_cycles.h"
#include "platform/sdl_input.h"

namespace {

// SDL with one virtual pad opened as host player 0's, in analog mode with a
// stick pushed and a button held, so every path of the sample does work.
bool start_pad(benchmark::State& state, SDL_JoystickID* id)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    SDL_SetHint("SDL_JOYSTICK_HIDAPI", "0");
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) {
        state.SkipWithError("no SDL gamepads");
        return false;
    }
    *id = platform_sdl_attach_virtual_gamepad("Bench Pad");
    input_config_apply_text("");
    sio_init();
    g_players[0].source = PSX_SOURCE_GAMEPAD;
    g_players[0].mode = PSX_PAD_ANALOG;
    refresh_player_devices();
    if (!g_players[0].gamepad) {
        state.SkipWithError("virtual pad did not open");
        return false;
    }
    platform_sdl_virtual_gamepad_set_button(*id, 0, true);
    platform_sdl_virtual_gamepad_set_axis(*id, 0, 20000);
    return true;
}

void stop_pad(SDL_JoystickID id)
{
    close_player();
    platform_sdl_detach_virtual_gamepad(id);
    SDL_Quit();
}

void BM_SamplePadIntoSio(benchmark::State& state)
{
    SDL_JoystickID id = 0;
    if (!start_pad(state, &id))
        return;
    for (auto _ : state)
        sample_pad_into_sio();
    benchmark::DoNotOptimize(sio_get_pad_buttons_slot(0));
    stop_pad(id);
}
BENCHMARK(BM_SamplePadIntoSio)->Unit(benchmark::kMicrosecond);

void BM_StickToDualshock(benchmark::State& state)
{
    int32_t x = 3278, y = -12000;
    uint8_t ox = 0, oy = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x);
        psx_stick_to_dualshock(x, y, 3277, 8192, &ox, &oy);
        benchmark::DoNotOptimize(ox);
        benchmark::DoNotOptimize(oy);
        x = x == 32767 ? 3278 : x + 1;
    }
}
BENCHMARK(BM_StickToDualshock)->Unit(benchmark::kNanosecond);

// The frame body's guest-side work (headless body: audio, load detection)
// plus what a windowed frame adds for input: the event queue, the menu
// chords, the pad sample and rumble. Pacing and presentation are measured
// on their own elsewhere.
void BM_HostFrameBodyWithInput(benchmark::State& state)
{
    SDL_JoystickID id = 0;
    if (!start_pad(state, &id))
        return;
    g_headless = 1;
    spu_init();
    gpu_init();
    // Running motors: the rumble step sends every frame, its costliest path.
    pad_rumble_large = 0x80;
    for (auto _ : state) {
        psx_cycle_count += 564480;
        benchmark::DoNotOptimize(sdl_vblank_present_body());
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
        host_menus_poll_chords();
        sample_pad_into_sio();
        update_controller_rumble();
    }
    g_headless = 0;
    stop_pad(id);
}
BENCHMARK(BM_HostFrameBodyWithInput)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
