/* BIOS call emulation. */
#ifndef KESTROVAN_MACHINE_BIOS_HLE_H
#define KESTROVAN_MACHINE_BIOS_HLE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

void psx_bios_hle_configure(int32_t call_hle, int32_t boot_skip);

PSX_EXTERN_C_END

#endif
