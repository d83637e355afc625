// The first whole-machine milestone: a headless fake game boots on the fake
// kernel, takes vblank interrupts, sends an ordering table by DMA every
// frame and its picture is converted to host pixels.
#include <gtest/gtest.h>

#include <vector>

#include "fake_game.h"
#include "fake_kernel.h"
#include "machine/dma.h"
#include "machine/idle_skip.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"

namespace {

uint32_t host_pixel(uint32_t bgr24)
{
    // 24-bit colour through the 15-bit VRAM and back, as the display does
    uint32_t r = (bgr24 & 0xFF) >> 3, g = ((bgr24 >> 8) & 0xFF) >> 3, b = ((bgr24 >> 16) & 0xFF) >> 3;
    auto up = [](uint32_t c) { return c << 3 | c >> 2; };
    return 0xFF000000u | up(r) << 16 | up(g) << 8 | up(b);
}

struct GameRun {
    std::vector<uint32_t> pixels = std::vector<uint32_t>(FG_WIDTH * FG_HEIGHT);
    uint64_t cycles = 0;
    uint32_t vsyncs = 0, dma_irqs = 0;
};

GameRun run_game(int idle_skip, uint32_t frames)
{
    CPUState cpu;
    GameRun r;
    EXPECT_EQ(fake_game_start(&cpu), 0);
    g_idle_skip_enabled = idle_skip;
    fake_game_run_frames(&cpu, frames);
    fake_game_present(r.pixels.data());
    r.cycles = psx_get_cycle_count();
    r.vsyncs = psx_read_word(FG_VSYNC_COUNT);
    r.dma_irqs = psx_read_word(FG_DMA_IRQS);
    return r;
}

TEST(FakeGame, EveryFrameEndsAtAVblankWithItsTableDrawn)
{
    constexpr uint32_t kFrames = 12;
    GameRun r = run_game(0, kFrames);
    EXPECT_EQ(r.vsyncs, kFrames);
    EXPECT_EQ(r.dma_irqs, kFrames);
    EXPECT_EQ(g_vblank_raise_count, kFrames);
    EXPECT_EQ(g_fk_misses, 0u);
    // the last frame (number kFrames - 1) is on screen
    const uint32_t f = kFrames - 1;
    const uint32_t x = fake_game_triangle_x(f);
    EXPECT_EQ(r.pixels[(size_t)105 * FG_WIDTH + x + 2], host_pixel(0x00FF00u));
    EXPECT_EQ(r.pixels[(size_t)10 * FG_WIDTH + 10], host_pixel(fake_game_background(f)));
    EXPECT_EQ(r.pixels[(size_t)(FG_HEIGHT - 1) * FG_WIDTH + FG_WIDTH - 1], host_pixel(fake_game_background(f)));
    // the previous frame's triangle is gone
    const uint32_t old = fake_game_triangle_x(f - 1);
    EXPECT_EQ(r.pixels[(size_t)105 * FG_WIDTH + old + 2], host_pixel(fake_game_background(f)));
}

TEST(FakeGame, IdleSkipLeavesThePictureAndTheClockAsTheyWere)
{
    GameRun full = run_game(0, 6);
    uint64_t skips0 = g_idle_skip_count;
    GameRun skipped = run_game(1, 6);
    EXPECT_GT(g_idle_skip_count, skips0);
    EXPECT_EQ(full.cycles, skipped.cycles);
    EXPECT_EQ(full.vsyncs, skipped.vsyncs);
    EXPECT_EQ(full.dma_irqs, skipped.dma_irqs);
    EXPECT_TRUE(full.pixels == skipped.pixels);
}

} // namespace
