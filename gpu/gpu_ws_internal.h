/* Module state the widescreen engine's own files share (C++ only). */
#ifndef KESTROVAN_GPU_GPU_WS_INTERNAL_H
#define KESTROVAN_GPU_GPU_WS_INTERNAL_H

#include <cstdint>

#include "host/host_frame.h"

/* Modes and aspect. */
extern int32_t ws_cfg_num, ws_cfg_den;
extern uint8_t ws_hud_sprt;
extern int32_t ws_full_2d;

/* Frame stamps (low 32 bits of the host frame counter). */
extern uint32_t ws_last_tag_stamp;
extern uint32_t ws_last_gte_stamp;
extern uint32_t ws_last_3d_stamp;
extern uint32_t ws_sust_ovh_stamp;
extern uint32_t ws_ovh_prev;
extern uint32_t ws_gte_prev_verts;
extern uint32_t ws_last_world3d_stamp;
extern uint32_t ws_sust_world3d_stamp;

/* Cull settings other parts read. */
extern int32_t ws_gte_game_mode_cfg;
extern int32_t ws_cull_guard_pixels;
extern int32_t ws_activation_guard_pixels;
extern int32_t ws_auto_backdrop_on_cfg;

/* HUD and UI state reported by the debug record. */
extern int32_t ws_auto_ui_squash;
extern int32_t ws_auto_ui_dense;
extern uint16_t ws_ui_prepass_rank;
extern uint64_t ws_auto_ui_candidate_count;
extern uint64_t ws_auto_ui_transform_count;

/* Backdrop phase state shared with the GP0 bookkeeping. */
extern uint32_t s_bg_phase_frame;
extern int32_t s_bg_phase_over;

static inline uint32_t ws_frame(void) { return (uint32_t)s_frame_count; }
static inline int32_t ws_wide_aspect(void) { return 3 * ws_cfg_num > 4 * ws_cfg_den; }
static inline int32_t ws_squash_configured(void);

/* The cull margin (always computed, the hooks test g_ws_margin_live first). */
int32_t ws_margin_compute(void);
/* Native-wide margin of the aspect over width W, rounded to nearest. */
static inline int32_t ws_nw_margin_for(int32_t W)
{
    return (4 * ws_cfg_den + (3 * ws_cfg_num - 4 * ws_cfg_den) * W) / (8 * ws_cfg_den);
}
/* Start-up: the per-frame state, stamps, rings, tags and statistics of each
 * part of the engine back to their start values (settings stay). */
void ws_modes_reset_runtime(void);
void ws_cull_reset_runtime(void);
void ws_cone_reset_runtime(void);
void ws_backdrop_reset_runtime(void);
void ws_bg2d_reset_runtime(void);
void ws_present_reset_runtime(void);
/* The once-per-frame movie test forgets its answer. */
void ws_movie_cache_reset(void);

/* Re-derive g_ws_margin_live after a mode or override change. */
void ws_margin_refresh_live(void);
/* Height of the display (240 when it reads 0). */
int32_t ws_disp_h(void);
/* Squash x about anchor a by ws_xnum/ws_xden, halves away from zero. */
int32_t ws_squash_x(int32_t x, int32_t a);
int32_t ws_squash_w(int32_t w);
/* Thirds anchor over [0, W) of a box given by its left edge e and width. */
int32_t ws_thirds(int32_t e, int32_t w, int32_t W);
/* The fresh tag of guest address a (& 0x1FFFFC), or null. */
struct WsSpriteTag* ws_tag_find(uint32_t a);
/* Bounding box of n points: box = {min x, max x, min y, max y}. */
static inline void ws_bbox(const int32_t* xs, const int32_t* ys, int n, int32_t box[4])
{
    box[0] = box[1] = xs[0];
    box[2] = box[3] = ys[0];
    for (int i = 1; i < n; i++) {
        box[0] = xs[i] < box[0] ? xs[i] : box[0];
        box[1] = xs[i] > box[1] ? xs[i] : box[1];
        box[2] = ys[i] < box[2] ? ys[i] : box[2];
        box[3] = ys[i] > box[3] ? ys[i] : box[3];
    }
}
/* Appends printf text to a JSON dump buffer of size bytes, keeping it
 * terminated; *len is the text length so far. */
void ws_json_append(char* buf, int32_t size, int32_t* len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
/* Aspect-cone and angle statistics for the debug record. */
struct GpuWsDebug;
void ws_cone_fill_debug(GpuWsDebug* d);

#include "gpu/gpu_ws_present.h"
static inline int32_t ws_squash_configured(void) { return ws_xnum != ws_xden; }

#endif
