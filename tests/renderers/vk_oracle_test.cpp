// The Vulkan renderer against the software rasterizer: every case of the
// shared corpus runs once on each, at internal scale 1, and the VRAM the
// CPU sees afterwards must agree: exactly, unless the case states a
// budget (none does). A failure writes both pictures as PNG files next to
// the test log.
#include <gtest/gtest.h>

#include <vector>

#include "gl_test_util.h"
#include "vk_test_util.h"
#include "gp0_corpus.h"
#include "oracle_compare.h"

using namespace kvtest;

namespace {

class VkDrawOracle : public VkTest, public testing::WithParamInterface<Gp0Case> {};

} // namespace

TEST_P(VkDrawOracle, VramMatchesSoftware)
{
    const Gp0Case& c = GetParam();
    std::vector<uint16_t> before, sw;
    oracle_software(c, &before, &sw);

    ASSERT_NO_FATAL_FAILURE(start(1));
    gp0_corpus_play(c);
    vk_renderer_sync_cpu();
    const std::vector<uint16_t> vk = oracle_vram();

    const OracleResult r = oracle_compare(c, before, sw, vk);
    EXPECT_GT(r.drawn, 0u) << c.name << " draws nothing";
    std::string kept;
    if (r.share > r.budget.share)
        kept = "; pictures kept as " + oracle_keep_png("VkDrawOracle." + c.name + ".software.png", sw) + " and " +
               oracle_keep_png("VkDrawOracle." + c.name + ".vulkan.png", vk);
    EXPECT_LE(r.share, r.budget.share) << c.name << " (" << gp0_class_name(c.cls) << "): " << r.bad << " of " << r.drawn
                                    << " drawn pixels differ (worst by " << r.worst_channel << " units); first at (" << r.first_bad % 1024 << ", "
                                    << r.first_bad / 1024 << ") software " << std::hex << sw[r.first_bad] << " vulkan "
                                    << vk[r.first_bad] << kept;
}

INSTANTIATE_TEST_SUITE_P(Corpus, VkDrawOracle, testing::ValuesIn(gp0_corpus()),
                         [](const testing::TestParamInfo<Gp0Case>& i) { return i.param.name; });
