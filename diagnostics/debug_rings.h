/* Rings the debug server fills once it is started: the write traces, the
 * frame history, the thread and restore traces and the function-entry
 * ring. Their storage stays null until the server allocates it, and
 * readers (the freeze dumps) treat a null ring as empty. Each entry keeps
 * its own sequence number (the frame history: its frame) so a reader can
 * tell a slot that was overwritten or never filled. */
#ifndef KESTROVAN_DIAGNOSTICS_DEBUG_RINGS_H
#define KESTROVAN_DIAGNOSTICS_DEBUG_RINGS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define WTRACE_ALL_RING_SIZE 4194304u
#define WTRACE_RING_SIZE 262144u
#define FRAME_HISTORY_SIZE 36000u
#define THREAD_TRACE_RING_SIZE 65536u
#define RESTORE_TRACE_RING_SIZE 65536u
#define FN_ENTRY_RING_SIZE 262144u

/* Every guest store (w: width in bytes). */
typedef struct WriteAllEntry {
    uint64_t seq;
    uint32_t addr, new_value, pc, ra, frame, w;
} WriteAllEntry;

/* Stores into the watched ranges, with the writer's registers (dma_ch:
 * the DMA channel whose transfer stored, negative for the CPU). */
typedef struct WriteTraceEntry {
    uint64_t seq;
    uint32_t addr, old_value, new_value, ra, func, pc, cpu_pc, sp;
    uint32_t v0, v1, a0, a1, a2, a3, t0, t1;
    uint32_t s0, s1, s2, s3, s4, s5;
    uint32_t frame, w;
    int8_t dma_ch;
} WriteTraceEntry;

/* Stores with a stack snapshot (the words at sp + 0x20 and sp + 0x40),
 * kept in slot seq % WTRACE_TRANS_RING_SIZE. */
#define WTRACE_TRANS_RING_SIZE 1048576u
typedef struct WriteTransEntry {
    uint64_t seq;
    uint32_t addr, old_value, new_value, pc, func, ra, sp, s0, s1, s2, s3, stk20, stk40, frame, w;
} WriteTransEntry;
#define WTRACE_BOOT_SIZE 262144u

/* One host frame, kept in slot frame % FRAME_HISTORY_SIZE. */
typedef struct FrameHistoryRecord {
    uint32_t frame;
    int32_t verify;
    uint32_t sr, cause, epc, i_stat, i_mask;
    uint16_t pad, sio_stat, sio_ctrl;
    uint32_t dispatch_count;
    uint64_t total_dispatches;
    uint32_t disp_x, disp_y, disp_w, disp_h, disp_off;
    char last_func[48];
    /* What the debug server's frame commands read besides. */
    int32_t diff_count;
    uint8_t disp_disabled;
    uint32_t gpr[32];
    uint32_t hi, lo;
    uint32_t snap_addr[4];
    uint8_t snap[4][128];
} FrameHistoryRecord;

/* Guest thread switches (kind: see thread_kind_name). */
typedef struct ThreadTraceEntry {
    uint64_t seq;
    uint32_t kind;
    uint32_t current_tcb, target_tcb, current_state, target_state, current_ptr, target_pc;
    uint32_t func, store_pc, ra, sp, a0, a1, a2, a3, s0, s1, s2, s3, sr, epc;
    uint32_t saved_a0, saved_a1, saved_a2, saved_a3, saved_s0, saved_s1, saved_s2, saved_s3;
    uint32_t saved_sp, saved_ra, saved_pc, saved_sr;
    uint32_t task_ptr, task_state, task_mode, task_submode, istat, imask;
    uint32_t frame;
    uint8_t in_exc;
} ThreadTraceEntry;
/* The name of a thread-switch kind as the commands and freeze dumps show
 * it ("unknown" for others). */
const char* thread_kind_name(uint32_t kind);

/* Context restores that escape or resume (kind 1..4). */
typedef struct RestoreTraceEntry {
    uint64_t seq;
    uint32_t kind, jmp, target, cpu_pc, func, store_pc, byte_seq, ra, sp, sr, epc, istat, imask, frame;
    uint8_t in_exc;
    uint32_t v0, v1, a0, a1, a2, a3, s0, s1;
} RestoreTraceEntry;

/* Saved-register snapshots of a thread (reason: why recorded). */
#define SREG_TRACE_RING_SIZE 262144u
typedef struct SregTraceEntry {
    uint64_t seq;
    uint32_t tcb, func, ra, sp, s0, s1, s2, s3, s4, s5, s6, s7;
    uint32_t prev_s0, prev_s1, prev_s2, prev_s3, a0, a1, a2, a3;
    uint32_t stk10, stk14, stk18, stk1c, stk20, stk28, stk40;
    uint32_t task_ptr, task_state, task_mode, task_submode, frame;
    uint8_t reason;
} SregTraceEntry;

/* Guest function entries. */
typedef struct FnEntryRecord {
    uint64_t seq;
    uint32_t func, ra, a0, a1, a2, a3, t1, frame;
    /* The matching exit, the callee-saved registers at entry and the
     * shadow call-stack depth (the debug server's function trace). */
    uint64_t exit_seq;
    uint32_t s0, s1, s2, s3, depth;
} FnEntryRecord;

/* Guest function returns, paired with their entry. */
#define FN_EXIT_RING_SIZE 262144u
typedef struct FnExitRecord {
    uint64_t seq;
    uint64_t entry_seq;
    uint32_t func, v0, v1, depth, frame;
} FnExitRecord;

/* Guest calls with a register, stack and object snapshot, kept in slot
 * seq % CALL_FOCUS_RING_SIZE. */
#define CALL_FOCUS_RING_SIZE 1048576u
typedef struct CallFocusEntry {
    uint64_t seq;
    uint32_t func, ra, pc, frame, sp, v0, v1, a0, a1, a2, a3, t0, t1, s0, s1, s2, s3;
    uint32_t stk10, stk14, stk18, stk20, stk40;
    uint32_t obj, obj10, obj14, obj18, obj30;
    uint32_t obj30_0, obj30_1, obj34, obj35, obj36, obj37, obj38;
    uint32_t obj3c, obj40;
    uint32_t obj44, obj45, obj46, obj49, obj4a, obj50, obje0, obje3, obje4, obje5, obje6, obje8, obje9, objea;
} CallFocusEntry;
extern CallFocusEntry* s_call_focus;
extern uint64_t s_call_focus_seq;

/* Write rings: the sequence counts entries ever written, the head is the
 * next slot. */
extern WriteAllEntry* s_wtrace_all;
extern uint64_t s_wtrace_all_seq;
extern uint32_t s_wtrace_all_head;
extern WriteTraceEntry* s_wtrace;
extern uint64_t s_wtrace_seq;
extern uint32_t s_wtrace_head;
/* Boot write trace: filled from slot 0 and never overwritten (count:
 * entries stored, total: entries offered). */
extern WriteTraceEntry* s_wtrace_boot;
extern uint32_t s_wtrace_boot_count;
extern uint64_t s_wtrace_boot_total;
extern WriteTransEntry* s_wtrace_trans;
extern uint64_t s_wtrace_trans_seq;
/* Frames recorded so far (the next frame's number). */
extern FrameHistoryRecord* s_frame_history;
extern uint32_t s_history_count;
extern ThreadTraceEntry* s_thread_trace;
extern uint64_t s_thread_trace_seq;
extern RestoreTraceEntry* s_restore_trace;
extern uint64_t s_restore_trace_seq;
extern FnEntryRecord* s_fn_entry;
extern uint64_t s_fn_entry_seq;
extern FnExitRecord* s_fn_exit;
extern uint64_t s_fn_exit_seq;

PSX_EXTERN_C_END

#endif
