/* The on-screen display of the host frame: a transient message, a
 * persistent status line and their drawing over the presented frame. The
 * text rasteriser comes with the in-game overlays; until then messages are
 * kept (and readable) but not drawn. */
#ifndef KESTROVAN_OVERLAYS_HOST_OSD_H
#define KESTROVAN_OVERLAYS_HOST_OSD_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Shows text (at most 63 characters) for duration_ms, replacing the
 * previous message. */
void host_osd_push(const char* text, uint32_t duration_ms);
/* Sets or (null) clears the persistent status line. */
void host_osd_set_status(const char* text);
/* Draws the display over the frame being presented on an SDL renderer. */
void host_osd_draw_sdl(void* renderer);
/* The last message pushed and the current status line ("" when none). */
const char* host_osd_last_message(void);
const char* host_osd_status(void);

/* Overlay images for the hardware presenters: 32-bit pixels (blue in the
 * low byte), rows top to bottom, owned here and valid until the next call.
 * Non-zero with an image to show; 0 with a null pointer and zero size. */
int32_t host_osd_image(const uint32_t** pixels, int32_t* width, int32_t* height);
int32_t host_osd_volume_image(const uint32_t** pixels, int32_t* width, int32_t* height);
/* Non-zero while an overlay is shown, and once more after it has gone, so
 * that presents of an unchanged picture are not skipped. */
int32_t host_osd_needs_present(void);
/* A frame was presented; returns whether an overlay is still shown. */
int32_t host_osd_present_done(void);

/* Test seam: images handed out instead of rasterised text (null: none). */
void host_osd_test_set_images(const uint32_t* message, int32_t width, int32_t height, const uint32_t* volume,
                              int32_t volume_width, int32_t volume_height);

PSX_EXTERN_C_END

#endif
