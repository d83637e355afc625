// VRAM dirty rows: the tracking switch, marks, counts and the verify switch.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/gpu.h"
#include "gpu/gpu_vram_dirty.h"
#include "recording_backend.h"

TEST(GpuVramDirty, TrackingOffReportsEverythingDirty)
{
    gpu_init();
    gpu_vram_dirty_mark_rows(3, 1);
    EXPECT_EQ(gpu_vram_dirty_tracking(), 0);
    // With tracking off, the queries answer as if all 512 rows were dirty while the mask stays
    // zero. A reader of the mask therefore has to look at the tracking switch first.
    EXPECT_EQ(gpu_vram_dirty_any(), 1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(gpu_vram_dirty_mask()[i], 0u);
}

TEST(GpuVramDirty, MarksWrapAndCount)
{
    gpu_vram_dirty_set_tracking(1);
    // Switching tracking on starts with all rows dirty, since changes made earlier were not
    // recorded.
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    gpu_vram_dirty_clear();
    EXPECT_EQ(gpu_vram_dirty_any(), 0);
    // The four rows are 510, 511, 0 and 1. Each mask word holds 64 rows, so 510 and 511 are bits
    // 62 and 63 of word 7, and 0 and 1 are the low bits of word 0.
    gpu_vram_dirty_mark_rows(510, 4);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
    EXPECT_EQ(gpu_vram_dirty_mask()[0], 3u);
    EXPECT_EQ(gpu_vram_dirty_mask()[7], 3ull << 62);
    // A rectangle of zero width marks nothing, even with a height of 5.
    gpu_vram_dirty_mark_rect(0, 100, 0, 5);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
    gpu_vram_dirty_mark_rows(0, 512);
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rows(0, 512);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    gpu_vram_dirty_set_tracking(0);
    EXPECT_EQ(gpu_vram_dirty_mask()[0], 0u);
}

TEST(GpuVramDirty, GpuWritesMarkTheirRows)
{
    kvtest::gpu_start_recording();
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    gpu_write_gp0(0xA0000000u);
    gpu_write_gp0(40u << 16);
    gpu_write_gp0(2u << 16 | 2u);
    // Rows are marked as the pixels arrive, not when the transfer ends: this word fills row 40 and
    // the next one row 41.
    gpu_write_gp0(0x7FFFu);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 1u);
    gpu_write_gp0(0x7FFFu);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 2u);
    EXPECT_EQ(gpu_vram_dirty_mask()[0], 3ull << 40);
    gpu_reset_state(1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
}

TEST(GpuVramDirty, VerifySwitchIsReadOnce)
{
    gpu_init(); // the switch is read once per start-up
    setenv("PSX_NET_VRAM_DIRTY_VERIFY", "yes", 1);
    EXPECT_EQ(gpu_vram_dirty_verify_enabled(), 1);
    // The first query has fixed the answer, so changing the variable afterwards has no effect
    // until the next gpu_init.
    setenv("PSX_NET_VRAM_DIRTY_VERIFY", "0", 1);
    EXPECT_EQ(gpu_vram_dirty_verify_enabled(), 1);
}

TEST(GpuVramDirty, VerifySwitchOffValues)
{
    // Without this call, the answer kept from an earlier query would hide the new value.
    gpu_init(); // the switch is read once per start-up
    setenv("PSX_NET_VRAM_DIRTY_VERIFY", "0", 1);
    EXPECT_EQ(gpu_vram_dirty_verify_enabled(), 0);
}
