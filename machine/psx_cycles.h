/* The guest cycle clock (33.8688 MHz), its batching globals and the inline
 * charges compiled into generated code, the interpreter and the runtime.
 * Also the cycle-charged loads and the execution-unit latency model. */
#ifndef KESTROVAN_MACHINE_PSX_CYCLES_H
#define KESTROVAN_MACHINE_PSX_CYCLES_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

#define PSX_CPU_HZ 33868800u
#define PSX_SERVICE_HORIZON 16384u
#define PSX_BATCH_MAX 64u

/* ---- globals of the generated-code interface ---- */
extern uint64_t psx_cycle_count;
extern uint64_t psx_next_service_cycle;
extern int32_t psx_in_device_service;
extern uint32_t g_psx_cyc_batch;
extern uint32_t g_psx_cyc_batch_limit;
extern uint32_t* g_psx_cyc_local_acc;
extern int32_t g_psx_cyc_bb_defer;
extern int32_t g_event_step_conservative;
extern int32_t g_ls_replay_active; /* owned by the load/store shadow */
extern uint64_t g_psx_cycle_fast_limit;
extern uint32_t psx_watchdog_throttle;
extern uint32_t psx_pc_sample_throttle;
extern int32_t g_plp_cycle_diag;
extern uint64_t g_plp_svc_calls;

/* ---- out-of-line parts of the clock ---- */
void psx_devices_service_to_now(void);
void psx_devices_mmio_sync(void);
/* A register write scheduled a device event `distance` cycles from now:
 * pull the service deadline in so it never lies beyond that event. */
void psx_devices_event_scheduled(uint32_t distance);
/* After a register write at physical address phys: the deadline moves in
 * to any nearer event the write gave the devices behind that register. */
void psx_devices_io_written(uint32_t phys);
/* Bring devices that were left behind while a vblank was held up to the
 * clock (before the handler returns and so ends the hold). */
void psx_devices_catch_up(void);
void psx_advance_cycles_slow(uint32_t n);
/* The rarer branches of one instruction step's one-cycle charge. */
void psx_cyc_step_charge_slow(void);
uint64_t psx_get_cycle_count(void);
int psx_cycle_replay_begin(uint64_t cycle);
uint64_t psx_cycle_replay_end(void);
void psx_event_step_conservative_env_init(void);
void psx_cycles_reset_for_boot(void);
void psx_cycles_resync_after_restore(CPUState* cpu);
void psx_cycles_watchdog_fire(void);
void psx_cycles_pc_sample_fire(void);

/* The guest cycle count including the batch not yet committed and a
 * native module's local accumulator (psx_get_cycle_count, inline for the
 * per-dispatch hook). */
PSX_INLINE uint64_t psx_cycle_count_now(void)
{
    uint64_t now = psx_cycle_count + g_psx_cyc_batch;
    if (g_psx_cyc_local_acc != NULL)
        now += *g_psx_cyc_local_acc;
    return now;
}

/* Add n cycles to the clock without folding the batch: replay and
 * conservative stepping take the slow path, otherwise the clock moves and
 * the devices are serviced when the deadline is reached. */
PSX_INLINE void psx_cyc_charge(uint32_t n)
{
    if (PSX_UNLIKELY(g_ls_replay_active | g_event_step_conservative)) {
        psx_advance_cycles_slow(n);
        return;
    }
    psx_cycle_count += n;
    if (!psx_in_device_service && psx_cycle_count >= psx_next_service_cycle)
        psx_devices_service_to_now();
}

/* Charge n cycles; any batched instruction steps are folded in first. */
PSX_INLINE void psx_advance_cycles(uint32_t n)
{
    uint32_t b = g_psx_cyc_batch;
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        if (PSX_UNLIKELY(n > 0xFFFFFFFFu - b))
            psx_cyc_charge(b);
        else
            n += b;
    }
    psx_cyc_charge(n);
}

/* The one-cycle charge of an instruction step that has no load credit to
 * spend: grow an open batch below its limit, else take the full rules. */
PSX_INLINE void psx_cyc_step_cycle(void)
{
    uint32_t batch = g_psx_cyc_batch;
    if (PSX_LIKELY(batch != 0 && (uint64_t)batch + 1u < g_psx_cyc_batch_limit &&
                   !(g_ls_replay_active | g_event_step_conservative | psx_in_device_service) &&
                   g_psx_cyc_local_acc == NULL))
        g_psx_cyc_batch = batch + 1u;
    else
        psx_cyc_step_charge_slow();
}

/* Index of the lowest set bit of a non-zero u32: the GNU built-in, or
 * plain C for compilers without it (tcc compiles native overlay modules
 * against this header). */
#if defined(__GNUC__)
#define PSX_CTZ32(x) ((uint32_t)__builtin_ctz(x))
#else
static inline uint32_t psx_ctz32_portable(uint32_t x)
{
    uint32_t n = 0;
    while ((x & 1u) == 0u) {
        x >>= 1;
        ++n;
    }
    return n;
}
#define PSX_CTZ32(x) psx_ctz32_portable(x)
#endif

/* An instruction that uses register r ends the overlap of r's load. */
PSX_INLINE void psx_cyc_clear_credits(CPUState* cpu, uint32_t use_mask)
{
    use_mask &= ~1u;
    while (use_mask != 0) {
        cpu->load_credit[PSX_CTZ32(use_mask)] = 0;
        use_mask &= use_mask - 1;
    }
}

/* One instruction step: consume a load credit or charge one cycle, clear
 * the credits of the registers the instruction uses (bit r of use_mask),
 * and promote the load issued by the previous instruction. Returns the
 * promoted register (0 when none).
 * The fast path only grows an open batch that stays below its limit; a
 * deferred batch (g_psx_cyc_bb_defer) grows the same way, so the defer flag
 * needs no test here. credit_reg and pending_load_reg are rewritten only
 * when a load is promoted: with none pending their new values equal the
 * old ones, and skipping the store keeps consecutive steps from waiting on
 * each other through memory. */
PSX_INLINE uint32_t psx_cyc_step(CPUState* cpu, uint32_t use_mask)
{
    uint32_t cr = cpu->credit_reg;
    uint8_t cv = cpu->load_credit[cr];
    if (cv != 0) {
        cpu->load_credit[cr] = (uint8_t)(cv - 1u);
    } else {
        psx_cyc_step_cycle();
    }
    psx_cyc_clear_credits(cpu, use_mask);
    uint32_t p = cpu->pending_load_reg;
    cpu->load_credit[p] = (uint8_t)cpu->pending_load_latency;
    cpu->prev_load_reg = (uint8_t)p;
    if (p != PSX_NO_REG) {
        cpu->credit_reg = (uint8_t)(cpu->credit_reg | (p & 31u));
        cpu->pending_load_reg = (uint8_t)PSX_NO_REG;
    }
    return p & 31u;
}

/* ---- cycle-charged loads and the load-delay model ---- */
uint32_t psx_cyc_load_word_slow(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t use_mask);
uint32_t psx_cyc_load_half_slow(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t use_mask);
uint32_t psx_cyc_load_byte(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t use_mask);
void psx_cyc_load_word_timing_only(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t use_mask);
uint32_t psx_cyc_lwc2_read(CPUState* cpu, uint32_t address);
int32_t psx_load_delay_enabled(void);
extern int32_t g_psx_load_delay;
/* Forget the load switches so the next load reads them again (boot). */
void psx_cyc_loads_reset_switches(void);

/* ---- execution-unit latencies and the instruction cache ---- */
extern const uint8_t PSX_MULT_TAB24[24];
extern const uint8_t PSX_GTE_LAT_M1[64];
extern uint32_t g_psx_icache_tv[1024];
extern int32_t g_psx_icache_active;

uint32_t psx_mult_latency_s(int32_t operand);
uint32_t psx_mult_latency_u(uint32_t operand);
void psx_muldiv_set(CPUState* cpu, uint32_t latency);
void psx_muldiv_stall(CPUState* cpu);
uint32_t psx_gte_cmd_latency(uint32_t cop2_word);
void psx_gte_set(CPUState* cpu, uint32_t latency);
void psx_gte_stall(CPUState* cpu);
void psx_gte_read(CPUState* cpu, uint32_t dest);
void psx_icache_fetch(CPUState* cpu, uint32_t pc);
void psx_icache_fetch_miss(CPUState* cpu, uint32_t pc);
void psx_icache_fetch_fn(CPUState* cpu, uint32_t pc);
int psx_icache_enabled(void);
void psx_icache_reset(void);
/* A new machine: the switch unread, the model unresolved until the first
 * fetch or psx_icache_reset. */
void psx_icache_reset_for_boot(void);
int psx_icache_shadow_record_begin(void);
int psx_icache_shadow_replay_begin(void);
void psx_icache_shadow_replay_end(void);
void psx_icache_shadow_abort(void);

PSX_EXTERN_C_END

#endif
