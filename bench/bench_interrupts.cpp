// Interrupt check points, interrupt delivery with the handler's return, and
// guest thread switches on fibers, against a minimal in-file kernel.
//   ns per check point with nothing pending (goal <= 3 ns)
//   us per delivered interrupt including the handler's return (goal <= 1 us)
//   us per guest thread switch in fiber mode
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "machine/cpu_state.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "machine/traps.h"

namespace {

constexpr uint32_t kHandler = 0x80001000u;
constexpr uint32_t kBoot = 0xBFC00000u;
constexpr uint32_t kThread = 0x80020000u;
constexpr uint32_t kPcb = 0x80000400u;
constexpr uint32_t kTcbs = 0x80002000u;

// The thread-switch benchmark needs the fiber mode, which is decided once
// per process at its first use.
const int g_fiber_mode = setenv("PSX_HLE_SCHEDULER", "0", 1);

CPUState g_cpu;
benchmark::State* g_state;

// The handler acknowledges what is pending and leaves with JR k0 / RFE.
void guest_handler(CPUState* cpu)
{
    uint32_t stat = cpu->read_word(0x1F801070u);
    cpu->write_word(0x1F801070u, ~stat);
    uint32_t sr = cpu->cop0[PSX_COP0_SR];
    cpu->cop0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
    psx_rfe_mark_escape();
    cpu->pc = cpu->cop0[PSX_COP0_EPC];
    psx_rfe_escape_check(cpu);
}

void change_thread(CPUState* cpu, uint32_t tcb, uint32_t pc)
{
    cpu->gpr[4] = 3;
    cpu->gpr[5] = tcb;
    cpu->pc = pc;
    psx_syscall(cpu);
}

// Hands control straight back to thread 0, forever.
void guest_thread(CPUState* cpu)
{
    for (;;)
        change_thread(cpu, kTcbs, kThread + 8);
}

void guest_boot(CPUState* cpu)
{
    cpu->write_word(kPcb, kTcbs);
    for (auto _ : *g_state)
        change_thread(cpu, kTcbs + PSX_TCB_SIZE, kBoot + 8);
}

void dispatch(CPUState* cpu, uint32_t pc)
{
    g_psx_dispatch_depth++;
    if (pc == kHandler)
        guest_handler(cpu);
    else if (pc == kBoot)
        guest_boot(cpu);
    else if (pc == kThread)
        guest_thread(cpu);
    g_psx_dispatch_depth--;
}

void call(CPUState* cpu, uint32_t target, uint32_t ret)
{
    cpu->gpr[31] = ret;
    dispatch(cpu, target);
}

PsxBiosImage g_image;
PsxBiosBackend g_backend;
const PsxBiosBackend* g_registry[1];

void machine_start()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    std::string name = bench_temp_template("irq");
    char* path = name.data();
    int fd = mkstemp(path);
    std::vector<char> image(PSX_BIOS_SIZE, 0);
    if (fd < 0 || write(fd, image.data(), image.size()) != (ssize_t)image.size())
        std::abort();
    close(fd);
    g_image.image_id = "bench";
    g_backend = {&g_image, dispatch, call, nullptr, 0};
    g_registry[0] = &g_backend;
    psx_bios_registry_install(g_registry, 1);
    psx_bios_activate(&g_backend);
    cpu_state_reset(&g_cpu);
    psx_cycles_reset_for_boot();
    memory_init(path);
    unlink(path);
    memory_set_sr_ptr(&g_cpu.cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&g_cpu.cop0[PSX_COP0_CAUSE]);
    interrupts_init();
    CPUState* c = &g_cpu;
    c->write_word(0x80000080u, 0x3C1A8000u); // lui k0, 0x8000
    c->write_word(0x80000084u, 0x275A1000u); // addiu k0, k0, 0x1000
    c->write_word(PSX_KERNEL_PCB_PTR, kPcb);
    c->write_word(kPcb, 0);
    c->write_word(PSX_KERNEL_TCB_TABLE, kTcbs);
    c->write_word(PSX_KERNEL_TCB_TABLE_SIZE, 4 * PSX_TCB_SIZE);
    c->cop0[PSX_COP0_SR] = 0x401u;
}

void BM_CheckPointNothingPending(benchmark::State& state)
{
    machine_start();
    i_mask = 1;
    i_stat = 0;
    for (auto _ : state)
        psx_check_interrupts(&g_cpu);
}
BENCHMARK(BM_CheckPointNothingPending);

void BM_CheckPointAtNothingPending(benchmark::State& state)
{
    machine_start();
    i_mask = 1;
    i_stat = 0;
    for (auto _ : state)
        psx_check_interrupts_at(&g_cpu, 0x80010040u);
}
BENCHMARK(BM_CheckPointAtNothingPending);

void BM_DeliveredInterrupt(benchmark::State& state)
{
    machine_start();
    i_mask = 1;
    g_cpu.cop0[PSX_COP0_SR] = 0x401u;
    for (auto _ : state) {
        i_stat |= 1u;
        post_exception_cooldown_until = 0;
        psx_check_interrupts_at(&g_cpu, 0x80010040u);
    }
    if (g_irq_deliver_count < (uint64_t)state.iterations())
        state.SkipWithError("interrupts were not delivered");
}
BENCHMARK(BM_DeliveredInterrupt);

// Each iteration is two switches: to the other thread and back.
void BM_FiberThreadSwitchPair(benchmark::State& state)
{
    machine_start();
    if (psx_hle_scheduler_enabled()) {
        state.SkipWithError("the scheduler mode was decided before this benchmark");
        return;
    }
    CPUState* c = &g_cpu;
    for (uint32_t i = 0; i < 2; ++i) {
        uint32_t t = kTcbs + i * PSX_TCB_SIZE;
        c->write_word(t, PSX_TCB_IN_USE);
        c->write_word(t + PSX_TCB_OFF_PC, i ? kThread : kBoot);
        c->write_word(t + PSX_TCB_OFF_SR, 0x404u);
    }
    c->write_word(kPcb, 0);
    c->pc = kBoot;
    g_state = &state;
    psx_scheduler_run(c);
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_FiberThreadSwitchPair);

} // namespace

BENCHMARK_MAIN();
