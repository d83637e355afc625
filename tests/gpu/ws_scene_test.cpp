// Whole-path widescreen scenes: a native-wide frame through the GP0 port
// and the software renderer's wide surface, fixed by a golden checksum
// (tests/data/ws/ws_scenes.txt, with a PNG of each scene beside it; a
// failing scene writes "<name>.actual.png" into the failure folder),
// and squash mode's projection and HUD squash.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "machine/memory.h"
#include "gpu/gpu_ws_present.h"
#include "machine/cpu_state.h"
#include "machine/gte.h"
#include "machine/gte_hooks.h"
#include "machine/psx_cycles.h"
#include "case_names.h"
#include "golden_picture.h"
#include "png_writer.h"
#include "recording_backend.h"
#include "ws_test_util.h"

using namespace wstest;

class WsScene : public wstest::WsFixture {};

namespace {

void check_picture(const char* name, const std::vector<uint32_t>& px, int w, int h)
{
    kvtest::expect_golden_picture(std::string(KV_TEST_DATA_DIR) + "/ws/ws_scenes.txt", name, px.data(), w, h);
}

} // namespace

TEST_F(WsScene, NativeWideBackdropFillsTheMarginsAndHudMovesOut)
{
    display_320();
    nw_backdrop_hud_scene();
    ASSERT_EQ(ws_nw_present_width(), 426);

    const int W = 426, H = 240;
    std::vector<uint32_t> px((size_t)W * H);
    ASSERT_EQ(gr_render_wide_display(px.data(), W * 4, 0, 0, H), W * H);
    auto at = [&](int x, int y) { return px[(size_t)y * W + (size_t)x]; };
    EXPECT_NE(at(0, 120), 0xFF000000u);     // left margin filled by the backdrop
    EXPECT_NE(at(W - 1, 120), 0xFF000000u); // right margin too
    EXPECT_EQ(at(8, 210), 0xFFFFFFFFu);     // left HUD moved out by 53
    EXPECT_NE(at(8 + 53 + 20, 210), 0xFFFFFFFFu);
    EXPECT_EQ(at(160 + 53, 15), 0xFFFFFFFFu); // centre HUD stays
    EXPECT_EQ(at(280 + 106, 210), 0xFFFFFFFFu);
    EXPECT_NE(at(280 + 53 + 10, 210), 0xFFFFFFFFu);
    check_picture("nw_backdrop_hud", px, W, H);
}

TEST_F(WsScene, SquashProjectsAtThreeQuarters)
{
    display_320(); // a 24-bit picture would be presented 4:3, unsquashed
    wide(16, 9, 1);
    gte_set_display_aspect(16, 9);
    psx_cycles_reset_for_boot();
    CPUState cpu;
    std::memset(&cpu, 0, sizeof cpu);
    cpu.pending_load_reg = PSX_NO_REG;
    uint32_t* c = cpu.cop2_ctrl;
    c[0] = 0x1000;
    c[2] = 0x1000;
    c[4] = 0x1000; // identity rotation
    c[7] = 0x200;  // TRZ
    c[26] = 0x200; // H
    c[24] = 160u << 16;
    c[25] = 120u << 16;
    cpu.cop2_data[0] = (uint16_t)64 | (uint32_t)(uint16_t)-32 << 16;
    cpu.cop2_data[1] = 0;
    gte_execute(&cpu, 0x0180001u | 1u << 19); // RTPS
    EXPECT_EQ((int16_t)(cpu.cop2_data[14] & 0xFFFFu), 160 + 48);
    EXPECT_EQ((int16_t)(cpu.cop2_data[14] >> 16), 120 - 32);
}

TEST_F(WsScene, SquashHudSpritesAboutTheirAnchors)
{
    kvtest::gpu_start_recording();
    gpu_write_gp1(0x08000001u);
    gpu_write_gp1(0x06000000u | 3168u << 12 | 608u);
    kvtest::gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u});
    wide(16, 9, 1, 0, 1);
    kvtest::g_calls.clear();
    // 16 x 16 textured sprites at the left edge, the centre and the right.
    kvtest::gp0({0x7C808080u, xy(10, 100), 0u});
    kvtest::gp0({0x7C808080u, xy(152, 100), 0u});
    kvtest::gp0({0x7C808080u, xy(300, 100), 0u});
    const auto rects = kvtest::calls_starting("tex_rect_scaled");
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(rects[0].rfind("tex_rect_scaled 8 100 12 16 ", 0), 0u) << rects[0];
    EXPECT_EQ(rects[1].rfind("tex_rect_scaled 154 100 12 16 ", 0), 0u) << rects[1];
    EXPECT_EQ(rects[2].rfind("tex_rect_scaled 305 100 12 16 ", 0), 0u) << rects[2];
}

TEST_F(WsScene, TaggedBackdropIsStretchedAcrossTheWideSurface)
{
    display_320();
    const uint32_t anchor = 0x80010000u, packet = 0x80020000u;
    wide(16, 9, 2, anchor);
    CPUState cpu;
    std::memset(&cpu, 0, sizeof cpu);
    cpu.read_word = psx_read_word;
    cpu.gpr[4] = packet;
    psx_ws_sprite_tag(&cpu);
    // A flat rectangle over the left half of the 4:3 area, sent from the
    // tagged packet (its command follows the header word).
    const uint32_t words[3] = {0x600000FFu, xy(0, 100), 10u << 16 | 160u};
    for (uint32_t k = 0; k < 3; k++) {
        gpu_set_gp0_source(packet + 4 + 4 * k);
        gpu_write_gp0(words[k]);
    }
    uint32_t row[426];
    ASSERT_EQ(gr_render_wide_display(row, sizeof row, 0, 105, 1), 426);
    // Stretched about the centre by 426/320: [-53, 160) lands on [0, 213).
    EXPECT_EQ(row[0], 0xFFFF0000u);
    EXPECT_EQ(row[212], 0xFFFF0000u);
    EXPECT_EQ(row[213], 0xFF000000u);
}

// Native-wide HUD corners: which primitives in the right third move out by
// the margin. Without a sprite anchor every one does. With one, the game
// marks its own HUD: triangles, quads and lines keep their place, while
// rectangles and sprites still move unless they are tagged (and tagged
// rectangles are not asked to move too).
struct HudShiftCase {
    std::string name;
    std::vector<uint32_t> words;
    std::string drawn; // the start of the drawing call, with x, x + 20 and x + 16 for its "%d"s
    bool rect;         // a rectangle or sprite
    bool anchor;
    bool tagged; // sent from the packet the game tags (a tag only holds with an anchor set)
    bool tag_rects;
};
void PrintTo(const HudShiftCase& c, std::ostream* os) { *os << c.name; }

class WsHudShift : public wstest::WsFixture, public ::testing::WithParamInterface<HudShiftCase> {};

std::vector<HudShiftCase> hud_shift_cases()
{
    struct Kind {
        const char* name;
        std::vector<uint32_t> words;
        const char* drawn;
        bool rect;
    };
    const Kind kinds[] = {
        {"rectangle", {0x600000FFu, xy(280, 100), 10u << 16 | 30u}, "flat_rect %d 100 30 10 ", true},
        {"sprite", {0x7C808080u, xy(280, 100), 0u}, "tex_rect %d 100 16 16 ", true},
        {"triangle", {0x200000FFu, xy(280, 100), xy(300, 100), xy(296, 120)}, "flat_tri %d 100 %d 100 %d 120 ", false},
        {"quad", {0x280000FFu, xy(280, 100), xy(300, 100), xy(280, 120), xy(296, 118)},
         "flat_tri %d 120 %d 100 %d 118 ", false},
        {"shaded quad", {0x380000FFu, xy(280, 100), 0xFFu, xy(300, 100), 0xFFu, xy(280, 120), 0xFFu, xy(296, 118)},
         "gouraud_tri %d 120 ", false},
        {"textured quad", {0x2C808080u, xy(280, 100), 0u, xy(296, 100), 0x10u, xy(280, 116), 0x1000u, xy(296, 116),
                           0x1010u},
         "tex_rect %d 100 16 16 ", false},
        {"line", {0x400000FFu, xy(280, 100), xy(300, 100)}, "line %d 100 %d 100 ", false},
    };
    std::vector<HudShiftCase> out;
    for (const Kind& k : kinds)
        for (const bool anchor : {false, true})
            for (const bool tagged : {false, true})
                for (const bool tag_rects : {false, true}) {
                    std::string name = k.name;
                    name += anchor ? " anchor" : " no anchor";
                    name += tagged ? " tagged" : " untagged";
                    name += tag_rects ? " tag rects" : "";
                    out.push_back({name, k.words, k.drawn, k.rect, anchor, tagged, tag_rects});
                }
    return out;
}

TEST_P(WsHudShift, RightThirdMovesOutByTheMargin)
{
    const HudShiftCase& c = GetParam();
    kvtest::gpu_start_recording();
    display_320(true);
    kvtest::gp0({0xE4000000u | 511u << 10 | 1023u});
    const uint32_t anchor = 0x80010000u, packet = 0x80020000u, other = 0x80030000u;
    gpu_ws_set_nw_hud_corners(1);
    gpu_ws_set_nw_hud_tag_rects(c.tag_rects);
    wide(16, 9, 2, c.anchor ? anchor : 0u);
    CPUState cpu;
    std::memset(&cpu, 0, sizeof cpu);
    cpu.read_word = psx_read_word;
    cpu.gpr[4] = packet;
    psx_ws_sprite_tag(&cpu);
    kvtest::g_calls.clear();
    // The command follows the packet's header word.
    const uint32_t source = c.tagged ? packet : other;
    for (size_t k = 0; k < c.words.size(); k++) {
        gpu_set_gp0_source(source + 4 + 4 * (uint32_t)k);
        gpu_write_gp0(c.words[k]);
    }
    const bool moves = c.rect ? !(c.anchor && c.tagged && !c.tag_rects) : !c.anchor;
    const int32_t x = moves ? 280 + 53 : 280;
    const std::vector<std::string> calls = kvtest::g_calls;
    ASSERT_FALSE(calls.empty());
    char expect[96];
    std::snprintf(expect, sizeof expect, c.drawn.c_str(), x, x + 20, x + 16);
    EXPECT_EQ(calls.back().rfind(expect, 0), 0u) << calls.back() << " (expected " << expect << ")";
}

INSTANTIATE_TEST_SUITE_P(Kinds, WsHudShift, ::testing::ValuesIn(hud_shift_cases()), kvtest::CaseName());
