/* Widescreen widening of the game's own cull tests at configured sites, the
 * view-cone and angle sites, the count of GTE perspective projections and
 * the precise-NCLIP decision. Every hook answers exactly as the unwidened
 * instruction would while the cull margin is 0. */
#ifndef KESTROVAN_GPU_GPU_WS_CULL_H
#define KESTROVAN_GPU_GPU_WS_CULL_H

#include "machine/cpu_state.h"
#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* The GTE projected n vertices (1 for RTPS, 3 for RTPT). */
void psx_ws_note_gte_project(uint32_t n);
/* 1 when NCLIP should take a precise sign now. */
int32_t gpu_ws_precise_nclip_enabled(void);
/* Re-apply the precision-tracking enable rule. */
void gpu_pgxp_rederive_enable(void);

/* Nonzero when the cull margin can be anything but 0: a margin override,
 * native-wide mode at a wide aspect, or a squash ratio. Every hook tests
 * this one flag first. */
extern int32_t g_ws_margin_live;

/* ---- site queries (any KUSEG/KSEG0/KSEG1 alias matches) ---- */
int32_t psx_ws_is_cull_bias_site(uint32_t address);
int32_t psx_ws_is_cull_slti_site(uint32_t address);
int32_t psx_ws_is_cull_range_site(uint32_t address);
int32_t psx_ws_is_cull_slti_lower_site(uint32_t address);
int32_t psx_ws_is_cull_negsub_site(uint32_t address);
int32_t psx_ws_is_cull_vxrange_site(uint32_t address);
int32_t psx_ws_is_cull_depth_site(uint32_t address);
int32_t psx_ws_is_cull_plane_nx_site(uint32_t address);
int32_t psx_ws_is_cull_xclip_load_site(uint32_t address);
int32_t psx_ws_is_signed_x_bound_site(uint32_t address, uint32_t word);
int32_t psx_ws_cull_keep_site(uint32_t address, uint32_t word, int32_t plain, int32_t* out);
int32_t psx_ws_is_cull_w_imm(int32_t value);
int32_t psx_ws_auto_cull_on(void);
int32_t psx_ws_func_has_screen_cull(const uint32_t* words, int32_t count);
int32_t psx_ws_cull_bltz_at(const uint32_t* words, int32_t count, int32_t index);

/* ---- value hooks ---- */
int32_t psx_ws_x_margin(void);
int32_t psx_ws_cull_slti(int32_t value, int32_t imm);
int32_t psx_ws_cull_slti_lower(int32_t value, int32_t imm);
int32_t psx_ws_cull_bltz(int32_t value);
int32_t psx_ws_cull_sltiu(int32_t value, int32_t imm);
int32_t psx_ws_cull_vxrange(int32_t value, int32_t imm);
int32_t psx_ws_cull_keep_result(int32_t plain, int32_t forced);
int32_t psx_ws_xclip_bound(int32_t value);
int32_t psx_ws_activation_margin(void);
int32_t psx_ws_player_x_bound(int32_t value);
int32_t psx_ws_depth_bound(int32_t bound);
int32_t psx_ws_plane_nx(int32_t value);

/* ---- angle and view-cone sites ---- */
int32_t psx_ws_angle_site(uint32_t address, uint32_t word, int32_t* out);
int32_t psx_ws_angle_widen(uint32_t angle);
int32_t psx_ws_widen_angle_q12(int32_t angle, int32_t margin);
int32_t psx_ws_aspect_cone_site(CPUState* ctx, uint32_t address, uint32_t word, int32_t plain, int32_t* out);
int32_t psx_ws_aspect_cone_result(uint32_t site, int32_t plain, uint32_t object, int32_t x, int32_t z, int32_t y);
int32_t psx_ws_aspect_cone_contains(int32_t x, int32_t z, int32_t y, int32_t fx, int32_t fz, int32_t fy,
                                   int32_t cosine_threshold, int32_t margin);

typedef struct WsAspectConeSiteStats {
    uint32_t address;
    uint64_t calls;
    uint64_t identity_43;
    uint64_t vanilla_keep;
    uint64_t visible_keep;
    uint64_t guard_keep;
    uint64_t hysteresis_keep;
    uint64_t outside_reject;
    uint64_t queue_reject;
} WsAspectConeSiteStats;

int32_t gpu_ws_get_aspect_cone_site_debug(uint32_t address, WsAspectConeSiteStats* out);

/* Test seams: force the precise-NCLIP answer (negative returns to the
 * rule); read the projected count; count how often a hook had to compute
 * the margin (stays 0 while nothing is configured). */
void gpu_ws_test_set_precise_nclip_enabled(int32_t value);
uint64_t gpu_ws_test_gte_projected(void);
uint64_t gpu_ws_test_margin_evaluations(void);

PSX_EXTERN_C_END

#endif
