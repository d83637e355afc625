/* Diagnostics of the crossings between interpreted, native module and
 * generated code: the boundary probe (crossings per frame and host stack
 * use for watched call targets, with an optional fatal trip), the
 * call/return watch of interpreted JALR calls, the per-frame counts of two
 * fixed re-entry sites and a one-entry instruction marker. The debug server
 * and crash reports read them; nothing here changes guest behaviour except
 * the trip, which halts. */
#ifndef KESTROVAN_OVERLAYS_DIRTY_RAM_XPROBE_H
#define KESTROVAN_OVERLAYS_DIRTY_RAM_XPROBE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

struct CPUState;

#define XPROBE_WATCH_MAX 32
#define XPROBE_SUMMARY_RING 512u
#define XPROBE_DETAIL_RING 16384u
#define CALLRET_RING 64u
#define REENTRY_HISTORY 32u

typedef struct XprobeSummary {
    uint32_t frame;
    uint32_t crossings;
    uint32_t a954;
    int32_t dmax;
    uint32_t stk_kb;
    uint64_t cycles;
} XprobeSummary;

typedef struct XprobeDetail {
    uint32_t frame;
    uint64_t cycle;
    uint32_t src;
    uint32_t tgt;
    uint32_t ds;
    uint32_t sp;
    uint32_t ra;
    uint32_t stk;
    uint32_t ist;
    uint32_t imk;
    uint16_t d;
    uint8_t op;
    uint8_t site;
} XprobeDetail;

/* One watched interpreted JALR; the second half is filled when the call's
 * handling ends (exit_code 0 while it is open). */
typedef struct CallRetEntry {
    uint64_t cycle;
    uint32_t frame;
    uint32_t call_pc;
    uint32_t target;
    uint32_t sp;
    uint32_t ra;
    uint32_t s0;
    uint32_t s3;
    uint32_t exit_code;
    uint32_t exit_pc;
    uint32_t exit_ra;
    uint32_t exit_sp;
    uint32_t exit_s0;
    uint32_t exit_s3;
    uint32_t exit_v0;
    uint32_t call_bail;
    uint32_t escape_pending;
    uint32_t escape_reason;
    uint32_t in_exception;
    uint32_t static_hits_growth;
    uint32_t blocks_growth;
    uint32_t freeze_checks_growth;
    uint32_t current_func;
    uint64_t static_hits_at_call;
    uint64_t blocks_at_call;
    uint64_t freeze_checks_at_call;
} CallRetEntry;

typedef struct ReentryFrame {
    uint32_t frame;
    uint32_t count;
    uint64_t cycle;
} ReentryFrame;

typedef struct ReentrySite {
    ReentryFrame history[REENTRY_HISTORY];
    uint64_t seq;
    uint32_t cur_count;
    uint32_t cur_frame; /* 0xFFFFFFFF before the first dispatch */
    uint32_t max_per_frame;
} ReentrySite;

/* One interpreted instruction with the registers around it; the marker
 * fills pc, target (its value), frame and transferred (its kind). */
typedef struct DirtyRamInsnLog {
    uint64_t seq;
    uint32_t pc, insn, next_pc, target, before_s0, after_s0, sp, ra, v0, v1, a0, a1, a2, a3, t0, t1, t2, at, k0, k1;
    uint32_t current_tcb, task_ptr, task_mode, task_submode, frame;
    uint8_t transferred;
} DirtyRamInsnLog;

/* Crossing depth kept by the module side of the crossings; reset at each
 * new frame of the probe. */
extern int32_t g_mixed_depth;
extern int32_t g_xprobe_frame_trip;
extern int32_t g_xprobe_stk_kb;
extern int32_t g_xprobe_warmup;
extern int32_t g_xprobe_env_done;
extern XprobeSummary g_xsum[XPROBE_SUMMARY_RING];
extern uint64_t g_xsum_seq;
extern XprobeDetail g_xdet[XPROBE_DETAIL_RING];
extern uint64_t g_xdet_seq;
/* The JALR watch window [lo, hi); armed when lo < hi. */
extern uint32_t g_callret_lo;
extern uint32_t g_callret_hi;
extern CallRetEntry g_callret_ring[CALLRET_RING];
extern uint64_t g_callret_seq;
extern ReentrySite g_site_interp;
extern ReentrySite g_site_dd954;
extern ReentrySite g_site_dd264;
extern DirtyRamInsnLog g_dirty_ram_insn_log;
extern uint64_t g_dirty_ram_insn_log_seq;
extern int32_t g_insn_log_frozen;

/* Instruction freeze: the dispatcher counts dispatches of a candidate at
 * the freeze address (physical, 0: none) and latches g_insn_log_frozen
 * at the nth. */
extern uint32_t g_insn_freeze_addr;
extern uint32_t g_insn_freeze_nth;
extern uint32_t g_insn_freeze_count;
/* The dispatcher is about to run the overlay candidate at phys. */
static inline void insn_freeze_note(uint32_t phys)
{
    if (PSX_UNLIKELY(g_insn_freeze_addr != 0) && phys == g_insn_freeze_addr && ++g_insn_freeze_count == g_insn_freeze_nth)
        g_insn_log_frozen = 1;
}
/* Watches the debug server sets and reports; no interpreter path fills
 * their results or reads the gate window yet. */
extern uint32_t g_insn_freeze_on_target;
extern int32_t g_freeze_snap_valid;
extern uint32_t g_freeze_snap_pc, g_freeze_snap_insn, g_freeze_snap_tcb;
extern uint32_t g_freeze_snap_gpr[32];
extern uint32_t g_insn_gate_lo, g_insn_gate_hi;
extern uint32_t g_s3_smear_lo, g_s3_smear_hi, g_s3_smear_excl;
extern int32_t g_s3_smear_valid;
extern uint32_t g_s3_smear_pc, g_s3_smear_insn, g_s3_smear_old, g_s3_smear_new, g_s3_smear_tgt, g_s3_smear_frame;
extern uint32_t g_ra_load_watch;
extern int32_t g_ra_load_snap_valid;
extern uint32_t g_ra_load_snap_pc, g_ra_load_snap_insn, g_ra_load_snap_before_ra, g_ra_load_snap_srcaddr;
extern uint32_t g_ra_load_snap_gpr[32];

/* A native module's probed call into generated code: once before it
 * (after = 0) and once after it (after = 1). */
void dirty_ram_xprobe_call_note(const struct CPUState* cpu, uint32_t target, uint32_t return_addr, uint8_t after);
/* Clears the trip latch and sets the thresholds (0 = no trip). */
void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, int32_t warmup);
/* Replaces the watch list with the addresses in text (null: empty); the
 * environment's list is then never read. */
void dirty_ram_xprobe_watch_set(const char* text);
int32_t dirty_ram_xprobe_watch_get(int32_t i, uint32_t* out);
int32_t dirty_ram_xprobe_watch_count(void);
/* JSON reports into buf (size bytes, always terminated when size > 0): the
 * bytes written, never more than size - 1. */
int32_t dirty_ram_xprobe_json(char* buf, int32_t size);
/* The probe's scalar state as that record shows it, copied without
 * changing anything (signal-safe): the frame in progress (cur_frame < 0
 * when none) and its summary so far. */
typedef struct XprobeView {
    int32_t tripped;
    uint32_t trip_frame;
    int32_t mixed_depth_now;
    uint32_t first_depth_frame;
    uint64_t first_depth_cycle;
    int32_t frame_trip;
    int32_t stk_kb_trip;
    int32_t warmup;
    int64_t cur_frame;
    XprobeSummary current;
} XprobeView;
void dirty_ram_xprobe_view(XprobeView* out);
int32_t dirty_ram_re954_json(char* buf, int32_t size);
int32_t callret_armed(void);
uint64_t dirty_ram_log_marker(uint32_t pc, uint32_t value, uint32_t kind);

/* The interpreter's side: a dispatch at one of the fixed re-entry sites,
 * and the open and close of a watched JALR (open returns a handle, 0 when
 * the pc is outside the window). */
void dirty_ram_reentry_note(ReentrySite* site);
uint64_t callret_open(const struct CPUState* cpu, uint32_t pc, uint32_t target);
void callret_end(uint64_t handle, const struct CPUState* cpu, uint32_t exit_code);

/* Start state of every probe table (tests). */
void dirty_ram_xprobe_reset(void);

PSX_EXTERN_C_END

#endif
