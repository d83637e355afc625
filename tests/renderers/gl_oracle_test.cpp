// The OpenGL renderer against the software rasterizer: every case of the
// shared corpus runs once on each, at internal scale 1, and the VRAM the
// CPU sees afterwards must agree: exactly, unless the case states a
// budget (none does). A failure writes both pictures as PNG files next to
// the test log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gl_test_util.h"
#include "gp0_corpus.h"
#include "oracle_compare.h"

using namespace kvtest;

namespace {

class GlOracle : public GlTest, public testing::WithParamInterface<Gp0Case> {};

// A fault of a pixel or a colour unit or two, made in the shader texts as
// the programs are built, and a case whose budget it must break.
struct Mutation {
    const char* name;
    const char* from;
    const char* to;
    const char* case_name;
};
void PrintTo(const Mutation& c, std::ostream* os) { *os << c.name; }

const Mutation kMutations[] = {
    {"vertices_half_pixel_down", "p.y / 256.0 - 1.0", "(p.y + 0.5) / 256.0 - 1.0", "tri_textured_15bit"},
    {"untextured_six_percent_darker", "    frag = col;", "    frag = vec4(col.rgb * 0.94, col.a);", "tri_flat"},
    {"modulation_rounds_up", "c = min((c * m) >> 4, ivec3(31));", "c = min((c * m + 8) >> 4, ivec3(31));", "sprite_4bit"},
    {"line_steps_round_half_down", "2 * minor * k + major - 2 * major * m", "2 * minor * k + major - 1 - 2 * major * m",
     "line_octants"},
};

// The edits made as the programs are built, and how often each was.
std::vector<ShaderEdit> s_edits;
std::vector<int> s_edit_hits;

std::string mutate(const char* text)
{
    std::string t = text;
    for (size_t k = 0; k < s_edits.size(); k++) {
        const ShaderEdit& e = s_edits[k];
        for (size_t at = t.find(e.from); at != std::string::npos; at = t.find(e.from, at + std::strlen(e.to))) {
            t.replace(at, std::strlen(e.from), e.to);
            s_edit_hits[k]++;
        }
    }
    return t;
}

void edit_programs(std::initializer_list<ShaderEdit> edits)
{
    s_edits = edits;
    s_edit_hits.assign(s_edits.size(), 0);
    gl_renderer_test_edit_programs(mutate);
}

class GlOracleMutation : public GlTest, public testing::WithParamInterface<Mutation> {};

} // namespace

namespace {

// Case c played on the OpenGL renderer just started, against its VRAM on
// the software rasterizer (before: VRAM ahead of it); they must agree
// within the case's budget.
void expect_matches_software(const Gp0Case& c, const std::vector<uint16_t>& before, const std::vector<uint16_t>& sw,
                             const std::string& label)
{
    gp0_corpus_play(c);
    gl_renderer_sync_cpu();
    const std::vector<uint16_t> gl = oracle_vram();

    const OracleResult r = oracle_compare(c, before, sw, gl);
    EXPECT_GT(r.drawn, 0u) << c.name << " draws nothing";
    std::string kept;
    if (r.share > r.budget.share)
        kept = "; pictures kept as " + oracle_keep_png(label + "." + c.name + ".software.png", sw) + " and " +
               oracle_keep_png(label + "." + c.name + ".opengl.png", gl);
    EXPECT_LE(r.share, r.budget.share) << c.name << " (" << gp0_class_name(c.cls) << "): " << r.bad << " of " << r.drawn
                                    << " drawn pixels differ (worst by " << r.worst_channel << " units); first at (" << r.first_bad % 1024 << ", "
                                    << r.first_bad / 1024 << ") software " << std::hex << sw[r.first_bad] << " opengl "
                                    << gl[r.first_bad] << kept;
}

// A context offering only OpenGL 3.3 builds the programs as GLSL 3.30,
// where the span arithmetic cannot be marked precise.
class GlOracle330 : public GlTest, public testing::WithParamInterface<Gp0Case> {
protected:
    void SetUp() override { setenv("MESA_GL_VERSION_OVERRIDE", "3.3", 1); }
    void TearDown() override
    {
        unsetenv("MESA_GL_VERSION_OVERRIDE");
        GlTest::TearDown();
    }
};

std::vector<Gp0Case> triangles_and_lines()
{
    std::vector<Gp0Case> out;
    for (const Gp0Case& c : gp0_corpus())
        if (c.cls == Gp0Class::Triangle || c.cls == Gp0Class::Line)
            out.push_back(c);
    return out;
}

} // namespace

TEST_P(GlOracle, VramMatchesSoftware)
{
    std::vector<uint16_t> before, sw;
    oracle_software(GetParam(), &before, &sw);
    ASSERT_NO_FATAL_FAILURE(start(1));
    expect_matches_software(GetParam(), before, sw, "GlOracle");
}

TEST_P(GlOracle330, VramMatchesSoftware)
{
    std::vector<uint16_t> before, sw;
    oracle_software(GetParam(), &before, &sw);
    ASSERT_NO_FATAL_FAILURE(start(1));
    expect_matches_software(GetParam(), before, sw, "GlOracle330");
}

TEST_P(GlOracleMutation, BreaksTheBudgetOfItsCase)
{
    const Mutation& m = GetParam();
    const Gp0Case* c = nullptr;
    for (const Gp0Case& k : gp0_corpus())
        if (k.name == m.case_name)
            c = &k;
    ASSERT_NE(c, nullptr) << m.case_name;
    std::vector<uint16_t> before, sw;
    oracle_software(*c, &before, &sw);

    edit_programs({{m.from, m.to}});
    ASSERT_NO_FATAL_FAILURE(start(1));
    EXPECT_GT(s_edit_hits[0], 0) << "the shader text to change was not found";
    gp0_corpus_play(*c);
    gl_renderer_sync_cpu();
    const OracleResult r = oracle_compare(*c, before, sw, oracle_vram());
    EXPECT_GT(r.share, r.budget.share) << m.name << " passes " << c->name << ": " << r.bad << " of " << r.drawn;
}

// The pixels the GPU rasterizes for the case's triangles and lines, found
// by letting every one of them through: what lies beyond what the case
// draws is fragment work thrown away.
class GlCoverTest : public GlTest, public testing::WithParamInterface<Gp0Case> {
protected:
    void expect_cover_hugs()
    {
        const Gp0Case& c = GetParam();
        std::vector<uint16_t> before, sw;
        oracle_software(c, &before, &sw);
        edit_programs({kSpanLetThrough, kLineLetThrough});
        ASSERT_NO_FATAL_FAILURE(start(1));
        ASSERT_EQ(s_edit_hits[0], 2) << "the span's test in the two triangle programs was not found";
        ASSERT_EQ(s_edit_hits[1], 1) << "the line's test in the untextured program was not found";
        gp0_corpus_play(c);
        gl_renderer_sync_cpu();
        oracle_expect_cover_hugs(c, before, sw, oracle_vram());
    }
};

class GlOffEdgeCover : public GlCoverTest {};
class GlLineCover : public GlCoverTest {};

TEST_P(GlOffEdgeCover, ShadesLittleBeyondWhatItDraws) { expect_cover_hugs(); }
TEST_P(GlLineCover, ShadesLittleBeyondWhatItDraws) { expect_cover_hugs(); }

INSTANTIATE_TEST_SUITE_P(Corpus, GlOffEdgeCover, testing::ValuesIn(oracle_off_edge_cases()),
                         [](const testing::TestParamInfo<Gp0Case>& i) { return i.param.name; });

INSTANTIATE_TEST_SUITE_P(Corpus, GlLineCover, testing::ValuesIn(oracle_line_cases_on_vram()),
                         [](const testing::TestParamInfo<Gp0Case>& i) { return i.param.name; });

INSTANTIATE_TEST_SUITE_P(Faults, GlOracleMutation, testing::ValuesIn(kMutations),
                         [](const testing::TestParamInfo<Mutation>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Corpus, GlOracle, testing::ValuesIn(gp0_corpus()),
                         [](const testing::TestParamInfo<Gp0Case>& i) { return i.param.name; });

INSTANTIATE_TEST_SUITE_P(Corpus, GlOracle330, testing::ValuesIn(triangles_and_lines()),
                         [](const testing::TestParamInfo<Gp0Case>& i) { return i.param.name; });
