/* The OpenGL renderer: the "opengl" entry of the renderer backend table.
 * Primitives are drawn on the graphics card into a GPU copy of VRAM at an
 * internal scale of 1 to 4; the CPU VRAM stays the store of every CPU
 * transfer, and the two are kept coherent by queued uploads and read-backs.
 * Main thread only (the thread that owns the OpenGL context). */
#ifndef KESTROVAN_RENDERERS_GPU_GL_RENDERER_H
#define KESTROVAN_RENDERERS_GPU_GL_RENDERER_H

#include "gpu/gpu_render.h"
#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct SDL_Window SDL_Window;

extern const GrBackend GL_BACKEND;
const GrBackend* gl_backend_get(void);

/* Builds the context, programs and render targets on the window; 1 on
 * success, 0 on failure (no context is left current; drawing then goes to
 * the software rasterizer). */
int32_t gl_renderer_init_context(SDL_Window* window);
/* Brings the CPU VRAM up to date when the GPU copy is newer, then destroys
 * the context. */
void gl_renderer_shutdown(void);
/* 0 off, 1 vsync, -1 adaptive (1 when the driver refuses adaptive). */
void gl_renderer_set_swap_interval(int32_t interval);

/* VRAM coherence. */
void gl_renderer_sync_cpu(void);
void gl_renderer_flush_cpu_uploads(void);
void gl_renderer_set_cpu_auth_dual(int32_t on);
int32_t gl_renderer_cpu_auth_dual(void);
void gl_renderer_restage_vram_after_savestate(void);

/* Presentation. The renderer is also the presenter of the game window:
 * the display rectangle straight from the GPU copy of VRAM, a wide surface,
 * a 32-bit image built on the CPU (blue in the low byte, rows top to
 * bottom), or a black frame; each letterboxed to the display aspect (or
 * 4:3 when forced), with the bezel where borders show, the overlays, a
 * requested screenshot and the swap. The VRAM and wide paths skip the whole
 * present when nothing shown changed. */
void gl_renderer_present_vram(int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear, int32_t force_4_3);
/* 1 when presented or skipped; 0 without a context, a ready pipeline, a
 * wide width or a surface for base (the caller takes another path). */
int32_t gl_renderer_present_wide_fbo(int32_t base, int32_t y, int32_t h, int32_t linear);
/* active_width: 0 shows all columns, else only the left ones. */
void gl_renderer_present(const uint32_t* pixels, int32_t width, int32_t height, int32_t smooth, int32_t force_4_3,
                         int32_t active_width);
void gl_renderer_present_blank(void);
/* Re-presents the held frame (menus, held netplay frames): 1 when swapped,
 * 0 without a context, a window or a window size. */
int32_t gl_renderer_present_hold_last(void);
/* Forces the next 8 presents, forgets the held frame and the blending
 * history, and marks every tile changed. */
void gl_renderer_invalidate_present(void);
/* Either part <= 0 gives 4:3. */
void gl_renderer_set_display_aspect(int32_t num, int32_t den);
/* Smoothing of the CPU-image path: 0 nearest, 1 bilinear, 2 sharp
 * bilinear, 3 bicubic; other values are ignored. */
void gl_renderer_set_fmv_filter(int32_t mode);
/* RGBA bytes, rows top to bottom. No pixels or a size <= 0 removes the
 * bezel (1); without a ready pipeline 0; else 1. */
int32_t gl_renderer_set_bezel(const uint8_t* rgba, int32_t width, int32_t height);
int32_t gl_renderer_has_bezel(void);
/* 1 when a 16 x 16 present tile covering the rectangle changed since it
 * was last presented. */
int32_t gl_renderer_present_rect_dirty(int32_t x, int32_t y, int32_t w, int32_t h);
void gl_renderer_present_probe_reset(void);
/* Hands out and zeroes the skipped presents, swaps and tile-marking events,
 * and hands out the presents that may not be skipped (each may be null). */
void gl_renderer_present_probe_take(uint64_t* skips, uint64_t* swaps, uint64_t* dirty_marks, int32_t* forced);

enum { GL_PRES_VRAM = 0, GL_PRES_WIDE = 1, GL_PRES_CPU = 2, GL_PRES_BLANK = 3, GL_PRES_BLENDED = 4 };

/* One present. With PSX_GL_PRESENT_PROBE=1 it also carries the GL error,
 * the window's colour at the picture's centre and, for the VRAM path, the
 * internal-resolution pixel at the source's centre. */
typedef struct GlPresEvent {
    uint32_t frame;
    uint32_t time_ms;
    uint8_t path;
    uint8_t centre_rgb[3];
    int16_t gl_error;
    int16_t sx, sy, sw, sh;
    int16_t vx, vy, vw, vh;
    uint8_t src_rgb[3];
    uint8_t src_valid;
} GlPresEvent;

uint64_t gl_renderer_pres_total(void);
/* 1 and the event while it is still in the ring (the last 4096). */
int32_t gl_renderer_pres_get(uint64_t index, GlPresEvent* out);

/* Temporal frame blending: when the host shows more frames than the game
 * makes, each game frame is captured and the presenter paces blended
 * presents of the last two until the next one (linear, or change-adaptive:
 * blend mode 1). Rates in frames per second; target 0 means the host's. */
void gl_renderer_set_interpolation(int32_t enable, double host_hz, double target_hz, double source_hz,
                                   int32_t blend_mode);
void gl_renderer_set_interpolation_suspended(int32_t on);
/* 1 while a context exists and blending is on and not suspended: the
 * presenter then paces the frame itself. */
int32_t gl_renderer_interpolation_owns_cadence(void);
void gl_renderer_interpolation_diag(int32_t* enabled, int32_t* suspended, int32_t* valid, double* host_hz,
                                    double* target_hz, uint64_t* blended_presents);

/* Wide surfaces: fast mode copies the 4:3 centre from the VRAM target when
 * a surface is shown instead of drawing it twice; the ablation mode (0..3)
 * switches parts of the wide passes off for diagnosis. */
void gl_renderer_set_wide_fast(int32_t on);
int32_t gl_renderer_get_wide_fast(void);
void gl_renderer_set_ws_ablate(int32_t mode);
int32_t gl_renderer_get_ws_ablate(void);
/* The backdrop-stretch figures of the last present: wide passes drawn with
 * a stretch, primitives drawn, the last wide clear's base (-999999 none),
 * whether a surface was current, its base, the wide width and margin. */
extern int32_t g_bdg_applied, g_bdg_prims, g_bdg_clearx, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off;

/* Coherence events: what moved between the CPU VRAM and the GPU copies. */
enum {
    GL_COH_UPLOAD = 1,
    GL_COH_FILL = 2,
    GL_COH_COPY_SRC = 3,
    GL_COH_COPY_DST = 4,
    GL_COH_PRIM = 5,
    GL_COH_PACK = 6,
    GL_COH_READBACK = 7,
    GL_COH_PRESENT = 8,
    GL_COH_CPU_TRANSFER = 9,
    GL_COH_PEEK = 10,
    GL_COH_DIFF = 11
};

typedef struct GlCohEvent {
    uint32_t frame;
    uint8_t kind;
    int16_t x0, y0, x1, y1;
} GlCohEvent;

uint64_t gl_renderer_coh_total(void);
/* 1 and the event while it is still in the ring. */
int32_t gl_renderer_coh_get(uint64_t index, GlCohEvent* out);

/* Textured-batch flushes: total, then the counts of reasons 0..6. */
void gl_renderer_batch_diag(uint64_t out[8]);

typedef struct GlPendingUploads {
    int32_t count;
    int32_t x0, y0, x1, y1;
} GlPendingUploads;

typedef struct GlPackState {
    int32_t valid;
    int32_t x0, y0, x1, y1;
} GlPackState;

void gl_renderer_diag(int32_t* gpu_dirty, GlPendingUploads* pending, GlPackState* pack);

/* Upload statistics (collected with PSX_RUNTIME_PERF_DIAG): flushes,
 * rectangles, pixels, and nanoseconds spent converting, uploading and
 * drawing. */
void gl_renderer_runtime_diag(uint64_t out[6]);
/* Primitives drawn since start-up; *textured_fraction (may be null) their
 * textured share, 0 when none. */
uint64_t gl_renderer_perf_prim_split(double* textured_fraction);

/* Frame-time aggregates of a frame group (-1 all, 1 wide, 0 4:3). */
typedef struct GlPerfAggregate {
    uint64_t samples;
    double total_ms_avg, total_ms_max, emu_cpu_ms_avg, present_wall_ms_avg;
    double scene_gpu_ms_avg, scene_gpu_ms_max, present_gpu_ms_avg, present_gpu_ms_max;
    double prims_avg, mirror_gpu_ms_avg, mirror_gpu_ms_max, mirror_passes_avg;
    double cpu_flush_ms_avg, cpu_wide_ms_avg, batches_avg, wide_sets_avg, fbo_creates_avg;
} GlPerfAggregate;
/* No aggregate is collected: zeroes the record and returns 0. */
int32_t gl_renderer_perf_aggregate(int32_t group, GlPerfAggregate* out);

/* Reads w x h pixels of the GPU copy at (x, y) as 16-bit VRAM words (rows
 * packed) after packing what the GPU drew there; 1, or 0 when the pipeline
 * is not ready or the rectangle leaves VRAM. */
int32_t gl_renderer_fbo_peek(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out);
/* Compares the whole GPU copy with the CPU VRAM: the number of differing
 * pixels, their bounding box {min x, min y, max x, max y} ({1024, 512, -1,
 * -1} when none), and up to 8 samples (positions {x, y}; values CPU << 16 |
 * GPU) at differences 0, 977, 1954, ...; 0 on failure, else 1 + samples. */
int32_t gl_renderer_vram_diff(uint64_t* count, int32_t bbox[4], int32_t positions[16], uint32_t values[8]);

PSX_EXTERN_C_END

#endif
