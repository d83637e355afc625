#include "states/psx_savestate_menu.h"

/* The menu and its on-screen messages are not part of this build yet, so a
 * finished save or load has nobody to tell. */
void psx_frontend_on_savestate_notify(int32_t, uint32_t, int32_t) {}
void psx_frontend_on_savestate_loaded(void) {}
