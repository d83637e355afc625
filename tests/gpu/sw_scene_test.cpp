// Small scenes rendered by the software rasterizer and fixed by checksum.
// The checksums live in tests/data/golden/sw_scenes.txt (with a PNG of
// each scene beside it); a failing scene writes "<name>.actual.png" into the
// failure folder under the build folder.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "golden_picture.h"
#include "png_writer.h"
#include "sw_test_util.h"

namespace {

constexpr int kW = 64, kH = 64;

// Converts the top left 64 x 64 pixels of VRAM to 32-bit colour and compares them with the stored
// entry called name. Scenes must therefore draw inside that square for their output to count.
void check_scene(const char* name)
{
    std::vector<uint32_t> px(kW * kH);
    // The pitch is in bytes, and the return value is the number of pixels. The assertion stops
    // before a buffer that was not fully rendered is compared.
    ASSERT_EQ(sw_render_display(px.data(), kW * 4, 0, 0, kW, kH), kW * kH);
    kvtest::expect_golden_picture(std::string(KV_TEST_DATA_DIR) + "/golden/sw_scenes.txt", name, px.data(), kW, kH);
}

/* A 16 x 16 4-bit checker texture at page 8 with a 16-entry CLUT at
 * (512, 300). */
void seed_checker_texture(SwVram& v)
{
    for (int t = 0; t < 16; t++)
        for (int w = 0; w < 4; w++) {
            uint16_t word = 0;
            for (int k = 0; k < 4; k++) {
                const int u = w * 4 + k;
                // Cells are 4 x 4 texels. Even cells use the transparent index 0, so whatever lies
                // below shows through, and odd cells use 1 to 7. For u = 5, t = 0 the cell is odd
                // and the index is 1 + 5 % 7 = 6.
                const int idx = ((u / 4 + t / 4) & 1) ? 1 + (u + t) % 7 : 0;
                // Four texels share a halfword, the leftmost in the lowest four bits.
                word |= (uint16_t)(idx << (4 * k));
            }
            v.at(512 + w, t) = word;
        }
    v.at(512, 300) = 0; // index 0 transparent
    for (int i = 1; i < 16; i++)
        v.at(512 + i, 300) = rgb15((i * 5) & 31, (i * 9) & 31, (31 - i * 3) & 31);
}

} // namespace

TEST(SwScene, TexturedQuadOverShadedTriangle)
{
    SwVram v;
    seed_checker_texture(v);
    sw_draw_gouraud_triangle(0, 0, rgb15(31, 0, 0), 63, 8, rgb15(0, 31, 0), 10, 63, rgb15(0, 0, 31));
    // 128 leaves a channel unchanged, so this brightens red, keeps green and darkens blue.
    sw_set_color_modulation(160, 128, 96, 0);
    sw_draw_textured_triangle(12, 14, 0, 0, 50, 10, 15, 0, 16, 52, 0, 15, 512, 300, tpage(8, 0, 0));
    // Shares the edge (50, 10) to (16, 52) with the previous triangle, with the same texture
    // coordinates at both ends, so the texture continues across it.
    sw_draw_textured_triangle(50, 10, 15, 0, 54, 48, 15, 15, 16, 52, 0, 15, 512, 300, tpage(8, 0, 0));
    sw_draw_shaded_textured_triangle(2, 40, 0, 0, 0xFF8040, 30, 60, 15, 15, 0x4080FF, 2, 62, 0, 15, 0x808080, 512,
                                     300, tpage(8, 0, 0), 0);
    check_scene("textured_quad_over_shaded_triangle");
}

TEST(SwScene, SpriteSheetWithClut)
{
    SwVram v;
    // An 8-bit sheet of four 8 x 8 sprites at page 9; CLUT of 256 at (0, 400).
    for (int t = 0; t < 16; t++)
        for (int u = 0; u < 16; u += 2) {
            // The sprite number picks a band of 40 CLUT entries and the low bits of u ^ t pick a
            // step of 4 within it. For u = 9, t = 2 that is 40 + 3 * 4 + 1 = 53. The index stays
            // within 1 to 149.
            auto idx = [&](int uu) { return ((uu / 8) + 2 * (t / 8)) * 40 + ((uu ^ t) & 7) * 4 + 1; };
            v.at(576 + u / 2, t) = (uint16_t)(idx(u) | idx(u + 1) << 8);
        }
    // Every third entry has bit 15 set. Only texels with that bit blend, so a blended sprite mixes
    // opaque and translucent pixels.
    for (int i = 0; i < 256; i++)
        v.at(i, 400) = (uint16_t)(rgb15(i & 31, (i >> 2) & 31, (255 - i) >> 3) | (i % 3 == 0 ? 0x8000 : 0));
    sw_fill_rect(0, 0, 64, 64, rgb15(4, 6, 8));
    for (int k = 0; k < 12; k++) {
        const int su = (k & 1) * 8, sv = ((k >> 1) & 1) * 8;
        // The first six sprites are opaque, and the other six go through modes 2, 3, 0, 1, 2, 3.
        sw_set_semi_transparency(k >= 6, k & 3);
        // The modulo keeps each 8 x 8 sprite inside the 64 x 64 picture.
        sw_draw_textured_rect((k * 13) % 56, (k * 23) % 56, 8, 8, su, sv, 0, 400, tpage(9, 0, 1));
    }
    sw_set_semi_transparency(0, 0);
    // Stretches the two upper sprites, 16 x 8 texels, to 24 x 16 pixels.
    sw_draw_textured_rect_scaled(40, 40, 24, 16, 0, 0, 16, 8, 0, 400, tpage(9, 0, 1));
    check_scene("sprite_sheet_with_clut");
}

TEST(SwScene, SemiTransparentOverlap)
{
    SwVram v;
    sw_fill_rect(0, 0, 64, 64, rgb15(8, 8, 8));
    for (int mode = 0; mode < 4; mode++) {
        sw_set_semi_transparency(1, mode);
        // Shifts each mode's pair by 10 pixels, so later modes blend over the results of earlier
        // ones and the drawing order matters.
        const int o = mode * 10;
        sw_draw_flat_triangle(o, o, o + 30, o + 4, o + 6, o + 28, rgb15(20, 4 + mode * 6, 31 - mode * 7));
        sw_draw_gouraud_triangle(63 - o, o, rgb15(31, 0, 0), 63 - o, o + 30, rgb15(0, 31, 0), 33 - o, o + 15,
                                 rgb15(0, 0, 31));
    }
    // The loop ends in mode 3, so additive blending has to be selected again for the rectangle and
    // the line.
    sw_set_semi_transparency(1, 1);
    sw_draw_flat_rect(20, 20, 24, 24, rgb15(6, 6, 6));
    sw_draw_shaded_line(0, 63, rgb15(31, 31, 0), 63, 40, rgb15(0, 31, 31));
    check_scene("semi_transparent_overlap");
}
