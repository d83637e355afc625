#include "machine/idle_skip.h"

#include <string.h>

#include "devices/cdrom.h"
#include "devices/sio.h"
#include "host/netplay.h"
#include "machine/dma.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/timers.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/ls_shadow.h"
#include "overlays/overlay_loader.h"
#include "platform/env.h"
#include "states/savestate.h"

int32_t g_idle_skip_enabled = -1;
int32_t g_idle_note_suppress = 0;
uint64_t g_idle_skip_count = 0;
uint64_t g_idle_skip_cycles = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;

#define STREAK_MAX 1000000u
#define PROGRESS_NONE (-1)
#define PROGRESS_UNKNOWN (-2)

static uint32_t s_idle_pc;
static int32_t s_idle_have_snap;
static uint32_t s_idle_gpr[32];
static uint32_t s_idle_hi, s_idle_lo;
static uint64_t s_idle_last_cycle;
static uint64_t s_idle_last_stores, s_idle_last_mmio;
static uint32_t s_idle_quantum;
static int32_t s_idle_progress_reg = PROGRESS_UNKNOWN;
static int32_t s_idle_progress_delta;
static uint32_t s_idle_streak;

int psx_idle_skip_is_enabled(void)
{
    if (psx_netplay_active() || psx_selfcheck_enabled())
        return 0;
    if (g_idle_skip_enabled < 0)
        g_idle_skip_enabled = platform_env_starts_with_1("PSX_IDLE_SKIP");
    return g_idle_skip_enabled;
}

uint32_t psx_idle_cycles_to_next_observable_event(void)
{
    /* the devices answer from the cycle they were last brought up to */
    psx_devices_mmio_sync();
    uint32_t mask = i_mask;
    uint32_t best = interrupts_cycles_to_vblank();
    uint32_t terms[4] = {timers_cycles_to_irq(mask), cdrom_cycles_to_irq(mask), dma_cycles_to_deliverable_irq(mask),
                         sio_cycles_to_irq(mask)};
    for (uint32_t t : terms)
        if (t < best)
            best = t;
    if (mask & (1u << PSX_IRQ_SPU)) {
        uint32_t s = psx_spu_sample_event_cycles_to_next();
        if (s < best)
            best = s;
    }
    return best == 0 ? 1u : best;
}

static void record_visit(void)
{
    s_idle_last_cycle = psx_cycle_count;
    s_idle_last_stores = g_guest_store_count;
    s_idle_last_mmio = g_mmio_access_count;
}

static void take_snapshot(const CPUState* cpu)
{
    memcpy(s_idle_gpr, cpu->gpr, sizeof s_idle_gpr);
    s_idle_hi = cpu->hi;
    s_idle_lo = cpu->lo;
    s_idle_have_snap = 1;
}

static void forget(void)
{
    s_idle_pc = 0;
    s_idle_streak = 0;
    s_idle_have_snap = 0;
}

static void watch(uint32_t pc)
{
    s_idle_pc = pc;
    s_idle_streak = 0;
    s_idle_quantum = 0;
    s_idle_progress_reg = PROGRESS_UNKNOWN;
    s_idle_progress_delta = 0;
    s_idle_have_snap = 0;
    record_visit();
}

static void not_idle(const CPUState* cpu)
{
    s_idle_progress_reg = PROGRESS_UNKNOWN;
    s_idle_streak = 0;
    s_idle_quantum = 0;
    s_idle_progress_delta = 0;
    take_snapshot(cpu);
    record_visit();
}

/* The register that changed since the snapshot: PROGRESS_NONE when none
 * did, its number when exactly one counted down by one, -3 otherwise. */
static int32_t find_progress(const CPUState* cpu)
{
    if (cpu->hi != s_idle_hi || cpu->lo != s_idle_lo)
        return -3;
    int32_t reg = PROGRESS_NONE;
    for (int32_t r = 1; r < 32; ++r) {
        if (cpu->gpr[r] == s_idle_gpr[r])
            continue;
        if (reg != PROGRESS_NONE || cpu->gpr[r] != s_idle_gpr[r] - 1u)
            return -3;
        reg = r;
    }
    return reg;
}

static int notes_blocked(void)
{
    return g_ls_replay_active || psx_netplay_active() || psx_selfcheck_enabled() || !psx_idle_skip_is_enabled() ||
           g_idle_note_suppress;
}

void psx_idle_note_check(CPUState* cpu, uint32_t pc)
{
    if (notes_blocked())
        return;
    if (pc == 0 || in_exception || g_psx_call_bail || g_precise_mode || g_ls_mode != LS_MODE_OFF) {
        forget();
        return;
    }
    if (pc != s_idle_pc) {
        watch(pc);
        return;
    }
    int moved = g_guest_store_count != s_idle_last_stores || g_mmio_access_count != s_idle_last_mmio;
    if (!s_idle_have_snap) {
        if (moved) {
            watch(pc);
            return;
        }
        not_idle(cpu);
        return;
    }
    if (moved) {
        watch(pc);
        return;
    }
    int32_t reg = find_progress(cpu);
    uint32_t d = (uint32_t)(psx_cycle_count - s_idle_last_cycle);
    if (reg == -3 || d < 1 || d > IDLE_SKIP_MAX_QUANTUM) {
        not_idle(cpu);
        return;
    }
    int32_t delta = reg == PROGRESS_NONE ? 0 : -1;
    if (d == s_idle_quantum && reg == s_idle_progress_reg && delta == s_idle_progress_delta) {
        if (s_idle_streak < STREAK_MAX)
            s_idle_streak += 1;
    } else {
        s_idle_quantum = d;
        s_idle_progress_reg = reg;
        s_idle_progress_delta = delta;
        s_idle_streak = 1;
    }
    take_snapshot(cpu);
    record_visit();
    if (s_idle_streak <= 3)
        return;

    uint32_t q = s_idle_quantum;
    uint32_t e = psx_idle_cycles_to_next_observable_event();
    if (q >= e)
        return;
    uint64_t n = ((uint64_t)q + e - 1u) / q;
    uint32_t new_value = 0;
    if (reg != PROGRESS_NONE) {
        uint32_t k = cpu->gpr[reg];
        if (k < 2)
            return;
        if (n > k - 1u)
            n = k - 1u;
        if (n == 0)
            return;
        new_value = k - (uint32_t)n;
    }
    uint64_t skip = (uint64_t)q * n;
    if (skip > IDLE_SKIP_MAX_CYCLES)
        return;
    if (reg != PROGRESS_NONE)
        cpu->gpr[reg] = new_value;
    g_idle_skip_cycles += skip;
    g_idle_skip_last_pc = pc;
    g_idle_skip_last_quantum = q;
    g_idle_skip_count += 1;
    psx_advance_cycles((uint32_t)skip);
    s_idle_streak = 0;
    take_snapshot(cpu);
    record_visit();
}

void psx_idle_resync_after_restore(uint64_t cycle)
{
    forget();
    s_idle_progress_reg = PROGRESS_UNKNOWN;
    s_idle_last_cycle = cycle;
}

void psx_idle_reset_for_boot(void)
{
    forget();
    s_idle_quantum = 0;
    s_idle_progress_reg = PROGRESS_UNKNOWN;
    s_idle_progress_delta = 0;
    s_idle_last_cycle = 0;
    s_idle_last_stores = 0;
    s_idle_last_mmio = 0;
    g_idle_skip_count = 0;
    g_idle_skip_cycles = 0;
    g_idle_skip_last_pc = 0;
    g_idle_skip_last_quantum = 0;
}
