/*
 * Runs guest MIPS code through the interpreter on a machine built around the fake BIOS.
 * mips_harness_init() activates the fake backend, brings up memory, then activates a second
 * backend that keeps the fake's image but sends dispatches and calls to the functions here.
 * run_at() offers each pc to dirty_ram_dispatch() and falls back to run_clean_block() when that
 * declines. The loops around it carry on from cpu->pc until it becomes 0.
 */
#include "mips_harness.h"

#include "fake_backend.h"
#include "host/host_frame.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"

uint64_t g_mips_harness_stops = 0;
uint64_t g_mips_harness_calls = 0;

namespace {

constexpr uint32_t kReturnSentinel = 0x80000048u;
/* Straight-line ROM code runs at most this many words per block. */
constexpr uint32_t kCleanBlockLimit = 1u << 20;

/* Runs code the dispatcher does not take (the BIOS ROM, the kernel area)
 * straight through the interpreter core until a control transfer, the
 * return address or a stop. */
void run_clean_block(CPUState* cpu, uint32_t pc, uint32_t return_pc)
{
    g_unsupported_seen = 0;
    for (uint32_t n = 0; n < kCleanBlockLimit; ++n) {
        uint32_t next = pc + 4u;
        const int32_t ended = exec_one_fetched(cpu, pc, interp_fetch_word(cpu, pc), &next);
        if (g_unsupported_seen) {
            g_mips_harness_stops++;
            // Pc 0 ends the callers' loops just as a return does, so only g_mips_harness_stops
            // tells the two apart.
            cpu->pc = 0;
            break;
        }
        if (ended)
            break;
        if (return_pc != 0 && next == return_pc) {
            cpu->pc = next;
            break;
        }
        pc = next;
        // Kept current so that a block cut off by the word limit can be resumed from here.
        cpu->pc = pc;
    }
    dirty_ram_ld_delay_flush(cpu->gpr);
}

void run_at(CPUState* cpu, uint32_t pc, uint32_t return_pc)
{
    if (!dirty_ram_dispatch(cpu, pc, return_pc))
        run_clean_block(cpu, pc, return_pc);
}

void harness_dispatch(CPUState* cpu, uint32_t pc) { run_at(cpu, pc, 0); }

/* A guest call: runs until the callee comes back to return_pc (pc 0 on
 * return) or ends anywhere else. */
void harness_call(CPUState* cpu, uint32_t target, uint32_t return_pc)
{
    g_mips_harness_calls++;
    g_psx_dispatch_depth++;
    uint32_t pc = target;
    for (;;) {
        run_at(cpu, pc, return_pc);
        pc = cpu->pc;
        // A return to the call site is reported as pc 0, while the sentinel stays in cpu->pc when
        // the guest comes back to the outermost caller.
        if (pc == return_pc) {
            cpu->pc = 0;
            break;
        }
        if (pc == 0 || pc == kReturnSentinel)
            break;
    }
    g_psx_dispatch_depth--;
}

PsxBiosImage s_image;
PsxBiosBackend s_backend;

} // namespace

bool mips_harness_init(CPUState* cpu, const std::string& dir, std::string& message)
{
    g_mips_harness_stops = 0;
    g_mips_harness_calls = 0;
    const std::string bios = dir + "/bios.bin";
    if (fake_bios_write_file(bios.c_str(), 1) != 0) {
        message = "cannot write " + bios;
        return false;
    }
    fake_backend_install();
    const PsxBiosBackend* fake = fake_backend_bundled();
    if (fake == nullptr || !psx_bios_activate(fake)) {
        message = "fake backend did not activate";
        return false;
    }
    cpu_state_reset(cpu);
    psx_cycles_reset_for_boot();
    memory_init(bios.c_str());
    // Both pointers lead into the caller's cpu, which must outlive their use or have them cleared
    // first.
    memory_set_sr_ptr(&cpu->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&cpu->cop0[PSX_COP0_CAUSE]);

    // Copied to static storage because s_backend points at it and stays active after this function
    // returns.
    s_image = *fake->image;
    s_backend = PsxBiosBackend{&s_image, harness_dispatch, harness_call, nullptr, 0};
    if (!psx_bios_activate(&s_backend)) {
        message = "harness backend did not activate";
        return false;
    }
    g_psx_icache_active = 0;
    g_text_image_lo = 0x200000u;
    return true;
}

bool mips_harness_call(CPUState* cpu, uint32_t entry, uint64_t max_dispatches)
{
    cpu->gpr[31] = kReturnSentinel;
    uint32_t pc = entry;
    g_psx_dispatch_depth++;
    bool done = false;
    // The limit counts passes through run_at(), not instructions. When it runs out, cpu->pc holds
    // the address the run had reached.
    for (uint64_t i = 0; i < max_dispatches; ++i) {
        run_at(cpu, pc, 0);
        pc = cpu->pc;
        if (pc == 0) {
            done = true;
            break;
        }
    }
    g_psx_dispatch_depth--;
    return done;
}

void mips_poke_words(uint32_t address, const std::vector<uint32_t>& words)
{
    uint8_t* ram = memory_get_ram_ptr();
    // The mask drops the segment bits and aligns to a word: 0x80010002 becomes offset 0x10000.
    // Applied after each step too, it wraps from 0x1FFFFC to 0 and so stays inside the 2 MiB of
    // RAM.
    uint32_t a = address & 0x1FFFFCu;
    for (uint32_t w : words) {
        ram[a] = (uint8_t)w;
        ram[a + 1] = (uint8_t)(w >> 8);
        ram[a + 2] = (uint8_t)(w >> 16);
        ram[a + 3] = (uint8_t)(w >> 24);
        a = (a + 4u) & 0x1FFFFCu;
    }
}
