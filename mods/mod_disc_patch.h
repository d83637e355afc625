/* Disc-sector patches of the active mods, applied to every sector the
 * CD-ROM reads through the flat disc interface. */
#ifndef KESTROVAN_MODS_MOD_DISC_PATCH_H
#define KESTROVAN_MODS_MOD_DISC_PATCH_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Sector kinds of mod_runtime_patch_disc_sector. */
#define MOD_DISC_SECTOR_USER 0 /* 2048 bytes of user data */
#define MOD_DISC_SECTOR_RAW 1  /* a raw 2352-byte sector */

/* Applies in place the active plan's guarded writes and overlays that fall
 * inside the sector (a raw Mode 2 Form 1 sector also gets the user-data
 * patches at offset 24). The first failed guard switches disc patching off
 * for the rest of the run. Returns 1 when it changed bytes, else 0. */
int32_t mod_runtime_patch_disc_sector(uint32_t lba, int32_t kind, uint8_t* data, int32_t length);

PSX_EXTERN_C_END

#endif
