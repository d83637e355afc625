/* Widescreen modes, viewports and presentation, and every setter through
 * which start-up hands the widescreen settings to the engine. The hooks the
 * game code calls live in gpu_ws_cull.h, gpu_ws_present.h, gpu_ws_backdrop.h
 * and gpu_ws_bg2d.h. */
#ifndef KESTROVAN_GPU_GPU_WS_H
#define KESTROVAN_GPU_GPU_WS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* ---- modes and the per-frame present-4:3 decision ---- */

/* 1 when the current frame is shown as plain 4:3 although a wide mode is
 * configured. */
int32_t gpu_ws_present_native_43(void);

/* Test seam: force the answer of gpu_ws_present_native_43 (0 or 1); a
 * negative value returns to the computed decision. */
void gpu_ws_test_set_present_native_43(int32_t value);

/* Mode 0 plain 4:3, 1 squash, 2 native wide; num/den the display aspect
 * (<= 0 gives 4/3). Re-syncs the renderer's wide target. */
void gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor_addr, uint8_t hud_sprt, int32_t mode);
/* Start-up (gpu_init): stamps, tags, rings, object memory and statistics
 * back to their start values; the settings stay as configured. */
void gpu_ws_reset_runtime(void);
void gpu_ws_set_full_2d(int32_t flag);
void gpu_ws_set_clear_reveal(int32_t flag);
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int32_t count);
void gpu_ws_set_netplay_local_viewport(int32_t enable, int32_t slot);

/* ---- geometry ---- */
int32_t ws_disp_x(void);
int32_t gpu_ws_netplay_local_viewport_base_x(void);
int32_t gpu_ws_netplay_local_viewport_width(void);
int32_t ws_local_viewport_layout(int32_t* base_x, int32_t* half_w, int32_t* total_w, int32_t* margin);
int32_t ws_nw_extra(void);
int32_t ws_nw_present_width(void);
int32_t ws_display_viewport_draw_target(int32_t* x);

/* ---- debug record ---- */
typedef struct GpuWsDebug {
    int32_t configured;
    int32_t active;
    int32_t game_mode;
    int32_t present_native_43;
    int32_t x_margin;
    int32_t activation_margin;
    int32_t squash[2];
    int32_t mode;
    int32_t nw_extra;
    uint64_t cur_frame;
    uint32_t last_tag_frame;
    uint32_t last_3d_frame;
    uint32_t gte_verts;
    uint32_t last_world3d_frame;
    uint32_t ovh_prims;
    uint32_t last_ovh_frame;
    int32_t auto_ui_configured;
    int32_t auto_ui_dense;
    int32_t auto_ui_ot_rank;
    uint64_t auto_ui_candidates;
    uint64_t auto_ui_transforms;
    uint64_t cone_calls;
    uint64_t cone_identity_43;
    uint64_t cone_vanilla_keep;
    uint64_t cone_visible_keep;
    uint64_t cone_guard_keep;
    uint64_t cone_hysteresis_keep;
    uint64_t cone_outside_reject;
    uint64_t cone_queue_reject;
    uint32_t cone_queue_highwater[3];
    uint64_t angle_calls;
    uint64_t angle_identity_43;
    uint32_t angle_max_vanilla;
    uint32_t angle_max_widened;
} GpuWsDebug;

void gpu_ws_get_debug(GpuWsDebug* out);

/* ---- cull-site widening ---- */
void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int32_t bias_n, const uint32_t* slti, int32_t slti_n,
                                    const uint32_t* range, int32_t range_n);
void gpu_ws_set_slti_lower_cull_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_negsub_cull_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_vxrange_cull_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_depth_cull_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_plane_nx_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_xclip_load_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_cull_keep_sites(const uint32_t* sites, const uint32_t* expected, const int32_t* results, int32_t count);
void gpu_ws_set_signed_x_bound_sites(const uint32_t* sites, const uint32_t* expected, int32_t count);
void gpu_ws_set_cull_imms(const int32_t* w_imms, int32_t w_n, const int32_t* h_imms, int32_t h_n);
void gpu_ws_set_auto_hooks(int32_t auto_cull, int32_t auto_backdrop);
void gpu_ws_set_margin_override(int32_t pixels);
void gpu_ws_set_cull_guard_pixels(int32_t pixels);
void gpu_ws_set_activation_guard_pixels(int32_t pixels);
void gpu_ws_set_gte_game_mode(int32_t flag);
void gpu_ws_set_precise_nclip(int32_t flag);

/* ---- view-cone and angle widening ---- */
void gpu_ws_set_angle_sites(const uint32_t* sites, const uint32_t* expected, int32_t count);
void gpu_ws_set_aspect_cone(const uint32_t* sites, const uint32_t* expected, const int32_t* thresholds,
                            const int32_t* object_regs, const int32_t* x_regs, const int32_t* z_regs,
                            const int32_t* y_regs, const int32_t* queue_guards, int32_t count, uint32_t forward_addr,
                            uint32_t object_type_offset, int32_t hysteresis_pixels, uint32_t queue_reserve,
                            const uint32_t* queue_count_addrs, const uint32_t* queue_capacities,
                            const uint32_t* queue_type_masks);

/* ---- HUD and UI ---- */
void gpu_ws_set_auto_ui_squash(int32_t flag);
void gpu_ws_set_nw_hud_corners(int32_t flag);
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
int32_t gpu_ws_set_nw_hud_tag_rects(int32_t flag);

/* ---- backdrop ---- */
void psx_ws_set_backdrop_sites(const uint32_t* sites, int32_t count);
void gpu_ws_set_nw_backdrop(int32_t flag);
void gpu_ws_set_nw_flat_backdrop(int32_t flag);
void gpu_ws_set_nw_phase_backdrop(int32_t flag);
void gpu_ws_set_nw_textured_edges(int32_t flag, int32_t percent);
int32_t gpu_ws_nw_flat_backdrop_enabled(void);

/* ---- 2D background layers ---- */
void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, int32_t ring_cols, int32_t layer_count,
                           int32_t layer_struct_stride, int32_t packet_cap);
int32_t gpu_ws_bg2d_set_parent_links(int32_t flag);

PSX_EXTERN_C_END

#endif
