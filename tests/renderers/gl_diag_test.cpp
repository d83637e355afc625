// Read-only diagnostics of the OpenGL backend: the present event ring, the
// primitive split, the peek into the GPU copy and its comparison with the
// CPU VRAM.
#include <gtest/gtest.h>

#include <vector>

#include "gl_test_util.h"

using namespace kvtest;

namespace {

// Starts each test at internal scale 1 with no CPU uploads left pending, so what a test counts or
// compares comes from its own drawing.
class GlDiag : public GlTest {
protected:
    void SetUp() override
    {
        // A fatal failure inside start returns only from start, so the macro is needed to stop
        // here before the next renderer call.
        ASSERT_NO_FATAL_FAILURE(start(1));
        gl_renderer_flush_cpu_uploads();
    }
};

} // namespace

TEST_F(GlDiag, PresentRingKeepsTheLast4096)
{
    // Events may already have been recorded by now, so the indices below are taken from the
    // running total.
    const uint64_t start_total = gl_renderer_pres_total();
    for (int i = 0; i < 4097; i++)
        glr::pres_record((uint8_t)(i & 3), i, 0, 1, 1, PresentBox{0, 0, 1, 1}, 0);
    const uint64_t total = gl_renderer_pres_total();
    ASSERT_EQ(total - start_total, 4097u);
    GlPresEvent e{};
    // The loop index goes into sx, so the newest event holds 4096 and the oldest one kept holds 1.
    // The event with sx 0 was overwritten by the 4097th, and the index equal to the total is not
    // yet recorded.
    ASSERT_EQ(gl_renderer_pres_get(total - 1, &e), 1);
    EXPECT_EQ(e.sx, 4096);
    EXPECT_EQ(gl_renderer_pres_get(total - 4096, &e), 1);
    EXPECT_EQ(e.sx, 1);
    EXPECT_EQ(gl_renderer_pres_get(total - 4097, &e), 0);
    EXPECT_EQ(gl_renderer_pres_get(total, &e), 0);
}

TEST_F(GlDiag, PrimitiveSplitAndAggregate)
{
    double frac = -1.0;
    const uint64_t before = gl_renderer_perf_prim_split(&frac);
    gp0_words({0x20000000u | 0xF8u, xy(0, 0), xy(8, 0), xy(0, 8)});
    gp0_words({0xE1000000u | 8u | 2u << 7});
    gp0_words({0x24808080u, xy(10, 0), 0u, xy(18, 0), 0u, xy(10, 8), 0u});
    // One untextured and one textured triangle add two; the texture page command between them does
    // not count. With both kinds present the fraction must lie strictly between 0 and 1.
    EXPECT_EQ(gl_renderer_perf_prim_split(&frac), before + 2);
    EXPECT_GT(frac, 0.0);
    EXPECT_LT(frac, 1.0);
    GlPerfAggregate agg;
    // A nonzero start value shows that the refused call still clears the result.
    agg.samples = 7;
    EXPECT_EQ(gl_renderer_perf_aggregate(-1, &agg), 0);
    EXPECT_EQ(agg.samples, 0u);
}

TEST_F(GlDiag, PeekReadsTheGpuCopyWithinVram)
{
    gp0_words({0x60000000u | 0x0000F8u, xy(100, 50), 0x00020004u});
    std::vector<uint16_t> out(30, 0xDEAD);
    const uint64_t coh = gl_renderer_coh_total();
    // The peek starts one column left of the 4-pixel-wide rectangle, so entries 1 to 4 are columns
    // 100 to 103 and entries 0 and 5 are background.
    ASSERT_EQ(gl_renderer_fbo_peek(99, 50, 6, 1, out.data()), 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0x001F) << "drawn on the GPU only, packed for the peek";
    EXPECT_EQ(out[4], 0x001F);
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(coh_count(coh, GL_COH_PEEK), 1);
    // Refused: past column 1023 or row 511, negative, empty.
    EXPECT_EQ(gl_renderer_fbo_peek(1000, 0, 30, 1, out.data()), 0);
    EXPECT_EQ(gl_renderer_fbo_peek(0, 511, 1, 2, out.data()), 0);
    EXPECT_EQ(gl_renderer_fbo_peek(-1, 0, 1, 1, out.data()), 0);
    EXPECT_EQ(gl_renderer_fbo_peek(0, 0, 0, 1, out.data()), 0);
    EXPECT_EQ(gl_renderer_fbo_peek(1023, 511, 1, 1, out.data()), 1);
}

TEST_F(GlDiag, VramComparisonCountsBoundsAndSamples)
{
    uint64_t n = 99;
    int32_t box[4], pos[16];
    uint32_t val[8];
    // Right after a read-back the copies agree.
    gp0_words({0x60000000u | 0x0000F8u, xy(10, 10), 0x00040004u});
    gl_renderer_sync_cpu();
    EXPECT_EQ(gl_renderer_vram_diff(&n, box, pos, val), 1);
    EXPECT_EQ(n, 0u);
    // With no difference the box stays inverted, minimum past the edge and maximum -1.
    EXPECT_EQ(box[0], 1024);
    EXPECT_EQ(box[1], 512);
    EXPECT_EQ(box[2], -1);
    EXPECT_EQ(box[3], -1);
    // 2000 pixels drawn on the GPU only (a 40 x 50 rectangle): samples at
    // differences 0, 977 and 1954.
    gp0_words({0x60000000u | 0x00F800u, xy(200, 100), 50u << 16 | 40u});
    ASSERT_EQ(gl_renderer_vram_diff(&n, box, pos, val), 4);
    EXPECT_EQ(n, 2000u);
    EXPECT_EQ(box[0], 200);
    EXPECT_EQ(box[1], 100);
    EXPECT_EQ(box[2], 239);
    EXPECT_EQ(box[3], 149);
    EXPECT_EQ(pos[0], 200);
    EXPECT_EQ(pos[1], 100);
    // Differences are numbered row by row: 977 = 24 * 40 + 17 gives (217, 124), and 1954 = 48 * 40
    // + 34 gives (234, 148).
    EXPECT_EQ(pos[2], 200 + 977 % 40);
    EXPECT_EQ(pos[3], 100 + 977 / 40);
    EXPECT_EQ(pos[4], 200 + 1954 % 40);
    EXPECT_EQ(pos[5], 100 + 1954 / 40);
    EXPECT_EQ(val[0], 0x000003E0u) << "CPU pixel high, GPU pixel low";
}
