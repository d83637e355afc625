// Shared set-up of the widescreen engine tests: a GPU showing a 320 x 240
// display at VRAM (0, 0) through the software renderer, and the engine
// configured for a mode with every frame treated as gameplay.
#ifndef KESTROVAN_TESTS_GPU_WS_TEST_UTIL_H
#define KESTROVAN_TESTS_GPU_WS_TEST_UTIL_H

#include <cstdint>
#include <initializer_list>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"

namespace wstest {

inline uint32_t xy(int32_t x, int32_t y) { return ((uint32_t)y & 0x7FFu) << 16 | ((uint32_t)x & 0x7FFu); }

inline void gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words)
        gpu_write_gp0(w);
}

// 320-wide NTSC display at VRAM (0, 0), display on, drawing area over it;
// on the software renderer unless the caller keeps the active one.
inline void display_320(bool keep_backend = false)
{
    if (!keep_backend)
        gr_set_backend(GR_BACKEND_SOFTWARE);
    gpu_init();
    gpu_write_gp1(0x08000001u);                            // 320 wide, 15-bit, NTSC
    gpu_write_gp1(0x05000000u);                            // display start (0, 0)
    gpu_write_gp1(0x06000000u | 3168u << 12 | 608u);       // horizontal range: 320 pixels
    gpu_write_gp1(0x07000000u | 256u << 10 | 16u);         // 240 lines
    gpu_write_gp1(0x03000000u);                            // display on
    gp0({0xE3000000u, 0xE4000000u | 239u << 10 | 319u, 0xE5000000u});
}

// Mode with every frame judged gameplay (2D scenes forced wide).
inline void wide(int32_t num, int32_t den, int32_t mode, uint32_t anchor = 0, uint8_t hud_sprt = 0)
{
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(num, den, anchor, hud_sprt, mode);
}

inline uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }

// A native-wide 16:9 frame: a full-screen shaded backdrop, then three HUD
// boxes (left, centre, right), with the backdrop and HUD corners on.
inline void nw_backdrop_hud_scene()
{
    gpu_ws_set_nw_backdrop(1);
    gpu_ws_set_nw_hud_corners(1);
    wide(16, 9, 2);
    gp0({0x38000000u | rgb(200, 40, 40), xy(0, 0), rgb(40, 40, 200), xy(320, 0), rgb(40, 200, 40), xy(0, 240),
         rgb(200, 200, 40), xy(320, 240)});
    const uint32_t white = 0x28FFFFFFu;
    gp0({white, xy(8, 200), xy(40, 200), xy(8, 224), xy(40, 224)});
    gp0({white, xy(150, 10), xy(170, 10), xy(150, 20), xy(170, 20)});
    gp0({white, xy(280, 200), xy(312, 200), xy(280, 224), xy(312, 224)});
}

} // namespace wstest

#endif
