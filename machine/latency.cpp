/* Costs beyond one cycle per instruction: the multiply/divide unit and the
 * GTE (each modelled by the cycle at which it becomes free) and the 4 KiB
 * instruction cache (a tag per cached word). Waits are charged through the
 * clock's ordinary advance so batching and device service stay exact. */
#include <cstring>

#include "machine/psx_cycles.h"
#include "overlays/ls_shadow.h"
#include "platform/env.h"

/* Indexed by the leading zeros of the operand with bit 10 forced set. */
const uint8_t PSX_MULT_TAB24[24] = {
    14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
    10, 10, 10, 10, 10, 10, 10, 10, 10,
    7, 7, 7,
};

/* Latency minus one of each GTE function code. */
const uint8_t PSX_GTE_LAT_M1[64] = {
    /* 0x00 */ 14, 14, 0, 0, 0, 0, 7, 0,
    /* 0x08 */ 0, 0, 0, 0, 5, 0, 0, 0,
    /* 0x10 */ 7, 7, 7, 18, 12, 0, 43, 0,
    /* 0x18 */ 0, 0, 7, 16, 10, 0, 13, 0,
    /* 0x20 */ 29, 0, 0, 0, 0, 0, 0, 0,
    /* 0x28 */ 4, 7, 16, 0, 0, 4, 4, 0,
    /* 0x30 */ 22, 0, 0, 0, 0, 0, 0, 0,
    /* 0x38 */ 0, 0, 0, 0, 0, 4, 4, 38,
};

#define ICACHE_SLOTS 1024u
#define ICACHE_INVALID 2u
#define ICACHE_RESET_TAG 1u

uint32_t g_psx_icache_tv[ICACHE_SLOTS];
int32_t g_psx_icache_active = -1;
static int32_t s_icache_env = -1;

enum { SHADOW_IDLE = 0, SHADOW_RECORDED = 1, SHADOW_REPLAYING = 2 };
static uint32_t s_icache_shadow_entry[ICACHE_SLOTS];
static uint32_t s_icache_shadow_live[ICACHE_SLOTS];
static int32_t s_icache_shadow_state = SHADOW_IDLE;

/* A wait longer than one charge can carry is cut to the largest charge;
 * it only arises when the clock was moved backwards (cycle replay). */
static inline uint32_t clamp_wait(uint64_t w)
{
    return w > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)w;
}

/* ---- multiply/divide ---- */

uint32_t psx_mult_latency_u(uint32_t operand)
{
    return PSX_MULT_TAB24[__builtin_clz(operand | 0x400u)];
}

uint32_t psx_mult_latency_s(int32_t operand)
{
    uint32_t u = (uint32_t)operand;
    if (operand < 0)
        u = ~u;
    return psx_mult_latency_u(u);
}

void psx_muldiv_set(CPUState* cpu, uint32_t latency)
{
    cpu->muldiv_ready = psx_cycle_count + latency;
}

void psx_muldiv_stall(CPUState* cpu)
{
    uint64_t now = psx_cycle_count;
    uint64_t ready = cpu->muldiv_ready;
    if (now >= ready)
        return;
    if (ready == now + 1) {
        cpu->muldiv_ready = now;
        return;
    }
    uint32_t w = clamp_wait(ready - now);
    uint8_t* credit = &cpu->load_credit[cpu->credit_reg];
    *credit = *credit > w ? (uint8_t)(*credit - w) : 0;
    psx_advance_cycles(w);
}

/* ---- GTE ---- */

uint32_t psx_gte_cmd_latency(uint32_t cop2_word)
{
    return PSX_GTE_LAT_M1[cop2_word & 0x3Fu];
}

void psx_gte_stall(CPUState* cpu)
{
    uint64_t now = psx_cycle_count;
    if (now < cpu->gte_ready)
        psx_advance_cycles(clamp_wait(cpu->gte_ready - now));
}

void psx_gte_set(CPUState* cpu, uint32_t latency)
{
    psx_gte_stall(cpu);
    cpu->gte_ready = psx_cycle_count + latency;
}

void psx_gte_read(CPUState* cpu, uint32_t dest)
{
    uint64_t now = psx_cycle_count;
    if (now >= cpu->gte_ready) {
        cpu->pending_load_latency = 0;
    } else {
        uint32_t w = clamp_wait(cpu->gte_ready - now);
        cpu->pending_load_latency = w;
        psx_advance_cycles(w);
    }
    cpu->pending_load_reg = (uint8_t)dest;
}

/* ---- instruction cache ---- */

int psx_icache_enabled(void)
{
    return platform_env_cached(&s_icache_env, "PSX_ICACHE", platform_env_default_on);
}

void psx_icache_reset_for_boot(void)
{
    s_icache_env = -1;
    g_psx_icache_active = -1;
    s_icache_shadow_state = SHADOW_IDLE;
}

void psx_icache_reset(void)
{
    s_icache_env = -1;
    g_psx_icache_active = psx_icache_enabled();
    for (uint32_t i = 0; i < ICACHE_SLOTS; ++i)
        g_psx_icache_tv[i] = ICACHE_RESET_TAG;
}

void psx_icache_fetch(CPUState* cpu, uint32_t pc)
{
    /* The load/store replay re-runs code whose fetches were charged when it
     * was recorded; only a replay against the recorded cache counts them. */
    if (g_ls_replay_active && s_icache_shadow_state != SHADOW_REPLAYING)
        return;
    if (g_psx_icache_active < 0)
        g_psx_icache_active = psx_icache_enabled();
    if (!g_psx_icache_active)
        return;

    uint32_t slot = (pc >> 2) & (ICACHE_SLOTS - 1u);
    if (g_psx_icache_tv[slot] == pc)
        return;

    /* A miss stalls the pipeline, ending any overlap with a pending load. */
    cpu->load_credit[cpu->credit_reg] = 0;
    cpu->credit_reg = 0;

    if (pc > 0x9FFFFFFFu) {
        psx_advance_cycles(4);
        return;
    }

    /* The line fills from the missed word to its end; the words before it
     * are not fetched and stay invalid. */
    uint32_t k = slot & 3u;
    uint32_t first = slot & ~3u;
    uint32_t base = pc & ~0xFu;
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t tag = base + 4u * i;
        g_psx_icache_tv[first + i] = i >= k ? tag & ~ICACHE_INVALID : tag | ICACHE_INVALID;
    }
    psx_advance_cycles(7u - k);
}

void psx_icache_fetch_miss(CPUState* cpu, uint32_t pc) { psx_icache_fetch(cpu, pc); }
void psx_icache_fetch_fn(CPUState* cpu, uint32_t pc) { psx_icache_fetch(cpu, pc); }

/* ---- shadow copies for the overlay shadow comparison ---- */

int psx_icache_shadow_record_begin(void)
{
    if (s_icache_shadow_state != SHADOW_IDLE)
        return 0;
    std::memcpy(s_icache_shadow_entry, g_psx_icache_tv, sizeof g_psx_icache_tv);
    s_icache_shadow_state = SHADOW_RECORDED;
    return 1;
}

int psx_icache_shadow_replay_begin(void)
{
    if (s_icache_shadow_state != SHADOW_RECORDED)
        return 0;
    std::memcpy(s_icache_shadow_live, g_psx_icache_tv, sizeof g_psx_icache_tv);
    std::memcpy(g_psx_icache_tv, s_icache_shadow_entry, sizeof g_psx_icache_tv);
    s_icache_shadow_state = SHADOW_REPLAYING;
    return 1;
}

void psx_icache_shadow_replay_end(void)
{
    if (s_icache_shadow_state != SHADOW_REPLAYING)
        return;
    std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
    s_icache_shadow_state = SHADOW_IDLE;
}

void psx_icache_shadow_abort(void)
{
    if (s_icache_shadow_state == SHADOW_REPLAYING)
        std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
    s_icache_shadow_state = SHADOW_IDLE;
}
