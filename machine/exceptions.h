/* Exception delivery and the interrupt check points that generated code
 * calls at block boundaries, function entries and loop back-edges. The
 * guest's handler runs as a nested native call under a setjmp anchor; the
 * escapes (RFE, the resume sentinel, system calls, state restores) long-jump
 * back to it. */
#ifndef KESTROVAN_MACHINE_EXCEPTIONS_H
#define KESTROVAN_MACHINE_EXCEPTIONS_H

#include <setjmp.h>

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

struct PsxFiber;

/* The guest address that stands for "no resume point": used as EPC when
 * an exception is entered without a resumable pc, never dispatched. */
#define PSX_RESUME_SENTINEL 0x80000048u

/* How the running handler is being left. */
enum {
    PSX_EXC_ESCAPE_NONE = 0,
    PSX_EXC_ESCAPE_RFE = 1,
    PSX_EXC_ESCAPE_SYSCALL = 2,
    PSX_EXC_ESCAPE_NO_RESUME = 3
};

/* Codes the exception anchor is long-jumped to with. */
enum {
    PSX_EXC_JUMP_ESCAPE = 1,
    PSX_EXC_JUMP_REDISPATCH = 2
};

/* One interrupt delivery, for diagnostics (112 bytes). */
typedef struct PsxIrqCtxEntry {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t istat;
    uint32_t imask;
    uint32_t sr;
    uint32_t guest_word_d44;
    uint32_t cdrom_dma_active;
    uint32_t vblank;
    uint32_t dma_depth;
    uint32_t candidate_pc;
    uint32_t epc;
    uint32_t exit_pc;
    uint32_t escape_reason;
    uint32_t same_thread;
    uint32_t restored;
    uint32_t v0_exit;
    uint32_t v0_entry;
    uint32_t v1_exit;
    uint32_t v1_entry;
    uint32_t ra_exit;
    uint32_t ra_entry;
    uint32_t redispatches;
    uint32_t sp_entry;
    uint32_t pump_site;
    uint32_t reserved_;
} PsxIrqCtxEntry;
PSX_STATIC_ASSERT(sizeof(PsxIrqCtxEntry) == 112, "interrupt-context entries are 112 bytes");

#define PSX_IRQCTX_RING_SIZE 4096u

extern int32_t in_exception;
extern int32_t exception_nest_depth;
extern uint32_t g_exception_real_epc;
extern int32_t g_exc_escape_reason;
extern int32_t g_rfe_escape_pending;
extern uint32_t g_pending_exception_longjmp;
extern struct PsxFiber* g_exception_owner_fiber;
extern uint64_t g_exc_setjmp_epoch;
extern jmp_buf exception_jmpbuf;
extern uint64_t post_exception_cooldown_until;
extern uint64_t exception_entries_total;
extern uint64_t exception_reentry_blocks;
extern uint64_t g_psx_bail_anomaly;
/* Calls generated code flattened after a bail; the dispatch hook books a
 * bail in the ledger whenever it changes. */
extern uint64_t g_psx_bail_flattened;

extern uint64_t g_irq_deliver_count;
extern uint64_t g_vblank_deliver_count;
extern uint64_t g_cdrom_deliver_count;
extern uint64_t g_nestgate_depth;
extern uint64_t g_nestgate_rfepend;
extern uint64_t g_nestgate_escreason;
extern uint64_t g_nestgate_iec;

extern PsxIrqCtxEntry g_irqctx_ring[PSX_IRQCTX_RING_SIZE];
extern uint64_t g_irqctx_seq;

/* Reset of the exception and check-point state: at power-on (also the
 * counters) or after a machine-state restore (also the load/store record
 * suppression). Called by the interrupt controller. */
enum { EXC_RESET_INIT = 0, EXC_RESET_RESTORE = 1 };
void exceptions_reset_state(int32_t kind);

/* ---- check points ---- */
void psx_check_interrupts(CPUState* cpu);
void psx_check_interrupts_at(CPUState* cpu, uint32_t resume_pc);
void psx_check_interrupts_dispatch_entry(CPUState* cpu, uint32_t entry_pc);
int psx_interrupts_checked_at_current_cycle(uint32_t pc);
int psx_interrupt_delivery_needed(CPUState* cpu);

/* ---- exception return and escapes ---- */
void psx_rfe_mark_escape(void);
void psx_rfe_escape_check(CPUState* cpu);
/* Leaves the running handler (code 1); returns only when no handler runs. */
void psx_exception_longjmp(void);
/* Inside a handler: re-dispatch at the restored pc (code 2). Outside: returns. */
void psx_restore_state_escape(void);
PSX_NORETURN void deferred_exception_longjmp(int32_t code);
void psx_irq_arm_compiled_resume_pc(uint32_t pc);
void psx_irq_clear_resume_latches(void);

/* ---- accessors ---- */
int32_t psx_get_in_exception(void);
int32_t psx_defer_switch_pending(void);
int32_t interrupts_scheduler_disk_snapshot_ready(void);
uint64_t psx_exception_setjmp_epoch(void);
uint32_t psx_last_irq_check_pc(void);
uint32_t psx_compiled_irq_resume_pc(void);
uint64_t psx_last_irq_check_cycle(void);
uint64_t psx_interrupt_total_checks(void);
uint32_t psx_interrupt_fast_maintenance(void);
int32_t psx_irq_resume_context_snapshot_site(void);
uint32_t psx_irq_resume_context_snapshot_pc(void);
int32_t psx_irq_resume_context_snapshot_safe(void);
int32_t psx_irq_resume_context_snapshot_safe_at(uint32_t pc);
void psx_get_freeze_diag(uint64_t* total_checks, int32_t* dispatch_count_out, int32_t* in_exception_out,
                         uint64_t* cooldown_left, uint64_t* entries_total, uint64_t* reentry_blocks);
void psx_interrupt_delivery_diag(uint64_t* need_defer, uint64_t* need_irq, uint64_t* skip_none,
                                 uint64_t* skip_sr, uint64_t* skip_cooldown, uint64_t* skip_nested);
void psx_interrupt_check_path_diag(uint64_t* entry, uint64_t* fast_sr, uint64_t* fast_none,
                                   uint64_t* total, uint64_t* evaluations, uint64_t* deliveries);
void interrupts_log_last_vblank_irqctx(const char* tag);

PSX_EXTERN_C_END

#endif
