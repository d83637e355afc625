/* Idle-loop skipping at interrupt check points: a loop that keeps coming
 * back to the same check point without stores or I/O and with a constant
 * cost per iteration is advanced by whole iterations to the next event
 * that could change what it observes. */
#ifndef KESTROVAN_MACHINE_IDLE_SKIP_H
#define KESTROVAN_MACHINE_IDLE_SKIP_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

#define IDLE_SKIP_MAX_QUANTUM 32768u
#define IDLE_SKIP_MAX_CYCLES 1200000u

/* -1 not resolved yet, 0 off, 1 on. */
extern int32_t g_idle_skip_enabled;
extern int32_t g_idle_note_suppress;
extern uint64_t g_idle_skip_count;
extern uint64_t g_idle_skip_cycles;
extern uint32_t g_idle_skip_last_pc;
extern uint32_t g_idle_skip_last_quantum;

int psx_idle_skip_is_enabled(void);
/* One visit of a check point with nothing to deliver. */
void psx_idle_note_check(CPUState* cpu, uint32_t pc);
/* Distance to the next event that can raise an enabled interrupt (>= 1). */
uint32_t psx_idle_cycles_to_next_observable_event(void);
/* Forget the watched loop after a machine-state restore. */
void psx_idle_resync_after_restore(uint64_t cycle);
/* A new machine: nothing watched, nothing skipped yet (the switch stays). */
void psx_idle_reset_for_boot(void);

PSX_EXTERN_C_END

#endif
