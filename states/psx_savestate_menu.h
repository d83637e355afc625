/* The save-state and runtime-settings menu: the hooks through which a
 * finished save or load reaches the player and the host. */
#ifndef KESTROVAN_STATES_PSX_SAVESTATE_MENU_H
#define KESTROVAN_STATES_PSX_SAVESTATE_MENU_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* A save (is_load 0) or load of slot (0-based) finished with ok. */
void psx_frontend_on_savestate_notify(int32_t is_load, uint32_t slot, int32_t ok);
/* The machine was replaced by a save-state or rewind load. */
void psx_frontend_on_savestate_loaded(void);

PSX_EXTERN_C_END

#endif
