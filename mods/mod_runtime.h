/* Mod runtime hooks called by the GPU. */
#ifndef KESTROVAN_MODS_MOD_RUNTIME_H
#define KESTROVAN_MODS_MOD_RUNTIME_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

void mod_runtime_on_vblank(void);
/* After a state load: re-checks the active mods' guards and re-applies
 * their guest-memory writes. */
void mod_runtime_on_savestate_loaded(void);
struct CPUState;
/* Function-entry hooks that mod plugins registered for pc. */
void psx_mod_function_entry(struct CPUState* cpu, uint32_t pc);
int32_t text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h);

PSX_EXTERN_C_END

#endif
