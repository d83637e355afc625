/* Traps and system calls: SYSCALL, BREAK, overflow, misaligned accesses
 * and jumps to guest addresses without native code. */
#ifndef KESTROVAN_MACHINE_TRAPS_H
#define KESTROVAN_MACHINE_TRAPS_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

extern uint64_t g_sentinel_reach_traps;
extern uint32_t g_sentinel_reach_async;
extern uint64_t g_async_rfe_fire_count;

/* Write message as the one-line report "psx_crash.txt", then halt. */
PSX_NORETURN void trap_crash(const char* message);
uint32_t psx_syscall(CPUState* cpu);
PSX_NORETURN void psx_break(CPUState* cpu, uint32_t code, uint32_t pc);
PSX_NORETURN void psx_arith_overflow(CPUState* cpu);
PSX_NORETURN void psx_unaligned_access(CPUState* cpu, uint32_t address, uint32_t pc);
void psx_unknown_dispatch(CPUState* cpu, uint32_t target, uint32_t phys_target);
/* A new machine (start-up): counters at zero, the fail-fast switch read
 * again on first use. */
void psx_traps_reset_for_boot(void);
uint32_t traps_parity_rw(CPUState* cpu, uint32_t address);

PSX_EXTERN_C_END

#endif
