#include "mods/mod_runtime.h"

/* No mods or translation tables are loaded yet. */
void mod_runtime_on_vblank(void) {}
void mod_runtime_on_savestate_loaded(void) {}
void psx_mod_function_entry(struct CPUState*, uint32_t) {}
