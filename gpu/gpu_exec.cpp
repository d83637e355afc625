/* Execution of complete GP0 commands: decoding, culling, quad splitting,
 * precise vertices and perspective weights, environment and transfers. */
#include <cstring>

#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws_present.h"
#include "machine/gte_hooks.h"
#include "machine/interrupts.h"
#include "machine/pgxp.h"
#include "mods/mod_runtime.h"

// Turns one complete GP0 command, held in g_gpu.gp0_cmd_buf, into renderer calls or register
// changes. gp0_execute_command counts and records the command, then picks a handler from its top
// byte. A primitive is decoded, tested for size, adjusted for widescreen, moved by the drawing
// offset and tested against the drawing area before it reaches the renderer; polygons end in
// draw_triangle, which sets up precise positions and perspective for each triangle. Environment
// commands write the g_gpu registers that later primitives read. A CPU-to-VRAM transfer has two
// stages: the setup changes gp0_state, and gp0_commit_cpu_to_vram hands the finished rectangle to
// the renderer.
uint64_t s_texcorr[5];
int32_t s_texture_correction_enabled = 0;

// The minimum starts at the largest int and the maximum near the smallest, so the first 0xE5
// command replaces both. Only the vertical drawing offset is tracked.
int32_t g_doff_min_this = 0x7FFFFFFF, g_doff_max_this = -2147483647, g_doff_cnt_this = 0;
int32_t g_doff_min_last = 0, g_doff_max_last = 0, g_doff_cnt_last = 0;

/* Staging copy of a committed CPU-to-VRAM rectangle (at most all of VRAM). */
static uint16_t vram_write_pixels[1024 * 512];

// Slots of s_texcorr. Each call of prepare_texture_triangle adds one to the attempts and one to
// exactly one of the other four slots, so those four add up to the attempts.
enum { TEXCORR_ATTEMPTS, TEXCORR_ARMED, TEXCORR_NO_CORRECTION, TEXCORR_NO_SOURCE, TEXCORR_NO_DEPTH };

// The mask keeps the index inside the 16-word buffer. The longest polygon, a shaded textured quad,
// uses words 0 to 11, so no polygon read wraps.
static inline uint32_t cmd_word(int i) { return g_gpu.gp0_cmd_buf[i & 15]; }
static inline int32_t semi_bit(void) { return (int32_t)((cmd_word(0) >> 25) & 1u); }
static inline int32_t raw_bit(void) { return (int32_t)((cmd_word(0) >> 24) & 1u); }
// The palette position sits in the upper half of a texture word: six bits of x in steps of 16
// pixels, then nine bits of y. An upper half of 0x7C05 gives x = 5 * 16 = 80 and y = 0x1F0 = 496.
static inline uint32_t clut_x_of(uint32_t uv_word) { return ((uv_word >> 16) & 0x3Fu) * 16u; }
static inline uint32_t clut_y_of(uint32_t uv_word) { return (uv_word >> 22) & 0x1FFu; }

static void set_modulation_from_command(void)
{
    const uint32_t c = cmd_word(0);
    gr_set_color_modulation((int32_t)(c & 0xFFu), (int32_t)((c >> 8) & 0xFFu), (int32_t)((c >> 16) & 0xFFu),
                            raw_bit());
}

static void set_semi_from_command(void) { gr_set_semi_transparency(semi_bit(), (int32_t)g_gpu.semi_transparency); }

/* A textured polygon's page attribute rewrites the texture page registers
 * even when the polygon itself is dropped. */
static uint32_t store_page_attribute(uint32_t uv_word)
{
    // Only the nine page bits are taken; the dither, display and texture-disable flags that 0xE1
    // also sets keep their values. An attribute of 0xA5 gives page x 5, page y 0, blend mode 1 and
    // colour mode 1.
    const uint32_t attr = uv_word >> 16;
    g_gpu.texpage_x = attr & 15u;
    g_gpu.texpage_y = (attr >> 4) & 1u;
    g_gpu.semi_transparency = (attr >> 5) & 3u;
    g_gpu.texpage_colors = (attr >> 7) & 3u;
    return attr & 0x1FFu;
}

// Packs the registers back into the nine-bit layout that store_page_attribute returns. Rectangles
// carry no page attribute, so they use whatever the last 0xE1 command or textured polygon left
// here.
static uint32_t page_from_registers(void)
{
    return g_gpu.texpage_x | g_gpu.texpage_y << 4 | g_gpu.semi_transparency << 5 | g_gpu.texpage_colors << 7;
}

// Tests the extent of three chosen vertices, so that each half of a quad can be judged alone. A
// width of 1023 and a height of 511 still pass; 1024 or 512 is rejected.
static inline int too_big(const int32_t* xs, const int32_t* ys, int a, int b, int c)
{
    int32_t x0 = xs[a], x1 = xs[a], y0 = ys[a], y1 = ys[a];
    const int idx[2] = {b, c};
    for (int i : idx) {
        x0 = xs[i] < x0 ? xs[i] : x0;
        x1 = xs[i] > x1 ? xs[i] : x1;
        y0 = ys[i] < y0 ? ys[i] : y0;
        y1 = ys[i] > y1 ? ys[i] : y1;
    }
    return x1 - x0 >= 1024 || y1 - y0 >= 512;
}

// Needs at least one value, since v[0] seeds both results.
static void min_max(const int32_t* v, int n, int32_t* lo, int32_t* hi)
{
    *lo = *hi = v[0];
    for (int i = 1; i < n; i++) {
        *lo = v[i] < *lo ? v[i] : *lo;
        *hi = v[i] > *hi ? v[i] : *hi;
    }
}

/* The bounding box misses the drawing area (X bounds as the host clips). */
static int outside_draw_area(int32_t x0, int32_t x1, int32_t y0, int32_t y1)
{
    int32_t left, right;
    draw_area_host_x_bounds(&left, &right);
    // All four edges are inclusive: a box whose right side equals the left bound still counts as
    // visible. Callers must therefore pass the last covered pixel, not one past it.
    return x1 < left || x0 > right || y1 < (int32_t)g_gpu.draw_area_top || y0 > (int32_t)g_gpu.draw_area_bottom;
}

/* Adds the drawing offset; 1 when the primitive then misses the drawing
 * area. box receives x0, x1, y0, y1 after the offset. */
static int offset_misses_area(int32_t* xs, int32_t* ys, int n, int32_t box[4])
{
    for (int k = 0; k < n; k++) {
        xs[k] += g_gpu.draw_offset_x;
        ys[k] += g_gpu.draw_offset_y;
    }
    min_max(xs, n, &box[0], &box[1]);
    min_max(ys, n, &box[2], &box[3]);
    return outside_draw_area(box[0], box[1], box[2], box[3]);
}

/* Native-wide HUD shift of the primitive's x span, added to every x. */
static void hud_shift(int32_t* xs, int n)
{
    int32_t lo, hi;
    min_max(xs, n, &lo, &hi);
    // One shift is computed from the whole span and applied to every vertex, so the primitive
    // moves without changing shape.
    const int32_t shift = ws_nw_hud_shift(lo, (uint32_t)(hi - lo));
    for (int k = 0; k < n; k++)
        xs[k] += shift;
}

// Gives the renderer sub-pixel positions for the next triangle. i0 to i2 are word indices in the
// command, while xs and ys are the final integer positions in the same order. It also turns
// perspective off, so it must run before prepare_texture_triangle, which may turn it on again;
// untextured triangles would otherwise inherit the weights of an earlier one.
static void prepare_precise_triangle(int i0, int i1, int i2, const int32_t xs[3], const int32_t ys[3])
{
    gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
    if (!gte_geometry_correction_enabled()) {
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        return;
    }
    const int idx[3] = {i0, i1, i2};
    const uint32_t src = g_gpu.gp0_cmd_source_addr;
    int32_t px[3], py[3];
    int found = 0;
    for (int k = 0; k < 3; k++) {
        const uint32_t w = cmd_word(idx[k]);
        const int32_t rx = gpu_vertex_x(w), ry = gpu_vertex_y(w);
        // 0xFFFFFFFF marks a command without a known source address and is passed on unchanged;
        // adding the word offset would turn it into an ordinary-looking address.
        const uint32_t addr = src == 0xFFFFFFFFu ? 0xFFFFFFFFu : src + 4u * (uint32_t)idx[k];
        int32_t qx, qy;
        int16_t qz;
        if (pgxp_get_precise_vertex(addr, w, rx, ry, &qx, &qy, &qz)) {
            // The difference between the final and the raw coordinate is what the widescreen steps
            // and the drawing offset added. It is carried over to the 16.16 precise value: raw
            // 100, final 420 and precise 100.5 give 320 + 100.5 = 420.5. The shift is done
            // unsigned because the difference can be negative.
            px[k] = (int32_t)((uint32_t)(xs[k] - rx) << 16) + qx;
            py[k] = (int32_t)((uint32_t)(ys[k] - ry) << 16) + qy;
            found = 1;
        } else {
            px[k] = (int32_t)((uint32_t)xs[k] << 16);
            py[k] = (int32_t)((uint32_t)ys[k] << 16);
        }
    }
    // One precise vertex is enough to use the precise path; the others then take part with their
    // integer position and a zero fraction.
    if (found)
        gr_set_precise_triangle(1, px[0], py[0], px[1], py[1], px[2], py[2]);
    else
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
}

// Sets perspective weights from the depth recorded for each vertex. All three depths are needed: a
// single miss or a zero depth returns with perspective still off, and the triangle is drawn
// without the weights.
static void prepare_texture_triangle(int i0, int i1, int i2)
{
    gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
    s_texcorr[TEXCORR_ATTEMPTS]++;
    if (!s_texture_correction_enabled) {
        s_texcorr[TEXCORR_NO_CORRECTION]++;
        return;
    }
    const uint32_t src = g_gpu.gp0_cmd_source_addr;
    if (src == 0xFFFFFFFFu) {
        s_texcorr[TEXCORR_NO_SOURCE]++;
        return;
    }
    const int idx[3] = {i0, i1, i2};
    float w[3];
    for (int k = 0; k < 3; k++) {
        int32_t x, y;
        uint16_t z = 0;
        // The mask reduces the address to a word-aligned offset within 2 MB. The command word is
        // passed along with it, and a zero depth is refused because the next step divides by it.
        if (!gte_precision_load_word((src + 4u * (uint32_t)idx[k]) & 0x1FFFFCu, cmd_word(idx[k]), &x, &y, &z) ||
            z == 0) {
            s_texcorr[TEXCORR_NO_DEPTH]++;
            return;
        }
        w[k] = 1.0f / (float)z;
    }
    // Dividing by the largest reciprocal scales the weights so that the nearest vertex gets 1.
    // Depths 100, 200 and 400 become 1, 0.5 and 0.25.
    float m = w[0] > w[1] ? w[0] : w[1];
    m = w[2] > m ? w[2] : m;
    gr_set_perspective_triangle(1, w[0] / m, w[1] / m, w[2] / m);
    s_texcorr[TEXCORR_ARMED]++;
}

/* Polygon layout: vertex k at word 1 + k * stride, its texture word after
 * it, its colour (shaded kinds) at word k * stride. */
struct PolyLayout {
    int stride;
    int nverts;
    int textured;
    int shaded;
};

// Opcode 0x3C is textured, shaded and four-sided, so the stride is 3 and the vertices lie at words
// 1, 4, 7 and 10.
static PolyLayout poly_layout(uint32_t op)
{
    PolyLayout l;
    l.textured = (op & 0x04u) != 0;
    l.shaded = (op & 0x10u) != 0;
    l.nverts = (op & 0x08u) ? 4 : 3;
    l.stride = 1 + l.textured + l.shaded;
    return l;
}

// v names the vertices by their number in the command and serves to find colours and texture
// words; xs and ys are already in triangle order. Blending must be set by the caller beforehand,
// and so must modulation for textured, unshaded polygons.
static void draw_triangle(const PolyLayout& l, const int v[3], const int32_t xs[3], const int32_t ys[3],
                          uint32_t page)
{
    const int iv[3] = {1 + v[0] * l.stride, 1 + v[1] * l.stride, 1 + v[2] * l.stride};
    prepare_precise_triangle(iv[0], iv[1], iv[2], xs, ys);
    if (l.textured)
        prepare_texture_triangle(iv[0], iv[1], iv[2]);
    if (!l.textured) {
        if (!l.shaded) {
            gr_draw_flat_triangle(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2], gpu_color15(cmd_word(0)));
            return;
        }
        // The colour lies one word before its vertex. For vertex 0 that is word 0, whose top byte
        // is the opcode; gpu_color15 ignores it.
        gr_draw_gouraud_triangle(xs[0], ys[0], gpu_color15(cmd_word(iv[0] - 1)), xs[1], ys[1],
                                 gpu_color15(cmd_word(iv[1] - 1)), xs[2], ys[2], gpu_color15(cmd_word(iv[2] - 1)));
        return;
    }
    // The palette comes from the polygon's first texture word even for the second half of a quad,
    // which does not contain vertex 0.
    const uint32_t uv0 = cmd_word(2), t[3] = {cmd_word(iv[0] + 1), cmd_word(iv[1] + 1),
                                                         cmd_word(iv[2] + 1)};
    const uint32_t cx = clut_x_of(uv0), cy = clut_y_of(uv0);
    if (!l.shaded) {
        gr_draw_textured_triangle(xs[0], ys[0], (int32_t)(t[0] & 0xFFu), (int32_t)((t[0] >> 8) & 0xFFu), xs[1], ys[1],
                                  (int32_t)(t[1] & 0xFFu), (int32_t)((t[1] >> 8) & 0xFFu), xs[2], ys[2],
                                  (int32_t)(t[2] & 0xFFu), (int32_t)((t[2] >> 8) & 0xFFu), cx, cy, page);
        return;
    }
    gr_draw_shaded_textured_triangle(
        xs[0], ys[0], (int32_t)(t[0] & 0xFFu), (int32_t)((t[0] >> 8) & 0xFFu), cmd_word(iv[0] - 1) & 0xFFFFFFu, xs[1],
        ys[1], (int32_t)(t[1] & 0xFFu), (int32_t)((t[1] >> 8) & 0xFFu), cmd_word(iv[1] - 1) & 0xFFFFFFu, xs[2], ys[2],
        (int32_t)(t[2] & 0xFFu), (int32_t)((t[2] >> 8) & 0xFFu), cmd_word(iv[2] - 1) & 0xFFFFFFu, cx, cy, page,
        raw_bit());
}

static void decode_vertices(const PolyLayout& l, int32_t* xs, int32_t* ys)
{
    for (int k = 0; k < l.nverts; k++) {
        const uint32_t w = cmd_word(1 + k * l.stride);
        xs[k] = gpu_vertex_x(w);
        ys[k] = gpu_vertex_y(w);
    }
}

static void add_offsets(int32_t* xs, int32_t* ys, int n)
{
    for (int k = 0; k < n; k++) {
        xs[k] += g_gpu.draw_offset_x;
        ys[k] += g_gpu.draw_offset_y;
    }
}

/* Layout and raw vertices of a polygon; a textured one stores its page
 * attribute first, so even a dropped polygon changes the page. */
static PolyLayout decode_polygon(uint32_t op, int32_t* xs, int32_t* ys, uint32_t* page)
{
    const PolyLayout l = poly_layout(op);
    *page = l.textured ? store_page_attribute(cmd_word(1 + l.stride + 1)) : 0u;
    decode_vertices(l, xs, ys);
    return l;
}

static void exec_triangle(uint32_t op)
{
    int32_t xs[3], ys[3];
    uint32_t page;
    const PolyLayout l = decode_polygon(op, xs, ys, &page);
    // The size limit applies to the coordinates as sent, so it has to be tested before the
    // widescreen shift and the offset change them.
    if (too_big(xs, ys, 0, 1, 2))
        return;
    /* With a sprite anchor the game marks its own HUD; 3D polygons keep
     * their place. */
    if (ws_anchor_addr == 0)
        ws_nw_hud_shift_vertices(xs);
    add_offsets(xs, ys, 3);
    if (draw_area_out_bbox(xs, ys))
        return;
    // Shaded textured triangles skip this because their vertex colours and raw bit travel in the
    // draw call itself.
    if (l.textured && !l.shaded)
        set_modulation_from_command();
    set_semi_from_command();
    static const int v[3] = {0, 1, 2};
    draw_triangle(l, v, xs, ys, page);
}

/* Flat quads that cover the whole display are drawn as one rectangle. */
static int mono_quad_full_screen(const int32_t* xs, const int32_t* ys)
{
    // Accepts only vertices in the order top left, top right, bottom left, bottom right, starting
    // at or before the origin. The coordinates have not yet received the drawing offset, so they
    // can be compared with the display size directly.
    if (!(xs[0] == xs[2] && xs[1] == xs[3] && ys[0] == ys[1] && ys[2] == ys[3] && xs[0] < xs[1] && ys[0] < ys[2] &&
          xs[0] <= 0 && ys[0] <= 0))
        return 0;
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    const int32_t disp_h = info.height ? info.height : 240;
    if (xs[1] < ws_disp_w() || ys[2] < disp_h)
        return 0;
    int32_t x = xs[0], w = xs[1] - xs[0];
    // The rectangle grows by the margin on both sides. With a margin of 53, x 0 and width 320
    // become x -53 and width 426.
    if (ws_native_wide_active()) {
        const int32_t m = ws_nw_offset();
        x -= m;
        w += 2 * m;
    }
    set_semi_from_command();
    gr_draw_flat_rect(x + g_gpu.draw_offset_x, ys[0] + g_gpu.draw_offset_y, w, ys[2] - ys[0],
                      gpu_color15(cmd_word(0)));
    return 1;
}

// The steps build on each other: every later one sees the x values left by the earlier ones, and
// the HUD shift measures the final span. All of them must run before the drawing offset is added,
// as the anchor is compared with unshifted coordinates.
static void quad_widescreen_steps(uint32_t op, int32_t* xs, const int32_t* ys)
{
    const int textured = (op & 0x04u) != 0, shaded = (op & 0x10u) != 0;
    if (textured && !shaded) {
        int32_t anchor;
        if (ws_tagged_anchor(&anchor)) {
            for (int k = 0; k < 4; k++) {
                const int32_t d = xs[k] - anchor, half = ws_xden / 2;
                // Adding half the divisor with the sign of d rounds to nearest on both sides of
                // the anchor, where plain division would truncate towards it. At a ratio of 3/4,
                // distances 10 and -10 become 8 and -8.
                xs[k] = (ws_xnum * d + (d < 0 ? -half : half)) / ws_xden + anchor;
            }
        }
    }
    if (textured)
        ws_auto_ui_transform_quad(xs, ys);
    const int nw = ws_native_wide_active();
    if (nw && ws_nw_backdrop && !(textured && shaded))
        ws_nw_backdrop_stretch_quad(xs, ys);
    if (nw && ws_anchor_addr == 0)
        hud_shift(xs, 4);
}

/* Textured quads laid out as an axis-aligned rectangle with matching
 * texture coordinates are sprites. */
static int textured_quad_as_sprite(const int32_t* xs, const int32_t* ys, uint32_t page)
{
    // Returns 0 without drawing when the quad does not qualify, and the caller then splits it into
    // triangles. Either axis may run backwards, but zero width or height is refused. The texture
    // words are read with a stride of 2, so only unshaded textured quads may be passed.
    if (!(ys[0] == ys[1] && ys[2] == ys[3] && xs[0] == xs[2] && xs[1] == xs[3] && xs[1] != xs[0] && ys[2] != ys[0]))
        return 0;
    int32_t u[4], v[4];
    for (int k = 0; k < 4; k++) {
        const uint32_t t = cmd_word(2 + 2 * k);
        u[k] = (int32_t)(t & 0xFFu);
        v[k] = (int32_t)((t >> 8) & 0xFFu);
    }
    // u must follow x and v must follow y; a texture turned by 90 degrees fails here.
    if (!(v[0] == v[1] && v[2] == v[3] && u[0] == u[2] && u[1] == u[3]))
        return 0;
    // A mirrored quad is put in left-to-right, top-to-bottom order, and its texture edges are
    // swapped with it. With x from 50 to 10 and u from 0 to 40, the result is left 10, width 40, u
    // from 40 to 0; as -40 differs from 40, it takes the scaled path.
    const int left_first = xs[0] < xs[1], top_first = ys[0] < ys[2];
    const int32_t left = left_first ? xs[0] : xs[1], top = top_first ? ys[0] : ys[2];
    const int32_t w = left_first ? xs[1] - xs[0] : xs[0] - xs[1];
    const int32_t h = top_first ? ys[2] - ys[0] : ys[0] - ys[2];
    const int32_t ul = left_first ? u[0] : u[1], ur = left_first ? u[1] : u[0];
    const int32_t vt = top_first ? v[0] : v[2], vb = top_first ? v[2] : v[0];
    const uint32_t uv0 = cmd_word(2);
    if (ur - ul == w && vb - vt == h)
        gr_draw_textured_rect(left, top, w, h, ul, vt, clut_x_of(uv0), clut_y_of(uv0), page);
    else
        gr_draw_textured_rect_scaled(left, top, w, h, ul, vt, ur, vb, clut_x_of(uv0), clut_y_of(uv0), page);
    return 1;
}

static void exec_quad(uint32_t op)
{
    int32_t xs[4], ys[4];
    uint32_t page;
    const PolyLayout l = decode_polygon(op, xs, ys, &page);
    // The halves are judged separately on the raw coordinates, so one oversized half is skipped
    // while the other can still be drawn.
    const int big_a = too_big(xs, ys, 0, 1, 2), big_b = too_big(xs, ys, 2, 1, 3);
    if (big_a && big_b)
        return;
    if (!l.textured && !l.shaded && mono_quad_full_screen(xs, ys))
        return;
    quad_widescreen_steps(op, xs, ys);
    int32_t box[4];
    if (offset_misses_area(xs, ys, 4, box))
        return;
    const int32_t x0 = box[0], x1 = box[1], y0 = box[2], y1 = box[3];
    if (l.textured && !l.shaded)
        set_modulation_from_command();
    set_semi_from_command();
    if (!l.textured && !l.shaded && semi_bit() && ws_axis_aligned_quad(xs, ys)) {
        gr_draw_flat_rect(x0, y0, x1 - x0, y1 - y0, gpu_color15(cmd_word(0)));
        return;
    }
    if (l.textured && !l.shaded && textured_quad_as_sprite(xs, ys, page))
        return;
    if (l.shaded && !l.textured && sq_cap_armed) {
        uint32_t cs[4];
        for (int k = 0; k < 4; k++)
            cs[k] = cmd_word(k * l.stride) & 0xFFFFFFu;
        gpu_diag_shaded_quad(xs, ys, cs);
    }
    if (!big_a) {
        static const int a[3] = {0, 1, 2};
        const int32_t tx[3] = {xs[0], xs[1], xs[2]}, ty[3] = {ys[0], ys[1], ys[2]};
        draw_triangle(l, a, tx, ty, page);
    }
    if (!big_b) {
        static const int b[3] = {2, 1, 3};
        // The coordinates are reordered to match b, because draw_triangle pairs position k with
        // command vertex b[k].
        const int32_t tx[3] = {xs[2], xs[1], xs[3]}, ty[3] = {ys[2], ys[1], ys[3]};
        draw_triangle(l, b, tx, ty, page);
    }
}

static void exec_line(uint32_t op)
{
    const int shaded = (op & 0x10u) != 0;
    // A shaded line has its second colour in word 2, which moves the second point to word 3.
    const uint32_t p0 = cmd_word(1), p1 = cmd_word(shaded ? 3 : 2);
    int32_t xs[2] = {gpu_vertex_x(p0), gpu_vertex_x(p1)}, ys[2] = {gpu_vertex_y(p0), gpu_vertex_y(p1)};
    const int32_t dx = xs[1] - xs[0], dy = ys[1] - ys[0];
    if (dx > 1023 || dx < -1023 || dy > 511 || dy < -511)
        return;
    if (ws_native_wide_active() && ws_anchor_addr == 0)
        hud_shift(xs, 2);
    int32_t box[4];
    if (offset_misses_area(xs, ys, 2, box))
        return;
    set_semi_from_command();
    if (shaded)
        gr_draw_shaded_line(xs[0], ys[0], gpu_color15(cmd_word(0)), xs[1], ys[1], gpu_color15(cmd_word(2)));
    else
        gr_draw_line(xs[0], ys[0], xs[1], ys[1], gpu_color15(cmd_word(0)));
}

static void exec_rect(uint32_t op)
{
    const int textured = (op & 0x04u) != 0;
    const uint32_t pos = cmd_word(1);
    int32_t x = gpu_vertex_x(pos), y = gpu_vertex_y(pos), w, h;
    const uint32_t size_kind = (op >> 3) & 3u;
    // Opcode bits 3 and 4 choose the size: 0 reads it from the command, while 1, 2 and 3 mean
    // squares of 1, 8 and 16. Opcode 0x74 gives 2, hence 8 by 8.
    if (size_kind == 0) {
        const uint32_t s = cmd_word(textured ? 3 : 2);
        if (textured) {
            w = (int32_t)(s & 0x3FFu);
            h = (int32_t)((s >> 16) & 0x1FFu);
        } else {
            // Untextured sizes are clamped to 1023 by 511, whereas textured ones are masked to
            // their low bits. A width of 1024 thus becomes 1023 here but 0 for a textured
            // rectangle, which is then dropped.
            w = (s & 0xFC00u) ? 1023 : (int32_t)(s & 0xFFFFu);
            h = s >= 0x2000000u ? 511 : (int32_t)(s >> 16);
        }
    } else {
        static const int32_t k_size[4] = {0, 1, 8, 16};
        w = h = k_size[size_kind];
    }
    if (w == 0 || h == 0)
        return;
    // Keeps the width in texels, since the widescreen steps below may change w but never h.
    const int32_t cmd_w = w;
    int32_t anchor;
    if (textured && size_kind == 0 && ws_tagged_anchor(&anchor)) {
        const int32_t half = ws_xden / 2;
        // Both edges are scaled and the width is their difference, so neighbouring sprites still
        // meet. At 3/4 with the anchor at 0, x 10 and width 10 give edges 8 and 15, and a sprite
        // starting at 20 begins at 15.
        const int32_t d0 = x - anchor, d1 = x + w - anchor;
        const int32_t nx0 = (ws_xnum * d0 + (d0 < 0 ? -half : half)) / ws_xden + anchor;
        const int32_t nx1 = (ws_xnum * d1 + (d1 < 0 ? -half : half)) / ws_xden + anchor;
        x = nx0;
        w = nx1 - nx0;
    } else if (ws_xnum != ws_xden && ws_auto_ui_transform_rect(&x, y, &w, h)) {
    } else if (size_kind != 0) {
        const int32_t nw = ws_sprt_fixed_transform(&x, y, w);
        if (nw > 0)
            w = nw;
    }
    /* Rectangles move with an anchor set too; tagged sprites are exempt
     * inside the shift itself (unless tagged rectangles are asked to move). */
    if (ws_native_wide_active())
        x += ws_nw_hud_shift(x, (uint32_t)w);
    x += g_gpu.draw_offset_x;
    y += g_gpu.draw_offset_y;
    if (outside_draw_area(x, x + w - 1, y, y + h - 1))
        return;
    set_semi_from_command();
    if (!textured) {
        gr_draw_flat_rect(x, y, w, h, gpu_color15(cmd_word(0)));
        return;
    }
    set_modulation_from_command();
    const uint32_t uv = cmd_word(2);
    const int32_t u = (int32_t)(uv & 0xFFu), v = (int32_t)((uv >> 8) & 0xFFu);
    // An unchanged width is drawn one texel per pixel; otherwise the original cmd_w texels are
    // stretched or squeezed over the new width.
    if (w == cmd_w)
        gr_draw_textured_rect(x, y, w, h, u, v, clut_x_of(uv), clut_y_of(uv), page_from_registers());
    else
        gr_draw_textured_rect_scaled(x, y, w, h, u, v, u + cmd_w, v + h, clut_x_of(uv), clut_y_of(uv),
                                     page_from_registers());
}

static void exec_fill(void)
{
    const uint32_t p = cmd_word(1), s = cmd_word(2);
    // Fills work in steps of 16 pixels: x is rounded down and the width up, so a width of 17
    // becomes 32. The drawing offset is not added.
    const int32_t x = (int32_t)(p & 0x3F0u), y = (int32_t)((p >> 16) & 0x1FFu);
    const int32_t w = (int32_t)(((s & 0x3FFu) + 15u) & 0x7F0u), h = (int32_t)((s >> 16) & 0x1FFu);
    const uint16_t color = gpu_color15(cmd_word(0));
    gr_fill_rect(x, y, w, h, color);
    if (!ws_native_wide_active())
        return;
    int32_t target = 0;
    // The wide surface is cleared only when the fill starts at the x of the local viewport's draw
    // target or of a known framebuffer; fills elsewhere leave it alone.
    int wide = ws_local_viewport_draw_target(&target) && target == x;
    for (int32_t i = 0; i < ws_fb_n && !wide; i++)
        wide = ws_fb_base[i] == x;
    if (wide)
        gr_wide_clear(x, y, h, color);
}

static void exec_copy(void)
{
    const uint32_t s = cmd_word(1), d = cmd_word(2), z = cmd_word(3);
    // A size field of zero means the full 1024 columns or 512 rows.
    const int32_t w = (z & 0x3FFu) ? (int32_t)(z & 0x3FFu) : 1024;
    const int32_t h = ((z >> 16) & 0x1FFu) ? (int32_t)((z >> 16) & 0x1FFu) : 512;
    gr_copy_rect((int32_t)(s & 0x3FFu), (int32_t)((s >> 16) & 0x1FFu), (int32_t)(d & 0x3FFu),
                 (int32_t)((d >> 16) & 0x1FFu), w, h);
}

static void decode_transfer_rect(uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h)
{
    const uint32_t p = cmd_word(1), s = cmd_word(2);
    *x = (uint16_t)(p & 0x3FFu);
    *y = (uint16_t)((p >> 16) & 0x1FFu);
    *w = (uint16_t)((s & 0x3FFu) ? (s & 0x3FFu) : 1024u);
    *h = (uint16_t)(((s >> 16) & 0x1FFu) ? ((s >> 16) & 0x1FFu) : 512u);
}

static void exec_cpu_to_vram_setup(void)
{
    /* The words that follow are stored straight into VRAM. */
    sw_raster_sync();
    decode_transfer_rect(&g_gpu.vram_write_x, &g_gpu.vram_write_y, &g_gpu.vram_write_w, &g_gpu.vram_write_h);
    // Two pixels arrive per word, rounded up for odd counts: 3 by 3 pixels need 5 words.
    g_gpu.vram_write_remaining = ((uint32_t)g_gpu.vram_write_w * g_gpu.vram_write_h + 1u) >> 1;
    g_gpu.vram_write_col = 0;
    g_gpu.vram_write_row = 0;
    g_gpu.gp0_state = GP0_STATE_CPU_TO_VRAM;
    gpu_diag_a0_begin();
}

static void exec_vram_to_cpu_setup(void)
{
    decode_transfer_rect(&g_gpu.vram_read_x, &g_gpu.vram_read_y, &g_gpu.vram_read_w, &g_gpu.vram_read_h);
    g_gpu.vram_read_col = 0;
    g_gpu.vram_read_row = 0;
    g_gpu.vram_read_active = 1;
    gpu_diag_c0_begin();
}

// Expects the transferred pixels to be in g_vram_store already. It gathers them into a tightly
// packed staging copy, passes that to the renderer and returns GP0 to command decoding.
void gp0_commit_cpu_to_vram(void)
{
    const uint32_t x = g_gpu.vram_write_x, y = g_gpu.vram_write_y, w = g_gpu.vram_write_w, h = g_gpu.vram_write_h;
    uint16_t* out = vram_write_pixels;
    for (uint32_t r = 0; r < h; r++) {
        const uint16_t* row = g_vram_store + ((y + r) & 511u) * 1024u;
        // Rows that stay inside VRAM are copied whole. Others wrap to column 0: x 1000 with width
        // 100 covers columns 1000 to 1023, then 0 to 75.
        if (x + w <= 1024u) {
            std::memcpy(out, row + x, w * 2u);
            out += w;
        } else {
            for (uint32_t c = 0; c < w; c++)
                *out++ = row[(x + c) & 1023u];
        }
    }
    gr_vram_transfer_in((int32_t)x, (int32_t)y, (int32_t)w, (int32_t)h, vram_write_pixels);
    // In 24-bit display mode, uploads at least 256 wide raise the recorded right edge, capped at
    // 1024, unless the present hold is still running.
    if (g_gpu.display_depth && w >= 256u && s_d24_present_hold <= 0) {
        const uint32_t end = x + w < 1024u ? x + w : 1024u;
        s_d24_upload_x1 = end > s_d24_upload_x1 ? end : s_d24_upload_x1;
    }
    g_gpu.gp0_state = GP0_STATE_COMMAND;
    g_gpu.vram_write_remaining = 0;
    text_xlate_vram_upload((int32_t)x, (int32_t)y, (int32_t)w, (int32_t)h);
}

static void exec_environment(uint32_t op)
{
    const uint32_t w = cmd_word(0);
    switch (op) {
    case 0xE1:
        g_gpu.texpage_x = w & 15u;
        g_gpu.texpage_y = (w >> 4) & 1u;
        g_gpu.semi_transparency = (w >> 5) & 3u;
        g_gpu.texpage_colors = (w >> 7) & 3u;
        g_gpu.dither_enabled = (w >> 9) & 1u;
        g_gpu.draw_to_display = (w >> 10) & 1u;
        g_gpu.texture_disable = (w >> 11) & 1u;
        break;
    case 0xE2:
        g_gpu.texture_window_value = w & 0xFFFFFu;
        gr_set_texture_window(g_gpu.texture_window_value);
        break;
    case 0xE3:
    case 0xE4:
        // Each command changes one corner, but all four edges are sent to the renderer every time,
        // so it always gets the current pair.
        if (op == 0xE3) {
            g_gpu.draw_area_left = w & 0x3FFu;
            g_gpu.draw_area_top = (w >> 10) & 0x3FFu;
        } else {
            g_gpu.draw_area_right = w & 0x3FFu;
            g_gpu.draw_area_bottom = (w >> 10) & 0x3FFu;
        }
        split_trace_note_draw_area();
        gr_set_draw_area((int32_t)g_gpu.draw_area_left, (int32_t)g_gpu.draw_area_top, (int32_t)g_gpu.draw_area_right,
                         (int32_t)g_gpu.draw_area_bottom);
        ws_nw_sync_target();
        break;
    case 0xE5:
        // Both offsets are signed 11-bit fields packed next to each other; 0x7FF means -1.
        g_gpu.draw_offset_x = gpu_sext11(w);
        g_gpu.draw_offset_y = gpu_sext11(w >> 11);
        g_doff_min_this = g_gpu.draw_offset_y < g_doff_min_this ? g_gpu.draw_offset_y : g_doff_min_this;
        g_doff_max_this = g_gpu.draw_offset_y > g_doff_max_this ? g_gpu.draw_offset_y : g_doff_max_this;
        g_doff_cnt_this++;
        gr_set_draw_offset(g_gpu.draw_offset_x, g_gpu.draw_offset_y);
        break;
    case 0xE6:
        g_gpu.set_mask_bit = w & 1u;
        g_gpu.check_mask_bit = (w >> 1) & 1u;
        gr_set_mask_bits((int32_t)g_gpu.set_mask_bit, (int32_t)g_gpu.check_mask_bit);
        break;
    default:
        break;
    }
}

/* Census and overhang bookkeeping of the widescreen engine. */
static void note_primitive(uint32_t op)
{
    // Works on raw coordinates before any culling, so dropped primitives are noted too. Lines and
    // rectangles contribute only their first point, which makes xmin equal to xmax.
    int32_t xs[4], ys[4], xmin, xmax;
    int n = 1;
    if (op < 0x40u) {
        const PolyLayout l = poly_layout(op);
        decode_vertices(l, xs, ys);
        n = l.nverts;
    } else {
        xs[0] = gpu_vertex_x(cmd_word(1));
        ys[0] = gpu_vertex_y(cmd_word(1));
    }
    min_max(xs, n, &xmin, &xmax);
    gpu_ws_census_record(op, xs[0], ys[0], xmin, xmax);
    if (op < 0x40u && !psx_ws_prim_is_tagged())
        gpu_ws_note_overhang(xmin, xmax);
}

void gp0_execute_command(void)
{
    const uint32_t op = cmd_word(0) >> 24;
    gp0_opcode_count[op]++;
    gp0_ring_record(g_gpu.gp0_cmd_buf, (int32_t)g_gpu.gp0_words_needed);
    gpu_ws_note_prim_phase(op);
    if (op >= 0x20u && op < 0x80u)
        note_primitive(op);
    if (op <= 0x01u) {
        gp0_nop_count++;
        return;
    }
    if (op == 0x02u)
        gp0_fill_count++;
    else if (op >= 0x20u && op < 0x80u)
        gp0_draw_count++;
    else if (op >= 0x80u && op < 0xE0u)
        gp0_copy_count++;
    else if (op >= 0xE1u && op <= 0xE6u)
        gp0_env_count++;

    // Handlers are chosen by opcode range because the low opcode bits are options that the
    // handlers decode. Opcodes outside these ranges have been counted and recorded above and have
    // no further effect here.
    if (op == 0x02u) {
        exec_fill();
    } else if (op == 0x1Fu) {
        /* The GPU interrupt request: latched in GPUSTAT bit 24 until GP1 02h;
         * only the latch's rising edge requests IRQ 1. */
        if (!g_gpu.irq1_flag) {
            g_gpu.irq1_flag = 1;
            psx_irq_raise(PSX_IRQ_GPU, 0);
        }
    } else if (op >= 0x20u && op < 0x40u) {
        if (op & 0x08u)
            exec_quad(op);
        else
            exec_triangle(op);
    } else if (op >= 0x40u && op < 0x60u) {
        exec_line(op);
    } else if (op >= 0x60u && op < 0x80u) {
        exec_rect(op);
    } else if (op >= 0x80u && op < 0xA0u) {
        exec_copy();
    } else if (op >= 0xA0u && op < 0xC0u) {
        exec_cpu_to_vram_setup();
    } else if (op >= 0xC0u && op < 0xE0u) {
        exec_vram_to_cpu_setup();
    } else if (op >= 0xE1u && op <= 0xE6u) {
        exec_environment(op);
    }
}
