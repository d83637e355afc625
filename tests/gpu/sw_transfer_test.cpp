// Software VRAM transfers and display output.
#include <gtest/gtest.h>

#include "gpu/gpu_sw_internal.h"
#include "sw_test_util.h"

// These tests check pixel copies into and out of the 1024 by 512 VRAM, the enlarged 32-bit shadow
// kept beside it, and the conversion of VRAM to host pixels. Each test starts with an SwVram,
// fills pixels by a transfer or straight through v.at, then reads back through v.at, shadow_pixel
// or the display calls. The shadow tests set the scale before writing, so the writes must reach
// both copies.
TEST(SwTransfer, InWrapsColumnsAndRows)
{
    SwVram v;
    uint16_t src[8 * 2];
    for (int i = 0; i < 16; i++)
        src[i] = (uint16_t)(i + 1);
    // Column 1020 leaves four columns before the right edge, so each row of eight splits four and
    // four. The second row wraps from 511 to 0, which puts src[8] = 9 at (1020, 0).
    sw_vram_transfer_in(1020, 511, 8, 2, src);
    EXPECT_EQ(v.at(1020, 511), 1);
    EXPECT_EQ(v.at(1023, 511), 4);
    EXPECT_EQ(v.at(0, 511), 5);
    EXPECT_EQ(v.at(3, 511), 8);
    EXPECT_EQ(v.at(1020, 0), 9);
    EXPECT_EQ(v.at(3, 0), 16);
    uint16_t back[16] = {};
    sw_vram_transfer_out(1020, 511, 8, 2, back);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(back[i], src[i]);
}

TEST(SwTransfer, NullAndEmptyDoNothing)
{
    SwVram v;
    uint16_t one = 5;
    sw_vram_transfer_in(0, 0, 1, 1, nullptr);
    sw_vram_transfer_in(0, 0, 0, 1, &one);
    sw_vram_transfer_in(0, 0, 1, -1, &one);
    sw_vram_transfer_out(0, 0, 1, 1, nullptr);
    // The source pixel is 5, so a stray write would lower the count of zero pixels.
    EXPECT_EQ(v.count(0), 1024 * 512);
}

TEST(SwTransfer, ShadowKeptInStep)
{
    SwVram v;
    sw_renderer_set_scale(2);
    const uint16_t px[2] = {0x7FFF, 0x001F};
    sw_vram_transfer_in(5, 5, 2, 1, px); // fits: still updates the shadow
    EXPECT_EQ(shadow_pixel(10, 11), 0xFFFFFFFFu);
    // At scale 2, VRAM column 6 covers shadow columns 12 and 13.
    EXPECT_EQ(shadow_pixel(13, 10), 0xFFFF0000u);
    sw_vram_write(7, 5, 0x03E0);
    EXPECT_EQ(shadow_pixel(15, 11), 0xFF00FF00u);
}

TEST(SwTransfer, WholeVramRebuildsShadow)
{
    SwVram v;
    sw_renderer_set_scale(2);
    std::vector<uint16_t> all(1024 * 512);
    for (size_t i = 0; i < all.size(); i++)
        all[i] = (uint16_t)(i * 2654435761u >> 17);
    sw_vram_transfer_in(0, 0, 1024, 512, all.data());
    std::vector<uint32_t> hi(2048 * 1024), lo(1024 * 512);
    ASSERT_EQ(sw_render_display_hires(hi.data(), 2048 * 4, 0, 0, 1024, 512), 2048 * 1024);
    sw_render_display(lo.data(), 1024 * 4, 0, 0, 1024, 512);
    // Each VRAM pixel must fill a 2 by 2 block, hence the halved x and y on the native side.
    for (int y = 0; y < 1024; y++)
        for (int x = 0; x < 2048; x++)
            ASSERT_EQ(hi[(size_t)y * 2048 + x], lo[(size_t)(y / 2) * 1024 + x / 2]) << x << "," << y;
}

TEST(SwDisplay, ConvertsToHostPixels)
{
    SwVram v;
    v.at(0, 0) = 0x7FFF;
    v.at(1, 0) = 0x8000;
    v.at(2, 0) = 0x001F;
    v.at(3, 0) = 0x0010;
    uint32_t out[4];
    EXPECT_EQ(sw_render_display(out, 16, 0, 0, 4, 1), 4);
    EXPECT_EQ(out[0], 0xFFFFFFFFu);
    EXPECT_EQ(out[1], 0xFF000000u);
    EXPECT_EQ(out[2], 0xFFFF0000u);
    // Five bits widen by repeating the top ones: 16 gives (16 << 3) | (16 >> 2) = 0x84. Bit 15
    // never reaches the alpha, as 0x8000 above shows.
    EXPECT_EQ(out[3], 0xFF840000u);
    EXPECT_EQ(sw_render_display(out, 16, 0, 0, 0, 1), 0);
}

TEST(SwDisplay, RowsWrapAndHiresAtScaleOneMatches)
{
    SwVram v;
    for (int y = 0; y < 512; y++)
        v.at(7, y) = (uint16_t)(y & 31);
    uint32_t a[20], b[20];
    // The pitch is in bytes, so 4 packs one-pixel rows tightly. Rows 500 to 519 run past 511 and
    // continue at row 0.
    EXPECT_EQ(sw_render_display(a, 4, 7, 500, 1, 20), 20);
    EXPECT_EQ(sw_render_display_hires(b, 4, 7, 500, 1, 20), 20);
    for (int r = 0; r < 20; r++) {
        EXPECT_EQ(a[r], b[r]);
        const uint32_t k = (uint32_t)((500 + r) & 511 & 31);
        EXPECT_EQ(a[r], 0xFF000000u | ((k << 3) | (k >> 2)) << 16);
    }
}
