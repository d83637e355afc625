// Vulkan pipelines: the cache builds each key once, and small draws through
// the geometry batch read back with the blend and stencil results the
// console gives.
#include <gtest/gtest.h>

#include <cmath>

#include "vk_test_util.h"
#include "case_names.h"

using namespace kvtest;
using namespace vkr;

namespace {

class VkPipelines : public VkTest {};

struct BlendCase {
    int32_t blend;
    float back, front, result;
};

void PrintTo(const BlendCase& c, std::ostream* os) { *os << "blend " << c.blend; }

class VkBlend : public VkTest, public testing::WithParamInterface<BlendCase> {};

int red(uint32_t rgba) { return (int)(rgba & 0xFFu); }
int alpha(uint32_t rgba) { return (int)(rgba >> 24); }

} // namespace

TEST_F(VkPipelines, CacheBuildsEachKeyOnce)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const uint64_t built = vk_counters().pipelines_built;
    const VkPipeline a = get_pipeline(0, 3, 1, 0);
    ASSERT_NE(a, VK_NULL_HANDLE);
    EXPECT_EQ(vk_counters().pipelines_built, built + 1);
    EXPECT_EQ(get_pipeline(0, 3, 1, 0), a);
    EXPECT_EQ(vk_counters().pipelines_built, built + 1);
    EXPECT_EQ(s_pipe_cache[((0 * 10 + 3) * 3 + 1) * 2 + 0], a);
    const VkPipeline b = get_pipeline(1, 3, 1, 1);
    EXPECT_NE(b, VK_NULL_HANDLE);
    EXPECT_NE(b, a);
    EXPECT_EQ(vk_counters().pipelines_built, built + 2);
    EXPECT_EQ(get_pipeline(3, 0, 0, 0), VK_NULL_HANDLE);
    EXPECT_EQ(get_pipeline(0, 5, 0, 0), VK_NULL_HANDLE);
    EXPECT_EQ(get_pipeline(0, 0, 3, 0), VK_NULL_HANDLE);
}

TEST_P(VkBlend, FrontOnBackGivesTheConsolesResult)
{
    const BlendCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    const float back[4] = {c.back, c.back, c.back, 0.0f};
    const float front[4] = {c.front, c.front, c.front, 0.0f};
    draw_quad(10, 10, 20, 20, back, -1, 0, 0);
    draw_quad(12, 12, 18, 18, front, c.blend - 1, 0, 0);
    const std::vector<uint32_t> px = read_vram_image(10, 15, 10, 1);
    EXPECT_NEAR(red(px[0]), std::lround(c.back * 255.0f), 1) << "outside the front quad";
    EXPECT_NEAR(red(px[5]), std::lround(c.result * 255.0f), 1);
    EXPECT_EQ(alpha(px[5]), 0) << "alpha carries the mask bit unblended";
}

INSTANTIATE_TEST_SUITE_P(Modes, VkBlend,
                         testing::Values(BlendCase{0, 0.8f, 0.4f, 0.4f}, BlendCase{1, 0.8f, 0.4f, 0.6f},
                                         BlendCase{2, 0.3f, 0.4f, 0.7f}, BlendCase{3, 0.2f, 0.5f, 0.0f},
                                         BlendCase{4, 0.2f, 0.4f, 0.3f}), kvtest::CaseName());

TEST_F(VkPipelines, StencilModeTwoDrawsOnlyWhereTheMaskIsClearAndSetsIt)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Red with the mask bit at (30, 30), red without it at (31, 30); the
    // upload mirrors bit 15 into the stencil.
    gr_vram_write(30, 30, 0x801F);
    gr_vram_write(31, 30, 0x001F);
    flush_cpu_upload();
    const float green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    draw_quad(30, 30, 32, 31, green, -1, 1, 1);
    std::vector<uint32_t> px = read_vram_image(30, 30, 2, 1);
    EXPECT_EQ(px[0], 0xFF0000F8u) << "the masked pixel keeps its colour";
    EXPECT_EQ(px[1], 0xFF00FF00u) << "the clear pixel is drawn and gets the mask bit";
    // Mask check alone: both pixels now carry the bit, nothing is drawn.
    const float blue[4] = {0.0f, 0.0f, 1.0f, 0.0f};
    draw_quad(30, 30, 32, 31, blue, -1, 0, 1);
    px = read_vram_image(30, 30, 2, 1);
    EXPECT_EQ(px[0], 0xFF0000F8u);
    EXPECT_EQ(px[1], 0xFF00FF00u);
    // Without the check the stencil is written again with the reference.
    draw_quad(30, 30, 32, 31, blue, -1, 0, 0);
    px = read_vram_image(30, 30, 2, 1);
    EXPECT_EQ(px[1], 0x00FF0000u);
    draw_quad(30, 30, 32, 31, green, -1, 0, 1);
    px = read_vram_image(30, 30, 2, 1);
    EXPECT_EQ(px[1], 0xFF00FF00u) << "the mask was cleared by the unchecked draw";
}
