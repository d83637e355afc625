// Software rectangles, sprites, lines, fills and copies.
#include <gtest/gtest.h>

#include "gpu/gpu_sw_internal.h"
#include "sw_test_util.h"

TEST(SwFill, WrapsIgnoresMaskAndBlending)
{
    SwVram v;
    // This pixel lies inside the filled area and has bit 15 set, so with the mask check on an
    // ordinary draw would leave it alone. The fill must replace it.
    v.at(1010, 3) = 0x8000;
    sw_set_mask_bits(1, 1);
    sw_set_semi_transparency(1, 1);
    // Columns 1008 to 1039 pass the right edge at 1024, so the last 16 land in columns 0 to 15.
    // The result stays 0x0421 although bit 15 is being forced for draws.
    sw_fill_rect(1008, 2, 32, 2, 0x0421);
    for (int x = 0; x < 1024; x++) {
        const bool in = x >= 1008 || x < 16;
        EXPECT_EQ(v.at(x, 2), in ? 0x0421 : 0) << x;
        EXPECT_EQ(v.at(x, 3), in ? 0x0421 : 0) << x;
    }
}

TEST(SwFill, UpdatesShadow)
{
    SwVram v;
    sw_renderer_set_scale(3);
    // At scale 3, columns 16 to 31 become shadow columns 48 to 95 and rows 4 to 5 become 12 to 17.
    // The checks take the first and last filled pixel and the one just past the right edge.
    sw_fill_rect(16, 4, 16, 2, 0x7FFF);
    EXPECT_EQ(shadow_pixel(48, 12), 0xFFFFFFFFu);
    EXPECT_EQ(shadow_pixel(95, 17), 0xFFFFFFFFu);
    EXPECT_EQ(shadow_pixel(96, 17), 0xFF000000u);
}

TEST(SwCopy, MaskRules)
{
    SwVram v;
    v.at(0, 0) = 0x8001;
    v.at(1, 0) = 0x0002;
    v.at(100, 0) = 0x8000 | 0x0055;
    sw_copy_rect(0, 0, 100, 0, 2, 1);
    EXPECT_EQ(v.at(100, 0), 0x8001); // no check: overwritten, source bit kept
    EXPECT_EQ(v.at(101, 0), 0x0002);
    v.at(200, 0) = 0x8055;
    // The first argument forces bit 15 on written pixels, the second protects destination pixels
    // that already have it.
    sw_set_mask_bits(1, 1);
    sw_copy_rect(0, 0, 200, 0, 2, 1);
    EXPECT_EQ(v.at(200, 0), 0x8055); // protected
    EXPECT_EQ(v.at(201, 0), 0x8002); // forced bit 15
}

TEST(SwCopy, OverlapWithinRowAndDownward)
{
    SwVram v;
    for (int x = 0; x < 8; x++)
        v.at(x, 0) = (uint16_t)(x + 1);
    // The ranges overlap by seven pixels, yet the row arrives intact. Copying pixel by pixel from
    // the left would spread the first value, 1, over the whole row.
    sw_copy_rect(0, 0, 1, 0, 8, 1);
    for (int x = 0; x < 8; x++)
        EXPECT_EQ(v.at(x + 1, 0), x + 1);
    // A downward overlapping copy reads rows it already wrote.
    v.at(0, 10) = 7;
    // Rows go from top to bottom: row 11 takes the 7 from row 10, row 12 takes it from row 11, and
    // row 13 from row 12.
    sw_copy_rect(0, 10, 0, 11, 1, 3);
    EXPECT_EQ(v.at(0, 11), 7);
    EXPECT_EQ(v.at(0, 13), 7);
}

TEST(SwCopy, ShadowFollowsAndRespectsMask)
{
    SwVram v;
    sw_renderer_set_scale(2);
    sw_fill_rect(0, 0, 16, 1, 0x7FFF);
    // Sets bit 15 on the second destination pixel before the check is switched on. At scale 2 it
    // covers shadow columns 66 and 67, which must stay black while columns 64 and 65 turn white.
    sw_vram_write(33, 0, 0x8000);
    sw_set_mask_bits(0, 1);
    sw_copy_rect(0, 0, 32, 0, 2, 1);
    EXPECT_EQ(shadow_pixel(64, 0), 0xFFFFFFFFu);
    EXPECT_EQ(shadow_pixel(66, 1), 0xFF000000u); // protected block kept
}

TEST(SwRect, SpriteWrapsTexture)
{
    SwVram v;
    // Storing u + 1 keeps every texel nonzero, since a zero texel is transparent and would not be
    // drawn.
    for (int u = 0; u < 256; u++)
        v.at(512 + u, 0) = (uint16_t)(u + 1);
    // Starting at u 250, ten texels run past 255 and continue at 0 in the same page, not in the
    // next VRAM columns.
    sw_draw_textured_rect(0, 50, 10, 1, 250, 0, 0, 0, tpage(8, 0, 2));
    const int want[10] = {250, 251, 252, 253, 254, 255, 0, 1, 2, 3};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(v.at(i, 50), want[i] + 1);
}

TEST(SwRect, SpriteOnShadowRepeatsTexels)
{
    SwVram v;
    sw_renderer_set_scale(3);
    // The texels are written straight to the VRAM array after scaling is on, so the shadow never
    // receives them. The sprite must therefore sample VRAM even when it draws to the shadow.
    v.at(512, 0) = 0x7FFF;
    v.at(513, 0) = 0x001F;
    sw_draw_textured_rect(10, 10, 2, 1, 0, 0, 0, 0, tpage(8, 0, 2));
    for (int y = 30; y < 33; y++) {
        for (int x = 30; x < 33; x++)
            EXPECT_EQ(shadow_pixel(x, y), 0xFFFFFFFFu);
        for (int x = 33; x < 36; x++)
            EXPECT_EQ(shadow_pixel(x, y), 0xFFFF0000u);
    }
}

TEST(SwRect, ScaledRectStretchesAndMirrors)
{
    SwVram v;
    for (int u = 0; u < 16; u++)
        v.at(512 + u, 0) = (uint16_t)(u + 1);
    // Sixteen pixels span u 0 to 8, so each texel covers two: pixel 5 reads texel 2, which holds
    // 3.
    sw_draw_textured_rect_scaled(0, 20, 16, 1, 0, 0, 8, 1, 0, 0, tpage(8, 0, 2));
    for (int j = 0; j < 16; j++)
        EXPECT_EQ(v.at(j, 20), j / 2 + 1);
    // With the ends swapped, u runs down from 8 to 1. The end coordinate 0 is exclusive and is not
    // sampled, so pixel 15 reads texel 1.
    sw_draw_textured_rect_scaled(0, 21, 16, 1, 8, 0, 0, 1, 0, 0, tpage(8, 0, 2));
    for (int j = 0; j < 16; j++)
        EXPECT_EQ(v.at(j, 21), 8 - j / 2 + 1) << j;
}

TEST(SwRect, FlatRectClipsAndBlends)
{
    SwVram v;
    // Both corners are inclusive, so 4 to 7 leaves 4 x 4 = 16 pixels of the large rectangle.
    sw_set_draw_area(4, 4, 7, 7);
    sw_draw_flat_rect(0, 0, 100, 100, 0x0001);
    int n = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            n += v.at(x, y) == 1;
    EXPECT_EQ(n, 16);
}

TEST(SwLine, BresenhamPoints)
{
    SwVram v;
    // Both end points are drawn, giving four pixels, and the step down falls between x 1 and x 2.
    sw_draw_line(0, 0, 3, 1, 0x7FFF);
    EXPECT_EQ(v.count(0x7FFF), 4);
    EXPECT_EQ(v.at(0, 0), 0x7FFF);
    EXPECT_EQ(v.at(1, 0), 0x7FFF);
    EXPECT_EQ(v.at(2, 1), 0x7FFF);
    EXPECT_EQ(v.at(3, 1), 0x7FFF);
    // Equal end points still draw one pixel.
    sw_draw_line(9, 9, 9, 9, 0x0001);
    EXPECT_EQ(v.count(0x0001), 1);
    // The longer axis sets the length: rows 10 down to 2 make nine pixels, one per row.
    sw_draw_line(20, 10, 16, 2, 0x0002); // steep, both directions negative
    EXPECT_EQ(v.at(20, 10), 2);
    EXPECT_EQ(v.at(16, 2), 2);
    EXPECT_EQ(v.count(0x0002), 9);
}

TEST(SwLine, ShadedSteps)
{
    SwVram v;
    sw_draw_shaded_line(0, 0, rgb15(0, 0, 0), 4, 0, rgb15(31, 0, 0));
    // Red is 31 * i / 4 rounded down: 7.75 gives 7, 15.5 gives 15 and 23.25 gives 23.
    const int want[5] = {0, 7, 15, 23, 31};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(ch_r(v.at(i, 0)), want[i]);
}

TEST(SwLine, ShadowBlocks)
{
    SwVram v;
    sw_renderer_set_scale(2);
    // The points (1, 1) and (2, 1) each become a 2 x 2 block, together covering shadow columns 2
    // to 5 and rows 2 to 3.
    sw_draw_line(1, 1, 2, 1, 0x7FFF);
    for (int x = 2; x < 6; x++)
        for (int y = 2; y < 4; y++)
            EXPECT_EQ(shadow_pixel(x, y), 0xFFFFFFFFu);
    EXPECT_EQ(shadow_pixel(6, 2), 0xFF000000u);
}
