/* The host frame and what start-up fills in before the guest runs. */
#ifndef KESTROVAN_HOST_HOST_FRAME_H
#define KESTROVAN_HOST_HOST_FRAME_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Host frame counter, incremented at the start of every host frame. */
extern uint64_t s_frame_count;
/* Start of the game image and of the overlay region (RAM offsets). */
extern uint32_t g_text_image_lo;
extern uint32_t g_overlay_region_floor;

void sdl_vblank_present(void);
void sdl_audio_pump_midframe(void);

PSX_EXTERN_C_END

#endif
