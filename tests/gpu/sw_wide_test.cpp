// Software wide surfaces: lifecycle by key, clears, conversion, and every
// primitive drawn on the current surface too.
#include <gtest/gtest.h>

#include "gpu/gpu_sw_internal.h"
#include "sw_test_util.h"

// These tests cover the extra-wide 32-bit surfaces that are drawn alongside VRAM. Configuring sets
// the width and margin, a VRAM column serves as the key that selects or creates a surface, and
// primitives then land in VRAM and on the current surface. Display and dump calls find a surface
// by the same key and return the number of pixels, or 0 when they have nothing to give.
TEST(SwWide, ConfigureOffFreesAndZeroes)
{
    SwVram v;
    sw_wide_configure(400, 40);
    ASSERT_NE(sw_wide_set_target(0), nullptr);
    // Width 0 turns the feature off, and the margin of 8 passed with it must be dropped too. Empty
    // slots hold base -1 because 0 is a valid key.
    sw_wide_configure(0, 8);
    EXPECT_EQ(sw_wide_width(), 0);
    EXPECT_EQ(swr::g_wide_off, 0);
    EXPECT_EQ(swr::g_wide_cur, nullptr);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(swr::g_wide_surf[i], nullptr);
        EXPECT_EQ(swr::g_wide_base[i], -1);
    }
}

TEST(SwWide, MarginChangeKeepsContentWidthChangeDropsIt)
{
    SwVram v;
    sw_wide_configure(400, 40);
    sw_wide_clear(0, 0, 1, 0x7FFF);
    // Only the margin differs, so the white line must survive. The later change to 420 alters the
    // size of the surface and discards it.
    sw_wide_configure(400, 30);
    uint32_t row[400];
    EXPECT_EQ(sw_render_wide_display(row, sizeof row, 0, 0, 1), 400);
    EXPECT_EQ(row[399], 0xFFFFFFFFu);
    sw_wide_configure(420, 30);
    EXPECT_EQ(sw_render_wide_display(row, sizeof row, 0, 0, 1), 0);
}

TEST(SwWide, FourKeysAtMost)
{
    SwVram v;
    sw_wide_configure(400, 40);
    for (int key : {0, 320, 640, 960})
        EXPECT_NE(sw_wide_set_target(key), nullptr);
    // All four slots are taken, so the fifth key gets no surface, though it is still recorded as
    // the current base. Drawing must cope with the null surface and reach VRAM.
    EXPECT_EQ(sw_wide_set_target(1024), nullptr);
    EXPECT_EQ(swr::g_wide_cur_base, 1024);
    sw_draw_flat_rect(0, 0, 4, 4, 0x1234); // VRAM only
    EXPECT_EQ(v.at(3, 3), 0x1234);
}

TEST(SwWide, UnknownKeyDisplaysNothing)
{
    SwVram v;
    sw_wide_configure(400, 40);
    // The 7 is a marker that shows the buffer was left alone.
    uint32_t row[400] = {7};
    EXPECT_EQ(sw_render_wide_display(row, sizeof row, 320, 0, 1), 0);
    EXPECT_EQ(row[0], 7u);
}

TEST(SwWide, ClearMargins)
{
    SwVram v;
    sw_wide_configure(400, 0);
    // With a margin of 0 there are no side columns, so even the mask for both sides clears
    // nothing.
    sw_wide_clear_margins(0, 0, 1, 0x7FFF, 3);
    uint32_t row[400];
    ASSERT_EQ(sw_render_wide_display(row, sizeof row, 0, 0, 1), 400);
    for (uint32_t p : row)
        EXPECT_EQ(p, 0xFF000000u);
    sw_wide_configure(400, 40);
    // Mask 2 selects the right side only, columns 360 to 399.
    sw_wide_clear_margins(0, 0, 1, 0x7FFF, 2);
    ASSERT_EQ(sw_render_wide_display(row, sizeof row, 0, 0, 1), 400);
    EXPECT_EQ(row[0], 0xFF000000u);
    EXPECT_EQ(row[359], 0xFF000000u);
    EXPECT_EQ(row[360], 0xFFFFFFFFu);
    EXPECT_EQ(row[399], 0xFFFFFFFFu);
}

TEST(SwWide, DumpNeedsFullCapacity)
{
    SwVram v;
    sw_renderer_set_scale(2);
    sw_wide_configure(100, 10);
    sw_wide_clear(0, 0, 512, 0x001F);
    // At scale 2 the dump is 200 by 1024 pixels. A buffer one pixel short must give 0 and leave w
    // and h as they were.
    std::vector<uint32_t> out(200 * 1024);
    int32_t w = 0, h = 0;
    EXPECT_EQ(sw_wide_dump_full(out.data(), 200 * 1024 - 1, &w, &h, 0), 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(sw_wide_dump_full(out.data(), 200 * 1024, &w, &h, 0), 200 * 1024);
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 1024);
    EXPECT_EQ(out[200 * 1024 - 1], 0xFFFF0000u);
}

TEST(SwWide, PrimitivesLandShiftedByMargin)
{
    SwVram v;
    sw_wide_configure(400, 40);
    sw_wide_set_target(320); // VRAM column 320 is surface column 40
    sw_draw_flat_triangle(310, 0, 330, 0, 310, 20, 0x7FFF);
    sw_draw_line(300, 30, 302, 30, 0x001F);
    uint32_t row[400];
    sw_render_wide_display(row, sizeof row, 320, 0, 1);
    // A surface column is x - 320 + 40. The top row covers VRAM 310 to 329, which becomes 30 to
    // 49; 330 is the excluded edge.
    EXPECT_EQ(row[29], 0xFF000000u);
    EXPECT_EQ(row[30], 0xFFFFFFFFu); // VRAM x 310, left of the 4:3 area
    EXPECT_EQ(row[49], 0xFFFFFFFFu);
    EXPECT_EQ(row[50], 0xFF000000u);
    sw_render_wide_display(row, sizeof row, 320, 30, 1);
    EXPECT_EQ(row[20], 0xFFFF0000u);
    // Lines include both end points, so column 22 is drawn as well.
    EXPECT_EQ(row[22], 0xFFFF0000u);
}

TEST(SwWide, FullScreenFlatRectFillsMargins)
{
    SwVram v;
    sw_wide_configure(400, 40);
    sw_wide_set_target(0);
    // The rectangle spans the full 320 columns, so on the surface it is stretched over both
    // margins, whereas an ordinary primitive is only shifted.
    sw_draw_flat_rect(0, 0, 320, 2, 0x03E0);
    uint32_t row[400];
    sw_render_wide_display(row, sizeof row, 0, 1, 1);
    for (uint32_t p : row)
        EXPECT_EQ(p, 0xFF00FF00u);
}
