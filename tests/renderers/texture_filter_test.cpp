// The bilinear texture filter on every renderer against a reference
// written here from the filter's definition: the four nearest texels with
// weights in 1/256 steps, transparent texels weightless, neighbours kept
// inside the primitive's sampling limits, the sample taken at the target
// pixel's corner plus half a pixel less 1/64. Sprites at 1:1, stretched and
// mirrored rectangles and textured triangles whose texture coordinates
// are exact at every pixel, at internal scales 1 and 2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gl_test_util.h"
#include "gpu/gpu_sw_renderer.h"
#include "vk_test_util.h"

using namespace kvtest;

namespace {

constexpr int kTexX = 896, kTexSize = 64;
constexpr uint16_t kPage15 = 14 | 2 << 7;

// A 64 x 64 15-bit texture of unrelated colours, with transparent texels
// and texels carrying bit 15 scattered through it.
std::vector<uint16_t> texture()
{
    std::vector<uint16_t> t((size_t)kTexSize * kTexSize);
    uint32_t s = 99;
    for (size_t i = 0; i < t.size(); i++) {
        s = s * 1664525u + 1013904223u;
        uint16_t p = (uint16_t)((s >> 9) & 0x7FFFu);
        if (p == 0 || i % 23 == 7)
            p = 0;
        else if (i % 5 == 2)
            p |= 0x8000u;
        t[i] = p;
    }
    return t;
}

struct Limits {
    int u0, v0, u1, v1;
};

// The filtered colour (15 bits) at (u, v), 0 when transparent.
uint16_t reference(const std::vector<uint16_t>& tex, float u, float v, const Limits& lim)
{
    const int iu = (int)std::floor(u), iv = (int)std::floor(v);
    const int fu = (int)((u - (float)iu) * 256.0f), fv = (int)((v - (float)iv) * 256.0f);
    const int nu = fu >= 128 ? iu + 1 : iu - 1, nv = fv >= 128 ? iv + 1 : iv - 1;
    const int wu = std::abs(fu - 128), wv = std::abs(fv - 128);
    auto cu = [&](int x) { return std::min(std::max(x & 255, lim.u0), lim.u1); };
    auto cv = [&](int y) { return std::min(std::max(y & 255, lim.v0), lim.v1); };
    auto at = [&](int x, int y) {
        EXPECT_LT(x, kTexSize);
        EXPECT_LT(y, kTexSize);
        return tex[(size_t)(y % kTexSize) * kTexSize + (size_t)(x % kTexSize)];
    };
    const uint16_t p[4] = {at(cu(iu), cv(iv)), at(cu(nu), cv(iv)), at(cu(iu), cv(nv)), at(cu(nu), cv(nv))};
    if (p[0] == 0)
        return 0;
    int w[4] = {(256 - wu) * (256 - wv), wu * (256 - wv), (256 - wu) * wv, wu * wv};
    int l = 0;
    for (int i = 0; i < 4; i++) {
        if (p[i] == 0)
            w[i] = 0;
        l += w[i];
    }
    uint16_t out = 0;
    for (int sh = 0; sh <= 10; sh += 5) {
        int sum = 0;
        for (int i = 0; i < 4; i++)
            sum += w[i] * ((p[i] >> sh) & 31);
        out |= (uint16_t)((sum / l) << sh);
    }
    return out;
}

// One drawn primitive, and where its texture coordinate lies at target
// pixel (X, Y) of a target at scale S, before the filter's own offset.
struct Shape {
    const char* name;
    std::function<void()> draw;
    // Whether (X, Y) is covered, away from the primitive's edges; the
    // coordinate at that pixel.
    std::function<bool(int S, int X, int Y, float* u, float* v)> at;
    Limits lim;
};

std::vector<Shape> shapes()
{
    std::vector<Shape> out;
    // 1:1 sprite at (16, 16), 40 x 40 from texel (3, 5).
    out.push_back({"sprite",
                   [] { gr_draw_textured_rect(16, 16, 40, 40, 3, 5, 0, 0, kPage15); },
                   [](int S, int X, int Y, float* u, float* v) {
                       if (X < 16 * S || X >= 56 * S || Y < 16 * S || Y >= 56 * S)
                           return false;
                       *u = 3.0f + (float)(X - 16 * S) / (float)S;
                       *v = 5.0f + (float)(Y - 16 * S) / (float)S;
                       return true;
                   },
                   {3, 5, 42, 44}});
    // Texels 4..27 by 6..25 stretched over 48 x 40 at (64, 16).
    out.push_back({"sprite_stretched",
                   [] { gr_draw_textured_rect_scaled(64, 16, 48, 40, 4, 6, 28, 26, 0, 0, kPage15); },
                   [](int S, int X, int Y, float* u, float* v) {
                       if (X < 64 * S || X >= 112 * S || Y < 16 * S || Y >= 56 * S)
                           return false;
                       *u = 24.0f * (float)(X - 64 * S) / (float)(48 * S) + 4.0f;
                       *v = 20.0f * (float)(Y - 16 * S) / (float)(40 * S) + 6.0f;
                       return true;
                   },
                   {4, 6, 27, 25}});
    // Texels 40 down to 17 across 48 x 40 at (120, 16): mirrored in u.
    out.push_back({"sprite_mirrored",
                   [] { gr_draw_textured_rect_scaled(120, 16, 48, 40, 40, 6, 16, 26, 0, 0, kPage15); },
                   [](int S, int X, int Y, float* u, float* v) {
                       if (X < 120 * S || X >= 168 * S || Y < 16 * S || Y >= 56 * S)
                           return false;
                       *u = -24.0f * (float)(X - 120 * S) / (float)(48 * S) + 40.0f;
                       *v = 20.0f * (float)(Y - 16 * S) / (float)(40 * S) + 6.0f;
                       return true;
                   },
                   {17, 6, 40, 25}});
    // Right-angled triangles with a 45-degree long edge: their texture
    // coordinates are exact at every pixel, u = x - x0 (1:1) or half of it
    // (magnified twice).
    struct Tri {
        const char* name;
        int x0, y0, n, u0, v0, k; // k: texels per 2 pixels
    };
    const Tri tris[] = {{"triangle", 16, 64, 40, 2, 3, 2}, {"triangle_magnified", 64, 64, 48, 1, 2, 1}};
    for (const Tri& t : tris) {
        const int du = t.n * t.k / 2;
        out.push_back({t.name,
                       [t, du] {
                           gr_draw_textured_triangle(t.x0, t.y0, t.u0, t.v0, t.x0 + t.n, t.y0, t.u0 + du, t.v0, t.x0,
                                                     t.y0 + t.n, t.u0, t.v0 + du, 0, 0, kPage15);
                       },
                       [t](int S, int X, int Y, float* u, float* v) {
                           const int dx = X - S * t.x0, dy = Y - S * t.y0;
                           // Two pixels clear of the long edge and the bottom.
                           if (dx < 0 || dy < 0 || dy >= S * t.n - 2 || dx >= S * t.n - dy - 2)
                               return false;
                           *u = (float)t.u0 + (float)(dx * t.k) / (float)(2 * S);
                           *v = (float)t.v0 + (float)(dy * t.k) / (float)(2 * S);
                           return true;
                       },
                       {t.u0, t.v0, t.u0 + du - 1, t.v0 + du - 1}});
    }
    return out;
}

// The picture of the rows 0..127, columns 0..255 of VRAM at scale S as
// 15-bit colours (no mask bit), row-major, 256·S wide.
using Reader = std::function<std::vector<uint16_t>(int S)>;

uint16_t from_bytes(uint32_t r, uint32_t g, uint32_t b) { return (uint16_t)(r >> 3 | (g >> 3) << 5 | (b >> 3) << 10); }

void draw_scene(const std::vector<uint16_t>& tex)
{
    gp0_full_area();
    gp0_words({0x02000000u, 0, 128u << 16 | 256u}); // black background
    gp0_upload(kTexX, 0, kTexSize, kTexSize, tex);
    gr_set_texture_filter(1);
    gr_set_color_modulation(128, 128, 128, 1);
    for (const Shape& s : shapes())
        s.draw();
}

// The pixels that differ from the reference, each shape's count and first
// difference reported as failures when `report` is set.
int check_scene(const std::vector<uint16_t>& tex, int S, const std::vector<uint16_t>& pic, const char* renderer,
                bool report = true)
{
    int total = 0;
    const float kb = 0.5f / (float)S - 1.0f / 64.0f;
    for (const Shape& s : shapes()) {
        int checked = 0, bad = 0;
        std::string first;
        for (int Y = 0; Y < 128 * S; Y++)
            for (int X = 0; X < 256 * S; X++) {
                float u, v;
                if (!s.at(S, X, Y, &u, &v))
                    continue;
                checked++;
                const uint16_t got = pic[(size_t)Y * (size_t)(256 * S) + (size_t)X];
                // A coordinate on an exact 1/256 step may be interpolated
                // to either side of it.
                const float e = 1.0f / 4096.0f;
                bool ok = false;
                for (float du : {0.0f, -e, e})
                    for (float dv : {0.0f, -e, e})
                        ok = ok || (reference(tex, u + kb + du, v + kb + dv, s.lim) & 0x7FFFu) == got;
                if (!ok && bad++ == 0)
                    first = "(" + std::to_string(X) + ", " + std::to_string(Y) + ") u " + std::to_string(u) + " v " +
                            std::to_string(v) + " want " + std::to_string(reference(tex, u + kb, v + kb, s.lim)) +
                            " got " + std::to_string(got);
            }
        EXPECT_GT(checked, 100) << s.name;
        total += bad;
        if (report) {
            EXPECT_EQ(bad, 0) << renderer << " " << s.name << " at scale " << S << ": " << bad << " of " << checked
                              << " pixels differ from the reference; first " << first;
        }
    }
    return total;
}

std::string scale_name(const testing::TestParamInfo<int>& i) { return "scale" + std::to_string(i.param); }

class SoftwareTextureFilter : public testing::TestWithParam<int> {
protected:
    void TearDown() override
    {
        gr_set_texture_filter(0);
        gr_set_scale(1);
        gpu_init();
    }
};

TEST_P(SoftwareTextureFilter, MatchesReference)
{
    const int S = GetParam();
    const std::vector<uint16_t> tex = texture();
    select_backend(GR_BACKEND_SOFTWARE);
    gr_set_scale(S);
    gpu_init();
    draw_scene(tex);
    std::vector<uint32_t> px((size_t)(256 * S) * (size_t)(128 * S));
    ASSERT_EQ(sw_render_display_hires(px.data(), 256 * S * 4, 0, 0, 256, 128), 256 * S * 128 * S);
    std::vector<uint16_t> pic(px.size());
    for (size_t i = 0; i < px.size(); i++)
        pic[i] = from_bytes(px[i] >> 16 & 255, px[i] >> 8 & 255, px[i] & 255);
    check_scene(tex, S, pic, "software");
}

INSTANTIATE_TEST_SUITE_P(Scales, SoftwareTextureFilter, testing::Values(1, 2), scale_name);

class GlTextureFilter : public GlTest, public testing::WithParamInterface<int> {};

std::vector<uint16_t> gl_picture(int S)
{
    gl_renderer_flush_cpu_uploads();
    using namespace glr;
    std::vector<uint32_t> px((size_t)(256 * S) * (size_t)(128 * S));
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    p_glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glReadPixels(0, 0, 256 * S, 128 * S, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    std::vector<uint16_t> pic(px.size());
    for (size_t i = 0; i < px.size(); i++)
        pic[i] = from_bytes(px[i] & 255, px[i] >> 8 & 255, px[i] >> 16 & 255);
    return pic;
}

TEST_P(GlTextureFilter, MatchesReference)
{
    const int S = GetParam();
    const std::vector<uint16_t> tex = texture();
    ASSERT_NO_FATAL_FAILURE(start(S));
    draw_scene(tex);
    check_scene(tex, S, gl_picture(S), "opengl");
    gr_set_texture_filter(0);
}

// Each of the fetch's two clamps to the sampling limits is needed: without
// it neighbours outside the primitive's texels bleed in.
const char* const kClamps[] = {"u = clamp(u, v_lim.x, v_lim.z);", "v = clamp(v, v_lim.y, v_lim.w);"};
const char* s_removed = nullptr;

std::string remove_clamp(const char* text)
{
    std::string t = text;
    const size_t at = t.find(s_removed);
    if (at != std::string::npos)
        t.erase(at, std::strlen(s_removed));
    return t;
}

TEST_P(GlTextureFilter, EveryClampIsNeeded)
{
    const int S = GetParam();
    const std::vector<uint16_t> tex = texture();
    for (const char* clamp : kClamps) {
        s_removed = clamp;
        gl_renderer_test_edit_programs(remove_clamp);
        ASSERT_NO_FATAL_FAILURE(start(S));
        draw_scene(tex);
        EXPECT_GT(check_scene(tex, S, gl_picture(S), "opengl", false), 0) << "passes without " << clamp;
        gr_set_texture_filter(0);
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, GlTextureFilter, testing::Values(1, 2), scale_name);

class VkTextureFilter : public VkTest, public testing::WithParamInterface<int> {};

TEST_P(VkTextureFilter, MatchesReference)
{
    const int S = GetParam();
    const std::vector<uint16_t> tex = texture();
    ASSERT_NO_FATAL_FAILURE(start(S));
    draw_scene(tex);
    const std::vector<uint32_t> px = read_vram_image(0, 0, 256 * S, 128 * S);
    std::vector<uint16_t> pic(px.size());
    for (size_t i = 0; i < px.size(); i++)
        pic[i] = from_bytes(px[i] & 255, px[i] >> 8 & 255, px[i] >> 16 & 255);
    check_scene(tex, S, pic, "vulkan");
    gr_set_texture_filter(0);
    EXPECT_EQ(validation_reports(), "");
}

INSTANTIATE_TEST_SUITE_P(Scales, VkTextureFilter, testing::Values(1, 2), scale_name);

} // namespace
