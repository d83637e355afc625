// Batching on the GPU: which primitives share a draw, the passes of each
// blend mode, the batch capacity, the flush-reason counters, and the mask
// bit in stencil across batches.
#include <gtest/gtest.h>

#include <array>

#include "gl_test_util.h"
#include "case_names.h"

using namespace kvtest;

namespace {

// The low bits give the page's x in steps of 64 pixels, 8 * 64 = 512, which is where SetUp uploads
// the texture; move one and the other must follow.
constexpr uint32_t kPage15 = 8u | 2u << 7; // 15-bit page at x 512

// Tests compare counters against baselines taken at the end of SetUp, so they see what their own
// primitives cost. draws() gives GL draw calls and batch_delta() gives batches flushed and why; a
// batch can take more than one draw call, so the two may differ.
class GlBatching : public GlTest {
protected:
    void SetUp() override
    {
        // A fatal failure inside start() returns from start() alone; the macro makes SetUp stop as
        // well, before it touches a renderer that was not built.
        ASSERT_NO_FATAL_FAILURE(start(1));
        // A 15-bit texture: opaque texels, and one column with bit 15.
        std::vector<uint16_t> tex(64 * 64, 0x1234);
        // Texel column 7 gets colour 0x0421 with bit 15 set. A primitive that maps u = 0 to its
        // left edge shows it seven pixels in, which the mask-bit test relies on.
        for (int y = 0; y < 64; y++)
            tex[(size_t)y * 64 + 7] = 0x8421;
        gp0_upload(512, 0, 64, 64, tex);
        // Flushing before the baselines are read keeps the upload's own work out of the later
        // differences.
        gl_renderer_flush_cpu_uploads();
        base_ = counters();
        gl_renderer_batch_diag(batch0_.data());
    }

    // A raw textured triangle from the 15-bit page; semi uses the page's
    // blend mode.
    static void tex_tri(int x, int y, bool semi = false, int mode = 0)
    {
        // The page word travels in the upper half of the second vertex's texture coordinate, with
        // the blend mode in its bits 5 and 6. The triangle therefore sets its page and mode itself
        // and needs no E1 word first.
        const uint32_t page = (kPage15 | (uint32_t)mode << 5) << 16;
        gp0_words({semi ? 0x27000000u : 0x25000000u, xy(x, y), 0u, xy(x + 30, y), page | 30u, xy(x, y + 30),
                   30u << 8});
    }

    uint64_t draws() const { return counters().draw_calls - base_.draw_calls; }

    // Slot 0 counts flushed batches, and slot 1 + r counts those flushed for reason r. An explicit
    // flush adds to slot 0 and to neither of the first two reasons, so the reasons need not add up
    // to the total.
    std::array<uint64_t, 8> batch_delta() const
    {
        std::array<uint64_t, 8> now{}, d{};
        gl_renderer_batch_diag(now.data());
        for (size_t i = 0; i < 8; i++)
            d[i] = now[i] - batch0_[i];
        return d;
    }

    GlRendererCounters base_{};
    std::array<uint64_t, 8> batch0_{};
};

// Reads the CPU VRAM as it stands and fetches nothing from the GPU, so call gl_renderer_sync_cpu()
// first to see drawn pixels.
uint16_t vram_at(int x, int y) { return gpu_get_vram()[(size_t)y * 1024 + (size_t)x]; }

} // namespace

TEST_F(GlBatching, OpaqueTexturedTrianglesOfEqualStateShareOneDraw)
{
    tex_tri(0, 0);
    tex_tri(40, 0);
    tex_tri(80, 0);
    EXPECT_EQ(draws(), 0u) << "nothing is drawn before the batch is flushed";
    // Despite its name this call also draws the waiting batch, which is why the count goes from 0
    // to 1.
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(draws(), 1u);
    EXPECT_EQ(batch_delta()[0], 1u);
}

TEST_F(GlBatching, SemiTransparentTexturedTriangleIsADrawOfItsOwn)
{
    tex_tri(0, 0);
    tex_tri(40, 0, true, 1);
    tex_tri(80, 0);
    // The third batch has no later triangle to push it out, so this flush ends it: three batches
    // but two counted reasons.
    gl_renderer_flush_cpu_uploads();
    const std::array<uint64_t, 8> d = batch_delta();
    EXPECT_EQ(d[0], 3u) << "opaque, semi-transparent, opaque";
    EXPECT_EQ(d[1 + 0], 1u) << "the semi-transparent one flushed the opaque batch";
    EXPECT_EQ(d[1 + 1], 1u) << "the next opaque one flushed the semi-transparent batch";
    EXPECT_EQ(draws(), 3u) << "mode 1 without mask checking is one dual-source pass";
}

// One semi-transparent triangle in the given blend mode, with mask checking on or off, and the
// number of draw calls it should take.
struct PassCase {
    int mode;
    bool check;
    uint64_t draws;
};

// GoogleTest finds this by argument lookup and uses it in failure messages; otherwise it would
// print the raw bytes of the struct.
void PrintTo(const PassCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class GlSemiPasses : public GlBatching, public testing::WithParamInterface<PassCase> {};

TEST_P(GlSemiPasses, DualSourceOnlyWithoutMaskCheckingAndNotForMode2)
{
    const PassCase& c = GetParam();
    if (c.check)
        gp0_words({0xE6000002u});
    // Taken again after the optional E6 word, so that the triangle's passes alone are counted.
    base_ = counters();
    tex_tri(0, 0, true, c.mode);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(draws(), c.draws);
}

// Two passes are expected for mode 2 in either case and for the other modes once checking is on.
INSTANTIATE_TEST_SUITE_P(Modes, GlSemiPasses,
                         testing::Values(PassCase{0, false, 1}, PassCase{1, false, 1}, PassCase{2, false, 2},
                                         PassCase{3, false, 1}, PassCase{0, true, 2}, PassCase{1, true, 2},
                                         PassCase{2, true, 2}, PassCase{3, true, 2}),
                         [](const testing::TestParamInfo<PassCase>& i) {
                             return "mode" + std::to_string(i.param.mode) + (i.param.check ? "_check" : "");
                         });

TEST_F(GlBatching, FlatBatchTakes8190Vertices)
{
    // 2730 triangles fill the batch exactly; the 2731st flushes it first.
    for (int i = 0; i < 2730; i++)
        gp0_words({0x20000000u | 0x00F800u, xy(i % 500, 300), xy(i % 500 + 4, 300), xy(i % 500, 304)});
    EXPECT_EQ(draws(), 0u);
    gp0_words({0x20000000u | 0x00F800u, xy(0, 320), xy(4, 320), xy(0, 324)});
    EXPECT_EQ(draws(), 1u);
    gl_renderer_flush_cpu_uploads();
    // The second draw holds the one triangle that did not fit.
    EXPECT_EQ(draws(), 2u);
}

TEST_F(GlBatching, FlushReasonsAreCounted)
{
    // GP0 state set by a step stays in force for the steps after it. Set-mask 1 from the fifth
    // step still holds in the sixth, so that triangle joins the batch.
    struct Step {
        std::vector<uint32_t> state; // GP0 environment words before the triangle
        bool semi;
        int reason; // -1: joins the batch
    };
    const Step steps[] = {
        {{}, false, -1},
        {{}, false, -1},
        {{}, true, 0},                         // semi-transparent
        {{}, false, 1},                        // opaque after semi-transparent
        {{0xE6000001u}, false, 2},             // set-mask differs
        {{}, false, -1},
        {{0xE2000000u | 3u | 3u << 5}, false, 5}, // texture window differs
        {{0xE2000000u}, false, 5},
    };
    std::array<uint64_t, 8> expect{};
    for (const Step& s : steps) {
        gp0_words(s.state);
        // The page's blend mode is 1 even for opaque triangles, so a step differs from its
        // neighbour by the semi flag or its state words, not by the mode.
        tex_tri(0, 0, s.semi, 1);
        if (s.reason >= 0) {
            expect[0]++;
            expect[1 + (size_t)s.reason]++;
        }
        // The whole array is compared, so a flush counted under a second reason as well would fail
        // here.
        EXPECT_EQ(batch_delta(), expect);
    }
    gr_set_texture_filter(1);
    tex_tri(0, 0);
    expect[0]++;
    expect[1 + 3]++;
    EXPECT_EQ(batch_delta(), expect) << "texture filter differs";
    gr_set_texture_filter(0);

    // A full textured batch flushes for its size.
    gp0_words({0xE6000000u});
    // The waiting batch was made with filter 1 and set-mask 1, and this triangle has neither. One
    // flush counts one reason, and the set-mask (2) is expected to win over the filter (3).
    tex_tri(0, 0);
    expect[0]++;
    expect[1 + 2]++;
    // Starts at 1 because the triangle above is already the first of the 2730.
    for (int i = 1; i < 2730; i++)
        tex_tri(i % 400, 100);
    EXPECT_EQ(batch_delta(), expect);
    tex_tri(0, 200);
    expect[0]++;
    expect[1 + 6]++;
    EXPECT_EQ(batch_delta(), expect);
}

TEST_F(GlBatching, QueuedPrimitivesKeepTheMaskCheckOfTheirTime)
{
    // Puts a protected pixel under the first rectangle, which covers 8 to 11 both ways. If the
    // queued rectangle took up the later check, the pixel would stay 0x8000.
    gp0_upload(10, 10, 1, 1, {0x8000});
    gp0_words({0x60000000u | 0x0000F8u, xy(8, 8), 0x00040004u}); // queued, checking off
    gp0_words({0xE6000002u});                                     // checking on
    gp0_words({0x60000000u | 0x00F800u, xy(20, 20), 0x00040004u});
    gl_renderer_sync_cpu();
    EXPECT_EQ(vram_at(10, 10), 0x001F) << "drawn before checking began";
    EXPECT_EQ(vram_at(21, 21), 0x03E0);
}

TEST_F(GlBatching, TexelMaskBitsAreNotWrittenToPixels)
{
    // A texel's bit 15 only selects blending: with set-mask 0 the drawn
    // pixel's mask bit stays clear, so checking protects nothing of it;
    // with set-mask 1 every drawn pixel is protected.
    gp0_words({0xE1000000u | kPage15, 0x65000000u, xy(100, 100), 0u, 0x00100010u});
    gl_renderer_sync_cpu();
    EXPECT_EQ(vram_at(107, 105), 0x0421) << "the texel's colour without its bit 15";
    // Same texture, now with set-mask 1, so pixels get bit 15 whatever their texel holds.
    gp0_words({0xE6000001u, 0x65000000u, xy(200, 100), 0u, 0x00100010u});
    // Turns checking on and set-mask off before both areas are drawn over in blue.
    gp0_words({0xE6000002u});
    gp0_words({0x60000000u | 0xF80000u, xy(100, 100), 0x00100010u, 0x60000000u | 0xF80000u, xy(200, 100),
               0x00100010u});
    gl_renderer_sync_cpu();
    EXPECT_EQ(vram_at(107, 105), 0x7C00) << "drawn over: the texel's bit 15 was not written";
    EXPECT_EQ(vram_at(106, 105), 0x7C00);
    // The old colour 0x0421 is still there, with the 0x8000 that set-mask added.
    EXPECT_EQ(vram_at(207, 105), 0x8421) << "protected by the set-mask";
}

TEST_F(GlBatching, ZeroTexelsAreNeverDrawnInEitherFilter)
{
    gp0_upload(512, 64, 4, 1, {0x0000, 0x0000, 0x0000, 0x0000});
    // A non-zero background, so that a zero texel written by mistake would show.
    gp0_upload(300, 300, 8, 8, std::vector<uint16_t>(64, 0x2345));
    for (int filter = 0; filter < 2; filter++) {
        gr_set_texture_filter(filter);
        // Each filter draws to its own four columns, 300 to 303 and then 304 to 307, so a failing
        // x tells which filter drew.
        gp0_words({0xE1000000u | kPage15, 0x65000000u, xy(300 + 4 * filter, 300), 64u << 8, 0x00040004u});
    }
    gr_set_texture_filter(0);
    gl_renderer_sync_cpu();
    for (int x = 300; x < 308; x++)
        EXPECT_EQ(vram_at(x, 302), 0x2345) << x;
}

TEST_F(GlBatching, LinesDrawBothEndPoints)
{
    struct Case {
        int x0, y0, x1, y1;
    };
    // Rightward, leftward, downward, diagonal, and a single point whose two ends coincide.
    const Case cases[] = {{10, 50, 20, 50}, {20, 60, 10, 60}, {30, 70, 30, 80}, {40, 90, 50, 100}, {60, 110, 60, 110}};
    for (const Case& c : cases)
        gp0_words({0x40000000u | 0x00F800u, xy(c.x0, c.y0), xy(c.x1, c.y1)});
    gl_renderer_sync_cpu();
    for (const Case& c : cases) {
        EXPECT_EQ(vram_at(c.x0, c.y0), 0x03E0) << c.x0 << "," << c.y0;
        EXPECT_EQ(vram_at(c.x1, c.y1), 0x03E0) << c.x1 << "," << c.y1;
        // The sign of each axis gives one step onward from the end: the line from 20 to 10 is
        // checked at x = 9. A point has no direction, so it skips this check.
        const int sx = c.x1 > c.x0 ? 1 : (c.x1 < c.x0 ? -1 : 0), sy = c.y1 > c.y0 ? 1 : (c.y1 < c.y0 ? -1 : 0);
        if (sx || sy) {
            EXPECT_EQ(vram_at(c.x1 + sx, c.y1 + sy), 0) << "one past " << c.x1 << "," << c.y1;
        }
    }
}
