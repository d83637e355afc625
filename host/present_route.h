/* Present routing: at the end of every host frame that is neither dropped
 * nor headless, decide what kind of frame the displayed rectangle is
 * (blank, native 4:3, wide, canonical), record it in the present ring and
 * show it: straight from the OpenGL renderer's VRAM copy or wide surface,
 * or through the CPU route (the picture built in the staging buffer) to the
 * OpenGL presenter or the software renderer's SDL 2D presenter. */
#ifndef KESTROVAN_HOST_PRESENT_ROUTE_H
#define KESTROVAN_HOST_PRESENT_ROUTE_H

#include <stdbool.h>

#include "gpu/gpu.h"
#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

extern bool s_disabled_frame_presented;
extern bool s_force_present_after_load;
extern bool s_d24_prev_mdec;
extern bool s_d24_saw_gap;

/* Kind of a frame (PRESENT_KIND_*), its present width and whether it is
 * shown as a centred 4:3 picture. */
typedef struct PresentDecision {
    uint8_t kind;
    int32_t present_width;
    bool pillarbox;
} PresentDecision;

PresentDecision present_decide(const GpuDisplayInfo* info);

/* A CPU-built image in sdl_pixel_buf. */
typedef struct PresentImage {
    int32_t width;
    int32_t height;
    int32_t factor;
    bool rendered_wide;
    bool wide_fallback;
} PresentImage;

/* Builds the picture of the decision into the staging buffer; a wide frame
 * that cannot be rendered wide (the renderer declines, or its surface does
 * not fit the buffer) falls back to canonical, updating d. 0 when nothing
 * could be built. */
int32_t present_build_cpu_image(const GpuDisplayInfo* info, PresentDecision* d, PresentImage* out);

/* The routing step of the host frame; false when the 24-bit present hold
 * kept the frame from being shown at all. */
bool present_route_frame(void);

/* Set by the host frame while fast forward or load turbo runs the guest
 * faster than real time: frame blending is then suspended, since it would
 * hold every shown frame for a whole guest frame interval. */
extern bool g_present_speed_up;

/* Save-state load notification's share of the routing state. */
void present_route_on_state_loaded(void);
/* Boot: no disabled frame shown yet, no forced present, no 24-bit cut-over. */
void present_route_reset_for_boot(void);

PSX_EXTERN_C_END

#endif
