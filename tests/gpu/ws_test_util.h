// Shared set-up of the widescreen engine tests: a GPU showing a 320 x 240
// display at VRAM (0, 0) through the software renderer, and the engine
// configured for a mode with every frame treated as gameplay.
#ifndef KESTROVAN_TESTS_GPU_WS_TEST_UTIL_H
#define KESTROVAN_TESTS_GPU_WS_TEST_UTIL_H

#include <cstdint>
#include <initializer_list>

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "machine/gte_hooks.h"
#include "machine/pgxp.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/gpu_ws_present.h"

namespace wstest {

inline uint32_t xy(int32_t x, int32_t y) { return ((uint32_t)y & 0x7FFu) << 16 | ((uint32_t)x & 0x7FFu); }

inline void gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words)
        gpu_write_gp0(w);
}

// The engine's settings are written once by start-up and kept for the
// process (no init puts them back), so every test starts from the values
// start-up finds: mode 0, no sites, no gates, every option off.
inline void start_configuration()
{
    gpu_ws_test_set_present_native_43(-1);
    gpu_ws_test_set_precise_nclip_enabled(-1);
    gpu_ws_configure(4, 3, 0, 0, 0);
    gpu_ws_set_full_2d(0);
    gpu_ws_set_clear_reveal(0);
    gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
    gpu_ws_set_netplay_local_viewport(0, 0);
    gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    gpu_ws_set_slti_lower_cull_sites(nullptr, 0);
    gpu_ws_set_negsub_cull_sites(nullptr, 0);
    gpu_ws_set_vxrange_cull_sites(nullptr, 0);
    gpu_ws_set_depth_cull_sites(nullptr, 0);
    gpu_ws_set_plane_nx_sites(nullptr, 0);
    gpu_ws_set_xclip_load_sites(nullptr, 0);
    gpu_ws_set_cull_keep_sites(nullptr, nullptr, nullptr, 0);
    gpu_ws_set_signed_x_bound_sites(nullptr, nullptr, 0);
    const int32_t w_imms[] = {320, 321}, h_imms[] = {224, 241};
    gpu_ws_set_cull_imms(w_imms, 2, h_imms, 2);
    gpu_ws_set_auto_hooks(0, 0);
    gpu_ws_set_margin_override(-1);
    gpu_ws_set_cull_guard_pixels(0);
    gpu_ws_set_activation_guard_pixels(0);
    gpu_ws_set_gte_game_mode(0);
    gpu_ws_set_precise_nclip(0);
    gpu_ws_set_angle_sites(nullptr, nullptr, 0);
    gpu_ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0,
                           nullptr, nullptr, nullptr);
    gpu_ws_set_auto_ui_squash(0);
    gpu_ws_set_nw_hud_corners(0);
    gpu_ws_set_nw_left_hud_packet_range(0, 0);
    gpu_ws_set_nw_hud_tag_rects(0);
    psx_ws_set_backdrop_sites(nullptr, 0);
    gpu_ws_set_nw_backdrop(0);
    gpu_ws_set_nw_flat_backdrop(0);
    gpu_ws_set_nw_phase_backdrop(0);
    gpu_ws_set_nw_textured_edges(0, 0);
    gpu_ws_bg2d_configure(0x800971F8u, 0x800A21B8u, 0x800CD338u, 0x8008EC10u, 64, 3, 84, 1000);
    gpu_ws_bg2d_set_parent_links(1);
    gpu_ws_qrn6_set_freshfix(1);
    gpu_ws_census_set(1);
    g_ws_bd_margin = 0;
    g_dbg_mode = 0;
    g_dbg_lo = g_dbg_hi = 0;
    g_dbg_clut = 0;
    gpu_texture_correction_set(0);
    gte_geometry_correction_set(0);
    gte_set_display_aspect(0, 0);
    pgxp_set_enabled(0);
    // Setting the scale (start-up's is 1) also frees the wide surfaces.
    sw_renderer_set_scale(1);
}

// Each test starts from start-up's settings and leaves them so.
class WsFixture : public ::testing::Test {
protected:
    void SetUp() override { start_configuration(); }
    void TearDown() override { start_configuration(); }
};

// 320-wide NTSC display at VRAM (0, 0), display on, drawing area over it;
// on the software renderer unless the caller keeps the active one.
inline void display_320(bool keep_backend = false)
{
    start_configuration();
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
