// The OpenGL renderer against the software rasterizer: every case of the
// shared corpus runs once on each, at internal scale 1, and the VRAM the
// CPU sees afterwards must agree, exactly for fills, copies, transfers and
// rectangles and within the class tolerance for triangles and lines. A
// failure writes both pictures as PNG files next to the test log.
#include <gtest/gtest.h>

#include <vector>

#include "gl_test_util.h"
#include "gp0_corpus.h"
#include "oracle_compare.h"

using namespace kvtest;

namespace {

class GlOracle : public GlTest, public testing::WithParamInterface<Gp0Case> {};

} // namespace

TEST_P(GlOracle, VramMatchesSoftware)
{
    const Gp0Case& c = GetParam();
    std::vector<uint16_t> before, sw;
    oracle_software(c, &before, &sw);

    ASSERT_NO_FATAL_FAILURE(start(1));
    gp0_corpus_play(c);
    gl_renderer_sync_cpu();
    const std::vector<uint16_t> gl = oracle_vram();

    const OracleResult r = oracle_compare(c, before, sw, gl);
    EXPECT_GT(r.drawn, 0u) << c.name << " draws nothing";
    std::string kept;
    if (r.share > r.tol.share)
        kept = "; pictures kept as " + oracle_keep_png("GlOracle." + c.name + ".software.png", sw) + " and " +
               oracle_keep_png("GlOracle." + c.name + ".opengl.png", gl);
    EXPECT_LE(r.share, r.tol.share) << c.name << " (" << gp0_class_name(c.cls) << "): " << r.bad << " of " << r.drawn
                                    << " drawn pixels differ; first at (" << r.first_bad % 1024 << ", "
                                    << r.first_bad / 1024 << ") software " << std::hex << sw[r.first_bad] << " opengl "
                                    << gl[r.first_bad] << kept;
}

INSTANTIATE_TEST_SUITE_P(Corpus, GlOracle, testing::ValuesIn(gp0_corpus()),
                         [](const testing::TestParamInfo<Gp0Case>& i) { return i.param.name; });
