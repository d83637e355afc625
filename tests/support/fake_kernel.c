/* Written as the code generator writes guest functions: the context as the
 * first argument, memory through its function pointers, the escapes and
 * traps through the runtime's entry points. */
/* mkdtemp */
#define _POSIX_C_SOURCE 200809L

#include "fake_kernel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "diagnostics/fntrace.h"
#include "fake_backend.h"
#include "gpu/gpu.h"
#include "machine/dma.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "machine/timers.h"
#include "machine/traps.h"

uint32_t g_fk_irq_count = 0;
uint32_t g_fk_syscall_count = 0;
uint32_t g_fk_last_syscall = 0;
uint32_t g_fk_entry_sr = 0;
uint32_t g_fk_entry_cause = 0;
uint32_t g_fk_entry_epc = 0;
uint32_t g_fk_entry_k0 = 0;
uint32_t g_fk_entry_istat = 0;
uint32_t g_fk_ack_mask = 0xFFFFFFFFu;
int32_t g_fk_exit_mode = FK_EXIT_RFE;
uint32_t g_fk_switch_to = 0;
FkGuestFn g_fk_irq_hook = NULL;
uint32_t g_fk_misses = 0;

enum { V0 = 2, A0 = 4, A1 = 5, S0 = 16, SP = 29, K0 = 26, RA = 31 };

#define FK_MAX_FUNCS 128
static uint32_t s_fn_pc[FK_MAX_FUNCS];
static FkGuestFn s_fn[FK_MAX_FUNCS];
static int s_fn_count = 0;

void fake_kernel_register(uint32_t pc, FkGuestFn fn)
{
    for (int i = 0; i < s_fn_count; ++i) {
        if (s_fn_pc[i] == pc) {
            s_fn[i] = fn;
            return;
        }
    }
    if (s_fn_count < FK_MAX_FUNCS) {
        s_fn_pc[s_fn_count] = pc;
        s_fn[s_fn_count] = fn;
        s_fn_count++;
    }
}

static FkGuestFn lookup(uint32_t pc)
{
    for (int i = 0; i < s_fn_count; ++i)
        if (s_fn_pc[i] == pc)
            return s_fn[i];
    return NULL;
}

/* The guest's RFE in the delay slot of its JR k0. */
void fake_kernel_leave_with_rfe(CPUState* cpu, uint32_t target)
{
    uint32_t sr = cpu->cop0[PSX_COP0_SR];
    cpu->cop0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
    psx_rfe_mark_escape();
    cpu->pc = target;
    psx_rfe_escape_check(cpu);
    /* No escape was taken: the jump goes through dispatch, which turns the
     * resume sentinel into the handler's escape. */
    if (target == PSX_RESUME_SENTINEL)
        psx_dispatch(cpu, target);
}

static void f_handler(CPUState* cpu)
{
    psx_cyc_step(cpu, 0);
    g_fk_entry_sr = cpu->cop0[PSX_COP0_SR];
    g_fk_entry_cause = cpu->cop0[PSX_COP0_CAUSE];
    g_fk_entry_epc = cpu->cop0[PSX_COP0_EPC];
    g_fk_entry_k0 = cpu->gpr[K0];
    uint32_t code = (cpu->cop0[PSX_COP0_CAUSE] >> 2) & 31u;
    if (code == 8u) {
        g_fk_syscall_count++;
        g_fk_last_syscall = cpu->gpr[A0];
        fake_kernel_leave_with_rfe(cpu, cpu->cop0[PSX_COP0_EPC] + 4u);
        return;
    }
    g_fk_irq_count++;
    uint32_t stat = cpu->read_word(0x1F801070u);
    g_fk_entry_istat = stat;
    g_debug_last_store_pc = FK_HANDLER + 0x10u;
    cpu->write_word(0x1F801070u, ~(stat & g_fk_ack_mask));
    /* Scratch registers a real handler would use; the check point must put
     * the interrupted code's values back. */
    cpu->gpr[V0] = FK_CLOBBER;
    cpu->gpr[1] = FK_CLOBBER;
    if (g_fk_irq_hook)
        g_fk_irq_hook(cpu);
    switch (g_fk_exit_mode) {
    case FK_EXIT_PLAIN:
        cpu->pc = cpu->cop0[PSX_COP0_EPC];
        return;
    case FK_EXIT_SENTINEL:
        psx_dispatch(cpu, PSX_RESUME_SENTINEL);
        return;
    case FK_EXIT_SWITCH: {
        fake_kernel_set_current(cpu, g_fk_switch_to);
        fake_kernel_leave_with_rfe(cpu, cpu->read_word(g_fk_switch_to + PSX_TCB_OFF_PC));
        return;
    }
    default:
        fake_kernel_leave_with_rfe(cpu, cpu->cop0[PSX_COP0_EPC]);
        return;
    }
}

/* 0x80000080: LUI k0 / ADDIU k0 / JR k0 / NOP. */
static void f_vector(CPUState* cpu)
{
    cpu->gpr[K0] = FK_HANDLER;
    f_handler(cpu);
}

static void fk_dispatch(CPUState* cpu, uint32_t pc)
{
    g_psx_dispatch_depth++;
    for (int hop = 0; hop < 8; ++hop) {
        FkGuestFn fn = lookup(pc);
        if (fn) {
            fn(cpu);
            break;
        }
        g_fk_misses++;
        psx_unknown_dispatch(cpu, pc, pc & 0x1FFFFFFFu);
        if (cpu->pc == 0 || !lookup(cpu->pc))
            break;
        pc = cpu->pc;
        cpu->pc = 0;
    }
    g_psx_dispatch_depth--;
}

static void fk_call(CPUState* cpu, uint32_t target, uint32_t return_address)
{
    cpu->gpr[RA] = return_address;
    fk_dispatch(cpu, target);
}

static PsxBiosImage s_image;
static PsxBiosBackend s_backend;
static const PsxBiosBackend* s_registry[1];

void fake_kernel_install(void)
{
    /* Each installation is a fresh kernel: no functions of an earlier test,
     * nothing seen yet, the default handler behaviour. */
    s_fn_count = 0;
    g_fk_irq_count = 0;
    g_fk_syscall_count = 0;
    g_fk_last_syscall = 0;
    g_fk_entry_sr = 0;
    g_fk_entry_cause = 0;
    g_fk_entry_epc = 0;
    g_fk_entry_k0 = 0;
    g_fk_entry_istat = 0;
    g_fk_ack_mask = 0xFFFFFFFFu;
    g_fk_exit_mode = FK_EXIT_RFE;
    g_fk_switch_to = 0;
    g_fk_irq_hook = NULL;
    g_fk_misses = 0;
    memset(&s_image, 0, sizeof s_image);
    s_image.size = FAKE_BIOS_SIZE;
    s_image.image_id = "fake-kernel";
    s_image.sha256 = "";
    s_image.deliver_event_ret = FK_DELIVER_EVENT_RET;
    s_image.shell_entry_phys = FK_SHELL_ENTRY_PHYS;
    s_backend.image = &s_image;
    s_backend.dispatch = fk_dispatch;
    s_backend.call = fk_call;
    s_backend.kernel_bodies = NULL;
    s_backend.kernel_body_count = 0;
    s_registry[0] = &s_backend;
    psx_bios_registry_install(s_registry, 1);
    psx_bios_activate(&s_backend);
    fake_kernel_register(FK_VECTOR, f_vector);
    fake_kernel_register(FK_HANDLER, f_handler);
}

const PsxBiosBackend* fake_kernel_backend(void)
{
    return &s_backend;
}

void fake_kernel_boot(CPUState* cpu)
{
    cpu->write_word(FK_VECTOR, 0x3C1A8000u);      /* lui k0, 0x8000 */
    cpu->write_word(FK_VECTOR + 4, 0x275A1000u);  /* addiu k0, k0, 0x1000 */
    cpu->write_word(FK_VECTOR + 8, 0x03400008u);  /* jr k0 */
    cpu->write_word(FK_VECTOR + 12, 0);
    cpu->write_word(PSX_KERNEL_PCB_PTR, FK_PCB);
    cpu->write_word(FK_PCB, 0);
    cpu->write_word(PSX_KERNEL_TCB_TABLE, FK_TCB_TABLE);
    cpu->write_word(PSX_KERNEL_TCB_TABLE_SIZE, FK_TCB_COUNT * PSX_TCB_SIZE);
    for (uint32_t i = 0; i < FK_TCB_COUNT; ++i)
        cpu->write_word(fake_kernel_tcb(i), PSX_TCB_FREE);
}

void fake_kernel_devices_init(void)
{
    /* In start-up's order: the interrupt controller consults the others
     * (the GPU's video standard, DMA, root counters, SIO and the SPU's
     * interrupt enable). */
    gpu_init();
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    sio_init();
    spu_init();
}

void fake_kernel_machine_init(CPUState* cpu, const char* bios_path)
{
    fake_kernel_install();
    cpu_state_reset(cpu);
    psx_cycles_reset_for_boot();
    psx_scheduler_reset_for_boot();
    psx_traps_reset_for_boot();
    /* No game has started on a new machine: an earlier test's game start
     * would end the boot turbo and the shell skip before they begin. */
    fntrace_set_game_range(0, 0);
    memory_init(bios_path);
    memory_set_sr_ptr(&cpu->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&cpu->cop0[PSX_COP0_CAUSE]);
    fake_kernel_devices_init();
    fake_kernel_boot(cpu);
}

int fake_kernel_machine_start(CPUState* cpu)
{
    const char* tmp = getenv("TMPDIR");
    char dir[4096];
    if (snprintf(dir, sizeof dir, "%s/kv_fake_kernel_XXXXXX", tmp && tmp[0] == '/' ? tmp : "/tmp") >= (int)sizeof dir ||
        !mkdtemp(dir))
        return -1;
    char path[4200];
    snprintf(path, sizeof path, "%s/bios.bin", dir);
    int rc = fake_bios_write_file(path, 1);
    if (rc == 0)
        fake_kernel_machine_init(cpu, path);
    unlink(path);
    rmdir(dir);
    return rc;
}

void fake_kernel_enter_dir(const char* dir)
{
    if (chdir(dir) != 0)
        _exit(9);
}

uint32_t fake_kernel_tcb(uint32_t index)
{
    return FK_TCB_TABLE + index * PSX_TCB_SIZE;
}

void fake_kernel_thread_init(CPUState* cpu, uint32_t index, uint32_t status, uint32_t pc, uint32_t sp,
                             uint32_t s0, uint32_t saved_sr)
{
    uint32_t t = fake_kernel_tcb(index);
    for (uint32_t off = 0; off < PSX_TCB_SIZE; off += 4)
        cpu->write_word(t + off, 0);
    cpu->write_word(t + PSX_TCB_OFF_STATUS, status);
    cpu->write_word(t + PSX_TCB_OFF_GPR + 4 * SP, sp);
    cpu->write_word(t + PSX_TCB_OFF_GPR + 4 * S0, s0);
    cpu->write_word(t + PSX_TCB_OFF_PC, pc);
    cpu->write_word(t + PSX_TCB_OFF_SR, saved_sr);
}

void fake_kernel_set_current(CPUState* cpu, uint32_t tcb)
{
    cpu->write_word(FK_PCB, tcb);
}

uint32_t fake_kernel_syscall(CPUState* cpu, uint32_t pc, uint32_t a0, uint32_t a1)
{
    cpu->gpr[A0] = a0;
    cpu->gpr[A1] = a1;
    cpu->pc = pc;
    return psx_syscall(cpu);
}
