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

/* Presentation state shared with the coherence rules. */
void gl_renderer_invalidate_present(void);
/* Resets the presenter's counters that the post-load probe reads. */
void gl_renderer_present_probe_reset(void);
/* 1 when a 16 x 16 present tile covering the rectangle changed since it
 * was last presented. */
int32_t gl_renderer_present_rect_dirty(int32_t x, int32_t y, int32_t w, int32_t h);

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

PSX_EXTERN_C_END

#endif
