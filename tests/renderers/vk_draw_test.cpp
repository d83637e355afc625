// Drawing on the Vulkan backend: which primitives share a batch, the UV
// limits and shifts written per vertex, lines, the draw area, the pack
// before sampling a page drawn into, and nothing queued while not ready.
#include <gtest/gtest.h>

#include "vk_test_util.h"

using namespace kvtest;
using namespace vkr;

namespace {

constexpr uint16_t kPage15 = 8u | 2u << 7; // 15-bit page at x 512

class VkDraw : public VkTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(1)); }

    // The textured vertex i queued in the open batch.
    static const float* tex_vertex(uint32_t i)
    {
        return (const float*)((const uint8_t*)s_tmap + (size_t)(s_tbase + i) * kTbufStride);
    }
    static void flush_all()
    {
        flush_tex_batch();
        flush_geometry();
    }
    static void tex_tri(int x, uint16_t page = kPage15)
    {
        vkb_draw_textured_triangle(x, 300, 0, 0, x + 30, 300, 30, 0, x, 330, 0, 30, 0, 0, page);
    }
};

} // namespace

TEST_F(VkDraw, ASemiTransparentTriangleBetweenTwoOpaqueOnesMakesThreeBatches)
{
    flush_all();
    const uint32_t tex0 = s_perf_cur.tex;
    // Opaque triangles of different pages and depths share one batch.
    tex_tri(10, kPage15);
    tex_tri(50, (uint16_t)(9u | 1u << 7));
    flush_tex_batch();
    EXPECT_EQ(s_perf_cur.tex - tex0, 1u);

    const uint32_t tex1 = s_perf_cur.tex;
    tex_tri(10);
    vkb_set_semi_transparency(1, 1);
    tex_tri(50);
    vkb_set_semi_transparency(0, 0);
    tex_tri(90);
    flush_tex_batch();
    EXPECT_EQ(s_perf_cur.tex - tex1, 3u);
}

TEST_F(VkDraw, RectangleLimitsAndShiftsFollowTheDirectionOfEachAxis)
{
    struct Case {
        int32_t u0, u1;
        float lo, hi, first_u, second_u;
    };
    const Case cases[] = {
        {0, 16, 0.0f, 15.0f, 0.0f, 16.0f}, // increasing: the last texel named is 15
        {16, 0, 1.0f, 16.0f, 17.0f, 1.0f}, // mirrored: limits 1..16, coordinates one up
    };
    for (const Case& c : cases) {
        flush_all();
        vkb_draw_textured_rect_scaled(100, 100, 16, 16, c.u0, 0, c.u1, 16, 0, 0, kPage15);
        ASSERT_EQ(s_tcount, 6u);
        const float* v0 = tex_vertex(0);
        const float* v1 = tex_vertex(1);
        EXPECT_EQ(v0[14], c.lo) << c.u0 << ".." << c.u1;
        EXPECT_EQ(v0[16], c.hi) << c.u0 << ".." << c.u1;
        EXPECT_EQ(v0[2], c.first_u);
        EXPECT_EQ(v1[2], c.second_u);
        EXPECT_EQ(tex_vertex(5)[14], c.lo) << "both triangles carry the limits";
    }
}

TEST_F(VkDraw, TriangleCoordinatesAcrossA256BlockGetTheWholeRange)
{
    flush_all();
    vkb_draw_textured_triangle(0, 0, 250, 0, 10, 0, 260, 0, 0, 10, 250, 10, 0, 0, kPage15);
    ASSERT_EQ(s_tcount, 3u);
    EXPECT_EQ(tex_vertex(0)[14], 0.0f);
    EXPECT_EQ(tex_vertex(0)[16], 255.0f);
    // Depth 3 is drawn as 15-bit.
    flush_all();
    tex_tri(10, (uint16_t)(8u | 3u << 7));
    ASSERT_EQ(s_tcount, 3u);
    EXPECT_EQ(tex_vertex(0)[12], 2.0f);
}

TEST_F(VkDraw, AZeroLengthLineDrawsNothingButGrowsTheBox)
{
    flush_all();
    vk_renderer_sync_cpu();
    pack_flush();
    vk_renderer_sync_cpu();
    const std::vector<uint16_t> before = vram_copy();
    vkb_draw_line(200, 200, 200, 200, 0x7FFF);
    EXPECT_EQ(s_vcount, 6u);
    flush_geometry();
    ASSERT_TRUE(s_pack_dirty.used);
    EXPECT_EQ(s_pack_dirty.x0, 199);
    EXPECT_EQ(s_pack_dirty.y0, 199);
    EXPECT_EQ(s_pack_dirty.x1, 201);
    EXPECT_EQ(s_pack_dirty.y1, 201);
    vk_renderer_sync_cpu();
    EXPECT_EQ(vram_copy(), before);
}

TEST_F(VkDraw, TheSameDrawAreaFlushesNothingAndANewOneFlushesBoth)
{
    flush_all();
    vkb_draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x1F);
    int32_t x1, y1, x2, y2;
    vkb_get_draw_area(&x1, &y1, &x2, &y2);
    vkb_set_draw_area(x1, y1, x2, y2);
    EXPECT_EQ(s_vcount, 3u);
    vkb_set_draw_area(0, 0, 511, 255);
    EXPECT_EQ(s_vcount, 0u);
}

TEST_F(VkDraw, SamplingAPageDrawnIntoPacksOnceBeforeTheTriangle)
{
    // Draw into the page, then sample it twice: one pack for the first.
    flush_all();
    vkb_draw_flat_rect(520, 10, 8, 8, 0x1F);
    const uint64_t packs0 = vk_counters().packs;
    tex_tri(10);
    EXPECT_EQ(vk_counters().packs - packs0, 1u);
    tex_tri(50);
    EXPECT_EQ(vk_counters().packs - packs0, 1u) << "the page holds nothing newer";
}

TEST_F(VkDraw, NothingIsQueuedWhileNotReady)
{
    flush_all();
    s_ready = 0;
    vkb_set_precise_triangle(1, 0, 0, 10 << 16, 0, 0, 10 << 16);
    vkb_draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x1F);
    EXPECT_EQ(s_pc_valid, 0) << "a triangle ends its precise coordinates, drawn or not";
    vkb_draw_gouraud_triangle(0, 0, 1, 10, 0, 2, 0, 10, 3);
    vkb_draw_line(0, 0, 10, 10, 0x1F);
    vkb_draw_flat_rect(0, 0, 10, 10, 0x1F);
    tex_tri(10);
    vkb_draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 0, kPage15);
    EXPECT_EQ(s_vcount, 0u);
    EXPECT_EQ(s_tcount, 0u);
    s_ready = 1;
}
