/* Idle-loop skipping at interrupt check points. */
#ifndef KESTROVAN_MACHINE_IDLE_SKIP_H
#define KESTROVAN_MACHINE_IDLE_SKIP_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

/* -1 not resolved yet, 0 off, 1 on. */
extern int32_t g_idle_skip_enabled;

int psx_idle_skip_is_enabled(void);
/* One visit of a check point with nothing to deliver. */
void psx_idle_note_check(CPUState* cpu, uint32_t pc);
/* Forget the watched loop after a machine-state restore. */
void psx_idle_resync_after_restore(uint64_t cycle);

PSX_EXTERN_C_END

#endif
