/* Function-entry trace: the hook generated code calls on every dispatch
 * into a guest function, its rings, and the game-start mark. Compiles as
 * C11: generated code includes it. */
#ifndef KESTROVAN_DIAGNOSTICS_FNTRACE_H
#define KESTROVAN_DIAGNOSTICS_FNTRACE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

struct CPUState;

/* Start state: empty rings, nothing armed, the game not started and no
 * entry set; PSX_FNTRACE_ALL is read again on the next dispatch. */
void fntrace_init(void);
/* The dispatch hook: called with the context and the target address
 * every time generated code enters a guest function. */
void fntrace_record(struct CPUState* cpu, uint32_t target);

int32_t fntrace_is_game_started(void);
/* Marks the game started (once), with the mark's effects on the machine. */
void fntrace_mark_game_started(struct CPUState* cpu);
/* The game-start rule for one dispatch that did not come through
 * fntrace_record (the interpreter's). */
void fntrace_maybe_mark_game_started(struct CPUState* cpu, uint32_t target);
/* The game's entry address (0 disables the mark); resets the mark. The
 * second word is ignored. */
void fntrace_set_game_range(uint32_t entry, uint32_t unused);

/* Armed targets: 0 clears them all and record-all, 0xFFFFFFFF records
 * every dispatch, anything else is added once (at most 32). */
#define FNTRACE_MAX_ARMED 32u
void fntrace_arm(uint32_t target);
void fntrace_arm_clear(void);
uint32_t fntrace_arm_count(void);
/* The target at index, or 0 past the count. */
uint32_t fntrace_arm_get(uint32_t index);
/* Arms from an environment variable: numbers (automatic base) and the word
 * ALL, separated by blanks, tabs, line ends, commas or semicolons. */
void fntrace_arm_from_env(const char* name);
/* Empties the function-entry ring as its readers see it; targets stay. */
void fntrace_clear(void);

/* Function-entry ring: entry = sequence modulo FNTRACE_RING_SIZE. Null
 * until the trace is first switched on (a target armed, PSX_FNTRACE_ALL),
 * so a run that never traces holds none of its 144 MiB; then kept for the
 * process. Readers take a null ring as empty. */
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
extern FnTraceEntry* g_fntrace_ring;
/* Takes the ring's memory if the trace has none yet; 0 when it could not
 * be had, which is said on standard error and leaves the trace off. */
int32_t fntrace_switch_on(void);
extern uint64_t g_fntrace_seq;

/* The last dispatches, every one of them. */
#define FNTRACE_DISP_TAIL_SIZE 128u
typedef struct FnTraceDispatch {
    uint64_t cycle;
    uint32_t target;
    uint32_t ra;
    uint32_t sp;
} FnTraceDispatch;
extern FnTraceDispatch g_disp_tail[FNTRACE_DISP_TAIL_SIZE];
extern uint64_t g_disp_tail_seq;

/* Moves of the stack pointer into another 64 KiB region. */
#define FNTRACE_SPDOM_SIZE 512u
typedef struct FnTraceSpMove {
    uint64_t seq;
    uint64_t cycle;
    uint32_t prev_sp;
    uint32_t new_sp;
    uint32_t target;
    uint32_t ra;
    uint32_t tcb;
    uint32_t frame;
} FnTraceSpMove;
extern FnTraceSpMove g_spdom_ring[FNTRACE_SPDOM_SIZE];
extern uint64_t g_spdom_seq;

PSX_EXTERN_C_END

#endif
