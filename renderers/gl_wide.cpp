/* Wide surfaces of the OpenGL backend: one render target per display
 * buffer base (at most four), as wide as the configured wide width and as
 * tall as VRAM, into which every batch and line is drawn a second time,
 * shifted so the display buffer's base column lands at the margin. With
 * fast mode, what lies inside the 4:3 centre is copied from the VRAM target
 * when the surface is read or shown instead of being drawn twice. */
#include <cmath>
#include <vector>

#include "gpu/gpu_ws_backdrop.h"
#include "renderers/gl_internal.h"
#include "renderers/span_tri.h"
#include "renderers/ws_backdrop.h"

namespace glr {

// Width and left margin in unscaled pixels, and the VRAM column at which the current display
// buffer starts. A width of 0 means that wide surfaces are off.
int32_t g_wide_w = 0, g_wide_off = 0, g_wide_cur_base = 0;
// The framebuffer that receives the second drawing; 0 means none, and wide_pass_begin then turns
// every pass away.
GLuint g_wide_cur = 0;
// While nonzero, untextured passes leave the surface alone; textured ones still go through.
int32_t s_wide_suppress = 0;

} // namespace glr

// What wide_debug_snapshot publishes for one present. -999999 in g_bdg_clearx means that no wide
// clear took place in that span.
int32_t g_bdg_applied = 0, g_bdg_prims = 0, g_bdg_clearx = -999999, g_bdg_cur = 0, g_bdg_base = 0, g_bdg_w = 0,
        g_bdg_off = 0;

using namespace glr;

namespace {

// Parallel arrays: index i names the framebuffer, colour texture, depth-stencil buffer and base of
// one surface. A base of -1 marks a free slot.
GLuint s_wide_fbo[4], s_wide_tex[4], s_wide_rb[4];
int32_t s_wide_base[4] = {-1, -1, -1, -1};
int32_t s_wide_fast = 1;
// Switches parts of the wide work off: 1 drops passes, fills and clears, 2 sets a pass up but
// tells the caller not to draw, 3 leaves the framebuffer binding as it is in a pass. 0 is normal
// operation.
int32_t s_ws_ablate = 0;

// Running values since the last snapshot, which copies them out and starts them again.
int32_t s_bdg_applied = 0;
uint64_t s_bdg_prims_mark = 0;
int32_t s_bdg_clearx = -999999;

inline int32_t mini(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t maxi(int32_t a, int32_t b) { return a > b ? a : b; }

// The columns between the two margins: a width of 426 with a margin of 53 leaves 320.
inline int32_t visible_width(void) { return g_wide_w - 2 * g_wide_off; }

// Names that are 0 are passed over, so it also cleans up a slot that was only partly built.
// Setting the base to -1 makes the slot available again.
void free_slot(int i)
{
    if (s_wide_fbo[i])
        p_glDeleteFramebuffers(1, &s_wide_fbo[i]);
    if (s_wide_tex[i])
        p_glDeleteTextures(1, &s_wide_tex[i]);
    if (s_wide_rb[i])
        p_glDeleteRenderbuffers(1, &s_wide_rb[i]);
    s_wide_fbo[i] = s_wide_tex[i] = s_wide_rb[i] = 0;
    s_wide_base[i] = -1;
}

/* Rows of VRAM rows y .. y + h - 1 at the internal scale, cut to the
 * surface; false when none remain. */
bool scaled_rows(int32_t y, int32_t h, int32_t* r0, int32_t* r1)
{
    // At scale 2, y 500 with h 20 gives rows 1000 to 1024, because 1040 lies past the end of the
    // surface.
    const int32_t S = s_scale;
    *r0 = maxi(0, S * y);
    *r1 = mini(S * (y + h), S * 512);
    return *r1 > *r0;
}

// Only sets the state for a glClear that the caller issues. Each 5-bit channel becomes c * 8, so
// 31 gives 248 / 255. Bit 15 goes into both alpha and stencil, which must agree, and the stencil
// write mask is opened because glClear obeys it.
void clear_rows_colour(uint16_t color)
{
    p_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    p_glClearColor((float)((color & 31u) << 3) / 255.0f, (float)(((color >> 5) & 31u) << 3) / 255.0f,
                   (float)(((color >> 10) & 31u) << 3) / 255.0f, (color & 0x8000u) ? 1.0f : 0.0f);
    p_glClearStencil((color & 0x8000u) ? 1 : 0);
    p_glStencilMask(0xFF);
}

/* Reads surface rows as 32-bit pixels with alpha 255. The surface holds
 * 5-bit channels as c * 8; they are widened to the full 8-bit range as the
 * software renderer's wide surfaces are, so both backends hand out the
 * same picture. */
void read_rows(GLuint fbo, int32_t first, int32_t count, int32_t width, uint32_t* out, int32_t stride_bytes)
{
    // GL fills a tightly packed buffer and the rows are then placed one by one, since the caller's
    // stride is in bytes and may be larger than a row.
    std::vector<uint32_t> tmp((size_t)width * (size_t)count);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    p_glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    p_glReadPixels(0, first, width, count, GL_BGRA, GL_UNSIGNED_BYTE, tmp.data());
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    for (int32_t r = 0; r < count; r++) {
        const uint32_t* src = tmp.data() + (size_t)r * (size_t)width;
        uint32_t* dst = (uint32_t*)((uint8_t*)out + (ptrdiff_t)r * stride_bytes);
        for (int32_t i = 0; i < width; i++) {
            // The top three bits of each channel are repeated in its low three: 0xF8 becomes 0xFF
            // and 0x80 becomes 0x84. The second mask removes bits that the shift carried over from
            // the neighbouring channel.
            const uint32_t p = src[i] & 0x00F8F8F8u;
            dst[i] = 0xFF000000u | p | ((p >> 5) & 0x00070707u);
        }
    }
}

/* The centre copy and a wait for the GPU before a surface is read; the
 * surface for base, or 0. */
GLuint prepare_read(int32_t base)
{
    const GLuint fbo = wide_surface_flushed(base);
    if (!fbo)
        return 0;
    wide_blit_center(fbo);
    p_glFinish();
    return fbo;
}

} // namespace

namespace glr {

// The framebuffer is tested along with the base, so a free slot is not found by asking for base
// -1.
GLuint wide_find(int32_t base)
{
    for (int i = 0; i < 4; i++)
        if (s_wide_fbo[i] && s_wide_base[i] == base)
            return s_wide_fbo[i];
    return 0;
}

// Looks a surface up without creating one, then brings it up to date with queued draws and a
// pending upload. If it returns 0, nothing has been flushed.
GLuint wide_surface_flushed(int32_t base)
{
    if (!s_raster_ok || !s_ctx || g_wide_w <= 0)
        return 0;
    const GLuint fbo = wide_find(base);
    if (!fbo)
        return 0;
    flush_batches();
    if (s_up.n > 0)
        flush_cpu_upload();
    return fbo;
}

GLuint wide_tex_of(GLuint fbo)
{
    for (int i = 0; i < 4; i++)
        if (fbo && s_wide_fbo[i] == fbo)
            return s_wide_tex[i];
    return 0;
}

// Finds the surface for a base or builds one in the first free slot. With four in use it returns 0
// and evicts none. Building one leaves framebuffer 0 bound, so the callers bind their target
// afterwards.
GLuint wide_fbo_for(int32_t base)
{
    if (g_wide_w <= 0)
        return 0;
    const GLuint found = wide_find(base);
    if (found)
        return found;
    for (int i = 0; i < 4; i++) {
        if (s_wide_base[i] != -1)
            continue;
        const int32_t S = s_scale, w = S * g_wide_w, h = S * 512;
        s_wide_tex[i] = make_texture(w, h, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 1);
        p_glGenRenderbuffers(1, &s_wide_rb[i]);
        p_glBindRenderbuffer(GL_RENDERBUFFER, s_wide_rb[i]);
        p_glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
        p_glBindRenderbuffer(GL_RENDERBUFFER, 0);
        if (!make_fbo(&s_wide_fbo[i], s_wide_tex[i], s_wide_rb[i])) {
            // The slot's base is still -1 here, so a later call can try again.
            free_slot(i);
            return 0;
        }
        p_glBindFramebuffer(GL_FRAMEBUFFER, s_wide_fbo[i]);
        // New storage has undefined contents. The scissor and the write masks are opened so that
        // the clear reaches the whole surface.
        p_glDisable(GL_SCISSOR_TEST);
        p_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        p_glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        p_glClearStencil(0);
        p_glStencilMask(0xFF);
        p_glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
        s_wide_base[i] = base;
        return s_wide_fbo[i];
    }
    return 0;
}

void wide_free_all(void)
{
    for (int i = 0; i < 4; i++)
        free_slot(i);
    // The current target was one of the framebuffers just deleted, so its name must not be bound
    // again.
    g_wide_cur = 0;
}

/* The context build and shutdown start from no surfaces (the objects went
 * with the old context). */
void wide_reset(void)
{
    for (int i = 0; i < 4; i++) {
        s_wide_fbo[i] = s_wide_tex[i] = s_wide_rb[i] = 0;
        s_wide_base[i] = -1;
    }
    g_wide_w = g_wide_off = 0;
    g_wide_cur = 0;
    g_wide_cur_base = 0;
    s_wide_suppress = 0;
}

// Prepares the second drawing of a batch. A return of 0 comes before any GL call and means that
// there is nothing to draw. After 1 the caller draws if wide_pass_draws allows it, then calls
// wide_pass_end with the same kind. The program for that kind must already be in use, as the
// uniforms go to it. x is the first float of each vertex and stride counts floats.
int32_t wide_pass_begin(int32_t kind, int32_t gate, const float* verts, int32_t n, int32_t stride)
{
    if (!g_wide_cur || s_ws_ablate == 1 || n <= 0)
        return 0;
    if (kind != WIDE_PASS_TEXTURED && s_wide_suppress)
        return 0;
    const int32_t V = visible_width(), base = g_wide_cur_base;
    // True when no stretch will be applied, so the vertices alone tell which columns are touched.
    const bool centre_only = kind == WIDE_PASS_TEXTURED ? gate == 0 : !g_ws_bd_stretch_on;
    if (s_wide_fast && centre_only && V > 0) {
        float lo = verts[0], hi = verts[0];
        for (int32_t i = 1; i < n; i++) {
            const float x = verts[(size_t)i * (size_t)stride];
            lo = x < lo ? x : lo;
            // The extent is rounded outwards. With base 320 and 320 visible columns, a batch from
            // 330 to 600 is left out, while one that reaches 640 is drawn.
            hi = x > hi ? x : hi;
        }
        /* Such pixels reach the surface through the centre copy. */
        if ((int32_t)std::floor(lo) >= base && (int32_t)std::ceil(hi) < base + V)
            return 0;
    }
    const int32_t S = s_scale;
    if (s_ws_ablate != 3)
        p_glBindFramebuffer(GL_FRAMEBUFFER, g_wide_cur);
    p_glViewport(0, 0, S * g_wide_w, S * 512);
    // Rows follow the drawing area, but columns are open over the full width, since the drawing
    // area's x limits would cut the margins off. An area with its end above its start gives height
    // 0 rather than a negative one, which GL rejects.
    const int32_t y0 = maxi(0, s_area_y1), y1 = mini(511, s_area_y2);
    p_glEnable(GL_SCISSOR_TEST);
    p_glScissor(0, S * y0, S * g_wide_w, S * maxi(0, y1 - y0 + 1));
    const bool tex = kind == WIDE_PASS_TEXTURED;
    const GLint u_xoff = tex ? s_tex_uXoff : s_geo_uXoff, u_xhalf = tex ? s_tex_uXhalf : s_geo_uXhalf;
    const GLint u_xscale = tex ? s_tex_uXscale : s_geo_uXscale, u_xcenter = tex ? s_tex_uXcenter : s_geo_uXcenter;
    // With base 320 and margin 53 the offset is -267, which takes column 320 to 53. The half width
    // takes the place of 512, half of VRAM's 1024 columns.
    p_glUniform1f(u_xoff, (float)(g_wide_off - base));
    p_glUniform1f(u_xhalf, (float)g_wide_w * 0.5f);
    float xscale = 1.0f, xcenter = 0.0f;
    if (gate != 0 && g_ws_bd_stretch_on && V > 0) {
        // A set percentage wins, 125 giving 1.25. Otherwise the visible columns are stretched to
        // the whole surface: 426 / 320 is about 1.33. The centre is the middle of the display
        // buffer, 480 for base 320 and 320 columns.
        const float scale = g_ws_bd_stretch_pct > 0 ? (float)g_ws_bd_stretch_pct / 100.0f : (float)g_wide_w / (float)V;
        xcenter = (float)base + (float)V * 0.5f;
        // Gate 2 passes its scale negated and prefers g_ws_tex_edge_pct, falling back to the
        // common scale when that is not positive.
        xscale = gate == 2 ? -(g_ws_tex_edge_pct > 0 ? (float)g_ws_tex_edge_pct / 100.0f : scale) : scale;
        if (gate == 2 || scale != 1.0f)
            s_bdg_applied++;
    }
    p_glUniform1f(u_xscale, xscale);
    p_glUniform1f(u_xcenter, xcenter);
    return 1;
}

int32_t wide_pass_draws(void) { return s_ws_ablate != 2; }

// Puts the horizontal mapping back to VRAM's 1024 columns and binds the VRAM target again. Without
// this, the next batch meant for VRAM would be drawn shifted and into the wide surface.
void wide_pass_end(int32_t kind)
{
    const bool tex = kind == WIDE_PASS_TEXTURED;
    p_glUniform1f(tex ? s_tex_uXscale : s_geo_uXscale, 1.0f);
    p_glUniform1f(tex ? s_tex_uXcenter : s_geo_uXcenter, 0.0f);
    p_glUniform1f(tex ? s_tex_uXoff : s_geo_uXoff, 0.0f);
    p_glUniform1f(tex ? s_tex_uXhalf : s_geo_uXhalf, 512.0f);
    bind_hr_target(1);
}

// True when the span x to x + w holds every visible column. For base 320 and 320 columns, x 320
// with w 320 passes and w 319 does not.
int32_t wide_covers_visible(int32_t x, int32_t w)
{
    const int32_t V = visible_width();
    return g_wide_cur && V > 0 && x <= g_wide_cur_base && x + w - g_wide_cur_base >= V;
}

// Draws a filled rectangle over all columns of the current surface, margins included, as two
// triangles. Unlike a clear, it respects semi-transparency, the mask settings and the rows of the
// drawing area.
void wide_fill_full_width(int32_t y, int32_t h, uint16_t color, int32_t semi)
{
    if (s_ws_ablate == 1 || !g_wide_cur)
        return;
    const float a = s_mask_set ? 1.0f : 0.0f;
    const float x0 = 0.0f, x1 = (float)g_wide_w, y0 = (float)y, y1 = (float)(y + h);
    const float corners[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x0, y1}, {x1, y1}};
    float v[6 * kGeoFloats];
    for (int i = 0; i < 6; i++)
        span_geo_vertex(v + i * kGeoFloats, corners[i][0], corners[i][1], color, a, nullptr, 0);
    const int32_t S = s_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, g_wide_cur);
    p_glViewport(0, 0, S * g_wide_w, S * 512);
    const int32_t ry0 = maxi(0, s_area_y1), ry1 = mini(511, s_area_y2);
    p_glEnable(GL_SCISSOR_TEST);
    p_glScissor(0, S * ry0, S * g_wide_w, S * maxi(0, ry1 - ry0 + 1));
    apply_blend(semi);
    apply_mask_stencil(s_mask_set, s_mask_check);
    p_glUseProgram(s_geo_prog);
    // No offset: the corners are already surface columns from 0 to g_wide_w. Scale and centre are
    // not set here, so they must hold the defaults that wide_pass_end restores.
    p_glUniform1f(s_geo_uXoff, 0.0f);
    p_glUniform1f(s_geo_uXhalf, (float)g_wide_w * 0.5f);
    p_glBindVertexArray(s_geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_STREAM_DRAW);
    draw_arrays(GL_TRIANGLES, 0, 6);
    // The offset and half width must go back to the VRAM mapping before the next geometry batch.
    geo_remap_defaults();
    reset_gl_state();
}

// Replaces the columns between the margins, in all rows, with what VRAM holds at the surface's
// base. Only colour is copied; the surface's stencil stays as it was. With fast mode off it does
// nothing, as the centre was drawn directly.
void wide_blit_center(GLuint fbo)
{
    const int32_t V = visible_width();
    if (!s_wide_fast || g_wide_w <= 0 || V <= 0 || !fbo)
        return;
    int32_t base = -1;
    for (int i = 0; i < 4; i++)
        if (s_wide_fbo[i] == fbo)
            base = s_wide_base[i];
    // Also catches a framebuffer that belongs to no slot, as base is then still -1.
    if (base < 0 || base >= 1024)
        return;
    // A display buffer near the right edge is cut off at the end of VRAM: base 900 with 320
    // visible columns copies 124.
    const int32_t S = s_scale, cols = mini(V, 1024 - base);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    p_glDisable(GL_SCISSOR_TEST);
    p_glBlitFramebuffer(S * base, 0, S * (base + cols), S * 512, S * g_wide_off, 0, S * (g_wide_off + cols), S * 512,
                        GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void wide_debug_snapshot(void)
{
    g_bdg_applied = s_bdg_applied;
    // s_scene_prims is a running total, so the difference from the mark gives the primitives since
    // the last snapshot.
    g_bdg_prims = (int32_t)(s_scene_prims - s_bdg_prims_mark);
    g_bdg_clearx = s_bdg_clearx;
    s_bdg_applied = 0;
    s_bdg_prims_mark = s_scene_prims;
    s_bdg_clearx = -999999;
    g_bdg_cur = g_wide_cur != 0;
    g_bdg_base = g_wide_cur_base;
    g_bdg_w = g_wide_w;
    g_bdg_off = g_wide_off;
    psx_ws_dbg_gate_frame_snapshot();
}

} // namespace glr

void glb_wide_configure(int32_t width, int32_t margin)
{
    if (!s_raster_ok)
        return;
    /* Queued primitives belong to the surfaces of their time. */
    flush_batches();
    if (width <= 0) {
        wide_free_all();
        g_wide_w = g_wide_off = 0;
        return;
    }
    // A new width needs new textures, and freeing them also drops the current target, which must
    // then be set again. A change of margin alone keeps the surfaces and their contents.
    if (width != g_wide_w)
        wide_free_all();
    g_wide_w = width;
    g_wide_off = margin;
}

// Flushes first, so queued primitives still go to the previous surface. Returns the slot number, 0
// to 3, or -1 when no surface could be had; drawing then goes to VRAM alone.
int32_t glb_wide_set_target(int32_t base)
{
    if (!s_raster_ok) {
        g_wide_cur = 0;
        return -1;
    }
    flush_batches();
    g_wide_cur = wide_fbo_for(base);
    g_wide_cur_base = base;
    for (int32_t i = 0; i < 4; i++)
        if (g_wide_cur && s_wide_fbo[i] == g_wide_cur)
            return i;
    return -1;
}

void glb_wide_disable_target(void)
{
    if (s_raster_ok)
        flush_batches();
    g_wide_cur = 0;
}

// Clears the given rows over the full width, creating the surface if base has none yet. The
// current target stays selected.
void glb_wide_clear(int32_t base, int32_t y, int32_t h, uint16_t color)
{
    if (!s_raster_ok || s_ws_ablate == 1)
        return;
    flush_batches();
    const GLuint fbo = wide_fbo_for(base);
    int32_t r0, r1;
    if (!fbo || !scaled_rows(y, h, &r0, &r1))
        return;
    s_bdg_clearx = base;
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    p_glEnable(GL_SCISSOR_TEST);
    p_glScissor(0, r0, s_scale * g_wide_w, r1 - r0);
    clear_rows_colour(color);
    p_glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    reset_gl_state();
}

void glb_wide_clear_margins(int32_t base, int32_t y, int32_t h, uint16_t color, int32_t flags)
{
    if (!s_raster_ok || s_ws_ablate == 1 || g_wide_off <= 0)
        return;
    flush_batches();
    const GLuint fbo = wide_fbo_for(base);
    int32_t r0, r1;
    const int32_t S = s_scale, m = S * g_wide_off, w = S * g_wide_w;
    // Nothing is cleared when the two margins would meet or overlap, as no centre would be left
    // between them.
    if (!fbo || !scaled_rows(y, h, &r0, &r1) || 2 * m >= w)
        return;
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    p_glEnable(GL_SCISSOR_TEST);
    clear_rows_colour(color);
    // Bit 0 selects the left margin and bit 1 the right. At scale 2 with width 426 and margin 53,
    // these are columns 0 to 105 and 746 to 851.
    if (flags & 1) {
        p_glScissor(0, r0, m, r1 - r0);
        p_glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    if (flags & 2) {
        p_glScissor(w - m, r0, m, r1 - r0);
        p_glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    reset_gl_state();
}

// y and rows are VRAM rows, while the output is at internal scale: at scale 2, y 240 with 240 rows
// yields surface rows 480 to 959. stride is in bytes. Returns the number of pixels written, 0 if
// there is no surface or no row is left.
int32_t glb_render_wide_display(uint32_t* out, int32_t stride, int32_t base, int32_t y, int32_t rows)
{
    if (!out)
        return 0;
    const GLuint fbo = prepare_read(base);
    if (!fbo)
        return 0;
    const int32_t S = s_scale, width = S * g_wide_w;
    const int32_t first = maxi(0, S * y), count = mini(S * rows, S * 512 - first);
    if (count <= 0)
        return 0;
    read_rows(fbo, first, count, width, out, stride);
    return count * width;
}

int32_t glb_wide_dump_full(uint32_t* out, int32_t limit, int32_t* width, int32_t* height, int32_t base)
{
    if (!out)
        return 0;
    const GLuint fbo = prepare_read(base);
    if (!fbo)
        return 0;
    const int32_t w = s_scale * g_wide_w;
    int32_t h = s_scale * 512;
    // limit counts pixels, and 0 or less means no limit. Only whole rows are kept: with 852
    // columns, a limit of 10000 gives 11 rows. The product is formed in 64 bits so that it cannot
    // overflow.
    if (limit > 0 && (int64_t)limit < (int64_t)w * h) {
        h = limit / w;
        if (h < 1)
            return 0;
    }
    read_rows(fbo, 0, h, w, out, w * 4);
    if (width)
        *width = w;
    if (height)
        *height = h;
    return w * h;
}

void gl_renderer_set_wide_fast(int32_t on) { s_wide_fast = on != 0; }
int32_t gl_renderer_get_wide_fast(void) { return s_wide_fast; }
// An unknown mode falls back to 0, normal operation.
void gl_renderer_set_ws_ablate(int32_t mode) { s_ws_ablate = mode >= 0 && mode <= 3 ? mode : 0; }
int32_t gl_renderer_get_ws_ablate(void) { return s_ws_ablate; }
