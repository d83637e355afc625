// Software triangles: the console's coverage rule, Gouraud and textured
// interpolation, the one-triangle flags and the shadow mapping.
#include <gtest/gtest.h>

#include <algorithm>

#include "gpu/gpu_sw_internal.h"
#include "sw_test_util.h"

// These tests draw small triangles and compare VRAM, and in places the scaled shadow, with results
// worked out by hand. Flat triangles settle which pixels are covered, and the shaded and textured
// ones then rely on that rule to predict exact spans. Precise and perspective data are set just
// before a draw and apply to that one triangle, so the tests also check that the valid flags are
// back to zero afterwards. Textures are written into VRAM from column 512 on and sampled through
// tpage(8, 0, 2).
TEST(SwTriangle, CoverageTopLeftInclusive)
{
    SwVram v;
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x7FFF);
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 6; x++)
            EXPECT_EQ(v.at(x, y) == 0x7FFF, y < 4 && x < 4 - y) << x << "," << y;
}

TEST(SwTriangle, SharedEdgeDrawnOnce)
{
    SwVram v;
    sw_set_semi_transparency(1, 1); // additive: a pixel drawn twice shows 2
    // Each row holds four vertices. The draws below use vertices 0, 1, 2 and then 1, 2, 3, so the
    // edge from 1 to 2 is the shared one.
    const int quads[][8] = {{3, 2, 40, 7, 11, 33, 37, 29}, {0, 0, 17, 0, 0, 17, 17, 17}, {5, 1, 30, 3, 2, 25, 29, 31}};
    for (const auto& q : quads) {
        // The test touches v.px directly, so it syncs the rasteriser before refilling the pixels
        // and again before scanning them. Keep both calls.
        sw_raster_sync();
        std::fill(v.px.begin(), v.px.end(), 0);
        sw_draw_flat_triangle(q[0], q[1], q[2], q[3], q[4], q[5], rgb15(1, 0, 0));
        sw_draw_flat_triangle(q[2], q[3], q[4], q[5], q[6], q[7], rgb15(1, 0, 0));
        sw_raster_sync();
        // Red 1 is the word 1, and additive blending turns a second hit into 2. Pixels outside the
        // quad stay 0, so only the upper bound is checked.
        for (uint16_t p : v.px)
            EXPECT_LE(p, 1);
    }
}

TEST(SwTriangle, DegenerateDrawsNothingAndClearsFlags)
{
    SwVram v;
    sw_draw_flat_triangle(0, 5, 10, 5, 20, 5, 0x7FFF);
    EXPECT_EQ(v.count(0), 1024 * 512);
    sw_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
    sw_set_perspective_triangle(1, 1, 1, 1);
    // The vertices lie on the line y = x, so nothing is drawn, yet the draw must still use up both
    // flags. Otherwise the next triangle would inherit vertices and weights meant for this one.
    sw_draw_textured_triangle(0, 0, 0, 0, 5, 5, 0, 0, 10, 10, 0, 0, 0, 0, tpage(0, 0, 2));
    EXPECT_EQ(swr::g_precise_valid, 0);
    EXPECT_EQ(swr::g_perspective_valid, 0);
}

TEST(SwTriangle, ClipToDrawingArea)
{
    SwVram v;
    sw_set_draw_area(2, 3, 5, 6);
    // The triangle covers far more than the area, so clipping alone decides the result. Both
    // corners of the area are inclusive: columns 2 to 5 and rows 3 to 6, 16 pixels.
    sw_draw_flat_triangle(-50, -50, 100, -50, -50, 100, 0x1234);
    for (int y = 0; y < 12; y++)
        for (int x = 0; x < 12; x++)
            EXPECT_EQ(v.at(x, y) == 0x1234, x >= 2 && x <= 5 && y >= 3 && y <= 6);
}

TEST(SwTriangle, GouraudRowStopsShortOfRightColour)
{
    SwVram v;
    // Left column red 0, right column red 31 at x = 8: x 0..7 drawn.
    sw_draw_gouraud_triangle(0, 0, rgb15(0, 0, 0), 8, 0, rgb15(31, 0, 0), 0, 8, rgb15(0, 0, 0));
    sw_draw_gouraud_triangle(8, 0, rgb15(31, 0, 0), 8, 8, rgb15(31, 0, 0), 0, 8, rgb15(0, 0, 0));
    // Row 0: w = 8, pixel 7 has t = 7/8: 31 * 0.875 = 27.
    EXPECT_EQ(ch_r(v.at(7, 0)), 27);
    EXPECT_EQ(ch_r(v.at(0, 0)), 0);
    // Column 8 is the right edge and is not drawn, so the full red of 31 never appears in the row.
    EXPECT_EQ(v.at(8, 0), 0);
}

TEST(SwTriangle, TexturedAffineMapsTexels)
{
    SwVram v;
    // Blue is fixed at 1 so that texel (0, 0) is not the word 0, which counts as transparent and
    // would leave a hole.
    for (int u = 0; u < 16; u++)
        for (int t = 0; t < 16; t++)
            v.at(512 + u, t) = rgb15(u, t, 1);
    // The two triangles form a 16 by 16 square with u = x and v = y - 100, so every pixel should
    // receive exactly its own texel.
    sw_draw_textured_triangle(0, 100, 0, 0, 16, 100, 16, 0, 0, 116, 0, 16, 0, 0, tpage(8, 0, 2));
    sw_draw_textured_triangle(16, 100, 16, 0, 16, 116, 16, 16, 0, 116, 0, 16, 0, 0, tpage(8, 0, 2));
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            EXPECT_EQ(v.at(x, 100 + y), rgb15(x, y, 1)) << x << "," << y;
}

TEST(SwTriangle, ShadedTexturedModulation)
{
    SwVram v;
    v.at(512, 0) = rgb15(20, 8, 4);
    const struct {
        uint32_t col;
        int raw;
        uint16_t out;
    } cases[] = {{0x808080, 0, rgb15(20, 8, 4)}, {0xFFFFFF, 0, rgb15(31, 15, 7)}, {0x000000, 0, 0}, {0x000000, 1, rgb15(20, 8, 4)}};
    for (const auto& c : cases) {
        // The fill differs from every expected result. In the black case a 0 therefore proves the
        // pixel was written, because transparency depends on the texel and not on the modulated
        // colour.
        v.at(0, 50) = 0x1111;
        // With the right and bottom edges excluded, this triangle covers the single pixel (0, 50).
        // A colour of 0x80 leaves the texel as it is; 0xFF nearly doubles it, so red 20 clamps to
        // 31 while 8 becomes 15 and 4 becomes 7. Raw mode ignores the colour.
        sw_draw_shaded_textured_triangle(0, 50, 0, 0, c.col, 1, 50, 0, 0, c.col, 0, 51, 0, 0, c.col, 0, 0,
                                         tpage(8, 0, 2), c.raw);
        EXPECT_EQ(v.at(0, 50), c.out) << std::hex << c.col;
    }
}

TEST(SwTriangle, PerspectiveCorrectUsesWeights)
{
    SwVram v;
    for (int u = 0; u < 64; u++)
        v.at(512 + u, 0) = (uint16_t)(u + 1);
    // Equal weights are affine.
    sw_set_perspective_triangle(1, 1.0f, 1.0f, 1.0f);
    sw_draw_textured_triangle(0, 0, 0, 0, 64, 0, 64, 0, 0, 2, 0, 0, 0, 0, tpage(8, 0, 2));
    // Texel u holds u + 1, so 33 means u = 32, the affine midpoint of the 64-pixel row.
    EXPECT_EQ(v.at(32, 0), 33);
    // Far right vertex: its texels are compressed toward the right.
    sw_set_perspective_triangle(1, 1.0f, 0.25f, 1.0f);
    sw_draw_textured_triangle(0, 4, 0, 0, 64, 4, 64, 0, 0, 6, 0, 0, 0, 0, tpage(8, 0, 2));
    // Dividing interpolated u by interpolated weight gives 64 * 0.5 * 0.25 / (0.5 + 0.5 * 0.25) =
    // 12.8 at the middle, far below the affine 32.
    EXPECT_LT(v.at(32, 4), 33);
    EXPECT_EQ(swr::g_perspective_valid, 0);
}

TEST(SwTriangle, ShadowUsesPreciseVertices)
{
    SwVram v;
    sw_renderer_set_scale(2);
    // Precise x 1.5 -> shadow column R(3.0) = 3; without precise it would be 2.
    sw_set_precise_triangle(1, 0x00018000, 0, 0x000A0000, 0, 0x00018000, 0x00080000);
    // The integer vertices still start at x = 1 and decide VRAM, while the shadow takes its edge
    // from the 16.16 values, where 0x00018000 is 1.5.
    sw_draw_flat_triangle(1, 0, 10, 0, 1, 8, 0x7FFF);
    EXPECT_EQ(shadow_pixel(2, 0), 0xFF000000u);
    EXPECT_EQ(shadow_pixel(3, 0), 0xFFFFFFFFu);
    EXPECT_EQ(v.at(1, 0), 0x7FFF);
    EXPECT_EQ(swr::g_precise_valid, 0);
}

TEST(SwTriangle, ShadowAgreesWithVramAtScales)
{
    for (int s : {2, 4}) {
        SwVram v;
        sw_renderer_set_scale(s);
        sw_draw_flat_triangle(0, 0, 8, 0, 0, 8, rgb15(5, 6, 7));
        // All three corners have the same red, so interpolation at another scale cannot change the
        // colour and only coverage is compared.
        sw_draw_gouraud_triangle(8, 0, rgb15(31, 0, 0), 8, 8, rgb15(31, 0, 0), 0, 8, rgb15(31, 0, 0));
        for (int y = 0; y < 9; y++)
            for (int x = 0; x < 9; x++) {
                uint32_t native[1];
                // A display of one pixel serves as the colour converter, giving the VRAM value in
                // the shadow's format.
                sw_render_display(native, 4, x, y, 1, 1);
                // The block's top-left shadow pixel lies on the VRAM pixel's grid.
                EXPECT_EQ(shadow_pixel(s * x, s * y), native[0]) << s << ":" << x << "," << y;
            }
    }
}

TEST(SwTriangle, SemiTransparentTexelsBlendOnlyWithBit15)
{
    // A wide row so the eight-pixel path and the per-pixel tail both run.
    for (int mode = 0; mode < 4; mode++) {
        SwVram v;
        // Every fifth texel has no colour. At u = 5 the word is 0 and is skipped, but at u = 10 it
        // is 0x8000, which is not 0 and must blend as black. Bit 15 follows bit 1 of u, so blended
        // and opaque texels alternate in pairs within a group of eight.
        for (int u = 0; u < 64; u++)
            v.at(512 + u, 0) = (uint16_t)((u % 5 == 0 ? 0 : rgb15(u & 31, 31 - (u & 31), 9)) | (u & 2 ? 0x8000 : 0));
        for (int x = 0; x < 64; x++)
            v.at(x, 40) = rgb15(20, 3, 17);
        sw_set_semi_transparency(1, mode);
        // Modulation works on five bits: 200, 100 and 128 divided by 8 give the 25, 12 and 16 used
        // in m below.
        sw_set_color_modulation(200, 100, 128, 0);
        // The triangle is one line high and covers x 0 to 60. Those 61 pixels make seven groups of
        // eight and a tail of five.
        sw_draw_textured_triangle(0, 40, 0, 0, 61, 40, 61, 0, 0, 41, 0, 0, 0, 0, tpage(8, 0, 2));
        for (int x = 0; x < 61; x++) {
            // The span interpolates u in single precision: 61 * (x / 61) may land just below x.
            const int u = (int)(61.0f * ((float)x / 61.0f));
            const uint16_t t = v.at(512 + u, 0), bg = rgb15(20, 3, 17);
            uint16_t want = bg;
            if (t != 0) {
                const int m[3] = {25, 12, 16};
                int f[3], b[3] = {20, 3, 17}, o[3];
                for (int k = 0; k < 3; k++) {
                    // Sixteen is neutral, and larger factors can overflow five bits: 31 * 25 >> 4
                    // = 48 clamps to 31. In mode 0, texel u = 2 has colour (2, 29, 9), modulates
                    // to (3, 21, 9) and averages with the background to (11, 12, 13).
                    f[k] = std::min((((t >> (5 * k)) & 31) * m[k]) >> 4, 31);
                    if (!(t & 0x8000))
                        o[k] = f[k];
                    else if (mode == 0)
                        o[k] = (b[k] + f[k]) >> 1;
                    else if (mode == 1)
                        o[k] = std::min(b[k] + f[k], 31);
                    else if (mode == 2)
                        o[k] = std::max(b[k] - f[k], 0);
                    else
                        o[k] = std::min(b[k] + (f[k] >> 2), 31);
                }
                want = rgb15(o[0], o[1], o[2]);
            }
            EXPECT_EQ(v.at(x, 40), want) << "mode " << mode << " x " << x;
        }
        // Column 61 is the excluded right edge and keeps the background.
        EXPECT_EQ(v.at(61, 40), rgb15(20, 3, 17));
    }
}
