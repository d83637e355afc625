/* Idle-loop skipping at interrupt check points. */
#ifndef KESTROVAN_MACHINE_IDLE_SKIP_H
#define KESTROVAN_MACHINE_IDLE_SKIP_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Forget the watched loop after a machine-state restore. */
void psx_idle_resync_after_restore(uint64_t cycle);

PSX_EXTERN_C_END

#endif
