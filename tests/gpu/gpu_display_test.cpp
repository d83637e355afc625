// Display information, the vblank tick and the 24-bit display guard.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/gpu.h"
#include "recording_backend.h"

namespace {

// Shared by the tests that install count_frame; each sets it to 0 first, since it keeps its value
// between them.
int g_frames = 0;
void count_frame() { g_frames++; }

// Reads the registers afresh on each call, so a result kept in a variable does not follow later
// GP1 writes.
GpuDisplayInfo info() {
    GpuDisplayInfo i;
    gpu_get_display_info(&i);
    return i;
}

} // namespace

TEST(GpuDisplay, HeightAndOffsetByStandard)
{
    struct Case {
        uint32_t mode; // GP1 08h bits
        uint32_t y1, y2;
        int32_t height, y_offset;
    };
    // Mode bit 04h doubles the 240 lines of 16 to 256 into 480. Reversed (256, 16), empty (100,
    // 100) and oversized (0, 1000) ranges all give the standard height instead of a difference.
    const Case cases[] = {
        {0x00, 16, 256, 240, 0},   {0x04, 16, 256, 480, 0}, {0x08, 20, 308, 288, 1},
        {0x00, 256, 16, 240, 0},  {0x04, 100, 100, 480, -72}, {0x00, 0, 1000, 240, 0},
    };
    kvtest::gpu_start_recording();
    for (const Case& c : cases) {
        gpu_write_gp1(0x08000000u | c.mode);
        gpu_write_gp1(0x07000000u | c.y2 << 10 | c.y1);
        EXPECT_EQ(info().height, c.height) << c.y1 << "-" << c.y2;
        EXPECT_EQ(info().y_offset, c.y_offset) << c.y1 << "-" << c.y2;
    }
}

TEST(GpuDisplay, WidthFromHorizontalRange)
{
    struct Case {
        uint32_t mode, x1, x2;
        int32_t width;
    };
    // Clocks are divided by the mode's pixel clock, then 2 is added and the sum rounded down to a
    // multiple of 4. With mode 40h, at 7 clocks, 0xA04 gives 366 and so 368, while 0xA00 gives 365
    // and so 364. Reversed or empty ranges yield the mode's full width, 4 is the least, and 640
    // caps the last 03h case.
    const Case cases[] = {
        {0x01, 0x260, 0xC60, 320}, {0x01, 0xC60, 0x260, 320}, {0x00, 0x200, 0x201, 4},
        {0x03, 0x000, 0xFFF, 640}, {0x40, 0x000, 0x000, 368}, {0x40, 0x000, 0xA04, 368}, {0x40, 0x000, 0xA00, 364},
    };
    kvtest::gpu_start_recording();
    for (const Case& c : cases) {
        gpu_write_gp1(0x08000000u | c.mode);
        gpu_write_gp1(0x06000000u | c.x2 << 12 | c.x1);
        EXPECT_EQ(info().width, c.width) << std::hex << c.x1 << " " << c.x2;
    }
}

TEST(GpuDisplay, InfoReflectsDisplayRegisters)
{
    kvtest::gpu_start_recording();
    EXPECT_EQ(info().display_disabled, 1);
    gpu_write_gp1(0x03000000u);
    // X sits in the low ten bits and Y starts at bit 10.
    gpu_write_gp1(0x05000000u | 100u << 10 | 640u);
    gpu_write_gp1(0x08000010u);
    // A snapshot taken before the mode changes to PAL below.
    const GpuDisplayInfo i = info();
    EXPECT_EQ(i.vram_x, 640);
    EXPECT_EQ(i.vram_y, 100);
    EXPECT_EQ(i.depth24, 1);
    EXPECT_EQ(i.display_disabled, 0);
    EXPECT_EQ(gpu_display_is_depth24(), 1);
    EXPECT_EQ(gpu_video_standard_is_pal(), 0);
    gpu_write_gp1(0x08000008u);
    EXPECT_EQ(gpu_video_standard_is_pal(), 1);
}

TEST(GpuDisplay, VblankTickCallsTheHostFrameAndTogglesLineFlag)
{
    kvtest::gpu_start_recording();
    g_frames = 0;
    gpu_vblank_tick(); // no callback installed yet
    gpu_set_vblank_callback(count_frame);
    gpu_write_gp1(0x08000020u); // interlaced
    // Bit 31 is sampled before the tick: afterwards it must be inverted, and bit 13 must hold the
    // old value.
    const uint32_t lcf = gpu_read_gpustat() >> 31;
    gpu_vblank_tick();
    EXPECT_EQ(g_frames, 1);
    // With nothing armed, the tick calls the host frame at once and leaves no present waiting.
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
    EXPECT_EQ(gpu_read_gpustat() >> 31, lcf ^ 1u);
    EXPECT_EQ((gpu_read_gpustat() >> 13) & 1u, lcf);
    gpu_vblank_tick();
    EXPECT_EQ(g_frames, 2);
}

TEST(GpuDisplay, DeferredPresentRunsOnceAtFlush)
{
    kvtest::gpu_start_recording();
    g_frames = 0;
    gpu_set_vblank_callback(count_frame);
    gpu_vblank_arm_deferred_present();
    // Arming sets a flag and does not count, so two calls still give one frame at the flush.
    gpu_vblank_arm_deferred_present();
    EXPECT_EQ(gpu_vblank_present_pending(), 1);
    gpu_vblank_flush_present();
    EXPECT_EQ(g_frames, 1);
    gpu_vblank_flush_present();
    EXPECT_EQ(g_frames, 1);
    gpu_vblank_arm_deferred_present();
    // Clearing drops the armed present, so the flush after it leaves the count at 1.
    gpu_vblank_clear_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(g_frames, 1);
}

TEST(GpuDisplay, DrawOffsetStatisticsRollOverAtVblank)
{
    kvtest::gpu_start_recording();
    // The Y offsets are 5 and 0x7FE, which is -2 in 11 signed bits; hence the minimum -2 and
    // maximum 5.
    kvtest::gp0({0xE5000000u | 5u << 11, 0xE5000000u | 0x7FEu << 11});
    gpu_vblank_tick();
    EXPECT_EQ(g_doff_cnt_last, 2);
    EXPECT_EQ(g_doff_min_last, -2);
    EXPECT_EQ(g_doff_max_last, 5);
    // A frame without offset commands does not replace the last statistics: the count of 2 stays.
    gpu_vblank_tick();
    EXPECT_EQ(g_doff_cnt_last, 2);
    EXPECT_EQ(g_doff_cnt_this, 0);
}

TEST(GpuDisplay, Depth24UploadGuard)
{
    kvtest::gpu_start_recording();
    // In 15-bit mode the guard does not limit the row.
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 320u);
    gpu_write_gp1(0x08000010u);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 0u);
    // A 24-bit pixel takes one and a half halfwords, so 480 halfwords hold 320 pixels. The 240
    // words below complete the upload.
    kvtest::gp0({0xA0000000u, 0u, 1u << 16 | 480u});
    for (int i = 0; i < 240; i++)
        gpu_write_gp0(0);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 320u);
    // From halfword 470 only 10 remain, which is 20 bytes or 6 whole pixels.
    EXPECT_EQ(gpu_depth24_rgb_limit(470, 320), 6u);
    gpu_write_gp1(0x08000000u);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 320u);
    gpu_write_gp1(0x08000010u);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 0u); // depth change reset the span
}

TEST(GpuDisplay, Depth24HoldArmsOnHeightChange)
{
    kvtest::gpu_start_recording();
    gpu_write_gp1(0x07000000u | 256u << 10 | 16u);
    gpu_write_gp1(0x08000010u);
    gpu_write_gp1(0x07000000u | 256u << 10 | 16u); // same height: no hold
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
    // The height falls from 240 to 184 lines while in 24-bit mode, which arms the hold for three
    // ticks.
    gpu_write_gp1(0x07000000u | 200u << 10 | 16u);
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
}

TEST(GpuDisplay, Depth24Pixels)
{
    kvtest::gpu_start_recording();
    uint16_t* vram = gpu_get_vram();
    // The bytes in memory order are 11, 22, 33, 44, and a pixel takes them as red, green, blue.
    vram[0] = 0x2211;
    vram[1] = 0x4433;
    gpu_write_gp1(0x08000010u);
    GpuDisplayInfo i = info();
    EXPECT_EQ(gpu_display_pixel_argb(&i, 0, 0), 0xFF112233u);
    uint32_t row[2];
    gpu_depth24_present_row(&i, 0, row, 2);
    EXPECT_EQ(row[0], 0xFF112233u);
    // At the last column only two of the pixel's three bytes are left in the row. It turns opaque
    // black instead of wrapping round, and the single-pixel and row readers must agree on that.
    i.vram_x = 0x3FF;
    vram[0x3FF] = 0xFFFF;
    EXPECT_EQ(gpu_display_pixel_argb(&i, 0, 0), 0xFF000000u);
    gpu_depth24_present_row(&i, 0, row, 2);
    EXPECT_EQ(row[0], 0xFF000000u);
    EXPECT_EQ(row[1], 0xFF000000u);
}

TEST(GpuDisplay, FifteenBitPixels)
{
    kvtest::gpu_start_recording();
    gpu_get_vram()[5 * 1024 + 1023] = 0xFFFF;
    gpu_get_vram()[5 * 1024 + 0] = 0x001F;
    // The display starts at column 1023, so its second pixel wraps to column 0 of the same row,
    // unlike in 24-bit mode.
    gpu_write_gp1(0x05000000u | 5u << 10 | 1023u);
    GpuDisplayInfo i = info();
    uint8_t r, g, b;
    gpu_display_pixel_rgb(&i, 0, 0, &r, &g, &b);
    // Five-bit channels are shifted left by 3 without filling the low bits, so full white is 0xF8
    // and not 0xFF.
    EXPECT_EQ(r, 0xF8);
    EXPECT_EQ(g, 0xF8);
    EXPECT_EQ(b, 0xF8);
    EXPECT_EQ(gpu_display_pixel_argb(&i, 1, 0), 0xFFF80000u);
}
