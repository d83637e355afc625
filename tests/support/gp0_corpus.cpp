#include "gp0_corpus.h"

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"

namespace kvtest {

namespace {

using Words = std::vector<uint32_t>;

// Texture pages (VRAM x of each page) and colour tables.
constexpr int kPage4 = 640, kPage8 = 768, kPage15 = 896;
constexpr int kClut4Y = 480, kClut8Y = 481;
constexpr uint16_t kPageAttr4 = 10, kPageAttr8 = 12 | 1 << 7, kPageAttr15 = 14 | 2 << 7;

uint32_t xy(int32_t x, int32_t y) { return ((uint32_t)y & 0x7FFu) << 16 | ((uint32_t)x & 0x7FFu); }
uint32_t wh(int32_t w, int32_t h) { return (uint32_t)h << 16 | (uint32_t)w; }
uint32_t uv(int u, int v) { return (uint32_t)v << 8 | (uint32_t)u; }
uint32_t clut_field(int x, int y) { return (uint32_t)((y << 6) | (x >> 4)); }
uint32_t rgb(int r, int g, int b) { return (uint32_t)b << 16 | (uint32_t)g << 8 | (uint32_t)r; }
// Page attribute with a blend mode (bits 5-6).
uint32_t page_semi(uint32_t page, int mode) { return page | (uint32_t)mode << 5; }
// Drawing offset (GP0 E5h), each coordinate 11-bit signed.
uint32_t offset(int32_t x, int32_t y) { return 0xE5000000u | ((uint32_t)y & 0x7FFu) << 11 | ((uint32_t)x & 0x7FFu); }

struct Lcg {
    uint32_t s;
    uint32_t next()
    {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

void append(Words& w, std::initializer_list<uint32_t> more) { w.insert(w.end(), more); }

void transfer(Words& w, int x, int y, int width, int height, const std::vector<uint16_t>& px)
{
    append(w, {0xA0000000u, xy(x, y), wh(width, height)});
    const size_t n = (size_t)width * (size_t)height;
    for (size_t i = 0; i < n; i += 2)
        w.push_back((uint32_t)px[i] | (i + 1 < n ? (uint32_t)px[i + 1] << 16 : 0u));
}

std::vector<uint16_t> random_pixels(uint32_t seed, size_t n, int zero_every, int mask_every)
{
    Lcg r{seed};
    std::vector<uint16_t> px(n);
    for (size_t i = 0; i < n; i++) {
        uint16_t p = (uint16_t)(r.next() & 0x7FFFu);
        if (p == 0)
            p = 1;
        if (zero_every && i % (size_t)zero_every == 3)
            p = 0;
        else if (mask_every && i % (size_t)mask_every == 5)
            p |= 0x8000u;
        px[i] = p;
    }
    return px;
}

// Index textures: every halfword packs indices, index 0 (transparent in
// the tables below) appears regularly.
std::vector<uint16_t> random_indices(uint32_t seed, size_t n)
{
    Lcg r{seed};
    std::vector<uint16_t> px(n);
    for (size_t i = 0; i < n; i++)
        px[i] = (uint16_t)r.next();
    return px;
}

Words build_prologue()
{
    Words w;
    append(w, {0xE1000000u, 0xE2000000u, 0xE3000000u, 0xE4000000u | 511u << 10 | 1023u, 0xE5000000u, 0xE6000000u});
    // Background: every 41st pixel carries the mask bit.
    transfer(w, 0, 0, 512, 256, random_pixels(7, 512 * 256, 0, 41));
    // 4-bit page: 64 halfwords = 256 texels wide, 64 rows.
    transfer(w, kPage4, 0, 64, 64, random_indices(11, 64 * 64));
    // 8-bit page: 128 halfwords = 256 texels wide.
    transfer(w, kPage8, 0, 128, 64, random_indices(13, 128 * 64));
    // 15-bit page: 64 x 64 texels, some transparent, some semi-transparent.
    transfer(w, kPage15, 0, 64, 64, random_pixels(17, 64 * 64, 9, 7));
    // Colour tables: entry 0 transparent, every 5th one semi-transparent.
    transfer(w, 0, kClut4Y, 16, 1, random_pixels(19, 16, 16, 5));
    transfer(w, 0, kClut8Y, 256, 1, random_pixels(23, 256, 256, 5));
    return w;
}

// Tables without semi-transparent entries, for cases that must not carry
// texel mask bits.
Words opaque_tables()
{
    Words w;
    std::vector<uint16_t> t4 = random_pixels(19, 16, 16, 0), t8 = random_pixels(23, 256, 256, 0);
    transfer(w, 0, kClut4Y, 16, 1, t4);
    transfer(w, 0, kClut8Y, 256, 1, t8);
    std::vector<uint16_t> t15 = random_pixels(17, 64 * 64, 9, 0);
    transfer(w, kPage15, 0, 64, 64, t15);
    return w;
}

Gp0Case make(const char* name, Gp0Class cls, Words words)
{
    Gp0Case c;
    c.name = name;
    c.cls = cls;
    c.words = std::move(words);
    return c;
}

void add_fills(std::vector<Gp0Case>& out)
{
    out.push_back(make("fill_plain", Gp0Class::Fill, {0x02000000u | rgb(200, 100, 40), xy(32, 16), wh(96, 40)}));
    // Wraps past column 1023 and row 511.
    out.push_back(make("fill_wraps_both_edges", Gp0Class::Fill,
                       {0x02000000u | rgb(10, 250, 90), xy(1008, 500), wh(32, 20)}));
    // A fill ignores the drawing area and the mask bits and clears bit 15.
    out.push_back(make("fill_ignores_area_and_mask", Gp0Class::Fill,
                       {0xE3000000u | 10u << 10 | 10u, 0xE4000000u | 20u << 10 | 20u, 0xE6000003u,
                        0x02000000u | rgb(255, 255, 255), xy(0, 0), wh(64, 64)}));
}

void add_transfers(std::vector<Gp0Case>& out)
{
    Words w;
    transfer(w, 1020, 510, 8, 4, random_pixels(29, 32, 0, 3));
    out.push_back(make("transfer_wraps_both_edges", Gp0Class::Transfer, w));
    Words v;
    transfer(v, 100, 300, 33, 7, random_pixels(31, 33 * 7, 0, 4));
    append(v, {0x02000000u | rgb(8, 8, 8), xy(96, 302), wh(16, 2)});
    out.push_back(make("transfer_then_fill", Gp0Class::Transfer, v));
}

void add_copies(std::vector<Gp0Case>& out)
{
    out.push_back(make("copy_plain", Gp0Class::Copy, {0x80000000u, xy(10, 20), xy(600, 300), wh(77, 33)}));
    // Source and destination overlap on the same rows, either direction.
    out.push_back(make("copy_overlap_left", Gp0Class::Copy, {0x80000000u, xy(40, 10), xy(30, 10), wh(100, 50)}));
    out.push_back(make("copy_overlap_right", Gp0Class::Copy, {0x80000000u, xy(30, 10), xy(45, 10), wh(100, 50)}));
    // Overlapping upward: rows are read before they are written.
    out.push_back(make("copy_overlap_up", Gp0Class::Copy, {0x80000000u, xy(20, 40), xy(24, 30), wh(60, 60)}));
    out.push_back(make("copy_mask_set", Gp0Class::Copy, {0xE6000001u, 0x80000000u, xy(0, 0), xy(200, 100), wh(50, 50)}));
    out.push_back(make("copy_mask_check", Gp0Class::Copy, {0xE6000002u, 0x80000000u, xy(0, 0), xy(200, 100), wh(50, 50)}));
}

void add_rects(std::vector<Gp0Case>& out)
{
    out.push_back(make("rect_flat", Gp0Class::Rect, {0x60000000u | rgb(90, 180, 30), xy(20, 30), wh(120, 50)}));
    for (int mode = 0; mode < 4; mode++) {
        const std::string name = "rect_flat_semi" + std::to_string(mode);
        out.push_back(make(name.c_str(), Gp0Class::Rect,
                           {0xE1000000u | (uint32_t)mode << 5, 0x62000000u | rgb(160, 90, 250), xy(20, 30),
                            wh(120, 50)}));
    }
    out.push_back(make("rect_mask_set", Gp0Class::Rect, {0xE6000001u, 0x60000000u | rgb(30, 60, 90), xy(5, 5), wh(40, 40)}));
    out.push_back(make("rect_mask_check", Gp0Class::Rect,
                       {0xE6000002u, 0x60000000u | rgb(250, 250, 0), xy(5, 5), wh(200, 100)}));
    out.push_back(make("rect_mask_check_semi", Gp0Class::Rect,
                       {0xE6000002u, 0xE1000000u | 1u << 5, 0x62000000u | rgb(250, 0, 0), xy(5, 5), wh(200, 100)}));
    out.push_back(make("rect_clipped_by_area", Gp0Class::Rect,
                       {0xE3000000u | 20u << 10 | 30u, 0xE4000000u | 60u << 10 | 90u, 0x60000000u | rgb(0, 200, 0),
                        xy(0, 0), wh(200, 200)}));

    Words opaque = opaque_tables();
    struct Sprite {
        const char* name;
        uint32_t page;
        int clut_y;
    };
    const Sprite sprites[] = {{"sprite_4bit", kPageAttr4, kClut4Y},
                              {"sprite_8bit", kPageAttr8, kClut8Y},
                              {"sprite_15bit", kPageAttr15, 0}};
    for (const Sprite& s : sprites) {
        Words w = opaque;
        append(w, {0xE1000000u | s.page, 0x65000000u, xy(100, 40), clut_field(0, s.clut_y) << 16 | uv(3, 5), wh(57, 41),
                   // modulated
                   0x64000000u | rgb(200, 100, 60), xy(200, 120), clut_field(0, s.clut_y) << 16 | uv(9, 2),
                   wh(40, 30)});
        out.push_back(make(s.name, Gp0Class::Rect, w));
    }
    // Fixed sizes 1, 8 and 16, raw.
    {
        Words w = opaque;
        append(w, {0xE1000000u | kPageAttr15, 0x6D000000u, xy(300, 10), uv(4, 4), 0x75000000u, xy(310, 10),
                   uv(8, 8), 0x7D000000u, xy(330, 10), uv(16, 16)});
        out.push_back(make("sprite_fixed_sizes", Gp0Class::Rect, w));
    }
    // Texture coordinates past 255 wrap inside the page.
    {
        Words w = opaque;
        append(w, {0xE1000000u | kPageAttr8, 0x65000000u, xy(10, 100), clut_field(0, kClut8Y) << 16 | uv(230, 250),
                   wh(60, 20)});
        out.push_back(make("sprite_uv_wraps", Gp0Class::Rect, w));
    }
    // Texture window.
    {
        Words w = opaque;
        append(w, {0xE1000000u | kPageAttr15, 0xE2000000u | 3u | 2u << 5 | 1u << 10 | 1u << 15, 0x65000000u,
                   xy(50, 150), uv(0, 0), wh(64, 48)});
        out.push_back(make("sprite_texture_window", Gp0Class::Rect, w));
    }
    // Mirrored: a textured quad laid out as a rectangle whose u runs from
    // right to left (and one mirrored in v).
    {
        Words w = opaque;
        const uint32_t cl = clut_field(0, kClut4Y) << 16, pg = (uint32_t)kPageAttr4 << 16;
        append(w, {0x2D000000u, xy(60, 60), cl | uv(31, 0), xy(92, 60), pg | uv(0, 0), xy(60, 80), uv(31, 20),
                   xy(92, 80), uv(0, 20)});
        append(w, {0x2D000000u, xy(120, 60), cl | uv(0, 19), xy(152, 60), pg | uv(32, 19), xy(120, 80), uv(0, 0),
                   xy(152, 80), uv(32, 0)});
        out.push_back(make("sprite_mirrored", Gp0Class::Rect, w));
    }
    // Semi-transparent sprites: only texels with bit 15 blend.
    for (int mode = 0; mode < 4; mode++) {
        const std::string name = "sprite_semi" + std::to_string(mode);
        out.push_back(make(name.c_str(), Gp0Class::Rect,
                           {0xE1000000u | kPageAttr15 | (uint32_t)mode << 5, 0x67000000u, xy(150, 100), uv(0, 0),
                            wh(64, 64), 0x66000000u | rgb(100, 140, 255), xy(170, 110), uv(5, 5), wh(40, 40)}));
    }
}

// A perspective-textured triangle on the 15-bit page.
DirectTriangle perspective_triangle(const int32_t* x, const int32_t* y, const int32_t* u, const int32_t* v,
                                    const float* q)
{
    DirectTriangle t{};
    t.kind = DirectTriangle::PerspectiveTextured;
    for (int i = 0; i < 3; i++) {
        t.x[i] = x[i];
        t.y[i] = y[i];
        t.u[i] = u[i];
        t.v[i] = v[i];
        t.q[i] = q[i];
    }
    t.page = kPageAttr15;
    return t;
}

void add_triangles(std::vector<Gp0Case>& out)
{
    out.push_back(make("tri_flat", Gp0Class::Triangle,
                       {0x20000000u | rgb(255, 128, 0), xy(10, 10), xy(200, 40), xy(60, 180),
                        0x20000000u | rgb(0, 128, 255), xy(200, 40), xy(60, 180), xy(230, 200)}));
    out.push_back(make("tri_gouraud", Gp0Class::Triangle,
                       {0x30000000u | rgb(255, 0, 0), xy(20, 20), rgb(0, 255, 0), xy(300, 60), rgb(0, 0, 255),
                        xy(100, 230)}));
    for (int mode = 0; mode < 4; mode++) {
        const std::string name = "tri_flat_semi" + std::to_string(mode);
        out.push_back(make(name.c_str(), Gp0Class::Triangle,
                           {0xE1000000u | (uint32_t)mode << 5, 0x22000000u | rgb(120, 200, 80), xy(30, 30),
                            xy(250, 50), xy(90, 200)}));
    }
    Words opaque = opaque_tables();
    struct Tex {
        const char* name;
        uint32_t page;
        int clut_y;
    };
    const Tex texs[] = {{"tri_textured_4bit", kPageAttr4, kClut4Y},
                        {"tri_textured_8bit", kPageAttr8, kClut8Y},
                        {"tri_textured_15bit", kPageAttr15, 0}};
    for (const Tex& t : texs) {
        Words w = opaque;
        const uint32_t cl = clut_field(0, t.clut_y) << 16, pg = t.page << 16;
        append(w, {0x25000000u, xy(20, 20), cl | uv(0, 0), xy(180, 30), pg | uv(60, 4), xy(40, 150), uv(8, 60)});
        append(w, {0x24000000u | rgb(190, 120, 64), xy(220, 20), cl | uv(0, 0), xy(380, 60), pg | uv(50, 10),
                   xy(260, 200), uv(20, 63)});
        out.push_back(make(t.name, Gp0Class::Triangle, w));
    }
    {
        Words w = opaque;
        const uint32_t cl = clut_field(0, kClut8Y) << 16, pg = (uint32_t)kPageAttr8 << 16;
        append(w, {0x34000000u | rgb(255, 64, 64), xy(30, 30), cl | uv(0, 0), rgb(64, 255, 64), xy(300, 50),
                   pg | uv(90, 0), rgb(64, 64, 255), xy(100, 220), uv(20, 63)});
        out.push_back(make("tri_shaded_textured", Gp0Class::Triangle, w));
    }
    {
        Words w = opaque;
        const uint32_t pg = (uint32_t)kPageAttr15 << 16;
        append(w, {0xE2000000u | 7u | 7u << 5 | 2u << 10 | 1u << 15, 0x25000000u, xy(20, 20), uv(0, 0), xy(200, 20),
                   pg | uv(63, 0), xy(20, 200), uv(0, 63)});
        out.push_back(make("tri_texture_window", Gp0Class::Triangle, w));
    }
    for (int mode = 0; mode < 4; mode++) {
        const std::string name = "tri_textured_semi" + std::to_string(mode);
        const uint32_t pg = page_semi(kPageAttr15, mode) << 16;
        out.push_back(make(name.c_str(), Gp0Class::Triangle,
                           {0x27000000u, xy(20, 20), uv(0, 0), xy(220, 30), pg | uv(63, 0), xy(40, 200), uv(0, 63)}));
    }
    out.push_back(make("tri_mask_check", Gp0Class::Triangle,
                       {0xE6000003u, 0x20000000u | rgb(255, 255, 255), xy(0, 0), xy(300, 10), xy(20, 250)}));

    // Triangles crossing the edges of VRAM, where the drawing area clips
    // them: negative coordinates moved past the right and bottom edges by
    // the drawing offset, and a negative offset that puts them over the left
    // and top edges.
    {
        const uint32_t cl = clut_field(0, kClut8Y) << 16, pg = (uint32_t)kPageAttr8 << 16;
        Words w = opaque;
        append(w, {offset(1000, 490), 0x20000000u | rgb(40, 220, 120), xy(-30, -12), xy(57, 3), xy(5, 41),
                   0x30000000u | rgb(255, 0, 0), xy(-7, -25), rgb(0, 255, 0), xy(61, 19), rgb(0, 0, 255),
                   xy(-19, 37),
                   0x34000000u | rgb(255, 64, 64), xy(-40, 10), cl | uv(0, 0), rgb(64, 255, 64), xy(45, -5),
                   pg | uv(90, 0), rgb(64, 64, 255), xy(9, 33), uv(20, 63)});
        out.push_back(make("tri_past_right_and_bottom_edges", Gp0Class::Triangle, w));
        Words v = opaque;
        append(v, {offset(-37, -23), 0x20000000u | rgb(250, 200, 20), xy(-20, -30), xy(83, 11), xy(14, 70),
                   0x30000000u | rgb(255, 0, 255), xy(41, 2), rgb(0, 255, 255), xy(-9, 55), rgb(255, 255, 0),
                   xy(97, 49),
                   0x34000000u | rgb(200, 200, 64), xy(3, 5), cl | uv(0, 0), rgb(64, 200, 200), xy(120, -40),
                   pg | uv(90, 10), rgb(200, 64, 200), xy(-50, 60), uv(20, 63)});
        out.push_back(make("tri_past_left_and_top_edges", Gp0Class::Triangle, v));
    }

    Gp0Case precise = make("tri_precise", Gp0Class::Triangle, opaque);
    DirectTriangle p{};
    p.kind = DirectTriangle::PreciseGouraud;
    const int32_t px[3] = {40, 260, 90}, py[3] = {20, 70, 210};
    for (int i = 0; i < 3; i++) {
        p.x[i] = px[i];
        p.y[i] = py[i];
        p.fx[i] = px[i] * 65536 + 16384;
        p.fy[i] = py[i] * 65536 + 8192;
    }
    p.color[0] = 0x001F;
    p.color[1] = 0x03E0;
    p.color[2] = 0x7C00;
    precise.direct.push_back(p);
    out.push_back(precise);

    Gp0Case persp = make("tri_perspective", Gp0Class::Triangle, opaque);
    const int32_t qx[3] = {30, 280, 60}, qy[3] = {20, 40, 220}, qu[3] = {0, 63, 0}, qv[3] = {0, 0, 63};
    const float qq[3] = {1.0f, 0.4f, 0.7f};
    persp.direct.push_back(perspective_triangle(qx, qy, qu, qv, qq));
    out.push_back(persp);
}

// Triangles with vertices off one edge of VRAM each, large and small,
// untextured, textured and with perspective: laid out for the left edge
// as (depth inside the edge, position along it) and turned onto each
// edge, moved along it clear of the textures and colour tables. Past the
// right and bottom edges the drawing offset carries them beyond the
// 11-bit coordinates.
void add_triangles_off_edges(std::vector<Gp0Case>& out)
{
    struct Edge {
        const char* name;
        int along; // added to the position along the edge
        int32_t off_x, off_y;
    };
    const Edge edges[] = {{"tri_off_left_edge", 0, 0, 0},
                          {"tri_off_right_edge", 80, 900, 0},
                          {"tri_off_top_edge", 0, 0, 0},
                          {"tri_off_bottom_edge", 400, 0, 400}};
    const uint32_t cl = clut_field(0, kClut8Y) << 16, pg = (uint32_t)kPageAttr8 << 16;
    // Thin slivers over each edge, their inscribed circle a hair over and
    // under a fifteenth of a pixel in radius (1.015 and 0.985 fifteenths):
    // the sharp end off the edge, the sharp end on VRAM with one or both
    // other vertices off, steep across it.
    Words thin;
    for (int e = 0; e < 4; e++) {
        const Edge& edge = edges[e];
        // VRAM position of (depth, along) on this edge.
        auto at = [&](int32_t d, int32_t a, int32_t* x, int32_t* y) {
            a += edge.along;
            *x = e == 0 ? d : (e == 1 ? 1023 - d : a);
            *y = e < 2 ? a : (e == 2 ? d : 511 - d);
        };
        auto v = [&](int32_t d, int32_t a) {
            int32_t x, y;
            at(d, a, &x, &y);
            return xy(x - edge.off_x, y - edge.off_y);
        };
        Words w = opaque_tables();
        append(w, {offset(edge.off_x, edge.off_y),
                   // Large, one vertex off.
                   0x30000000u | rgb(255, 40, 0), v(-150, 40), rgb(0, 255, 90), v(260, 120), rgb(30, 60, 255),
                   v(30, 380),
                   // Two vertices off.
                   0x30000000u | rgb(250, 250, 0), v(-200, 150), rgb(0, 200, 250), v(-40, 400), rgb(250, 0, 200),
                   v(120, 260),
                   // Small.
                   0x20000000u | rgb(90, 250, 250), v(-6, 420), v(9, 416), v(4, 438),
                   // Far off, a corner on VRAM.
                   0x30000000u | rgb(120, 255, 120), v(-470, 60), rgb(255, 120, 120), v(25, 100), rgb(120, 120, 255),
                   v(-460, 450),
                   // Textured, large and small.
                   0x34000000u | rgb(255, 200, 160), v(-300, 200), cl | uv(0, 0), rgb(160, 255, 200), v(180, 230),
                   pg | uv(90, 0), rgb(200, 160, 255), v(40, 460), uv(20, 63),
                   0x34000000u | rgb(255, 255, 255), v(-4, 10), cl | uv(3, 5), rgb(128, 128, 128), v(12, 14),
                   pg | uv(19, 9), rgb(200, 200, 200), v(3, 27), uv(8, 22)});
        Gp0Case c = make(edge.name, Gp0Class::Triangle, w);
        const uint32_t shade = (uint32_t)(e * 60);
        append(thin, {offset(edge.off_x, edge.off_y),
                      // Just over: sharp end off; both other vertices off; steep.
                      0x20000000u | rgb(255, 255 - shade, shade), v(-60, 20), v(71, 77), v(238, 150),
                      0x30000000u | rgb(255, 0, shade), v(231, 250), rgb(0, 255, 0), v(-12, 316), rgb(shade, 0, 255),
                      v(-90, 337),
                      0x20000000u | rgb(shade, 200, 255), v(-41, 440), v(-10, 319), v(29, 168),
                      // Just under: sharp end off; sharp end on; steep.
                      0x20000000u | rgb(255, 128, shade), v(-80, 60), v(128, 166), v(259, 233),
                      0x30000000u | rgb(128, 255, shade), v(251, 300), rgb(255, 255, 255), v(131, 345),
                      rgb(0, shade, 128), v(-70, 420),
                      0x20000000u | rgb(200, shade, 90), v(-30, 300), v(-9, 175), v(17, 22)});
        const int32_t qd[3] = {-90, 150, 20}, qa[3] = {250, 300, 440}, qu[3] = {0, 63, 5}, qv[3] = {0, 10, 63};
        const float qq[3] = {1.0f, 0.5f, 0.8f};
        int32_t qx[3], qy[3];
        for (int i = 0; i < 3; i++)
            at(qd[i], qa[i], &qx[i], &qy[i]);
        c.direct.push_back(perspective_triangle(qx, qy, qu, qv, qq));
        out.push_back(c);
    }
    out.push_back(make("tri_thin_slivers_off_edges", Gp0Class::Triangle, thin));
    // Thin triangles crossing the edges: slivers whose inscribed circle is
    // a small fraction of a pixel (some drawing a pixel here and there along
    // hundreds), others a pixel or so across, and one with its three
    // vertices on a line.
    out.push_back(make("tri_slivers_off_edges", Gp0Class::Triangle,
                       {0x20000000u | rgb(255, 255, 255), xy(-40, 100), xy(300, 101), xy(-39, 100),
                        0x30000000u | rgb(255, 0, 0), xy(-50, 200), rgb(0, 255, 0), xy(400, 215), rgb(0, 0, 255),
                        xy(-50, 203),
                        0x20000000u | rgb(255, 128, 0), xy(120, -60), xy(126, 300), xy(121, -60),
                        0x20000000u | rgb(128, 255, 0), xy(300, -50), xy(301, 200), xy(300, -49),
                        0x20000000u | rgb(255, 255, 128), xy(-100, 100), xy(80, 160), xy(501, 300),
                        0x20000000u | rgb(128, 255, 255), xy(100, -100), xy(150, 0), xy(300, 301),
                        0x20000000u | rgb(0, 128, 255), xy(200, -30), xy(202, 200), xy(215, -30),
                        0x20000000u | rgb(255, 0, 255), xy(-20, 300), xy(100, 360), xy(40, 330),
                        0x20000000u | rgb(40, 200, 90), xy(-10, 250), xy(90, 240), xy(40, 290)}));
}

void add_lines(std::vector<Gp0Case>& out)
{
    out.push_back(make("line_flat", Gp0Class::Line,
                       {0x40000000u | rgb(255, 255, 0), xy(10, 10), xy(300, 90), 0x40000000u | rgb(0, 255, 255),
                        xy(300, 20), xy(20, 200), 0x40000000u | rgb(255, 0, 255), xy(50, 220), xy(50, 30)}));
    out.push_back(make("line_shaded", Gp0Class::Line,
                       {0x50000000u | rgb(255, 0, 0), xy(20, 240), rgb(0, 0, 255), xy(400, 10)}));
    out.push_back(make("line_poly", Gp0Class::Line,
                       {0x48000000u | rgb(200, 200, 200), xy(10, 100), xy(100, 130), xy(150, 40), xy(250, 250),
                        0x55555555u}));
    out.push_back(make("line_semi", Gp0Class::Line,
                       {0xE1000000u | 1u << 5, 0x42000000u | rgb(128, 64, 255), xy(0, 0), xy(255, 200)}));
    // Lines crossing the edges of VRAM, where the drawing area clips them:
    // moved past the right and bottom edges by the drawing offset, and over
    // the left and top edges by a negative one.
    out.push_back(make("line_past_right_and_bottom_edges", Gp0Class::Line,
                       {offset(1000, 490), 0x40000000u | rgb(255, 255, 0), xy(-30, -12), xy(57, 33),
                        0x50000000u | rgb(255, 0, 0), xy(-3, 30), rgb(0, 0, 255), xy(40, -20),
                        0x50000000u | rgb(0, 255, 0), xy(30, -40), rgb(255, 0, 255), xy(11, 45)}));
    out.push_back(make("line_past_left_and_top_edges", Gp0Class::Line,
                       {offset(-37, -23), 0x40000000u | rgb(0, 255, 255), xy(-20, -30), xy(83, 51),
                        0x50000000u | rgb(255, 128, 0), xy(60, 5), rgb(0, 128, 255), xy(-15, 40),
                        0x50000000u | rgb(128, 255, 0), xy(10, -10), rgb(128, 0, 255), xy(25, 70)}));
    // Shaded lines from one centre into all eight octants, with slopes
    // whose steps fall exactly halfway between two rows or columns.
    std::vector<uint32_t> fan;
    const int ends[][2] = {{200, 130}, {170, 161}, {150, 161}, {110, 125}, {119, 90},
                           {158, 79},  {190, 105}, {167, 122}, {160, 190}, {90, 120}};
    for (size_t i = 0; i < sizeof ends / sizeof ends[0]; i++) {
        const uint32_t k = (uint32_t)i * 25u;
        fan.insert(fan.end(), {0x50000000u | rgb(255 - k, k, 40), xy(160, 120), rgb(k, 255 - k, 200),
                               xy(ends[i][0], ends[i][1])});
    }
    out.push_back(make("line_octants", Gp0Class::Line, fan));
    // Long lines into the eight octants from the middle of VRAM, 250 to
    // 500 points, and three at 45 degrees.
    std::vector<uint32_t> star;
    const int far[][2] = {{980, 411}, {700, 505}, {297, 509}, {41, 351}, {30, 90}, {330, 3}, {767, 1}, {1011, 140}};
    for (size_t i = 0; i < sizeof far / sizeof far[0]; i++) {
        const uint32_t k = (uint32_t)i * 30u;
        star.insert(star.end(), {0x50000000u | rgb(255, k, 255 - k), xy(512, 256), rgb(0, 255 - k, k),
                                 xy(far[i][0], far[i][1])});
    }
    star.insert(star.end(), {0x40000000u | rgb(250, 250, 250), xy(100, 100), xy(400, 400)});
    star.insert(star.end(), {0x40000000u | rgb(250, 120, 0), xy(900, 20), xy(600, 320)});
    out.push_back(make("line_long_diagonals", Gp0Class::Line, star));
    // Long diagonal lines over each edge of VRAM in every octant: past the
    // left and top edges by negative coordinates, past the right and
    // bottom ones by the drawing offset, one end off or both.
    out.push_back(make("line_diagonals_off_edges", Gp0Class::Line,
                       {0x50000000u | rgb(255, 0, 0), xy(-120, 40), rgb(0, 255, 0), xy(330, 250),
                        0x40000000u | rgb(0, 255, 255), xy(200, 470), xy(-90, 110),
                        0x50000000u | rgb(255, 255, 0), xy(150, -80), rgb(0, 0, 255), xy(380, 260),
                        0x40000000u | rgb(255, 0, 255), xy(620, 300), xy(430, -60),
                        0x50000000u | rgb(90, 200, 255), xy(-50, 300), rgb(255, 90, 20), xy(960, -100),
                        offset(700, 300),
                        0x50000000u | rgb(0, 128, 255), xy(100, -200), rgb(255, 128, 0), xy(500, -50),
                        0x40000000u | rgb(128, 255, 128), xy(420, 150), xy(120, -20),
                        0x50000000u | rgb(255, 255, 255), xy(-300, 20), rgb(40, 40, 40), xy(-150, 400),
                        0x40000000u | rgb(200, 100, 250), xy(-60, 350), xy(250, -150)}));
    // The longest lines drawn: 1023 across and 511 down, each alone and
    // both at once, the steepest and the flattest; one a pixel longer
    // across is not drawn.
    out.push_back(make("line_longest", Gp0Class::Line,
                       {0x50000000u | rgb(255, 255, 0), xy(0, 0), rgb(0, 0, 255), xy(1023, 511),
                        0x50000000u | rgb(0, 255, 0), xy(1023, 3), rgb(255, 0, 0), xy(0, 510),
                        0x40000000u | rgb(255, 255, 255), xy(0, 200), xy(1023, 201),
                        0x40000000u | rgb(0, 255, 255), xy(700, 0), xy(701, 511),
                        0x40000000u | rgb(255, 0, 255), xy(5, 300), xy(1023, 300),
                        0x40000000u | rgb(100, 100, 100), xy(-1, 420), xy(1023, 410)}));
}

std::vector<Gp0Case> build_corpus()
{
    std::vector<Gp0Case> out;
    add_fills(out);
    add_transfers(out);
    add_copies(out);
    add_rects(out);
    add_triangles(out);
    add_triangles_off_edges(out);
    add_lines(out);
    return out;
}

} // namespace

const char* gp0_class_name(Gp0Class c)
{
    switch (c) {
    case Gp0Class::Fill: return "fill";
    case Gp0Class::Copy: return "copy";
    case Gp0Class::Transfer: return "transfer";
    case Gp0Class::Rect: return "rect";
    case Gp0Class::Triangle: return "triangle";
    default: return "line";
    }
}

const std::vector<uint32_t>& gp0_corpus_prologue()
{
    static const Words w = build_prologue();
    return w;
}

const std::vector<Gp0Case>& gp0_corpus()
{
    static const std::vector<Gp0Case> c = build_corpus();
    return c;
}

void gp0_corpus_play(const Gp0Case& c)
{
    for (uint32_t w : gp0_corpus_prologue())
        gpu_write_gp0(w);
    for (uint32_t w : c.words)
        gpu_write_gp0(w);
    for (const DirectTriangle& t : c.direct) {
        if (t.kind == DirectTriangle::PreciseGouraud) {
            gr_set_precise_triangle(1, t.fx[0], t.fy[0], t.fx[1], t.fy[1], t.fx[2], t.fy[2]);
            gr_draw_gouraud_triangle(t.x[0], t.y[0], t.color[0], t.x[1], t.y[1], t.color[1], t.x[2], t.y[2],
                                     t.color[2]);
        } else {
            gr_set_color_modulation(128, 128, 128, 1);
            gr_set_perspective_triangle(1, t.q[0], t.q[1], t.q[2]);
            gr_draw_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.x[1], t.y[1], t.u[1], t.v[1], t.x[2], t.y[2],
                                      t.u[2], t.v[2], t.clut_x, t.clut_y, t.page);
        }
    }
}

} // namespace kvtest
