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

PSX_EXTERN_C_END

#endif
