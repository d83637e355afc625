/*
 * Answers a guest call to one configured function natively when $a0 is -1, in place of running its
 * instructions. The try entry matches the called address and hands over to the enter entry, which
 * declines with 0 unless the shortcut is on, precise mode is off and two pointer words in guest
 * memory hold the expected I/O addresses. An accepted call may first move machine time ahead to a
 * coming device event, and then the function's effects on registers, stack and cycles are
 * replayed. Settings, site lists and counters are file-wide state shared by these steps, and
 * nothing matches until a nonzero function address is configured.
 */
#include "machine/vsync_query_hle.h"

#include <stdio.h>

#include "devices/cdrom.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"
#include "overlays/dirty_ram_interp.h"

#define GPUSTAT_ADDR 0x1F801814u
#define TIMER1_VALUE_ADDR 0x1F801110u
#define LUI_VALUE 0x80090000u

enum { R_V0 = 2, R_V1 = 3, R_A0 = 4, R_S0 = 16, R_S1 = 17, R_SP = 29, R_RA = 31 };

// A zero s_cfg_func means that nothing is configured, and psx_vsync_query_hle_try then declines
// every address.
static uint32_t s_cfg_func, s_cfg_counter, s_cfg_gpustat_ptr, s_cfg_timer1_ptr, s_cfg_timer1_cache;
static int32_t s_enabled = 1;
static int32_t s_horizon_enabled = 1;
static int32_t s_extra_horizon_enabled = 1;
static int32_t s_horizon_any = 0;

// Return addresses from which a jump ahead is allowed, without zeros or duplicates, and the tally
// of jumps credited to the list.
typedef struct SiteList {
    uint32_t sites[VSYNC_QUERY_MAX_SITES];
    uint32_t count;
    uint64_t hits;
    uint64_t cycles;
} SiteList;

static SiteList s_horizon, s_extra_horizon;
static uint64_t s_calls, s_handled, s_fallback_mode, s_fallback_diagnostic, s_fallback_layout;

void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                                   uint32_t timer1_cache)
{
    s_cfg_func = func;
    s_cfg_counter = counter;
    s_cfg_gpustat_ptr = gpustat_ptr;
    s_cfg_timer1_ptr = timer1_ptr;
    s_cfg_timer1_cache = timer1_cache;
}

int psx_vsync_query_hle_set_enabled(int enabled) { return s_enabled = enabled != 0; }
int psx_vsync_query_hle_set_horizon_enabled(int enabled) { return s_horizon_enabled = enabled != 0; }
int psx_vsync_query_hle_set_extra_horizon_enabled(int enabled) { return s_extra_horizon_enabled = enabled != 0; }
int psx_vsync_query_hle_set_horizon_any(int enabled) { return s_horizon_any = enabled != 0; }

static int site_listed(const SiteList* l, uint32_t a)
{
    for (uint32_t i = 0; i < l->count; ++i)
        if (l->sites[i] == a)
            return 1;
    return 0;
}

static void site_add(SiteList* l, uint32_t a)
{
    // A site past the 48th is dropped silently, as are zero and repeats.
    if (a == 0 || l->count >= VSYNC_QUERY_MAX_SITES || site_listed(l, a))
        return;
    l->sites[l->count++] = a;
}

void psx_vsync_query_hle_add_event_horizon_site(uint32_t a) { site_add(&s_horizon, a); }
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t a) { site_add(&s_extra_horizon, a); }

static void event_horizon(const CPUState* cpu)
{
    uint32_t ra = cpu->gpr[R_RA];
    // The caller is known by its return address, still in $ra because replay has not run yet. An
    // address in both lists counts as the first kind.
    int kind = site_listed(&s_horizon, ra) ? 1 : site_listed(&s_extra_horizon, ra) ? 2 : 0;
    if (!s_horizon_enabled || !cdrom_load_in_progress())
        return;
    if (!(s_horizon_any || kind == 1 || (kind == 2 && s_extra_horizon_enabled)))
        return;
    psx_devices_mmio_sync(); /* distances count from the last service */
    // An event 64 cycles away or nearer is not worth a jump, so the CD-ROM's own distance is tried
    // instead. With 40 and then 5000, the jump is 5000; with a first distance of 2000000, no jump
    // is made, because it exceeds the limit and the CD-ROM is not asked.
    uint32_t g = cycles_to_next_event();
    if (g <= 64)
        g = cdrom_cycles_to_irq(0xFFFFFFFFu);
    if (g < 65 || g > VSYNC_QUERY_MAX_JUMP)
        return;
    psx_advance_cycles(g);
    // Callers in neither list, let in by s_horizon_any, are credited to the main list.
    SiteList* l = kind == 2 ? &s_extra_horizon : &s_horizon;
    l->hits += 1;
    l->cycles += g;
}

static uint32_t load(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t mask)
{
    return psx_cyc_load_word_slow(cpu, address, dest, mask);
}

static void store(CPUState* cpu, uint32_t pc, uint32_t address, uint32_t value)
{
    // Set before the write, so that whatever the write triggers sees the guest instruction it
    // stands for.
    g_debug_last_store_pc = pc;
    cpu->write_word(address, value);
}

/* What the guest instructions of the function's query path do, step by
 * step, with the two I/O reads charged but not performed. */
static void replay(CPUState* cpu, uint32_t f, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                   uint32_t timer1_cache)
{
    uint32_t* r = cpu->gpr;
    // The fetches follow the guest's path, one for each 16-byte instruction cache line entered, so
    // they must stay between the same steps for the cycle count to hold.
    psx_icache_fetch(cpu, f);
    psx_cyc_step(cpu, 0x4);
    r[R_V0] = LUI_VALUE;
    r[R_V0] = load(cpu, gpustat_ptr, R_V0, 0x4);
    psx_cyc_step(cpu, 0x8);
    r[R_V1] = LUI_VALUE;
    r[R_V1] = load(cpu, timer1_ptr, R_V1, 0x8);
    psx_icache_fetch(cpu, f + 16);
    psx_cyc_step(cpu, 0x20000000);
    r[R_SP] -= 32;
    psx_cyc_step(cpu, 0xA0000000);
    store(cpu, f + 20, r[R_SP] + 24, r[R_RA]);
    psx_cyc_step(cpu, 0x20020000);
    store(cpu, f + 24, r[R_SP] + 20, r[R_S1]);
    psx_cyc_step(cpu, 0x20010000);
    store(cpu, f + 28, r[R_SP] + 16, r[R_S0]);
    psx_icache_fetch(cpu, f + 32);
    psx_cyc_load_word_timing_only(cpu, GPUSTAT_ADDR, R_S0, 0x4);
    // Zero stands in for the value not read. It does not reach the caller: $s0 and $s1 are
    // reloaded from the stack, and $v0 ends up with the counter.
    r[R_S0] = 0;
    psx_cyc_load_word_timing_only(cpu, TIMER1_VALUE_ADDR, R_V0, 0x8);
    r[R_V0] = 0;
    psx_cyc_step(cpu, 0x8);
    r[R_V1] = LUI_VALUE;
    r[R_V1] = load(cpu, timer1_cache, R_V1, 0x8);
    psx_icache_fetch(cpu, f + 48);
    psx_cyc_step(cpu, 0x1);
    psx_cyc_step(cpu, 0xC);
    r[R_V0] = r[R_V0] - r[R_V1];
    psx_cyc_step(cpu, 0x10);
    psx_cyc_step(cpu, 0x20004);
    r[R_S1] = r[R_V0] & 0xFFFFu;
    // An interrupt handler run here may change the counter, so the counter is loaded only
    // afterwards.
    psx_check_interrupts_at(cpu, f + 64);
    psx_icache_fetch(cpu, f + 64);
    psx_cyc_step(cpu, 0x4);
    r[R_V0] = LUI_VALUE;
    r[R_V0] = load(cpu, counter, R_V0, 0x4);
    psx_cyc_step(cpu, 0x0);
    psx_cyc_step(cpu, 0x1);
    psx_check_interrupts_at(cpu, f + 304);
    psx_icache_fetch(cpu, f + 304);
    // The saved registers come back from guest memory, before $sp is raised, since the offsets
    // count from the lowered frame.
    r[R_RA] = load(cpu, r[R_SP] + 24, R_RA, 0x20000000);
    r[R_S1] = load(cpu, r[R_SP] + 20, R_S1, 0x20000000);
    r[R_S0] = load(cpu, r[R_SP] + 16, R_S0, 0x20000000);
    psx_cyc_step(cpu, 0x20000000);
    r[R_SP] += 32;
    psx_icache_fetch(cpu, f + 320);
    psx_cyc_step(cpu, 0x80000001);
    psx_cyc_step(cpu, 0x1);
    psx_check_interrupts_at(cpu, r[R_RA]);
    cpu->pc = r[R_RA];
}

uint32_t psx_vsync_query_hle_enter(CPUState* cpu, uint32_t func, uint32_t counter, uint32_t gpustat_ptr,
                                   uint32_t timer1_ptr, uint32_t timer1_cache)
{
    // Each call adds to exactly one of the handled and three fallback counts, so those four sum to
    // s_calls.
    s_calls += 1;
    if (!s_enabled || cpu->gpr[R_A0] != 0xFFFFFFFFu) {
        s_fallback_mode += 1;
        return 0;
    }
    if (g_precise_mode) {
        s_fallback_diagnostic += 1;
        return 0;
    }
    // replay charges its two I/O reads to fixed addresses, which is right only while the guest's
    // pointers hold these same values.
    if (cpu->read_word(gpustat_ptr) != GPUSTAT_ADDR || cpu->read_word(timer1_ptr) != TIMER1_VALUE_ADDR) {
        s_fallback_layout += 1;
        return 0;
    }
    s_handled += 1;
    event_horizon(cpu);
    replay(cpu, func, counter, gpustat_ptr, timer1_ptr, timer1_cache);
    return 1;
}

uint32_t psx_vsync_query_hle_try(CPUState* cpu, uint32_t called_address)
{
    if (s_cfg_func == 0 || called_address != s_cfg_func)
        return 0;
    return psx_vsync_query_hle_enter(cpu, s_cfg_func, s_cfg_counter, s_cfg_gpustat_ptr, s_cfg_timer1_ptr,
                                     s_cfg_timer1_cache);
}

int psx_vsync_query_hle_stats_json(char* buf, int size)
{
    if (buf == NULL || size <= 0)
        return 0;
    int n = snprintf(buf, (size_t)size,
                     "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,"
                     "\"calls\":%llu,\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,"
                     "\"fallback_layout\":%llu,\"horizon_sites\":%u,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,"
                     "\"extra_horizon_sites\":%u,\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
                     s_enabled, s_horizon_enabled, s_extra_horizon_enabled, s_horizon_any,
                     (unsigned long long)s_calls, (unsigned long long)s_handled,
                     (unsigned long long)s_fallback_mode, (unsigned long long)s_fallback_diagnostic,
                     (unsigned long long)s_fallback_layout, s_horizon.count, (unsigned long long)s_horizon.hits,
                     (unsigned long long)s_horizon.cycles, s_extra_horizon.count,
                     (unsigned long long)s_extra_horizon.hits, (unsigned long long)s_extra_horizon.cycles);
    if (n < 0)
        return 0;
    // snprintf returns the length needed, so a cut text is reported as what fits: 300 needed in a
    // buffer of 100 gives 99.
    return n < size ? n : size - 1;
}

void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles)
{
    if (hits)
        *hits = s_horizon.hits + s_extra_horizon.hits;
    if (cycles)
        *cycles = s_horizon.cycles + s_extra_horizon.cycles;
}
