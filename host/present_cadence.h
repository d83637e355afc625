/* Presentation rules that are not tied to one renderer: who sets the frame
 * rate (the display's vsync or the runtime's pacer), the swap interval,
 * the reaction to a PAL/NTSC switch, the widescreen projection and the
 * adaptive window aspect, and two corrections of CPU-built frames. */
#ifndef KESTROVAN_HOST_PRESENT_CADENCE_H
#define KESTROVAN_HOST_PRESENT_CADENCE_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

extern double g_host_refresh_hz;          /* the window's display refresh; 0 unknown */
extern bool g_mod_native_vblank_rate;     /* a mod set the guest frame rate */
extern bool g_netplay_vsync_forced_off;
extern bool g_present_vsync_disabled;     /* the slow-present guard turned vsync off */
extern int32_t g_present_slow_count;
extern bool g_gl_active;                  /* the OpenGL renderer runs */
extern bool g_vk_active;                  /* the Vulkan renderer runs */

/* Widescreen projection. */
extern bool g_ws_engaged;
extern int32_t g_ws_projection_mode;      /* -1 none, 0 4:3, 1 squash, 2 native wide */
extern int32_t g_ws_projection_num;
extern int32_t g_ws_projection_den;
extern bool g_ws_adaptive_view;
extern int32_t g_ws_adaptive_max_num;
extern int32_t g_ws_adaptive_max_den;

bool present_vsync_owns_cadence(void);
int32_t psx_present_vsync_owns_cadence(void);
bool host_refresh_matches_guest_cadence(void);
int32_t present_effective_swap_interval(void);
void apply_present_cadence(void);
void present_track_video_standard(void);
/* Boot: the video standard is reported again, no 24-bit cut-over blank, and
 * nothing known of the panel or the presenter until the front end starts. */
void present_cadence_reset_for_boot(void);
/* The pacing period of one guest frame in ms; 0 or less: do not pace. */
double present_frame_period_ms(void);

/* 24-bit frames: black trailing columns beyond the uploaded span (at least
 * the last eight), or the whole image during the cut-over blank. */
extern int32_t s_d24_cutover_blank;
void depth24_fix_trailing_margin(uint32_t* pixels, uint32_t width, uint32_t rows, uint32_t vram_x);
/* Moves the picture by shift rows (negative: up), blackening freed rows. */
void psx_display_shift_rows_argb(uint32_t* pixels, uint64_t width, uint64_t rows, int32_t shift);

void refresh_widescreen_projection(void);
int32_t psx_ws_set_native_wide(int32_t on);
int32_t psx_ws_get_native_wide(void);
/* The aspect the adaptive view picks for a w x h window. */
void present_adaptive_aspect(int32_t w, int32_t h, int32_t max_num, int32_t max_den, int32_t* num, int32_t* den);
/* Before presenting: follow the window's aspect when the adaptive view is
 * on. */
void present_adaptive_view_update(void);

PSX_EXTERN_C_END

#endif
