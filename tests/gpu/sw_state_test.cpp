// Software rasterizer state: setters, scale, texel fetch through CLUTs and
// the texture window, bilinear fetch, blending and mask bits.
#include <gtest/gtest.h>

#include "gpu/gpu_sw_internal.h"
#include "sw_test_util.h"

TEST(SwState, InitDefaultsAndSetters)
{
    SwVram v;
    int32_t a, b, c, d;
    // The default area is the whole VRAM, with inclusive right and bottom edges.
    sw_get_draw_area(&a, &b, &c, &d);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 1023);
    EXPECT_EQ(d, 511);
    // Each coordinate is clamped on its own, without reordering: the top stays 3 while the bottom
    // becomes 0, which is accepted as an inverted area.
    sw_set_draw_area(-4, 3, 2000, -5);
    sw_get_draw_area(&a, &b, &c, &d);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(c, 1023);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(swr::g_mod_r, 16);
    // Factors are kept as five bits, value >> 3: 255 gives 31, 128 gives the neutral 16, and 7
    // gives 0.
    sw_set_color_modulation(255, 128, 7, 1);
    EXPECT_EQ(swr::g_mod_r, 31);
    EXPECT_EQ(swr::g_mod_g, 16);
    EXPECT_EQ(swr::g_mod_b, 0);
    EXPECT_EQ(swr::g_raw_texture, 1);
    sw_set_semi_transparency(1, 7);
    EXPECT_EQ(swr::g_semi_trans_mode, 3);
    sw_set_texture_filter(5);
    EXPECT_EQ(sw_texture_filter(), 1);
}

TEST(SwState, ScaleClampsAndAllocatesShadow)
{
    SwVram v;
    // Requests are clamped to 1 to 4, and the surface measures 1024 x 512 times the scale. The
    // rows run in order on one renderer, so the last one also checks that going from 4 back to 1
    // drops the shadow.
    const struct {
        int32_t req, scale, w, h;
        bool shadow;
    } cases[] = {{0, 1, 1024, 512, false}, {-3, 1, 1024, 512, false}, {2, 2, 2048, 1024, true},
                 {9, 4, 4096, 2048, true}, {1, 1, 1024, 512, false}};
    for (const auto& c : cases) {
        sw_renderer_set_scale(c.req);
        EXPECT_EQ(sw_renderer_scale(), c.scale) << c.req;
        EXPECT_EQ(swr::g_hr_w, c.w);
        EXPECT_EQ(swr::g_hr_h, c.h);
        EXPECT_EQ(swr::g_hr != nullptr, c.shadow);
    }
}

TEST(SwState, PerspectiveSetterRejectsNonPositiveWeights)
{
    SwVram v;
    // The counter belongs to the process and earlier tests may have raised it, so only differences
    // from this value can be checked.
    const int32_t accepted = sw_perspective_triangle_count(); // counts since start-up
    // A single weight of zero rejects the whole triangle, and the counter does not move.
    sw_set_perspective_triangle(1, 1.0f, 0.0f, 0.5f);
    EXPECT_EQ(swr::g_perspective_valid, 0);
    EXPECT_EQ(sw_perspective_triangle_count(), accepted);
    // Good weights do not help when the first argument is 0.
    sw_set_perspective_triangle(0, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(swr::g_perspective_valid, 0);
    sw_set_perspective_triangle(1, 1.0f, 0.25f, 0.5f);
    EXPECT_EQ(swr::g_perspective_valid, 1);
    EXPECT_EQ(sw_perspective_triangle_count(), accepted + 1);
}

TEST(SwTexel, FetchAllDepthsWithClut)
{
    // All three depths read the same VRAM row, 256 + 3, but u advances at different rates: four
    // texels per halfword at 4 bits, two at 8 bits, one for direct colour. The test values
    // therefore sit in different columns.
    SwVram v;
    // Page 1 (x base 64), lower half (y base 256).
    v.at(64 + 1, 256 + 3) = 0xBA98; // 4-bit: u 4..7 -> 8, 9, A, B
    v.at(64 + 2, 256 + 3) = 0x3412; // 8-bit: u 4 -> 0x12, u 5 -> 0x34
    // Each CLUT entry carries its own index in the low byte, so a fetched value shows which index
    // was decoded.
    for (int i = 0; i < 256; i++)
        v.at(512 + i, 500) = (uint16_t)(0x1000 + i);
    v.at(64 + 7, 256 + 3) = 0x7ABC; // direct u 7
    // u 5 falls in halfword 5 / 4 = 1, second nibble from the bottom: 0xBA98 gives index 9 and so
    // 0x1009.
    EXPECT_EQ(swr::texel_fetch(5, 3, tpage(1, 1, 0), 512, 500), 0x1009);
    EXPECT_EQ(swr::texel_fetch(7, 3, tpage(1, 1, 0), 512, 500), 0x100B);
    EXPECT_EQ(swr::texel_fetch(4, 3, tpage(1, 1, 1), 512, 500), 0x1012);
    EXPECT_EQ(swr::texel_fetch(5, 3, tpage(1, 1, 1), 512, 500), 0x1034);
    EXPECT_EQ(swr::texel_fetch(7, 3, tpage(1, 1, 2), 0, 0), 0x7ABC);
    // Depth 3 behaves like depth 2, direct colour.
    EXPECT_EQ(swr::texel_fetch(7, 3, tpage(1, 1, 3), 0, 0), 0x7ABC);
    // Direct texels wrap at column 1024: page 15 + u 255 = 960 + 255.
    v.at(191, 0) = 0x1234;
    // 960 + 255 = 1215, which wraps to column 191.
    EXPECT_EQ(swr::texel_fetch(255, 0, tpage(15, 0, 2), 0, 0), 0x1234);
}

TEST(SwTexel, TextureWindowMapsIntoOffsetBlock)
{
    SwVram v;
    for (int u = 0; u < 256; u++)
        v.at(u, 0) = (uint16_t)(u + 1);
    // Mask 0x1F and offset 3 count in units of 8 texels. The mask replaces the upper five bits of
    // u with the offset, leaving (u & 7) + 24: u = 13 reads column 29.
    sw_set_texture_window(0x1F | (0x03 << 10));
    for (int u = 0; u < 256; u++) {
        const uint16_t t = swr::texel_fetch(u, 0, tpage(0, 0, 2), 0, 0);
        EXPECT_GE(t - 1, 24);
        EXPECT_LE(t - 1, 31);
        EXPECT_EQ(t - 1, 24 + (u & 7));
    }
}

TEST(SwBlend, ModesPerChannel)
{
    SwVram v;
    // Mode 0 averages, 1 adds, 2 subtracts the new colour from the background, and 3 adds a
    // quarter of it. Results are held within 0 to 31: 20 + 20 gives 31 and 5 - 9 gives 0. The
    // quarter is rounded down, so 10 + 7 / 4 is 11.
    const struct {
        int mode;
        int b, f, out;
    } cases[] = {{0, 10, 21, 15}, {1, 20, 20, 31}, {1, 3, 4, 7}, {2, 5, 9, 0}, {2, 9, 5, 4}, {3, 31, 4, 31}, {3, 10, 7, 11}};
    for (const auto& c : cases) {
        // The background is written again for each case because the previous draw changed it.
        v.at(0, 0) = rgb15(c.b, c.b, c.b);
        sw_set_semi_transparency(1, c.mode);
        // A flat colour blends with its bit 15 clear, unlike a texel, which needs the bit set.
        sw_draw_flat_rect(0, 0, 1, 1, rgb15(c.f, c.f, c.f));
        EXPECT_EQ(v.at(0, 0), rgb15(c.out, c.out, c.out)) << "mode " << c.mode << " b " << c.b << " f " << c.f;
    }
}

TEST(SwPipeline, TransparentAndBlackTexels)
{
    SwVram v;
    // Only the full value 0 is transparent; 0x8000 is also black but counts as a visible texel.
    v.at(0, 0) = 0x0000; // transparent texel
    v.at(1, 0) = 0x8000; // black, blends
    v.at(2, 0) = 0x0000 | rgb15(8, 8, 8);
    v.at(0, 10) = rgb15(9, 9, 9);
    v.at(1, 10) = rgb15(9, 9, 9);
    v.at(2, 10) = rgb15(9, 9, 9);
    sw_set_semi_transparency(1, 0);
    sw_draw_textured_rect(0, 10, 3, 1, 0, 0, 0, 0, tpage(0, 0, 2));
    EXPECT_EQ(v.at(0, 10), rgb15(9, 9, 9)); // untouched
    EXPECT_EQ(v.at(1, 10), rgb15(4, 4, 4)); // (9 + 0) >> 1
    EXPECT_EQ(v.at(2, 10), rgb15(8, 8, 8)); // bit 15 clear: opaque
}

TEST(SwPipeline, MaskCheckAndSet)
{
    SwVram v;
    v.at(0, 0) = 0x8000 | rgb15(3, 3, 3);
    v.at(1, 0) = rgb15(3, 3, 3);
    // With both rules on, the first pixel is protected by its bit 15, and the second is drawn and
    // gains the bit.
    sw_set_mask_bits(1, 1);
    sw_draw_flat_rect(0, 0, 2, 1, rgb15(3, 3, 3));
    EXPECT_EQ(v.at(0, 0), 0x8000 | rgb15(3, 3, 3));
    EXPECT_EQ(v.at(1, 0), 0x8000 | rgb15(3, 3, 3));
    sw_set_mask_bits(0, 1);
    // Neither pixel can change now, because the previous draw also left bit 15 set on the second.
    sw_draw_flat_rect(0, 0, 2, 1, rgb15(1, 1, 1));
    EXPECT_EQ(v.at(0, 0), 0x8000 | rgb15(3, 3, 3));
    // Without the check a protected pixel can be overwritten, and without forcing it loses its bit
    // 15.
    sw_set_mask_bits(0, 0);
    sw_draw_flat_rect(0, 0, 1, 1, 0x8000 | rgb15(1, 1, 1));
    EXPECT_EQ(v.at(0, 0), rgb15(1, 1, 1)); // the colour's bit 15 is not written
}

TEST(SwTexel, ModulationAndRaw)
{
    SwVram v;
    v.at(0, 0) = rgb15(20, 10, 31);
    // The factors become 31, 16 and 0 over a neutral 16. Red 20 * 31 / 16 passes the limit and is
    // held at 31, green stays 10, and blue drops to 0.
    sw_set_color_modulation(255, 128, 0, 0);
    sw_draw_textured_rect(0, 5, 1, 1, 0, 0, 0, 0, tpage(0, 0, 2));
    EXPECT_EQ(v.at(0, 5), rgb15(31, 10, 0));
    // The raw flag skips the modulation even though the same factors are set.
    sw_set_color_modulation(255, 128, 0, 1);
    sw_draw_textured_rect(0, 6, 1, 1, 0, 0, 0, 0, tpage(0, 0, 2));
    EXPECT_EQ(v.at(0, 6), rgb15(20, 10, 31));
}

TEST(SwTexel, BilinearBlendsNeighboursAndSkipsTransparent)
{
    SwVram v;
    // Black with bit 15 set counts as a visible neighbour, so it takes part in the blend and
    // brings the only mask bit.
    v.at(0, 0) = rgb15(0, 0, 0) | 0x8000;
    v.at(1, 0) = rgb15(31, 0, 0);
    v.at(0, 1) = rgb15(0, 31, 0);
    v.at(1, 1) = rgb15(0, 0, 31);
    // Exactly halfway between texels 0 and 1 on both axes: four equal weights.
    const uint16_t t = swr::texel_fetch_bilinear(1.0f, 1.0f, tpage(0, 0, 2), 0, 0);
    EXPECT_EQ(ch_r(t), 7);
    EXPECT_EQ(ch_g(t), 7);
    EXPECT_EQ(ch_b(t), 7);
    EXPECT_EQ(t & 0x8000, 0); // a quarter of the weight is below half
    // Centre of texel 0: only the centre counts.
    EXPECT_EQ(swr::texel_fetch_bilinear(0.5f, 0.5f, tpage(0, 0, 2), 0, 0), 0x8000);
    // A transparent centre is transparent whatever the neighbours.
    v.at(0, 0) = 0;
    EXPECT_EQ(swr::texel_fetch_bilinear(0.6f, 0.6f, tpage(0, 0, 2), 0, 0), 0);
}

TEST(SwTexel, UvLimitsFromRectangles)
{
    SwVram v;
    int32_t lim[4];
    sw_set_texture_filter(1);
    // The limits are ordered u min, v min, u max, v max and are inclusive: 32 + 16 - 1 = 47 and 64
    // + 8 - 1 = 71.
    sw_draw_textured_rect(0, 0, 16, 8, 32, 64, 0, 0, tpage(0, 0, 2));
    sw_get_uv_limits(lim);
    EXPECT_EQ(lim[0], 32);
    EXPECT_EQ(lim[1], 64);
    EXPECT_EQ(lim[2], 47);
    EXPECT_EQ(lim[3], 71);
    // u runs from 20 down to an exclusive 10, so the lowest texel read is 11. v runs from 0 to
    // 300, past the 256-texel page, and wraps, so no narrower limit would hold.
    sw_draw_textured_rect_scaled(0, 0, 4, 4, 20, 0, 10, 300, 0, 0, tpage(0, 0, 2));
    sw_get_uv_limits(lim);
    EXPECT_EQ(lim[0], 11); // mirrored range raises its minimum
    EXPECT_EQ(lim[2], 20);
    EXPECT_EQ(lim[1], 0); // crosses a 256 block: whole range
    EXPECT_EQ(lim[3], 255);
}
