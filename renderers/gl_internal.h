/* State and helpers shared by the OpenGL backend's sources (context,
 * drawing, coherence, presentation). C++ only; tests and benchmarks may
 * read the counters and use the fault seam. */
#ifndef KESTROVAN_RENDERERS_GL_INTERNAL_H
#define KESTROVAN_RENDERERS_GL_INTERNAL_H

#include <GL/glcorearb.h>

#include <cstdint>
#include <string>

#include "platform/sdl_video.h"
#include "renderers/gpu_gl_renderer.h"
#include "renderers/present_layout.h"
#include "renderers/vram_upload_queue.h"

/* Entry points. The first group is what the pipeline is built from; the
 * second are the OpenGL 1.x calls every context has; the queries are
 * optional. */
#define KV_GL_REQUIRED(X)                                                                                             \
    X(PFNGLCREATESHADERPROC, glCreateShader)                                                                          \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                                                                          \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                                                                        \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                                                            \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                                                                  \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                                                                          \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                                                                        \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                                                                          \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                                                            \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                                                          \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                                                                \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                                                                              \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                                                              \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                                                                                \
    X(PFNGLUNIFORM1FPROC, glUniform1f)                                                                                \
    X(PFNGLUNIFORM2IPROC, glUniform2i)                                                                                \
    X(PFNGLUNIFORM4IPROC, glUniform4i)                                                                                \
    X(PFNGLUNIFORM2FPROC, glUniform2f)                                                                                \
    X(PFNGLUNIFORM4FPROC, glUniform4f)                                                                                \
    X(PFNGLBLENDCOLORPROC, glBlendColor)                                                                              \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                                                                \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)                                                        \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                                                                    \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                                                                    \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                                                                        \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                                                                              \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                                                                              \
    X(PFNGLBUFFERDATAPROC, glBufferData)                                                                              \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                                                            \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)                                                    \
    X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, glBindFragDataLocationIndexed)                                            \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                                                                    \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                                                                    \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                                                              \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)                                                          \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)                                                      \
    X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                                                                    \
    X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                                                                  \
    X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)                                                            \
    X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                                                                  \
    X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)                                                            \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)

#define KV_GL_BASE(X)                                                                                                 \
    X(PFNGLGETSTRINGPROC, glGetString)                                                                                \
    X(PFNGLGETERRORPROC, glGetError)                                                                                  \
    X(PFNGLVIEWPORTPROC, glViewport)                                                                                  \
    X(PFNGLSCISSORPROC, glScissor)                                                                                    \
    X(PFNGLENABLEPROC, glEnable)                                                                                      \
    X(PFNGLDISABLEPROC, glDisable)                                                                                    \
    X(PFNGLCLEARPROC, glClear)                                                                                        \
    X(PFNGLCLEARCOLORPROC, glClearColor)                                                                              \
    X(PFNGLCLEARSTENCILPROC, glClearStencil)                                                                          \
    X(PFNGLSTENCILMASKPROC, glStencilMask)                                                                            \
    X(PFNGLSTENCILFUNCPROC, glStencilFunc)                                                                            \
    X(PFNGLSTENCILOPPROC, glStencilOp)                                                                                \
    X(PFNGLCOLORMASKPROC, glColorMask)                                                                                \
    X(PFNGLDRAWARRAYSPROC, glDrawArrays)                                                                              \
    X(PFNGLGENTEXTURESPROC, glGenTextures)                                                                            \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                                                                      \
    X(PFNGLBINDTEXTUREPROC, glBindTexture)                                                                            \
    X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                                                                              \
    X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                                                                        \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                                                                        \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei)                                                                            \
    X(PFNGLREADPIXELSPROC, glReadPixels)                                                                              \
    X(PFNGLREADBUFFERPROC, glReadBuffer)                                                                              \
    X(PFNGLFINISHPROC, glFinish)

#define KV_GL_OPTIONAL(X)                                                                                             \
    X(PFNGLGENQUERIESPROC, glGenQueries)                                                                              \
    X(PFNGLDELETEQUERIESPROC, glDeleteQueries)                                                                        \
    X(PFNGLBEGINQUERYPROC, glBeginQuery)                                                                              \
    X(PFNGLENDQUERYPROC, glEndQuery)                                                                                  \
    X(PFNGLGETQUERYOBJECTUI64VPROC, glGetQueryObjectui64v)                                                            \
    X(PFNGLGETQUERYOBJECTIVPROC, glGetQueryObjectiv)                                                                  \
    X(PFNGLQUERYCOUNTERPROC, glQueryCounter)

namespace glr {

#define KV_GL_DECLARE(type, name) extern type p_##name;
KV_GL_REQUIRED(KV_GL_DECLARE)
KV_GL_BASE(KV_GL_DECLARE)
KV_GL_OPTIONAL(KV_GL_DECLARE)
#undef KV_GL_DECLARE

/* Context and render targets. */
extern SDL_Window* s_win;
extern SDL_GLContext s_ctx;
extern int32_t s_raster_ok;
extern uint16_t* s_vram;
extern int32_t s_req_scale, s_scale;
extern int32_t s_swap_interval;
extern int32_t s_tex_filter;
extern uint32_t* s_conv;
extern GLuint s_hr_tex, s_hr_rb, s_hr_fbo;
extern GLuint s_scratch_tex, s_scratch_fbo;
extern GLuint s_up_tex;
extern GLuint s_raw_tex, s_raw_fbo;
extern GLuint s_present_tex;
extern GLuint s_interp_tex[2];
extern GLuint s_geo_vao, s_geo_vbo, s_tex_vao, s_tex_vbo, s_blit_vao, s_blit_vbo, s_empty_vao, s_present_vao;
extern GLuint s_present_prog, s_interp_prog, s_geo_prog, s_tex_prog, s_blit_prog, s_pack_prog;

/* Uniform locations (-1 when the program lacks one). */
extern GLint s_present_uTex, s_present_uUvRect, s_present_uTexSize, s_present_uSharpScale, s_present_uSharp;
extern GLint s_interp_uPrev, s_interp_uCurr, s_interp_uAlpha, s_interp_uUvRect, s_interp_uBlendMode;
extern GLint s_uVram, s_uSemipass, s_uSemimode, s_uTwin, s_uMaskset, s_uFilter;
extern GLint s_tex_uXoff, s_tex_uXhalf, s_tex_uXscale, s_tex_uXcenter, s_tex_uShift;
extern GLint s_blit_uSrc, s_blit_uStpPass, s_blit_uMaskset, s_blit_uSrcDiv, s_blit_uSrcOff, s_blit_uShift;
extern GLint s_pack_uHr, s_pack_uScale;
extern GLint s_geo_uXoff, s_geo_uXhalf, s_geo_uXscale, s_geo_uXcenter, s_geo_uShift;

/* Drawing state (the GP0 environment as the GPU core last set it). */
extern int32_t s_semi_en, s_semi_mode;
extern int32_t s_mask_set, s_mask_check;
extern int32_t s_area_x1, s_area_y1, s_area_x2, s_area_y2;

/* Coherence state. */
extern UploadQueue s_up;
extern int32_t s_gpu_dirty;
extern int32_t s_cpu_auth_dual;
extern PresentTiles s_present_tiles;

/* Presentation state the coherence rules reset. */
extern int32_t s_last_present_path;
extern int32_t s_force_present_remaining;
extern uint64_t s_probe_dirty_marks;

/* Wide rendering as configured by the widescreen engine. */
extern int32_t g_wide_w, g_wide_off, g_wide_cur_base;
extern GLuint g_wide_cur;
extern int32_t s_wide_suppress;

/* Primitives marked dirty since start-up, and the textured ones among them. */
extern uint64_t s_scene_prims, s_scene_prims_tex;

/* Every glDrawArrays the backend issued. */
extern uint64_t s_draw_calls;

static inline void draw_arrays(GLenum mode, GLint first, GLsizei count)
{
    p_glDrawArrays(mode, first, count);
    s_draw_calls++;
}

/* Render targets (gl_context.cpp): a framebuffer over a colour texture and
 * an optional depth-stencil renderbuffer (0 and the status printed when
 * incomplete), and a nearest, clamped texture with or without storage. */
int make_fbo(GLuint* fbo, GLuint tex, GLuint rb);
GLuint make_texture(int32_t w, int32_t h, GLint internal, GLenum format, GLenum type, int with_storage);

/* Drawing (gl_draw.cpp). */
void draw_state_reset(void);
void flush_flat_batch(void);
void flush_tex_batch(void);
void flush_batches(void);
void bind_hr_target(int32_t with_area_scissor);
void apply_mask_stencil(int32_t set, int32_t check);
void reset_gl_state(void);
/* The geometry program's remap uniforms back to the VRAM target's. */
void geo_remap_defaults(void);
/* Untextured vertices (span_tri.h). */
constexpr int kGeoFloats = 17;

/* Coherence (gl_coherence.cpp). */
void coherence_reset(void);
void coh_record(uint8_t kind, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void pack_dirty_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
int32_t pack_dirty_overlaps(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void pack_flush(void);
void flush_cpu_upload(void);
void flush_pending_uploads(void);
void ensure_cpu(void);
void readback_when_needed(void);
void up_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void depth24_policy_off(void);

/* Wide surfaces (gl_wide.cpp). */
enum { WIDE_PASS_FLAT = 0, WIDE_PASS_TEXTURED = 1, WIDE_PASS_LINE = 2 };
/* Sets up the second drawing of a batch or line into the current surface
 * (verts: n vertices of `stride` floats, x first). 0 when there is none;
 * else wide_pass_draws says whether to draw, and wide_pass_end restores. */
int32_t wide_pass_begin(int32_t kind, int32_t gate, const float* verts, int32_t n, int32_t stride);
int32_t wide_pass_draws(void);
void wide_pass_end(int32_t kind);
/* A flat rectangle over the whole visible wide area is drawn straight
 * across the current surface's full width. */
int32_t wide_covers_visible(int32_t x, int32_t w);
void wide_fill_full_width(int32_t y, int32_t h, uint16_t color, int32_t semi);
void wide_reset(void);
void wide_free_all(void);
void wide_blit_center(GLuint surface_fbo);
GLuint wide_fbo_for(int32_t base);
GLuint wide_find(int32_t base);
/* The existing surface for base with everything queued drawn (0 when
 * there is no context, pipeline, wide width or surface). */
GLuint wide_surface_flushed(int32_t base);
GLuint wide_tex_of(GLuint fbo);
void wide_debug_snapshot(void);
void apply_blend(int32_t semi);

/* Presentation (gl_present.cpp). */
void present_reset(void);
void present_shutdown(void);
/* The display box in the window for the display aspect (or 4:3). */
int32_t window_size(int32_t* w, int32_t* h);
PresentBox display_box(int32_t win_w, int32_t win_h, int32_t force_4_3);
void clear_window_black(void);
void draw_bezel(void);
void pres_record(uint8_t path, int32_t sx, int32_t sy, int32_t sw, int32_t sh, PresentBox vp, GLuint src_fbo);
/* Overlays, the screenshot and the swap, between latency marks 2 and 3. */
void swap_with_osd(void);
void hold_capture_source(GLuint fbo, int32_t x, int32_t y, int32_t w, int32_t h, int32_t force_4_3,
                         int32_t linear);
void hold_forget(void);

/* Temporal frame blending (gl_interp.cpp). */
void interp_reset(void);
int32_t interp_active(void);
void interp_capture(GLuint src_fbo, int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear, int32_t force_4_3,
                    int32_t path);
void interp_present_source_interval(void);
void interp_build(void);
void interp_shutdown(void);

} // namespace glr

/* The table's operations. */
void glb_init(uint16_t* vram);
void glb_set_scale(int32_t scale);
int32_t glb_scale(void);
void glb_set_texture_filter(int32_t on);
int32_t glb_texture_filter(void);
void glb_set_semi_transparency(int32_t enabled, int32_t mode);
void glb_set_mask_bits(int32_t set, int32_t check);
void glb_set_texture_window(uint32_t word);
void glb_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw);
void glb_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void glb_set_perspective_triangle(int32_t valid, float q0, float q1, float q2);
void glb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
void glb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void glb_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t color);
void glb_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                               int32_t y2, uint16_t c2);
void glb_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                                int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint16_t clut_x,
                                uint16_t clut_y, uint16_t page);
void glb_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                       int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                       int32_t u2, int32_t v2, uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                       uint16_t page, int32_t raw);
void glb_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
void glb_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, uint16_t clut_x,
                            uint16_t clut_y, uint16_t page);
void glb_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                   int32_t v1, uint16_t clut_x, uint16_t clut_y, uint16_t page);
void glb_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color);
void glb_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1);
int32_t glb_render_display(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h);
int32_t glb_render_display_hires(uint32_t* out, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h);
void glb_vram_write(int32_t x, int32_t y, uint16_t value);
uint16_t glb_vram_read(int32_t x, int32_t y);
void glb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src);
void glb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst);
void glb_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void glb_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2);
void glb_set_draw_offset(int32_t x, int32_t y);
void glb_wide_configure(int32_t width, int32_t margin);
int32_t glb_wide_set_target(int32_t base);
void glb_wide_disable_target(void);
void glb_wide_clear(int32_t base, int32_t y, int32_t h, uint16_t color);
void glb_wide_clear_margins(int32_t base, int32_t y, int32_t h, uint16_t color, int32_t flags);
int32_t glb_render_wide_display(uint32_t* out, int32_t stride, int32_t base, int32_t y, int32_t rows);
int32_t glb_wide_dump_full(uint32_t* out, int32_t limit, int32_t* width, int32_t* height, int32_t base);

/* Test seam: makes the next context builds fail at one step, to exercise
 * the fallback. */
enum {
    GL_FAULT_NONE = 0,
    GL_FAULT_ENTRY_POINT = 1, /* the named entry point is reported missing */
    GL_FAULT_COMPILE = 2,     /* the geometry fragment program does not compile */
    GL_FAULT_LINK = 3,        /* the geometry program does not link */
    GL_FAULT_FBO = 4          /* the scratch framebuffer is incomplete */
};
void gl_renderer_test_inject_fault(int32_t fault, const char* entry_point);

/* Test seam: every shader text of the programs built from now on goes
 * through `edit` first (null: the texts as shipped). */
void gl_renderer_test_edit_programs(std::string (*edit)(const char* text));

/* Benchmark seams: a function called instead of the buffer swap (null: the
 * swap), and one told each blended present's deadline and the counter
 * values when it started and when its swap returned. */
void gl_renderer_test_set_swap(void (*swap)(SDL_Window* window));
void gl_renderer_test_on_blended_present(void (*fn)(uint64_t deadline, uint64_t started, uint64_t swapped));

/* Counters for tests and benchmarks. */
typedef struct GlRendererCounters {
    uint64_t draw_calls;
    uint64_t upload_flushes; /* flushes that drew at least one rectangle */
    uint64_t upload_rects;
    uint64_t packs;
    uint64_t readbacks;
} GlRendererCounters;
void gl_renderer_counters(GlRendererCounters* out);

#endif
