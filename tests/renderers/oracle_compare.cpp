/*
 * Compares a hardware renderer's VRAM with the software rasterizer's pixel by pixel, and bounds
 * how much may be shaded beyond what a case draws. oracle_software() makes the before and after
 * pictures that the comparisons take. oracle_compare() only fills in a result and leaves judging
 * it to the caller, while oracle_expect_cover_hugs() raises test failures itself, using side
 * lengths found by walking the case's GP0 words. Pictures are 1024 x 512 halfwords, indexed as y *
 * 1024 + x.
 */
#include "oracle_compare.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "gl_test_util.h"
#include "gpu/gpu.h"
#include "png_writer.h"
#include "test_files.h"

namespace kvtest {

namespace {

// Largest difference over the three 5-bit channels, with bit 15 ignored: 0x001F against 0x0022
// gives 29, from 31 against 2 in the lowest channel.
int channel_delta(uint16_t a, uint16_t b)
{
    int d = 0;
    for (int s = 0; s <= 10; s += 5) {
        const int x = std::abs((int)((a >> s) & 31) - (int)((b >> s) & 31));
        d = x > d ? x : d;
    }
    return d;
}

// The mask bit has to agree whatever the tolerance; `channel` loosens the colour channels alone.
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
            // The pixel itself is part of its neighbourhood. Drawn means changed from `before`, so
            // a pixel overwritten with its old value counts as untouched.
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

// With no entries, the search in oracle_budget() finds nothing and each case gets the exact budget
// of zeros. An entry added here applies to the case whose whole name equals its own.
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
        // A pixel changed by either renderer counts, so stray hardware pixels enlarge the total
        // that the share is taken of.
        r.drawn += sw[i] != before[i] || hw[i] != before[i];
        if (same(sw[i], hw[i], b.channel))
            continue;
        // An edge budget of 0 switches this allowance off. The search runs both ways, because a
        // shifted edge may leave the hardware value missing from the software picture or the
        // reverse.
        if (b.edge > 0 && (at_edge(before, sw, i) || at_edge(before, hw, i)) &&
            (found_near(hw, sw, i, b.edge, b.channel) || found_near(sw, hw, i, b.edge, b.channel)))
            continue;
        // 99 lies above the largest possible channel difference of 31, so it marks a mask bit
        // mismatch in worst_channel.
        const int d = (sw[i] & 0x8000u) != (hw[i] & 0x8000u) ? 99 : channel_delta(sw[i], hw[i]);
        r.worst_channel = d > r.worst_channel ? d : r.worst_channel;
        if (r.bad++ == 0)
            r.first_bad = i;
    }
    // When nothing was drawn, both pictures equal `before`, so bad is 0 as well and the division
    // is avoided.
    r.share = r.drawn ? (double)r.bad / (double)r.drawn : 0.0;
    return r;
}

const ShaderEdit kSpanLetThrough = {"if (!s.covers)\n            discard;", ""};
const ShaderEdit kLineLetThrough = {"if (!kv_line_point(ivec2(gl_FragCoord.xy), v_tx, v_ty, v_tc, c))\n            discard;",
                                   "if (!kv_line_point(ivec2(gl_FragCoord.xy), v_tx, v_ty, v_tc, c))\n"
                                   "            c = ivec3(31, 0, 31);"};

namespace {

bool reaches_past_an_edge(const Gp0Case& c)
{
    return c.name.find("_off_") != std::string::npos || c.name.find("_past_") != std::string::npos;
}

} // namespace

std::vector<Gp0Case> oracle_off_edge_cases()
{
    std::vector<Gp0Case> out;
    for (const Gp0Case& c : gp0_corpus())
        if ((c.cls == Gp0Class::Triangle || c.cls == Gp0Class::Line) && reaches_past_an_edge(c))
            out.push_back(c);
    return out;
}

std::vector<Gp0Case> oracle_line_cases_on_vram()
{
    std::vector<Gp0Case> out;
    for (const Gp0Case& c : gp0_corpus())
        if (c.cls == Gp0Class::Line && !reaches_past_an_edge(c))
            out.push_back(c);
    return out;
}

namespace {

// Sign-extends the low 11 bits: the left shift drops everything above bit 10, so callers need not
// mask, and the right shift copies bit 10 down. 0x7FF gives -1 and 0x400 gives -1024.
int32_t sext11(uint32_t v) { return (int32_t)(v << 21) >> 21; }

// Length of the part of the segment from a to b inside VRAM.
double length_on_vram(double ax, double ay, double bx, double by)
{
    // t0 and t1 bound the part of the segment still inside, as fractions of its length, and each
    // axis narrows them. From (-10, 0) to (10, 0), x gives t0 = 0.5 and t1 stays 1, so 10 pixels
    // remain.
    double t0 = 0.0, t1 = 1.0;
    const double d[2] = {bx - ax, by - ay}, from[2] = {ax, ay}, size[2] = {1024.0, 512.0};
    for (int k = 0; k < 2; k++) {
        if (d[k] == 0.0) {
            if (from[k] < 0.0 || from[k] > size[k])
                return 0.0;
            continue;
        }
        // Where the segment enters and leaves this axis's range; the two come out reversed when it
        // runs towards smaller coordinates.
        double e0 = (0.0 - from[k]) / d[k], e1 = (size[k] - from[k]) / d[k];
        if (e0 > e1)
            std::swap(e0, e1);
        t0 = std::max(t0, e0);
        t1 = std::min(t1, e1);
    }
    return t1 > t0 ? (t1 - t0) * std::hypot(d[0], d[1]) : 0.0;
}

double triangle_sides(const int32_t* x, const int32_t* y)
{
    const int32_t w = std::max({x[0], x[1], x[2]}) - std::min({x[0], x[1], x[2]});
    const int32_t h = std::max({y[0], y[1], y[2]}) - std::min({y[0], y[1], y[2]});
    if (w >= 1024 || h >= 512) // the GPU draws none
        return 0.0;
    double sum = 0.0;
    for (int i = 0; i < 3; i++)
        sum += length_on_vram(x[i], y[i], x[(i + 1) % 3], y[(i + 1) % 3]);
    return sum;
}

size_t count_differing(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
{
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        n += a[i] != b[i];
    return n;
}

} // namespace

double oracle_side_length(const Gp0Case& c)
{
    const std::vector<uint32_t>& w = c.words;
    double sum = 0.0;
    int32_t ox = 0, oy = 0;
    size_t i = 0;
    // Reads past the end yield a word that passes the polyline terminator test below, so a cut-off
    // polyline still ends.
    auto at = [&](size_t k) { return k < w.size() ? w[k] : 0x55555555u; };
    while (i < w.size()) {
        const uint32_t op = w[i] >> 24;
        if (op >= 0x20 && op < 0x40) { // polygon: three or four vertices
            const int n = (op & 0x08) ? 4 : 3;
            const bool shaded = (op & 0x10) != 0, textured = (op & 0x04) != 0;
            int32_t x[4], y[4];
            size_t k = i + 1;
            for (int v = 0; v < n; v++) {
                // The first vertex's colour sits in the command word; later vertices of a shaded
                // polygon have a colour word in front. A shaded, textured quad thus takes 1 + 2 +
                // 3 * 3 = 12 words.
                k += shaded && v > 0;
                x[v] = sext11(at(k)) + ox;
                y[v] = sext11(at(k) >> 16) + oy;
                k += 1 + textured;
            }
            sum += triangle_sides(x, y);
            // The second triangle is vertices 1, 2 and 3. The shared side is counted for both, and
            // the size limit applies to each triangle separately.
            if (n == 4)
                sum += triangle_sides(x + 1, y + 1);
            i = k;
        } else if (op >= 0x40 && op < 0x60) { // line or polyline
            const bool shaded = (op & 0x10) != 0, poly = (op & 0x08) != 0;
            size_t k = i + 1;
            int32_t px = sext11(at(k)), py = sext11(at(k) >> 16);
            k++;
            for (;;) {
                // Tested before the optional colour word is skipped, since the terminator stands
                // where the next vertex's first word would be.
                if (poly && (at(k) & 0xF000F000u) == 0x50005000u) {
                    k++;
                    break;
                }
                k += shaded;
                const int32_t qx = sext11(at(k)), qy = sext11(at(k) >> 16);
                k++;
                // The limits use positions without the offset, which cancels out in a difference.
                // The length counts twice because the allowed band lies on either side of a line.
                if (std::abs(qx - px) <= 1023 && std::abs(qy - py) <= 511) // else the GPU draws none
                    sum += 2.0 * length_on_vram(px + ox, py + oy, qx + ox, qy + oy);
                // A segment too long to be drawn still moves the start point for the next one.
                px = qx;
                py = qy;
                if (!poly || k >= w.size())
                    break;
            }
            i = k;
        } else if (op == 0xA0 || op == 0xC0) { // transfer: its pixels follow one to VRAM
            // A size field of 0 stands for the full 1024 or 512. Pixels are packed two to a word
            // and rounded up, so a 3 x 3 upload has 5 data words after its 3 command words.
            const uint32_t size = at(i + 2);
            const uint32_t width = (size & 0x3FFu) ? (size & 0x3FFu) : 1024u;
            const uint32_t height = ((size >> 16) & 0x1FFu) ? ((size >> 16) & 0x1FFu) : 512u;
            i += 3 + (op == 0xA0 ? (width * height + 1) / 2 : 0);
        } else if (op >= 0x60 && op < 0x80) { // rectangle
            // Command and position, plus a texture word if textured, plus a size word when the
            // size bits are 0: 0x65 takes 4 words.
            i += 2 + ((op & 0x04) != 0) + ((op & 0x18) == 0);
        } else {
            // The drawing offset applies to polygons and lines that come later in the list.
            // Skipping the right number of words matters, or parameters would be read as commands.
            if (op == 0xE5) {
                ox = sext11(w[i]);
                oy = sext11(w[i] >> 11);
            }
            i += op == 0x02 ? 3 : (op == 0x80 ? 4 : 1);
        }
    }
    // Direct triangles are measured as they stand, without the drawing offset.
    for (const DirectTriangle& t : c.direct)
        sum += triangle_sides(t.x, t.y);
    return sum;
}

void oracle_expect_cover_hugs(const Gp0Case& c, const std::vector<uint16_t>& before, const std::vector<uint16_t>& sw,
                              const std::vector<uint16_t>& hw)
{
    const size_t drawn = count_differing(before, sw), beyond = count_differing(sw, hw);
    ASSERT_GT(drawn, 0u) << c.name << " draws nothing";
    // With 1000 pixels drawn and 400 pixels of sides, the bound is 0.1 * 1000 + 0.125 * 400 = 150
    // pixels.
    const double sides = oracle_side_length(c);
    EXPECT_LE((double)beyond, kOffEdgeCoverShare * (double)drawn + kOffEdgeCoverBand * sides)
        << c.name << ": " << beyond << " pixels shaded beyond the " << drawn << " drawn, along " << (long)sides
        << " pixels of sides";
}

// Returns a copy, so an earlier picture survives whatever is drawn next.
std::vector<uint16_t> oracle_vram() { return std::vector<uint16_t>(gpu_get_vram(), gpu_get_vram() + 1024 * 512); }

void oracle_software(const Gp0Case& c, std::vector<uint16_t>* before, std::vector<uint16_t>* sw)
{
    select_backend(GR_BACKEND_SOFTWARE);
    gpu_init();
    for (uint32_t w : gp0_corpus_prologue())
        gpu_write_gp0(w);
    *before = oracle_vram();
    // Initialises the core again so that the case does not simply continue from the prologue
    // played for `before`.
    gpu_init();
    gp0_corpus_play(c);
    *sw = oracle_vram();
}

std::string oracle_keep_png(const std::string& name, const std::vector<uint16_t>& v)
{
    const std::string path = failure_path(name);
    std::vector<uint32_t> px(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        // Each channel is shifted up without filling the low bits, so 31 becomes 248. Bit 15 is
        // dropped, so pictures differing only in the mask bit look the same in the PNG.
        const uint32_t p = v[i], r = (p & 31u) << 3, g = ((p >> 5) & 31u) << 3, b = ((p >> 10) & 31u) << 3;
        px[i] = 0xFF000000u | r << 16 | g << 8 | b;
    }
    // The size is fixed here, so v has to hold a whole 1024 x 512 picture.
    png_write_argb(path.c_str(), px.data(), 1024, 512);
    return path;
}

} // namespace kvtest
