/* The run loop that owns guest execution and the guest kernel's thread
 * switch, either with every guest thread on the one host stack (the
 * deterministic default) or with one host fiber per guest thread. The guest
 * kernel's structures stay in guest RAM and are reached through the
 * context's memory functions. */
#ifndef KESTROVAN_MACHINE_SCHEDULER_H
#define KESTROVAN_MACHINE_SCHEDULER_H

#include <setjmp.h>

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

/* Guest kernel words: the process control block pointer (its first word is
 * the current TCB), the TCB table and its size in bytes. */
#define PSX_KERNEL_PCB_PTR 0x00000108u
#define PSX_KERNEL_TCB_TABLE 0x00000110u
#define PSX_KERNEL_TCB_TABLE_SIZE 0x00000114u

#define PSX_TCB_SIZE 192u
#define PSX_TCB_IN_USE 0x4000u
#define PSX_TCB_FREE 0x1000u
#define PSX_TCB_OFF_STATUS 0u
#define PSX_TCB_OFF_GPR 8u /* r1..r31 at 8 + 4n */
#define PSX_TCB_OFF_PC 136u
#define PSX_TCB_OFF_HI 140u
#define PSX_TCB_OFF_LO 144u
#define PSX_TCB_OFF_SR 148u
#define PSX_TCB_OFF_CAUSE 152u

#define PSX_MAX_HOST_THREADS 32u

enum {
    PSX_SCHED_ESCAPE_NONE = 0,
    PSX_SCHED_ESCAPE_SWITCH = 1,
    PSX_SCHED_ESCAPE_RESUME = 2,
    PSX_SCHED_ESCAPE_STOP = 3,
    PSX_SCHED_ESCAPE_LOBBY = 4,
    PSX_SCHED_ESCAPE_FATAL = 5
};

typedef struct PsxSchedEscape {
    int32_t mode;
    uint32_t switch_tcb;
    uint32_t resume_pc;
} PsxSchedEscape;

typedef struct PsxThreadCtxEvent {
    uint32_t seq;
    uint32_t frame;
    uint8_t op; /* 0 save, 1 restore */
    uint32_t tcb;
    uint32_t resume_pc;
    uint32_t sp;
    uint32_t ra;
    uint32_t sr;
    uint32_t epc;
} PsxThreadCtxEvent;

typedef struct PsxSchedEscapeEvent {
    uint32_t seq;
    uint32_t frame;
    uint32_t kind;
    uint32_t tcb_a;
    uint32_t tcb_b;
    uint32_t zero;
    uint32_t pc;
    uint32_t ra;
    uint32_t sp;
} PsxSchedEscapeEvent;

typedef struct PsxBailEntry {
    uint32_t site_ra;
    uint32_t wild_pc;
    uint32_t site_sp;
    uint32_t guest_sp;
    uint64_t count;
    uint32_t frame;
    uint8_t used;
} PsxBailEntry;

#define PSX_SCHED_RING_SIZE 256u
#define PSX_BAIL_LEDGER_SIZE 1024u

extern int32_t g_in_scheduler_run;
extern jmp_buf g_scheduler_jmpbuf;
extern PsxSchedEscape g_sched_escape;
extern uint32_t g_sched_return_tcb;
extern int32_t g_sched_snapshot_boundary;
extern int32_t g_sched_top_level_resume;
extern int32_t g_return_to_lobby_req;
extern PsxThreadCtxEvent g_thread_ctx_ring[PSX_SCHED_RING_SIZE];
extern uint64_t g_thread_ctx_ring_seq;
extern PsxSchedEscapeEvent g_sched_escape_ring[PSX_SCHED_RING_SIZE];
extern uint64_t g_sched_escape_seq;

extern uint32_t g_bail_first_site_ra;
extern uint32_t g_bail_first_wild_pc;
extern uint32_t g_bail_first_site_sp;
extern uint32_t g_bail_first_guest_sp;
extern uint32_t g_bail_first_frame;
extern uint32_t g_bail_first_in_exc;

extern uint32_t g_ra_tw_latched;
extern uint32_t g_ra_tw_site;
extern uint32_t g_ra_tw_pc;
extern uint32_t g_ra_tw_prev_ra;
extern uint32_t g_ra_tw_frame;
extern uint32_t g_ra_tw_in_exc;
extern uint32_t g_ra_tw_sp;

int32_t psx_scheduler_run(CPUState* cpu);
int32_t psx_hle_scheduler_enabled(void);
void psx_hle_scheduler_set_default(int32_t on);
/* A new machine (start-up): no guest threads on fibers, no escapes or
 * records yet, the mode and the fiber stack size read again on first use. */
void psx_scheduler_reset_for_boot(void);
/* Fiber stack size in KiB (PSX_FIBER_STACK_KB, read once). */
uint32_t psx_sched_fiber_stack_kb(void);

int32_t psx_sched_tcb_valid(CPUState* cpu, uint32_t tcb);
void psx_save_context_to_tcb(CPUState* cpu, uint32_t tcb, uint32_t resume_pc);
uint32_t psx_restore_context_from_tcb(CPUState* cpu, uint32_t tcb);
void psx_sched_save_context(CPUState* cpu, uint32_t tcb, uint32_t resume_pc);
uint32_t psx_sched_current_tcb(CPUState* cpu);
void psx_sched_set_current_tcb(CPUState* cpu, uint32_t tcb);
int32_t psx_is_dispatchable(uint32_t pc);

/* ChangeThread (system call 3, a1 the new TCB). Returns the system call's
 * result: 0 continue after the call, 1 continue at the context's pc; a
 * switch in the deterministic mode does not return. */
uint32_t psx_sched_change_thread(CPUState* cpu, uint32_t new_tcb);
/* Ask the run loop to restore tcb (made current by the caller) and
 * long-jump to its anchor; returns only when the loop is not running. */
void psx_sched_escape_switch(uint32_t tcb);

PSX_NORETURN void psx_scheduler_resume_at(uint32_t pc);
uint32_t psx_scheduler_snapshot_at(uint32_t pc);
int32_t psx_scheduler_snapshot_boundary_active(void);
int32_t psx_scheduler_disk_snapshot_ready(void);
uint32_t psx_scheduler_snapshot_return_tcb(void);
void psx_scheduler_snapshot_write(uint8_t* buffer, int32_t size);
int32_t psx_scheduler_snapshot_read(const uint8_t* buffer, int32_t size, CPUState* cpu);
int32_t psx_scheduler_top_level_resume_active(void);
void psx_scheduler_top_level_resume_clear(void);

void psx_request_return_to_lobby(void);
int32_t psx_return_to_lobby_requested(void);
void psx_clear_return_to_lobby(void);

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp);
void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* unique);
uint32_t psx_ra_tripwire(CPUState* cpu, uint32_t prev_ra, uint32_t pc, uint32_t site);

PSX_EXTERN_C_END

#endif
