/* Compare mode: precise slicing of blocks an interrupt or event falls in,
 * and lockstep recording of guest memory accesses with their replay in the
 * interpreter (block checks, function checks and the native shadow diff). */
#ifndef KESTROVAN_OVERLAYS_LS_SHADOW_H
#define KESTROVAN_OVERLAYS_LS_SHADOW_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

enum { LS_MODE_OFF = 0, LS_MODE_RECORD = 1, LS_MODE_REPLAY = 2 };

struct CPUState;

/* ---- precise slicing ---- */
extern int32_t g_psx_precise_slice;
extern uint64_t g_slice_fired;
extern uint64_t g_slice_irq_taken;
extern uint32_t g_slice_entry_deliverable;
extern uint32_t g_slice_exit_pc;
/* 1 the block ended or an interrupt was delivered, 2 an unsupported
 * instruction, 3 the call-bail flag, 4 the instruction cap. */
extern uint32_t g_slice_exit_reason;
extern uint32_t g_slice_exit_iter;
extern uint32_t g_slice_exit_want;
extern uint32_t g_slice_exit_dirty;
extern uint32_t g_slice_exit_in_text;
extern uint32_t g_slice_exit_dispatchable;
extern uint32_t g_slice_last_block;
extern uint32_t g_slice_last_first_pc;
extern uint32_t g_slice_last_first_insn;
extern uint32_t g_slice_last_committed;
extern uint32_t g_slice_last_istat;
extern uint32_t g_slice_last_imask;
extern uint32_t g_slice_last_sr;

#define PSX_SLICE_INSN_CAP 200000u

/* Sets g_psx_precise_slice from PSX_PRECISE_SLICE and returns it. */
int32_t psx_precise_slice_init_from_env(void);
/* Asked by generated and module code before a block runs: 0 runs it
 * normally, 1 means it ran here and cpu->pc holds the next pc. */
int32_t psx_slice_block_impl(struct CPUState* cpu, uint32_t block_pc, uint32_t block_cycles, int32_t force);
/* A non-local exit is about to land on an anchor (exception anchors by
 * their epoch; the scheduler loop below everything): a slice it leaves
 * gives back the interpreter flags it raised. */
void psx_slice_escape_fixup(uint64_t target_epoch);
void psx_slice_scheduler_escape_fixup(void);

/* ---- lockstep ---- */
extern int32_t g_ls_mode;
extern int32_t g_ls_dirty_observe;
extern int32_t g_ls_suppress_record;
extern int32_t g_ls_replay_active;

#define LS_TRACE_CAP 65536u
#define LS_DIV_TRACE_CAP 48

typedef struct LsTraceEntry {
    uint8_t op; /* 0 read, 1 write */
    uint8_t width;
    uint32_t addr;
    uint32_t value;
} LsTraceEntry;

uint32_t ls_read_hook(uint32_t address, int32_t width, uint32_t value);
void ls_write_hook(uint32_t address, int32_t width, uint32_t value);
void ls_note_exception_entry(void);
void ls_at_leader(uint32_t block_pc, const struct CPUState* cpu);
void ls_func_enter(uint32_t func_addr, uint64_t enabled);
void ls_func_exit(uint32_t func_addr, const struct CPUState* cpu, int32_t ok);

void ls_set_window(uint32_t lo, uint32_t hi);
void ls_set_record_only(int32_t flag);
void ls_func_set_window(uint32_t lo, uint32_t hi);
void ls_func_set_record_only(int32_t flag);
int32_t ls_get_diverge_json(char* buf, int32_t size);
int32_t ls_get_func_json(char* buf, int32_t size);
void ls_suppress_begin(void);
void ls_suppress_end(void);

/* Recording around one native call for the shadow diff. */
int32_t ls_shadow_record_begin(void);
int32_t ls_shadow_record_end(int32_t* ops, int32_t* saw_exception);
int32_t ls_shadow_replay_begin(void);
int32_t ls_shadow_replay_end(int32_t* idx, int32_t* kind, int32_t* pc, int32_t* addr, int32_t* expected,
                             int32_t* actual);
void ls_shadow_abort(void);

/* Diagnostics and tests: the recorded trace and its flags. */
uint32_t ls_trace_count(void);
int32_t ls_trace_overflowed(void);
const LsTraceEntry* ls_trace_entries(void);
/* Start-up state: every mode off, windows closed, latches cleared. */
void ls_shadow_reset(void);

PSX_EXTERN_C_END

#endif
