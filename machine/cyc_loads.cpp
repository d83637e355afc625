/* Cycle-charged loads: each load charges its issue cycle and its latency up
 * front, and the instructions after it that leave the loaded register alone
 * pay that latency back out of a per-register credit. All state lives in
 * the context's timing members so generated code, the interpreter and
 * native modules share one model. */
#include <cstdlib>
#include <cstring>

#include "diagnostics/debug_server.h"
#include "machine/datashard.h"
#include "machine/dma.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "overlays/ls_shadow.h"
#include "platform/env.h"

int32_t g_psx_load_delay = -1;
static int32_t s_mw = -1;
static int32_t s_pp = -1;

static int32_t poll_proof_read(const char* name)
{
    const char* v = platform_env_get(name);
    if (v == nullptr || v[0] == '\0')
        return 0;
    long n = std::strtol(v, nullptr, 10);
    if (n <= 0)
        return 0;
    return n > 0x7FFFFFFFL ? 0x7FFFFFFF : (int32_t)n;
}

int32_t psx_load_delay_enabled(void)
{
    return platform_env_cached(&g_psx_load_delay, "PSX_LOAD_DELAY", platform_env_default_on);
}

void psx_cyc_loads_reset_switches(void)
{
    g_psx_load_delay = -1;
    s_mw = -1;
    s_pp = -1;
}

static inline int32_t mmio_wait_enabled(void)
{
    return platform_env_cached(&s_mw, "PSX_MMIO_WAIT", platform_env_default_on);
}

static inline uint32_t poll_proof_cycles(void)
{
    return (uint32_t)platform_env_cached(&s_pp, "PSX_POLL_PROOF", poll_proof_read);
}

static inline int is_ram(uint32_t address) { return (address & 0x1F800000u) == 0; }

static inline int is_scratchpad(uint32_t address)
{
    uint32_t p = address & 0x1FFFFFFFu;
    return p >= 0x1F800000u && p <= 0x1F8003FFu;
}

/* Latency of a word, halfword or byte load outside the scratchpad; an LWC2
 * from the same place costs one cycle less. */
static uint32_t load_latency(uint32_t address)
{
    if (is_ram(address))
        return 5;
    uint32_t p = address & 0x1FFFFFFFu;
    if (p < 0x1F801000u || p > 0x1F802FFFu)
        return 2;
    if (!mmio_wait_enabled())
        return 2;
    if (p >= 0x1F801C00u && p <= 0x1F801FFFu)
        return 38; /* SPU */
    if (p >= 0x1F801800u && p <= 0x1F80180Fu)
        return 26; /* CD-ROM */
    if ((p >= 0x1F801810u && p <= 0x1F801817u) || (p >= 0x1F801820u && p <= 0x1F801827u))
        return 3; /* GPU, MDEC */
    if (p <= 0x1F801023u || (p >= 0x1F801040u && p <= 0x1F80105Fu) ||
        (p >= 0x1F801070u && p <= 0x1F801077u))
        return 3; /* memory control, SIO, interrupt controller */
    if (p >= 0x1F801080u && p <= 0x1F80113Fu)
        return 3; /* DMA, root counters */
    return 2;
}

/* Whether RAM may be read directly: nothing that hangs on the bus's read
 * path (lockstep shadow, DMA in flight, data-shard recording, the debug
 * read watch) could observe the access. */
static inline int ram_direct_ok(uint32_t address)
{
    return !(g_ls_mode | g_ls_replay_active | g_ds_recording | g_ram_read_watch_active) &&
           g_dma_exec_depth <= 0 && address <= 0xBFFFFFFFu && is_ram(address);
}

/* Steps 2 to 7 of a charged load: issue cycle, credit bookkeeping and the
 * latency charge. */
static void charged_load_timing(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t use_mask)
{
    uint8_t* credit = &cpu->load_credit[cpu->credit_reg];
    if (*credit != 0)
        *credit = (uint8_t)(*credit - 1);
    else
        psx_cyc_step_cycle();

    psx_cyc_clear_credits(cpu, use_mask);

    /* The previous instruction's load is promoted, but its overlap window
     * closes at once: a new load never runs under an older one. */
    uint32_t p = cpu->pending_load_reg;
    uint8_t lat = (uint8_t)cpu->pending_load_latency;
    if (p == dest) {
        cpu->load_credit[0] = lat;
        cpu->prev_load_reg = 0;
        cpu->load_credit[cpu->credit_reg] = 0;
    } else {
        cpu->load_credit[p] = lat;
        cpu->prev_load_reg = (uint8_t)p;
        cpu->load_credit[cpu->credit_reg | (p & 31u)] = 0;
    }
    cpu->pending_load_reg = (uint8_t)PSX_NO_REG;
    cpu->credit_reg = 0;

    if (is_scratchpad(address)) {
        cpu->pending_load_latency = 0;
        cpu->pending_load_reg = (uint8_t)dest;
        return;
    }
    uint32_t l = load_latency(address);
    cpu->pending_load_latency = l;
    uint32_t charge = l + (cpu->prev_load_reg == PSX_NO_REG ? 2u : 0u);
    cpu->pending_load_reg = (uint8_t)dest;
    if (is_ram(address) && !g_ls_replay_active)
        charge += poll_proof_cycles();
    psx_advance_cycles(charge);
}

uint32_t psx_cyc_load_word_slow(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t use_mask)
{
    if (psx_load_delay_enabled())
        charged_load_timing(cpu, address, dest, use_mask);
    return psx_read_word(address);
}

uint32_t psx_cyc_load_half_slow(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t use_mask)
{
    if (psx_load_delay_enabled())
        charged_load_timing(cpu, address, dest, use_mask);
    return psx_read_half(address);
}

uint32_t psx_cyc_load_byte(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t use_mask)
{
    if (psx_load_delay_enabled())
        charged_load_timing(cpu, address, dest, use_mask);
    if (ram_direct_ok(address)) {
        const uint8_t* ram = memory_get_ram_ptr();
        if (ram != nullptr)
            return ram[address & (PSX_RAM_SIZE - 1u)];
    }
    return psx_read_byte(address);
}

void psx_cyc_load_word_timing_only(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t use_mask)
{
    if (psx_load_delay_enabled())
        charged_load_timing(cpu, address, dest, use_mask);
}

uint32_t psx_cyc_lwc2_read(CPUState* cpu, uint32_t address)
{
    cpu->load_credit[cpu->credit_reg] = 0;
    cpu->credit_reg = 0;

    if (is_scratchpad(address)) {
        cpu->pending_load_reg = (uint8_t)PSX_NO_REG;
        cpu->pending_load_latency = 0;
    } else {
        uint32_t l = load_latency(address) - 1u;
        cpu->pending_load_latency = l;
        uint32_t charge = l + (cpu->prev_load_reg == PSX_NO_REG ? 2u : 0u);
        cpu->pending_load_reg = (uint8_t)PSX_NO_REG;
        if (is_ram(address) && !g_ls_replay_active)
            charge += poll_proof_cycles();
        psx_advance_cycles(charge);
    }

    if (ram_direct_ok(address) && (address & (PSX_RAM_SIZE - 1u)) <= PSX_RAM_SIZE - 4u) {
        const uint8_t* ram = memory_get_ram_ptr();
        if (ram != nullptr) {
            const uint8_t* w = ram + (address & (PSX_RAM_SIZE - 1u));
            return (uint32_t)w[0] | (uint32_t)w[1] << 8 | (uint32_t)w[2] << 16 | (uint32_t)w[3] << 24;
        }
    }
    return psx_read_word(address);
}
