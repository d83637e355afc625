/* The save-state menu image and its pause loop, as the host frame and the
 * port routing use them. The menu image is not part of this build: the
 * pause loop closes the menu at once. */
#ifndef KESTROVAN_STATES_SAVESTATE_MENU_H
#define KESTROVAN_STATES_SAVESTATE_MENU_H

#include <stdbool.h>

#include "machine/psx_abi.h"
#include "states/dudedo_runtime_ui.h"

PSX_EXTERN_C_BEGIN

/* Opens (1) or closes (0) the menu image with slot 0..11 selected. */
void psx_savestate_menu_set_state(int32_t open, int32_t slot);
/* The runtime settings menu instance the overlay shows (or null). */
void psx_savestate_menu_set_runtime_ui(DudedoRuntimeUi* menu);
/* The overlay's copy of the runtime settings panel state. */
void psx_savestate_menu_set_runtime_settings(bool open, bool swapped, bool swap_available);
/* The save-state or runtime-settings menu image (32-bit pixels, blue in the
 * low byte, rows top to bottom) while such a menu is open; 0 with none. */
int32_t psx_savestate_menu_overlay_image(const uint32_t** pixels, int32_t* width, int32_t* height);
/* The modal loop of the save-state menu; returns once it is closed. */
void savestate_menu_host_pause_loop(void);

PSX_EXTERN_C_END

#endif
