/* Function trace: the game-start mark. */
#ifndef KESTROVAN_DIAGNOSTICS_FNTRACE_H
#define KESTROVAN_DIAGNOSTICS_FNTRACE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

int32_t fntrace_is_game_started(void);
void fntrace_mark_game_started(void);
struct CPUState;
/* Marks the game as started on the first dispatch to its entry pc. */
void fntrace_maybe_mark_game_started(struct CPUState* cpu, uint32_t pc);

/* Function-entry ring: entry = sequence modulo FNTRACE_RING_SIZE. Left in
 * bss, so the pages cost nothing until the trace records. */
#define FNTRACE_RING_SIZE 0x400000u
typedef struct FnTraceEntry {
    uint32_t frame;
    uint32_t target;
    uint32_t ra;
    uint32_t a0;
    uint32_t a1;
    uint32_t a2;
    uint32_t a3;
    uint32_t s3;
    uint32_t sp;
} FnTraceEntry;
extern FnTraceEntry g_fntrace_ring[FNTRACE_RING_SIZE];
extern uint64_t g_fntrace_seq;

/* Bounds the trace to the game: entry is the game's entry address (0
 * disables the game-start mark); the second word is ignored. */
void fntrace_set_game_range(uint32_t entry, uint32_t unused);

PSX_EXTERN_C_END

#endif
