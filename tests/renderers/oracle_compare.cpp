#include "oracle_compare.h"

#include <array>
#include <cstdlib>

#include "gl_test_util.h"
#include "gpu/gpu.h"
#include "png_writer.h"
#include "test_files.h"

namespace kvtest {

namespace {

int channel_delta(uint16_t a, uint16_t b)
{
    int d = 0;
    for (int s = 0; s <= 10; s += 5) {
        const int x = std::abs((int)((a >> s) & 31) - (int)((b >> s) & 31));
        d = x > d ? x : d;
    }
    return d;
}

bool same(uint16_t a, uint16_t b, int channel)
{
    return (a & 0x8000u) == (b & 0x8000u) && channel_delta(a, b) <= channel;
}

// Whether the neighbourhood of i in `drawn_by` holds both drawn and
// untouched pixels: the edge of what a renderer drew.
bool at_edge(const std::vector<uint16_t>& before, const std::vector<uint16_t>& drawn_by, size_t i)
{
    const int x = (int)(i % 1024), y = (int)(i / 1024);
    bool in = false, out = false;
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || nx >= 1024 || ny < 0 || ny >= 512)
                continue;
            const size_t j = (size_t)ny * 1024 + (size_t)nx;
            (drawn_by[j] != before[j] ? in : out) = true;
        }
    return in && out;
}

// Whether the value at i of `a` appears within `reach` pixels of i in `b`.
bool found_near(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, size_t i, int reach, int channel)
{
    const int x = (int)(i % 1024), y = (int)(i / 1024);
    for (int dy = -reach; dy <= reach; dy++)
        for (int dx = -reach; dx <= reach; dx++) {
            const int nx = x + dx, ny = y + dy;
            if (nx >= 0 && nx < 1024 && ny >= 0 && ny < 512 && same(a[i], b[(size_t)ny * 1024 + nx], channel))
                return true;
        }
    return false;
}

// Budgets measured on both hardware renderers at scale 1 (the larger of
// the two), stated per case: channel units, edge reach in pixels, share of
// the drawn pixels. Every case missing here must match exactly, and none
// is listed: fills, copies, transfers, rectangles and sprites, and the
// triangles and lines, whose coverage, colours and texture coordinates the
// GPU renderers take from the software rasterizer's own spans and line
// steps.
struct CaseBudget {
    const char* name;
    OracleBudget budget;
};

constexpr std::array<CaseBudget, 0> kBudgets{};

} // namespace

OracleBudget oracle_budget(const Gp0Case& c)
{
    for (const CaseBudget& b : kBudgets)
        if (c.name == b.name)
            return b.budget;
    return {0, 0, 0.0};
}

OracleResult oracle_compare(const Gp0Case& c, const std::vector<uint16_t>& before, const std::vector<uint16_t>& sw,
                            const std::vector<uint16_t>& hw)
{
    OracleResult r;
    r.budget = oracle_budget(c);
    const OracleBudget& b = r.budget;
    for (size_t i = 0; i < sw.size(); i++) {
        r.drawn += sw[i] != before[i] || hw[i] != before[i];
        if (same(sw[i], hw[i], b.channel))
            continue;
        if (b.edge > 0 && (at_edge(before, sw, i) || at_edge(before, hw, i)) &&
            (found_near(hw, sw, i, b.edge, b.channel) || found_near(sw, hw, i, b.edge, b.channel)))
            continue;
        const int d = (sw[i] & 0x8000u) != (hw[i] & 0x8000u) ? 99 : channel_delta(sw[i], hw[i]);
        r.worst_channel = d > r.worst_channel ? d : r.worst_channel;
        if (r.bad++ == 0)
            r.first_bad = i;
    }
    r.share = r.drawn ? (double)r.bad / (double)r.drawn : 0.0;
    return r;
}

const char* const kSpanDiscardText = "if (!s.covers)\n            discard;";

std::vector<Gp0Case> oracle_off_edge_cases()
{
    std::vector<Gp0Case> out;
    for (const Gp0Case& c : gp0_corpus())
        if (c.name.rfind("tri_off_", 0) == 0)
            out.push_back(c);
    return out;
}

namespace {

size_t count_differing(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
{
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        n += a[i] != b[i];
    return n;
}

} // namespace

void oracle_expect_cover_hugs(const Gp0Case& c, const std::vector<uint16_t>& before, const std::vector<uint16_t>& sw,
                              const std::vector<uint16_t>& hw)
{
    const size_t drawn = count_differing(before, sw), beyond = count_differing(sw, hw);
    ASSERT_GT(drawn, 0u) << c.name << " draws nothing";
    EXPECT_LE((double)beyond, kOffEdgeCoverShare * (double)drawn)
        << c.name << ": " << beyond << " pixels shaded beyond the " << drawn << " drawn";
}

std::vector<uint16_t> oracle_vram() { return std::vector<uint16_t>(gpu_get_vram(), gpu_get_vram() + 1024 * 512); }

void oracle_software(const Gp0Case& c, std::vector<uint16_t>* before, std::vector<uint16_t>* sw)
{
    select_backend(GR_BACKEND_SOFTWARE);
    gpu_init();
    for (uint32_t w : gp0_corpus_prologue())
        gpu_write_gp0(w);
    *before = oracle_vram();
    gpu_init();
    gp0_corpus_play(c);
    *sw = oracle_vram();
}

std::string oracle_keep_png(const std::string& name, const std::vector<uint16_t>& v)
{
    const std::string path = failure_path(name);
    std::vector<uint32_t> px(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        const uint32_t p = v[i], r = (p & 31u) << 3, g = ((p >> 5) & 31u) << 3, b = ((p >> 10) & 31u) << 3;
        px[i] = 0xFF000000u | r << 16 | g << 8 | b;
    }
    png_write_argb(path.c_str(), px.data(), 1024, 512);
    return path;
}

} // namespace kvtest
