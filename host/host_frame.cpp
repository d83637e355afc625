#include "host/host_frame.h"

uint64_t s_frame_count = 0;
uint32_t g_text_image_lo = 0x10000u;
uint32_t g_overlay_region_floor = 0x98000u;

/* No window exists yet: a frame only counts itself. The mid-frame audio
 * pump lives with the audio output (devices/audio_out.cpp). */
void sdl_vblank_present(void) { s_frame_count++; }
