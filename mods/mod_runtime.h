/* Mod runtime hooks called by the GPU. */
#ifndef KESTROVAN_MODS_MOD_RUNTIME_H
#define KESTROVAN_MODS_MOD_RUNTIME_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

void mod_runtime_on_vblank(void);
int32_t text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h);

PSX_EXTERN_C_END

#endif
