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
/* Dispatch hooks, called first on every dispatch into a guest function:
 * the mod plan's writes at its trigger, and the text translator. */
void mod_runtime_on_dispatch(uint32_t target);
void text_xlate_on_dispatch(struct CPUState* cpu, uint32_t target);

/* The mod operations offered to the launcher: one table for the whole
 * process. */
struct DudedoLauncherCModProvider;
const struct DudedoLauncherCModProvider* mod_runtime_launcher_provider(void);

PSX_EXTERN_C_END

#endif
