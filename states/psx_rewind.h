/* The rewind browser as the host frame sees it: the per-frame capture
 * step, the panel animation tick, open/close, and held-control navigation.
 * Rewind is not part of this build: the browser never opens. */
#ifndef KESTROVAN_STATES_PSX_REWIND_H
#define KESTROVAN_STATES_PSX_REWIND_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

void psx_rewind_note_frame(void);
void psx_rewind_present_tick(uint32_t now_ms);
bool psx_rewind_is_open(void);
/* Opens or closes the browser. */
void psx_rewind_toggle(void);
/* Browser navigation from the held controls, with held-key repeat. */
void psx_rewind_nav_held(bool left, bool right, bool accept, bool cancel, uint32_t now_ms);
/* The browser's image (ARGB8888, rows packed) while it shows, its slide
 * position 0..1 from the bottom edge, and whether it needs a present. */
int32_t psx_rewind_overlay_image(void** pixels, int32_t* width, int32_t* height);
float psx_rewind_slide(void);
int32_t psx_rewind_needs_present(void);

PSX_EXTERN_C_END

#endif
