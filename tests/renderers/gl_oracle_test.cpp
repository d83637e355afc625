// The OpenGL renderer against the software rasterizer: every case of the
// shared corpus runs once on each, at internal scale 1, and the VRAM the
// CPU sees afterwards must agree, exactly for fills, copies, transfers and
// rectangles and within the class tolerance for triangles and lines. A
// failure writes both pictures as PNG files next to the test log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "gl_test_util.h"
#include "gp0_corpus.h"
#include "png_writer.h"

using namespace kvtest;

namespace {

// Per class: the largest channel difference (5-bit units) still counted
// as equal, how far (in pixels) the matching value may lie in the other
// picture (edges and texel steps that land one pixel apart), and the share
// of the drawn pixels that may still differ.
struct Tolerance {
    int channel;
    int shift;
    double share;
};

Tolerance tolerance(const Gp0Case& c)
{
    switch (c.cls) {
    case Gp0Class::Triangle: return {2, 1, 0.01};
    case Gp0Class::Line: return {1, 1, 0.01};
    default: return {0, 0, 0.0};
    }
}

std::vector<uint16_t> vram_copy() { return std::vector<uint16_t>(gpu_get_vram(), gpu_get_vram() + 1024 * 512); }

void write_png(const std::string& path, const std::vector<uint16_t>& v)
{
    std::vector<uint32_t> px(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        const uint32_t p = v[i], r = (p & 31u) << 3, g = ((p >> 5) & 31u) << 3, b = ((p >> 10) & 31u) << 3;
        px[i] = 0xFF000000u | r << 16 | g << 8 | b;
    }
    png_write_argb(path.c_str(), px.data(), 1024, 512);
}

int channel_delta(uint16_t a, uint16_t b)
{
    int d = 0;
    for (int s = 0; s <= 10; s += 5) {
        const int x = std::abs((int)((a >> s) & 31) - (int)((b >> s) & 31));
        d = x > d ? x : d;
    }
    return d;
}

bool same(uint16_t a, uint16_t b, uint16_t keep, int channel)
{
    a &= keep;
    b &= keep;
    return (a & 0x8000u) == (b & 0x8000u) && channel_delta(a, b) <= channel;
}

// Whether the value at i of `a` appears within `shift` pixels of i in `b`.
bool found_near(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, size_t i, const Tolerance& t,
                uint16_t keep)
{
    const int x = (int)(i % 1024), y = (int)(i / 1024);
    for (int dy = -t.shift; dy <= t.shift; dy++)
        for (int dx = -t.shift; dx <= t.shift; dx++) {
            const int nx = x + dx, ny = y + dy;
            if (nx >= 0 && nx < 1024 && ny >= 0 && ny < 512 && same(a[i], b[(size_t)ny * 1024 + nx], keep, t.channel))
                return true;
        }
    return false;
}

class GlOracle : public GlTest, public testing::WithParamInterface<Gp0Case> {};

} // namespace

TEST_P(GlOracle, VramMatchesSoftware)
{
    const Gp0Case& c = GetParam();
    select_backend(GR_BACKEND_SOFTWARE);
    gpu_init();
    for (uint32_t w : gp0_corpus_prologue())
        gpu_write_gp0(w);
    const std::vector<uint16_t> before = vram_copy();
    gpu_init();
    gp0_corpus_play(c);
    const std::vector<uint16_t> sw = vram_copy();

    start(1);
    gp0_corpus_play(c);
    gl_renderer_sync_cpu();
    const std::vector<uint16_t> gl = vram_copy();

    // The software rasterizer does not copy a texel's bit 15 into the drawn
    // pixel; where a case draws such texels only the colour is compared.
    const uint16_t keep = c.texel_mask_bits ? 0x7FFFu : 0xFFFFu;
    const Tolerance tol = tolerance(c);
    size_t drawn = 0, bad = 0, first_bad = 0;
    for (size_t i = 0; i < sw.size(); i++) {
        drawn += sw[i] != before[i] || gl[i] != before[i];
        if (same(sw[i], gl[i], keep, tol.channel) || found_near(gl, sw, i, tol, keep) ||
            found_near(sw, gl, i, tol, keep))
            continue;
        if (bad++ == 0)
            first_bad = i;
    }
    const double share = drawn ? (double)bad / (double)drawn : 0.0;
    EXPECT_GT(drawn, 0u) << c.name << " draws nothing";
    EXPECT_LE(share, tol.share) << c.name << " (" << gp0_class_name(c.cls) << "): " << bad << " of " << drawn
                                << " drawn pixels differ; first at (" << first_bad % 1024 << ", " << first_bad / 1024
                                << ") software " << std::hex << sw[first_bad] << " opengl " << gl[first_bad];
    if (share > tol.share) {
        write_png(c.name + ".software.png", sw);
        write_png(c.name + ".opengl.png", gl);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, GlOracle, testing::ValuesIn(gp0_corpus()),
                         [](const testing::TestParamInfo<Gp0Case>& i) { return i.param.name; });
