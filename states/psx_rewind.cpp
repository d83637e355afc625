#include "states/psx_rewind.h"

#include "overlays/host_osd.h"

/* No rewind ring is kept yet, so there is nothing to browse. */
void psx_rewind_note_frame(void) {}
void psx_rewind_present_tick(uint32_t) {}
bool psx_rewind_is_open(void) { return false; }
void psx_rewind_toggle(void) {}
void psx_rewind_nav_held(bool, bool, bool, bool, uint32_t) {}

int32_t psx_rewind_overlay_image(void** pixels, int32_t* width, int32_t* height)
{
    return host_osd_image_out(pixels, width, height, nullptr, 0, 0);
}

float psx_rewind_slide(void) { return 0.0f; }
int32_t psx_rewind_needs_present(void) { return 0; }
