/* A small guest kernel in the style of generated code, for tests of the
 * interrupt, exception, scheduler and trap paths: the exception vector at
 * 0x80000080 (LUI/ADDIU/JR k0 to the handler), a handler that acknowledges
 * I_STAT and leaves through the exception-return escape (JR k0 with RFE in
 * its delay slot), system-call handling, and the process and thread
 * control blocks in guest RAM. Guest functions of a test are registered by
 * address; the kernel's dispatch runs them like a backend's dispatch. */
#ifndef KESTROVAN_TESTS_SUPPORT_FAKE_KERNEL_H
#define KESTROVAN_TESTS_SUPPORT_FAKE_KERNEL_H

#include "machine/psx_bios_backend.h"

PSX_EXTERN_C_BEGIN

#define FK_VECTOR 0x80000080u
#define FK_HANDLER 0x80001000u
#define FK_PCB 0x80000400u
#define FK_TCB_TABLE 0x80002000u
#define FK_TCB_COUNT 40u
#define FK_DELIVER_EVENT_RET 0xBFC0D000u
#define FK_SHELL_ENTRY_PHYS 0x1FC40000u
#define FK_EVCB_TABLE 0x80004000u
#define FK_CLOBBER 0xDEADBEEFu

typedef void (*FkGuestFn)(CPUState* cpu);

/* How the handler leaves after an interrupt. */
enum {
    FK_EXIT_RFE = 0,       /* JR k0 with RFE: the escape back to the check point */
    FK_EXIT_PLAIN = 1,     /* returns with pc = EPC and no RFE */
    FK_EXIT_SENTINEL = 2,  /* jumps to the resume sentinel without RFE */
    FK_EXIT_SWITCH = 3     /* makes g_fk_switch_to current, then RFE to its resume pc */
};

/* What the handler saw and did. */
extern uint32_t g_fk_irq_count;
extern uint32_t g_fk_syscall_count;
extern uint32_t g_fk_last_syscall;
extern uint32_t g_fk_entry_sr;
extern uint32_t g_fk_entry_cause;
extern uint32_t g_fk_entry_epc;
extern uint32_t g_fk_entry_k0;
extern uint32_t g_fk_entry_istat;
/* I_STAT bits the handler acknowledges (default: all). */
extern uint32_t g_fk_ack_mask;
extern int32_t g_fk_exit_mode;
extern uint32_t g_fk_switch_to;
/* Called inside the interrupt handler before it leaves (may be null). */
extern FkGuestFn g_fk_irq_hook;
/* Dispatches of addresses without a registered function. */
extern uint32_t g_fk_misses;

/* Register (or replace) the guest function at an address. */
void fake_kernel_register(uint32_t pc, FkGuestFn fn);
/* Install a registry holding only the kernel's backend and activate it. */
void fake_kernel_install(void);
const PsxBiosBackend* fake_kernel_backend(void);
/* Write the vector, the process control block (no current thread) and an
 * empty TCB table of FK_TCB_COUNT entries into guest RAM. */
void fake_kernel_boot(CPUState* cpu);
/* Start-up as the runtime does it, with the fake BIOS file at bios_path,
 * then the kernel's boot. */
void fake_kernel_machine_init(CPUState* cpu, const char* bios_path);
/* The devices alone as start-up leaves them: no event due, no interrupt
 * pending, no exception open. */
void fake_kernel_devices_init(void);

/* The same with a fake BIOS file written to (and removed from) a temporary
 * folder; 0 on success. */
int fake_kernel_machine_start(CPUState* cpu);
/* The guest's JR k0 with RFE in its delay slot, as a handler leaves. */
void fake_kernel_leave_with_rfe(CPUState* cpu, uint32_t target);

/* Make dir the working folder (where fatal paths leave psx_crash.txt);
 * ends the process with status 9 when it cannot. For death tests. */
void fake_kernel_enter_dir(const char* dir);

uint32_t fake_kernel_tcb(uint32_t index);
/* Fill TCB index: status, resume pc, sp, s0 and the saved SR (the pushed
 * form: 0x404 restores as 0x401). */
void fake_kernel_thread_init(CPUState* cpu, uint32_t index, uint32_t status, uint32_t pc, uint32_t sp,
                             uint32_t s0, uint32_t saved_sr);
void fake_kernel_set_current(CPUState* cpu, uint32_t tcb);

/* Generated-code shapes of the kernel calls: SYSCALL with a0 (and a1)
 * at the instruction address pc; returns what psx_syscall returned. */
uint32_t fake_kernel_syscall(CPUState* cpu, uint32_t pc, uint32_t a0, uint32_t a1);

PSX_EXTERN_C_END

#endif
