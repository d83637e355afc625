#include "states/psx_rewind.h"

/* No rewind ring is kept yet, so there is nothing to browse. */
void psx_rewind_note_frame(void) {}
void psx_rewind_present_tick(uint32_t) {}
bool psx_rewind_is_open(void) { return false; }
void psx_rewind_toggle(void) {}
void psx_rewind_nav_held(bool, bool, bool, bool, uint32_t) {}
