#include "oracle_compare.h"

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

bool same(uint16_t a, uint16_t b, uint16_t keep, int channel)
{
    a &= keep;
    b &= keep;
    return (a & 0x8000u) == (b & 0x8000u) && channel_delta(a, b) <= channel;
}

// Whether the value at i of `a` appears within `shift` pixels of i in `b`.
bool found_near(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, size_t i, const OracleTolerance& t,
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

} // namespace

OracleTolerance oracle_tolerance(const Gp0Case& c)
{
    switch (c.cls) {
    case Gp0Class::Triangle: return {2, 1, 0.01};
    case Gp0Class::Line: return {1, 1, 0.01};
    default: return {0, 0, 0.0};
    }
}

OracleResult oracle_compare(const Gp0Case& c, const std::vector<uint16_t>& before, const std::vector<uint16_t>& sw,
                            const std::vector<uint16_t>& hw)
{
    // The software rasterizer does not copy a texel's bit 15 into the drawn
    // pixel; where a case draws such texels only the colour is compared.
    const uint16_t keep = c.texel_mask_bits ? 0x7FFFu : 0xFFFFu;
    OracleResult r;
    r.tol = oracle_tolerance(c);
    for (size_t i = 0; i < sw.size(); i++) {
        r.drawn += sw[i] != before[i] || hw[i] != before[i];
        if (same(sw[i], hw[i], keep, r.tol.channel) || found_near(hw, sw, i, r.tol, keep) ||
            found_near(sw, hw, i, r.tol, keep))
            continue;
        if (r.bad++ == 0)
            r.first_bad = i;
    }
    r.share = r.drawn ? (double)r.bad / (double)r.drawn : 0.0;
    return r;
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
