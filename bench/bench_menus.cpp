// In-game overlays and menus. Goals: the settings menu's software render at
// 640 x 480 at most 1 ms; a redraw of the save-state menu with twelve
// thumbnails at most 5 ms; rasterising an OSD message at most 0.1 ms; the
// CPU time of one pass of the save-state pause loop without its 8 ms sleep
// at most 0.5 ms. Each goal runs beside a peer of the same size in the same
// process (a copy of the picture, the reads of the twelve files, a fill of
// the message image, a bare clear-and-present), since only ratios compare
// on a shared machine. The pause-loop pass presents through SDL's software
// renderer on the dummy video driver.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/host_frame.h"
#include "host/host_menus.h"
#include "host/present_sw.h"
#include "host/runtime_settings_ui.h"
#include "overlays/host_osd.h"
#include "platform/fs.h"
#include "platform/sdl_render.h"
#include "states/pst_stream.h"
#include "states/savestate.h"
#include "states/savestate_menu.h"

namespace {

constexpr int W = 640, H = 480;

// ---- the settings menu's render ----------------------------------------------------------

void BM_RuntimeUiRender640x480(benchmark::State& state)
{
    DudedoRuntimeUi* ui = dudedo_runtime_ui_create_standard(runtime_settings_ui_standard_desc());
    dudedo_runtime_ui_open(ui);
    dudedo_runtime_ui_enter_section(ui, 0);
    std::vector<uint32_t> px((size_t)W * H, 0xFF0F1118u);
    for (auto _ : state) {
        ui->status_frames = 90;  // the "Saved" text as well
        dudedo_runtime_ui_render_argb8888(ui, px.data(), W, H, W * 4);
        benchmark::DoNotOptimize(px.data());
        benchmark::ClobberMemory();
    }
    dudedo_runtime_ui_destroy(ui);
}
BENCHMARK(BM_RuntimeUiRender640x480)->Unit(benchmark::kMicrosecond);

void BM_Peer_Copy640x480(benchmark::State& state)
{
    std::vector<uint32_t> a((size_t)W * H, 0xFF0F1118u), b((size_t)W * H);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * 4);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Peer_Copy640x480)->Unit(benchmark::kMicrosecond);

// ---- the save-state menu with twelve thumbnails -------------------------------------------

struct SlotFolder {
    std::string root;
    SlotFolder()
    {
        root = bench_make_temp_dir("menu");
        savestate_init();
        savestate_configure(root.c_str(), 0x1234u, 0x80010000u, "openbios", 0);
        platform_make_dirs((root + "/openbios").c_str());
        std::vector<uint8_t> thumb(SAVESTATE_THUMB_BYTES);
        pst_put_u32(thumb.data(), SAVESTATE_THUMB_MAGIC);
        pst_put_u32(thumb.data() + 4, SAVESTATE_THUMB_WIDTH);
        pst_put_u32(thumb.data() + 8, SAVESTATE_THUMB_HEIGHT);
        for (size_t i = 12; i < thumb.size(); i++)
            thumb[i] = (uint8_t)(i * 7);
        for (int s = 0; s < SAVESTATE_SLOTS; s++) {
            char path[1024];
            savestate_slot_path(s, path, sizeof path);
            platform_write_file_atomic(path, "snapshot", 8);
            std::string t = path;
            t = t.substr(0, t.size() - 4) + ".thumb";
            platform_write_file_atomic(t.c_str(), thumb.data(), thumb.size());
        }
    }
    ~SlotFolder()
    {
        savestate_init();
        std::string cmd;
        for (const char* d : {"/openbios", ""}) {
            const std::string dir = root + d;
            for (int s = 0; s < SAVESTATE_SLOTS; s++) {
                char name[64];
                std::snprintf(name, sizeof name, "/state_80010000_slot%02d", s);
                unlink((dir + name + ".pst").c_str());
                unlink((dir + name + ".thumb").c_str());
            }
            unlink((dir + "/writable-state.log").c_str());
            rmdir(dir.c_str());
        }
    }
};

void BM_SaveStateMenuRedraw12Thumbs(benchmark::State& state)
{
    SlotFolder folder;
    psx_savestate_menu_init();
    psx_savestate_menu_set_state(1, 5);
    void* px = nullptr;
    int32_t w = 0, h = 0;
    for (auto _ : state) {
        psx_savestate_menu_note_slots_changed();
        psx_savestate_menu_overlay_image(&px, &w, &h);
        benchmark::DoNotOptimize(px);
    }
    psx_savestate_menu_init();
}
BENCHMARK(BM_SaveStateMenuRedraw12Thumbs)->Unit(benchmark::kMicrosecond);

void BM_Peer_Read12Thumbs(benchmark::State& state)
{
    SlotFolder folder;
    std::vector<uint32_t> px((size_t)SAVESTATE_THUMB_WIDTH * SAVESTATE_THUMB_HEIGHT);
    for (auto _ : state)
        for (int s = 0; s < SAVESTATE_SLOTS; s++)
            benchmark::DoNotOptimize(savestate_read_thumb(s, px.data(), SAVESTATE_THUMB_WIDTH, SAVESTATE_THUMB_HEIGHT));
}
BENCHMARK(BM_Peer_Read12Thumbs)->Unit(benchmark::kMicrosecond);

// ---- the OSD message ----------------------------------------------------------------------

void BM_OsdTextRasterise63(benchmark::State& state)
{
    host_osd_init();
    const std::string text(63, 'W');
    void* px = nullptr;
    int32_t w = 0, h = 0;
    for (auto _ : state) {
        host_osd_push(text.c_str(), 100000);  // marks the image for rasterising
        host_osd_image(&px, &w, &h);
        benchmark::DoNotOptimize(px);
    }
}
BENCHMARK(BM_OsdTextRasterise63)->Unit(benchmark::kMicrosecond);

void BM_Peer_Fill1016x24(benchmark::State& state)
{
    std::vector<uint32_t> px(1016 * 24);
    for (auto _ : state) {
        std::fill(px.begin(), px.end(), 0xFF202020u);
        benchmark::DoNotOptimize(px.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Peer_Fill1016x24)->Unit(benchmark::kMicrosecond);

// ---- one pass of the pause loop -------------------------------------------------------------

bool start_window(benchmark::State& state)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        state.SkipWithError("no SDL video");
        return false;
    }
    sdl_window = SDL_CreateWindow("Kestrovan", W, H, 0);
    if (!sdl_window || ensure_sw_sdl_present() != 0) {
        state.SkipWithError("no SDL renderer");
        return false;
    }
    // A held frame for the still present.
    std::vector<uint32_t> frame((size_t)320 * 240, 0xFF2040A0u);
    present_sw_image(frame.data(), 320, 240, 240, false, false);
    return true;
}

void stop_window()
{
    present_sw_shutdown();
    SDL_DestroyWindow(sdl_window);
    sdl_window = nullptr;
    SDL_Quit();
}

void BM_SaveStatePausePass(benchmark::State& state)
{
    SlotFolder folder;
    if (!start_window(state))
        return;
    host_osd_init();
    psx_savestate_menu_init();
    host_menus_reset_for_tests();
    savestate_menu_open = true;
    psx_savestate_menu_set_state(1, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(savestate_menu_host_pause_pass());
    host_menus_reset_for_tests();
    psx_savestate_menu_init();
    stop_window();
}
BENCHMARK(BM_SaveStatePausePass)->Unit(benchmark::kMicrosecond);

void BM_Peer_ClearAndPresent(benchmark::State& state)
{
    if (!start_window(state))
        return;
    for (auto _ : state) {
        SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
        SDL_RenderClear(sdl_renderer);
        SDL_RenderPresent(sdl_renderer);
    }
    stop_window();
}
BENCHMARK(BM_Peer_ClearAndPresent)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
