/* The SDL 2D presenter of the software renderer: renderer, streaming
 * texture and staging buffer, the destination rectangle (the whole logical
 * area or a centred 4:3 picture), the slow-present guard, present
 * screenshots and the re-presentation of the held frame while a menu
 * freezes the guest. */
#ifndef KESTROVAN_HOST_PRESENT_SW_H
#define KESTROVAN_HOST_PRESENT_SW_H

#include <stdbool.h>

#include "machine/psx_abi.h"
#include "platform/sdl_render.h"

PSX_EXTERN_C_BEGIN

extern SDL_Renderer* sdl_renderer;
extern SDL_Texture* sdl_texture;
/* Staging image of CPU-built frames; holds sdl_pixel_cap pixels. */
extern uint32_t* sdl_pixel_buf;
extern uint32_t sdl_pixel_cap;
extern int32_t g_logical_w;
extern bool s_sw_hold_valid;

/* The presentation scale in force (g_video_scale clamped to 1..4). */
int32_t present_sw_scale(void);
/* Widest frame the staging buffer and texture hold, in pixels at the
 * scale: the 4:3 VRAM area or the widest aspect a wide frame may take. */
int32_t present_sw_max_width(void);
int32_t present_sw_max_height(void);

/* 0 when renderer, texture and staging buffer exist (creating what is
 * missing), -1 otherwise. */
int32_t ensure_sw_sdl_present(void);
/* The staging buffer alone (CPU-built frames need no window to be built);
 * 0 when it exists. */
int32_t present_sw_staging_ensure(void);
/* Presents a w x h image (rows packed) from the staging buffer or any
 * buffer; hd is the display's own height. */
void present_sw_image(const uint32_t* pixels, int32_t w, int32_t h, int32_t hd, bool pillarbox, bool depth24);
/* One opaque black frame with the on-screen display. */
void present_sw_blank(void);
void rewind_pause_present(void);
/* Shows the held frame again (black around it, the on-screen display
 * over it); false when there is no renderer, texture or held frame. */
bool present_sw_present_held(void);
/* Releases the presenter's objects (shutdown, tests). */
void present_sw_shutdown(void);
/* Clears the held rectangles (machine reset for boot). */
void present_sw_reset_hold(void);

PSX_EXTERN_C_END

#endif
