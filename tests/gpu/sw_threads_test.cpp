// The drawing threads change nothing: random command streams (every kind of
// primitive and state, fills, copies, transfers and reads in between,
// textures both clear of the drawing and inside it, wide surfaces) give the
// same VRAM, shadow, wide surfaces, dirty rows and read-backs with four
// workers as on the calling thread alone, at every scale (at scale 1 the
// primitives stay on the calling thread whatever the pool).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_internal.h"
#include "gpu/gpu_vram_dirty.h"
#include "sw_test_util.h"
#include "case_names.h"

namespace {

struct Picture {
    std::vector<uint16_t> vram, shadow;
    std::vector<std::vector<uint16_t>> wide;
    std::vector<uint32_t> reads;
    uint64_t dirty[8];
};

class Stream {
public:
    explicit Stream(uint32_t seed) : rng_(seed) {}

    int r(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return r(0, 99) < percent; }

    // Texture pages: mostly clear of the area drawn into, sometimes inside
    // it (so a primitive may sample what an earlier one just drew).
    uint16_t page()
    {
        const int depth = r(0, 2);
        return chance(70) ? (uint16_t)((12 + r(0, 3)) | r(0, 1) << 4 | depth << 7)
                          : (uint16_t)(r(0, 15) | r(0, 1) << 4 | depth << 7);
    }
    uint16_t clut_x() { return (uint16_t)(r(0, 63) * 16); }
    uint16_t clut_y() { return (uint16_t)(chance(70) ? r(480, 511) : r(0, 511)); }
    int x() { return r(-40, 680); }
    int y() { return r(-40, 520); }
    uint16_t c15() { return (uint16_t)r(0, 0xFFFF); }
    uint32_t c24() { return (uint32_t)r(0, 0xFFFFFF); }

    void run(Picture* out, bool wide)
    {
        if (wide) {
            sw_wide_configure(368, 24);
            sw_wide_set_target(0);
        }
        // Bursts of drawing (long enough for the workers to be woken) with
        // reads, copies and transfers between them.
        for (int i = 0; i < 1500; ++i)
            step(out, wide, i % 150 < 130);
    }

private:
    void step(Picture* out, bool wide, bool draw_only)
    {
        const int what = draw_only ? r(0, 77) : r(0, 99);
        if (what < 12) {
            sw_set_semi_transparency(chance(40), r(0, 3));
            sw_set_mask_bits(chance(20), chance(20));
            sw_set_color_modulation(r(0, 255), r(0, 255), r(0, 255), chance(20));
            if (chance(30))
                sw_set_texture_window((uint32_t)r(0, 0xFFFFF) & (chance(50) ? 0xFFFFFu : 0u));
            if (chance(20))
                sw_set_texture_filter(chance(30));
            if (chance(30))
                sw_set_draw_area(r(0, 200), r(0, 100), r(300, 1023), r(250, 511));
        } else if (what < 45) {
            const int x0 = x(), y0 = y();
            const int x1 = x0 + r(-60, 60), y1 = y0 + r(-60, 60), x2 = x0 + r(-60, 60), y2 = y0 + r(-60, 60);
            if (chance(15))
                sw_set_precise_triangle(1, x0 * 65536 + r(0, 65535), y0 * 65536 + r(0, 65535),
                                        x1 * 65536 + r(0, 65535), y1 * 65536 + r(0, 65535),
                                        x2 * 65536 + r(0, 65535), y2 * 65536 + r(0, 65535));
            if (chance(15))
                sw_set_perspective_triangle(1, (float)r(1, 100) / 100.0f, (float)r(1, 100) / 100.0f, 1.0f);
            switch (r(0, 3)) {
            case 0: sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c15()); break;
            case 1: sw_draw_gouraud_triangle(x0, y0, c15(), x1, y1, c15(), x2, y2, c15()); break;
            case 2:
                sw_draw_textured_triangle(x0, y0, r(0, 255), r(0, 255), x1, y1, r(0, 255), r(0, 255), x2, y2,
                                          r(0, 255), r(0, 255), clut_x(), clut_y(), page());
                break;
            default:
                sw_draw_shaded_textured_triangle(x0, y0, r(0, 255), r(0, 255), c24(), x1, y1, r(0, 255), r(0, 255),
                                                 c24(), x2, y2, r(0, 255), r(0, 255), c24(), clut_x(), clut_y(),
                                                 page(), chance(20));
                break;
            }
        } else if (what < 62) {
            const int w = r(1, 64), h = r(1, 64);
            switch (r(0, 2)) {
            case 0: sw_draw_flat_rect(x(), y(), w, h, c15()); break;
            case 1: sw_draw_textured_rect(x(), y(), w, h, r(0, 255), r(0, 255), clut_x(), clut_y(), page()); break;
            default:
                sw_draw_textured_rect_scaled(x(), y(), w, h, r(0, 255), r(0, 255), r(0, 255), r(0, 255), clut_x(),
                                             clut_y(), page());
                break;
            }
        } else if (what < 72) {
            if (chance(50))
                sw_draw_line(x(), y(), x(), y(), c15());
            else
                sw_draw_shaded_line(x(), y(), c15(), x(), y(), c15());
        } else if (what < 78) {
            sw_fill_rect(r(0, 1023), r(0, 511), r(1, chance(10) ? 1100 : 120), r(1, chance(10) ? 600 : 80), c15());
        } else if (what < 82) {
            sw_copy_rect(r(0, 1023), r(0, 511), r(0, 1023), r(0, 511), r(1, 80), r(1, 40));
        } else if (what < 86) {
            const int w = r(1, 40), h = r(1, 20);
            std::vector<uint16_t> src((size_t)(w * h));
            for (uint16_t& p : src)
                p = c15();
            sw_vram_transfer_in(r(0, 1023), r(0, 511), w, h, src.data());
        } else if (what < 89) {
            sw_vram_write(r(0, 1023), r(0, 511), c15());
        } else if (what < 92) {
            out->reads.push_back(sw_vram_read(r(0, 1023), r(0, 511)));
            uint32_t px[16] = {}; // one VRAM pixel: up to 4 x 4 shadow pixels, rows 16 bytes apart
            sw_render_display_hires(px, 16, r(0, 1023), r(0, 511), 1, 1);
            out->reads.insert(out->reads.end(), px, px + 16);
        } else if (what < 95) {
            if (chance(50))
                gpu_vram_dirty_clear();
            else
                out->reads.push_back(gpu_vram_dirty_row_count());
        } else if (wide) {
            switch (r(0, 3)) {
            case 0: sw_wide_set_target(r(0, 2) * 320); break;
            case 1: sw_wide_clear(r(0, 2) * 320, r(0, 511), r(1, 60), c15()); break;
            case 2: sw_wide_clear_margins(r(0, 2) * 320, r(0, 511), r(1, 60), c15(), r(1, 3)); break;
            default:
                sw_wide_emit_tile(r(0, 200), x(), y(), r(0, 240), r(0, 240), clut_x(), clut_y(), page(), c24(),
                                  chance(30), r(0, 3), chance(20));
                break;
            }
        }
    }

    std::mt19937 rng_;
};

// Textures and CLUTs worth sampling where the streams look for them.
void seed_vram(std::vector<uint16_t>& v)
{
    std::mt19937 rng(7);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = (uint16_t)(rng() & 0xFFFFu);
}

// other_table: a table other than the software one takes over before the
// picture is read straight from the arrays, as a hardware renderer that
// keeps the software one as its CPU copy does.
Picture draw(uint32_t seed, int scale, bool wide, int workers, bool other_table)
{
    gr_set_backend(GR_BACKEND_SOFTWARE); // the threads draw for the software renderer only
    sw_raster_set_workers(workers);
    EXPECT_EQ(sw_raster_workers(), workers);
    static std::vector<uint16_t> vram(1024 * 512);
    seed_vram(vram);
    sw_renderer_init(vram.data());
    sw_wide_configure(0, 0);
    sw_renderer_set_scale(scale);
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    Picture p;
    Stream(seed).run(&p, wide);
    static GrBackend other;
    other = SW_BACKEND;
    if (other_table)
        gr_install_table(&other, GR_BACKEND_OPENGL);
    else
        sw_raster_sync();
    p.vram = vram;
    if (swr::g_hr)
        p.shadow.assign(swr::g_hr, swr::g_hr + (size_t)swr::g_hr_w * (size_t)swr::g_hr_h);
    for (int i = 0; i < 4; ++i)
        if (swr::g_wide_surf[i])
            p.wide.emplace_back(swr::g_wide_surf[i],
                                swr::g_wide_surf[i] + (size_t)(scale * swr::g_wide_w) * (size_t)(scale * 512));
    std::memcpy(p.dirty, gpu_vram_dirty_mask(), sizeof p.dirty);
    gpu_vram_dirty_set_tracking(0);
    sw_wide_configure(0, 0);
    sw_renderer_set_scale(1);
    sw_raster_set_workers(-1);
    gr_set_backend(GR_BACKEND_SOFTWARE);
    return p;
}

size_t first_difference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i])
            return i;
    return a.size() == b.size() ? SIZE_MAX : std::min(a.size(), b.size());
}

struct Case {
    int scale;
    bool wide;
    uint32_t seed;
    bool other_table;
};

void PrintTo(const Case& c, std::ostream* os) { kvtest::print_fields(c, os); }

class SwThreads : public ::testing::TestWithParam<Case> {};

TEST_P(SwThreads, FourThreadsDrawWhatOneDraws)
{
    const Case c = GetParam();
    const Picture one = draw(c.seed, c.scale, c.wide, 0, false);
    const Picture four = draw(c.seed, c.scale, c.wide, 4, c.other_table);
    EXPECT_EQ(first_difference(one.vram, four.vram), SIZE_MAX) << "VRAM";
    EXPECT_EQ(one.shadow.size(), four.shadow.size());
    EXPECT_EQ(first_difference(one.shadow, four.shadow), SIZE_MAX) << "shadow";
    ASSERT_EQ(one.wide.size(), four.wide.size());
    for (size_t i = 0; i < one.wide.size(); ++i)
        EXPECT_EQ(first_difference(one.wide[i], four.wide[i]), SIZE_MAX) << "wide surface " << i;
    EXPECT_EQ(one.reads, four.reads);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(one.dirty[i], four.dirty[i]) << "dirty rows " << 64 * i;
}

INSTANTIATE_TEST_SUITE_P(Streams, SwThreads,
                         ::testing::Values(Case{1, false, 1, false}, Case{1, true, 2, false},
                                           Case{2, false, 3, false}, Case{2, true, 4, false},
                                           Case{4, false, 5, false}, Case{4, true, 6, false},
                                           Case{2, true, 7, true}),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             return "scale" + std::to_string(p.param.scale) + (p.param.wide ? "_wide" : "") + "_seed" +
                                    std::to_string(p.param.seed) + (p.param.other_table ? "_then_other_table" : "");
                         });

// The seam itself: 0 draws on the calling thread, n starts n workers, and
// the default follows the host (one fewer than its processors, at most 8).
TEST(SwThreadsSeam, WorkerCounts)
{
    sw_raster_set_workers(0);
    EXPECT_EQ(sw_raster_workers(), 0);
    sw_raster_set_workers(3);
    EXPECT_EQ(sw_raster_workers(), 3);
    sw_raster_set_workers(-1);
    EXPECT_GE(sw_raster_workers(), 0);
    EXPECT_LE(sw_raster_workers(), 8);
}

} // namespace
