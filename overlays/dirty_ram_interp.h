/* Fallback interpreter: the dispatch entry that generated code hands every
 * pc it has no code for, and the state it shares with the machine core. */
#ifndef KESTROVAN_OVERLAYS_DIRTY_RAM_INTERP_H
#define KESTROVAN_OVERLAYS_DIRTY_RAM_INTERP_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

struct CPUState;

extern int32_t g_dirty_interp_active;
extern uint32_t g_dirty_safe_resume_pc;
extern int32_t g_cosim_dirty_pump_site;
extern uint32_t g_async_rfe_resume_pc;
extern uint64_t g_async_rfe_set_count;
extern int32_t g_precise_mode;
/* One bit per 4 KiB RAM page the interpreter executed. */
extern uint32_t g_dirty_ram_exec_page_bitmap[16];
/* One bit per instruction word; a page owns a 128-byte (32-word) slice. */
extern uint32_t g_dirty_ram_exec_pc_bitmap[16384];
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[16384];
/* Execution phase for the phase sampler (1: interpreting, 3: static code
 * called from the interpreter, 4: inside GP0). */
extern int32_t g_exec_phase;
extern int32_t g_call_unit_depth;

/* Block statistics per dispatch entry pc (physical), read by the debug
 * server. Open addressing, never cleared, no eviction. */
#define DIRTY_RAM_PC_TABLE_SIZE 0x40000u
#define DIRTY_RAM_PC_TABLE_PROBES 128u
typedef struct DirtyRamPcEntry {
    uint32_t pc;
    uint32_t pad_;
    uint64_t hits;
    uint64_t insns;
    uint64_t entries;
} DirtyRamPcEntry;
extern DirtyRamPcEntry g_dirty_ram_pc_table[DIRTY_RAM_PC_TABLE_SIZE];

extern uint32_t g_dirty_interp_chain_target;
/* 11: the call bailed, 12: the callee ended elsewhere, 13: it returned. */
extern uint32_t g_nl_exit_code;

/* The last dispatch that stopped on an unsupported instruction or the
 * instruction guard. */
extern const char* g_dirty_ram_last_unsupported_reason;
extern uint32_t g_dirty_ram_last_unsupported_insn;
extern uint32_t g_dirty_ram_last_unsupported_pc;
extern uint64_t g_dirty_ram_last_unsupported_insns;
extern uint32_t g_dirty_ram_last_unsupported_entry_sp;
extern uint32_t g_dirty_ram_last_unsupported_entry_ra;
extern uint32_t g_dirty_ram_last_unsupported_entry;
extern uint64_t g_dirty_ram_unsupported_midblock;

extern uint64_t g_dirty_ram_blocks_run;
extern uint64_t g_dirty_window_dispatches;
extern uint64_t g_dirty_ram_guard_yields;
extern uint64_t g_dirty_ram_native_handoffs;
extern uint64_t g_dirty_pump_count;
extern uint64_t g_dirty_pump_max_gap_insns;
extern uint64_t g_sentinel_reach_dirty;
/* Dispatches handed back because the pc is not dirty: generated code runs
 * it. */
extern uint64_t g_dispatch_static_hits;

/* Dispatches that ended with pc 0; the first one is latched. */
extern uint64_t g_pczero_count;
extern int32_t g_pczero_latched;
extern uint32_t g_pczero_addr;
extern uint32_t g_pczero_ra;
extern int32_t g_pczero_in_exception;
extern uint32_t g_pczero_async_rfe;
extern uint32_t g_pczero_dirty_safe;

#define DIRTY_RAM_INSN_GUARD 1000000u

/* Runs the guest code at pc when it lies in dirty RAM (or a native module
 * takes it). 0: nothing ran, the caller must handle pc. 1: code ran and
 * cpu->pc holds the next pc (return_pc when the code returned to its
 * caller, 0 at the return sentinel or after a stop). */
int32_t dirty_ram_dispatch(struct CPUState* cpu, uint32_t pc, uint32_t return_pc);
int32_t dirty_ram_interp_is_active(void);
int32_t psx_exec_phase(void);
/* Commits a pending delayed load into gpr; returns its register or 0. */
uint32_t dirty_ram_ld_delay_flush(uint32_t* gpr);
void dirty_ram_ld_delay_discard(void);
void dirty_ram_irq_ambient_resync_after_restore(void);

/* Block-boundary interrupt pump; 1 means leave the interpreter now. */
int32_t dirty_ram_pump_boundary(struct CPUState* cpu, uint32_t pc, int32_t site);
/* A call from interpreted code to a target that is not dirty, run through
 * the active code backend. 0 with *next_pc = return_pc: continue
 * interpreting there; 1: leave with cpu->pc. */
int32_t dispatch_nonlocal_call(struct CPUState* cpu, uint32_t target, uint32_t return_pc, uint32_t* next_pc);

/* The last dirty-block record and its counter (nothing writes it in this
 * build; the run report shows it when it is set). */
typedef struct DirtyRamBlockLog {
    uint64_t seq;
    uint32_t target, ra, a0, a1, a2, a3, t0, t1, t2, sp, frame;
} DirtyRamBlockLog;
extern DirtyRamBlockLog g_dirty_ram_block_log;
extern uint64_t g_dirty_ram_block_log_seq;
/* The last control transfer record and its counter (nothing writes it in
 * this build). */
typedef struct DirtyRamFlowLog {
    uint64_t seq;
    uint32_t pc, target, ra, a0, a1, a2, a3, sp, frame;
} DirtyRamFlowLog;
extern DirtyRamFlowLog g_dirty_ram_flow_log;
extern uint64_t g_dirty_ram_flow_log_seq;

/* Answers of a game backend that supplies none of its own. */
int32_t psx_game_address_in_text(uint32_t address);
int32_t psx_game_text_native_ok(void);
int32_t psx_game_text_native_ok_full(void);

PSX_EXTERN_C_END

#endif
