/*
 * Drives the emulated GPU with raw GP0 and GP1 words and puts the SDL window, the presenter and
 * the host settings into a known state for a test. gpu_display comes before any drawing, because
 * it resets the GPU and opens the drawing area that gpu_rect is clipped to; draw_test_scene builds
 * on both drawing helpers. sdl_start and sdl_stop share the global sdl_window and each shut the
 * presenter down first. Results come back as screenshot files for the golden comparison and as
 * latency stamps parsed from the ring's JSON.
 */
#include "present_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "golden_picture.h"
#include "gpu/gpu.h"
#include "host/boot.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/present_sw.h"
#include "host/start_options.h"
#include "machine/latency_ring.h"
#include "host/runtime_paths.h"
#include "overlays/host_osd.h"
#include "platform/sdl_render.h"
#include "test_files.h"

namespace kvh {

ProgramFolder::ProgramFolder() : dir_(kvtest::make_temp_dir("program"))
{
    runtime_paths_set_module_path_for_tests((dir_ + "/kestrovan").c_str());
}

ProgramFolder::~ProgramFolder()
{
    // The path is changed before the tree is removed, so it does not name a deleted folder in
    // between.
    runtime_paths_set_module_path_for_tests(nullptr);
    kvtest::remove_tree(dir_);
}

// Swaps red and blue, since GPU command words keep red in the low byte: 0x2040A0 becomes 0xA04020.
// Channels stay eight bits wide.
static uint32_t bgr15(uint32_t rgb)
{
    return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
}

void gpu_display(const Display& d)
{
    gpu_init();
    gpu_write_gp1(0x08000000u | d.mode);
    // The horizontal range is 0xC60 - 0x260 = 2560 video clocks: 320 pixels at 8 clocks each, or
    // 640 at 4.
    gpu_write_gp1(0x06000000u | 0xC60u << 12 | 0x260u);
    gpu_write_gp1(0x07000000u | d.y2 << 10 | d.y1);
    gpu_write_gp1(0x05000000u | d.vram_y << 10 | d.vram_x);
    // Bit 0 of this command turns the display off, so the flag is inverted.
    gpu_write_gp1(0x03000000u | (d.enabled ? 0u : 1u));
    gpu_write_gp0(0xE3000000u);
    // Opens the drawing area to all of VRAM, with a zero offset next, so rectangle coordinates are
    // VRAM coordinates.
    gpu_write_gp0(0xE4000000u | 511u << 10 | 1023u);
    gpu_write_gp0(0xE5000000u);
}

void gpu_fill(int x, int y, int w, int h, uint32_t rgb)
{
    gpu_write_gp0(0x02000000u | bgr15(rgb));
    // x and y share one word, so x must not be negative: its sign bits would overwrite y.
    gpu_write_gp0((uint32_t)y << 16 | (uint32_t)x);
    gpu_write_gp0((uint32_t)h << 16 | (uint32_t)w);
}

void gpu_rect(int x, int y, int w, int h, uint32_t rgb)
{
    gpu_write_gp0(0x60000000u | bgr15(rgb));
    gpu_write_gp0((uint32_t)y << 16 | (uint32_t)x);
    gpu_write_gp0((uint32_t)h << 16 | (uint32_t)w);
}

void draw_test_scene(int w, int h)
{
    gpu_fill(0, 0, 640, 480, 0x2040A0);
    gpu_rect(8, 8, w / 4, h / 5, 0xE02020);
    gpu_rect(w - w / 3, h - h / 4, w / 3 - 4, h / 4 - 4, 0x20E040);
    // The white pixel and the yellow bottom row sit on the picture's very edge, where a crop or
    // shift of one pixel shows.
    gpu_rect(w - 1, 0, 1, 1, 0xFFFFFF);
    gpu_rect(0, h - 1, w, 1, 0xF0F000);
}

void sdl_start(int w, int h, const char* driver)
{
    present_sw_shutdown(); // no presenter of an earlier window
    // Must precede SDL_Init, which chooses the video driver.
    setenv("SDL_VIDEODRIVER", driver, 1);
    // A failed ASSERT leaves only this function; the calling test runs on unless it checks for the
    // failure.
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    sdl_window = SDL_CreateWindow("Kestrovan", w, h, 0);
    ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
}

void sdl_stop()
{
    present_sw_shutdown();
    if (sdl_window)
        SDL_DestroyWindow(sdl_window);
    sdl_window = nullptr;
    SDL_Quit();
}

void quiet_presentation()
{
    // Start-up's settings and presentation state, whatever ran before.
    module_settings_reset();
    host_reset_for_boot();
    g_headless = 0;
    host_frame_test_set_turbo_held(0);
    g_frame_period_ms = 0.0;  // uncapped: frames do not wait
    g_video_aa = false;       // nearest sampling: exact pictures
    g_video_scale = 1;
    host_osd_init();          // no message or volume bar left over the picture
}

std::vector<uint32_t> load_png(const std::string& path, int* w, int* h) { return kvtest::load_png_argb(path, w, h); }

void expect_golden(const std::string& name, const std::string& shot_path)
{
    int w = 0, h = 0;
    const std::vector<uint32_t> actual = load_png(shot_path, &w, &h);
    ASSERT_FALSE(actual.empty()) << "no screenshot at " << shot_path;
    kvtest::expect_golden_png(std::string(KV_TEST_DATA_DIR) + "/present/" + name + ".png", name, actual.data(), w, h);
}

LatencyStamps newest_latency_stamps()
{
    LatencyStamps st;
    char json[512];
    EXPECT_GT(latency_ring_dump_json(json, sizeof json, 1), 0);
    st.json = json;
    unsigned long long f = 0;
    // Fields must come in this order. Parsing stops at the first mismatch, so later stamps keep
    // their -1, and a count below five fails the test.
    const int got = std::sscanf(json, "[{\"f\":%llu,\"input\":%lf,\"paced\":%lf,\"swap_begin\":%lf,\"swap_end\":%lf}",
                                &f, &st.input, &st.paced, &st.begin, &st.end);
    if (got != 5)
        ADD_FAILURE() << "latency ring: " << json;
    return st;
}

} // namespace kvh
