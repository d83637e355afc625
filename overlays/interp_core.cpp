/*
 * Runs PlayStation MIPS instructions one at a time against a CPUState, charging cycles as it goes.
 * A step enters at interp_exec_at, which fetches the word and hands it to exec_body, directly or
 * through the load-delay wrapper exec_one_fetched; exec_body does the instruction cache and cycle
 * bookkeeping and then executes by opcode. A result of 0 means go on at *next, while 1 ends the
 * straight run, with the destination in cpu->pc or an unsupported instruction latched in the
 * globals. Branches run their delay slot through exec_delay_slot before they set cpu->pc, and
 * calls then go through call_out, which tries native code first. Widescreen hooks can replace
 * single results, and their scans of nearby code are cached per pc until the code generation or
 * the instruction word changes.
 */
#include "overlays/interp_core.h"

#include "diagnostics/debug_server.h"
#include "machine/datashard.h"
#include "machine/dirty_ram.h"
#include "machine/exceptions.h"
#include "machine/gte.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_cull.h"
#include "machine/gte_hooks.h"
#include "machine/guest_peek.h"
#include "machine/memory.h"
#include "machine/pgxp.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "machine/traps.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/ls_shadow.h"
#include "overlays/dirty_ram_xprobe.h"
#include "overlays/overlay_loader.h"

// Sticky flag: latch_unsupported sets it and nothing here clears it. The pc, word and reason
// beside it describe the latest refusal, since each new one overwrites them.
int32_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = "";
// exec_delay_slot adds the slot instruction here itself, because a branch and its slot are a
// single step to the caller.
uint64_t g_dirty_ram_insns_run = 0;
uint64_t g_dirty_ram_aborts = 0;

namespace {

enum { R_SP = 29, R_RA = 31 };

enum : uint32_t {
    // Folds an address into the 2 MB of main RAM, so its mirrors and the KSEG0 and KSEG1 views
    // reach the same bytes: 0x80010000 and 0xA0210000 both become 0x10000.
    RAM_MASK = 0x1FFFFFu,
    PHYS_MASK = 0x1FFFFFFFu,
    EXC_VECTOR = 0x80000080u,
    EXC_VECTOR_BEV = 0xBFC00180u,
    EXC_ADEL = 4,
    EXC_ADES = 5,
    DIV_LATENCY = 37,
    // Cycles charged for a fast RAM load: 7 when no earlier load is pending, 5 when one is.
    // RAM_LOAD_LATENCY is the credit that later instructions can use up in place of cycles.
    RAM_LOAD_CHARGE_IDLE = 7,
    RAM_LOAD_CHARGE_BUSY = 5,
    RAM_LOAD_LATENCY = 5,
};

/* Register roles: bit 0 rs, bit 1 rt, bit 2 rd, bit 3 r31. */
constexpr uint8_t kSpecialRoles[64] = {
    6, 0, 6, 6, 7, 0, 7, 7, 5, 5, 0, 0, 0, 0, 0, 0,  /* 0-15 */
    4, 1, 4, 1, 0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 0, 0,  /* 16-31 */
    7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 7, 7, 0, 0, 0, 0,  /* 32-47 */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  /* 48-63 */
};
// Indexed by the primary opcode. ADDIU (9) holds 3 for rs and rt, LUI (15) holds 2 for rt alone,
// and JAL (3) holds 8 because it writes r31.
constexpr uint8_t kPrimaryRoles[64] = {
    0, 1, 0, 8, 3, 3, 1, 1, 3, 3, 3, 3, 3, 3, 3, 2,  /* 0-15 */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  /* 16-31 */
    1, 1, 1, 1, 1, 1, 1, 0, 3, 3, 3, 3, 0, 0, 3, 0,  /* 32-47 */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  /* 48-63 */
};

/* The architectural delay of loads in kernel and BIOS code. */
struct LoadDelay {
    // Nonzero while a loaded value waits here instead of in its register.
    uint32_t armed;
    // 0 until the instruction after the load has started, then 1; a load found at age 1 is
    // committed before the next instruction runs.
    uint32_t age;
    uint32_t reg;
    uint32_t value;
};
// One slot is enough: when a second delayed load arrives for another register, exec_one_fetched
// commits the first before it stores the new one.
LoadDelay s_ld = {0, 0, 0, 0};

uint8_t* s_ram = nullptr;

inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31u; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31u; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31u; }
// The 16-bit immediate is sign-extended and then held as unsigned, so that adding it wraps: 0xFFFC
// becomes 0xFFFFFFFC, and adding that subtracts 4.
inline uint32_t simm(uint32_t w) { return (uint32_t)(int32_t)(int16_t)(w & 0xFFFFu); }

// The RAM pointer is fetched on first use and kept, so it relies on guest RAM staying at one host
// address.
inline uint8_t* ram(void)
{
    if (PSX_UNLIKELY(s_ram == nullptr))
        s_ram = memory_get_ram_ptr();
    return s_ram;
}

// Builds the little-endian word from bytes, so the result doesn't depend on the host's byte order.
// The low two address bits are dropped, which means callers must check alignment themselves.
inline uint32_t ram_word(uint32_t phys)
{
    const uint8_t* p = ram() + (phys & RAM_MASK & ~3u);
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline uint32_t ram_half(uint32_t phys)
{
    const uint8_t* p = ram() + (phys & RAM_MASK & ~1u);
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
}

// Code in main RAM is read directly and skips the memory handlers. Any other pc, such as one in
// the BIOS, goes through cpu->read_word with its segment bits intact.
__attribute__((always_inline)) inline uint32_t fetch_word(CPUState* cpu, uint32_t pc)
{
    const uint32_t phys = pc & PHYS_MASK;
    if (PSX_LIKELY(phys < PSX_RAM_SIZE))
        return ram_word(phys);
    return cpu->read_word(pc & ~3u);
}

// Writes the register and then zeroes r0 without a test, so an instruction that names r0 as its
// destination has no lasting effect.
inline void set_reg(CPUState* cpu, uint32_t r, uint32_t v)
{
    cpu->gpr[r] = v;
    cpu->gpr[0] = 0;
}

// Builds the set of registers an instruction touches, one bit per register number; credit_step
// clears the load credits of these. ADDU r2, r4, r5 gives bits 2, 4 and 5, which is 0x34.
inline uint32_t reg_mask(uint32_t w)
{
    uint32_t op = w >> 26;
    uint32_t roles = op == 0 ? kSpecialRoles[w & 63u] : kPrimaryRoles[op];
    // The rt field of opcode 1 selects the branch; 16 and 17 are the linking forms, which also
    // write r31.
    if (op == 1 && (rt_of(w) & 0x1Eu) == 16u)
        roles |= 8u;
    uint32_t m = 0;
    if (roles & 1u)
        m |= 1u << rs_of(w);
    if (roles & 2u)
        m |= 1u << rt_of(w);
    if (roles & 4u)
        m |= 1u << rd_of(w);
    if (roles & 8u)
        m |= 1u << 31;
    return m;
}

/* The one cycle of an instruction step that no load credit covers. The
 * interpreter folds any open batch at once instead of growing it: its
 * blocks end at unpredictable points, and a batch left open across them
 * would delay device service. */
inline void charge_one(void)
{
    // Conservative stepping settles the open batch first and then this cycle on its own, so device
    // events keep their order in time.
    if (PSX_UNLIKELY(g_event_step_conservative)) {
        uint32_t b = g_psx_cyc_batch;
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        if (b != 0)
            psx_advance_cycles_slow(b);
        psx_advance_cycles_slow(1);
        return;
    }
    uint64_t c = psx_cycle_count + 1u;
    // A limit of 0 turns the shortcut off. Up to and including the limit, the count can rise
    // without a look at the devices.
    uint64_t fast = g_psx_cycle_fast_limit;
    if (fast != 0 && c <= fast) {
        psx_cycle_count = c;
        return;
    }
    uint32_t b = g_psx_cyc_batch;
    // The batch holds cycles not yet in psx_cycle_count. With a count of 1000 and a batch of 5, c
    // goes from 1001 to 1006 before it is compared with the next service time.
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        c += b;
    }
    psx_cycle_count = c;
    // The psx_in_device_service test keeps cycles charged from inside device service from starting
    // service again.
    if (!psx_in_device_service && c >= psx_next_service_cycle)
        psx_devices_service_to_now();
}

// Charges one non-load instruction. A load credit left in the current credit register pays for the
// step; otherwise a real cycle is charged. The registers in mask then lose their credits, and a
// load still pending is promoted so that its latency becomes credit for later steps.
inline void credit_step(CPUState* cpu, uint32_t mask)
{
    uint32_t cr = cpu->credit_reg;
    uint8_t cv = cpu->load_credit[cr];
    if (cv != 0)
        cpu->load_credit[cr] = (uint8_t)(cv - 1u);
    else if (!g_ls_replay_active)
        charge_one();
    else
        psx_advance_cycles_slow(1); /* counted only by a shadow run's cycle replay */
    psx_cyc_clear_credits(cpu, mask);
    /* With no load pending, credit_reg and pending_load_reg keep their
     * values, so they are only rewritten when a load is promoted. */
    uint32_t p = cpu->pending_load_reg;
    // This write also happens with PSX_NO_REG, so load_credit needs an element at that index. The
    // promotion comes after the clearing, so the new credit survives even when this instruction
    // names the loaded register.
    cpu->load_credit[p] = (uint8_t)cpu->pending_load_latency;
    cpu->prev_load_reg = (uint8_t)p;
    if (p != PSX_NO_REG) {
        cpu->credit_reg = (uint8_t)(cpu->credit_reg | (p & 31u));
        cpu->pending_load_reg = (uint8_t)PSX_NO_REG;
    }
}

// A negative setting means it hasn't been decided yet, and psx_load_delay_enabled gives the
// answer.
inline int load_delay_on(void)
{
    int32_t v = g_psx_load_delay;
    return v < 0 ? psx_load_delay_enabled() : v;
}

// The mask covers address bits 23 to 28, so anything past the first 8 MB of a segment, such as the
// scratchpad at 0x1F800000, takes the slow path. 0x80012344 has none of these bits and stays fast.
// An active shadow mode or recording also forces the slow path, whatever the address.
inline int needs_slow_load(uint32_t address)
{
    return (address & 0x1F800000u) != 0 || (g_ls_mode | g_ds_recording) != 0;
}

/* Issue cycle and credit bookkeeping of a fast RAM load (the commit of the
 * previous instruction's load is replaced by the new load's own). */
inline void fast_load_timing(CPUState* cpu, uint32_t rt, uint32_t use_mask)
{
    uint32_t p = cpu->pending_load_reg;
    uint8_t* credit = &cpu->load_credit[cpu->credit_reg];
    if (*credit != 0)
        *credit = (uint8_t)(*credit - 1u);
    else
        psx_cyc_step_cycle();
    psx_cyc_clear_credits(cpu, use_mask);
    uint8_t lat = (uint8_t)cpu->pending_load_latency;
    // The new load overwrites the register of the one still pending. The old latency is parked in
    // slot 0 and the shared credit cleared, so the dead value gives no credit to later
    // instructions.
    if (p == rt) {
        cpu->load_credit[0] = lat;
        cpu->prev_load_reg = 0;
        cpu->load_credit[cpu->credit_reg] = 0;
    } else {
        cpu->load_credit[p] = lat;
        cpu->prev_load_reg = (uint8_t)p;
        cpu->load_credit[cpu->credit_reg | (p & 31u)] = 0;
    }
    // Clearing credit_reg lets credit_step OR in the number of the next promoted load and get
    // exactly that register.
    cpu->credit_reg = 0;
    cpu->pending_load_latency = RAM_LOAD_LATENCY;
    // The pending register is set after the cycles are charged, so work done while time advances
    // doesn't yet see this load as pending.
    psx_advance_cycles(p == PSX_NO_REG ? RAM_LOAD_CHARGE_IDLE : RAM_LOAD_CHARGE_BUSY);
    cpu->pending_load_reg = (uint8_t)rt;
}

inline uint32_t cyc_load_half(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t use_mask)
{
    if (needs_slow_load(address))
        return psx_cyc_load_half_slow(cpu, address, rt, use_mask) & 0xFFFFu;
    if (load_delay_on())
        fast_load_timing(cpu, rt, use_mask);
    return ram_half(address);
}

// Records an instruction that can't be executed here. It changes no CPU state, so callers decide
// how the step ends.
void latch_unsupported(uint32_t pc, uint32_t word, const char* reason)
{
    g_unsupported_seen = 1;
    g_unsupported_pc = pc;
    g_unsupported_insn = word;
    g_unsupported_reason = reason;
    g_dirty_ram_aborts++;
}

int unsupported(CPUState* cpu, uint32_t pc, uint32_t word, const char* reason)
{
    latch_unsupported(pc, word, reason);
    (void)cpu;
    return 1;
}

// Raises the CPU's address error: the bad address goes to cop0 register 8, the instruction's pc to
// EPC and the code to Cause bits 2 to 6. Execution goes on at the vector that the BEV bit of the
// old SR selects. The return of 1 tells the step loop to follow cpu->pc.
int address_error(CPUState* cpu, uint32_t pc, uint32_t address, uint32_t code)
{
    uint32_t sr = cpu->cop0[PSX_COP0_SR];
    cpu->cop0[8] = address;
    cpu->cop0[PSX_COP0_EPC] = pc;
    // Pushes the three-level mode and interrupt stack in the low six bits and clears the newest
    // pair, which enters kernel mode with interrupts off. Low bits of 0x03 become 0x0C; RFE in
    // exec_cop0 shifts them back.
    cpu->cop0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu);
    cpu->cop0[PSX_COP0_CAUSE] = (cpu->cop0[PSX_COP0_CAUSE] & 0x7FFFFF83u) | (code << 2);
    cpu->pc = (sr & PSX_SR_BEV) ? EXC_VECTOR_BEV : EXC_VECTOR;
    return 1;
}

// True for physical addresses below 0x10000, where the kernel lives in RAM, and for the 512 KB
// BIOS ROM. Code elsewhere sees a loaded value at once.
inline int is_delayed_load_pc(uint32_t pc)
{
    uint32_t phys = pc & PHYS_MASK;
    return phys < 0x10000u || (phys >= 0x1FC00000u && phys < 0x1FC80000u);
}

void ld_commit(CPUState* cpu)
{
    if (s_ld.reg != 0)
        cpu->gpr[s_ld.reg] = s_ld.value;
    cpu->gpr[0] = 0;
    s_ld = LoadDelay{0, 0, 0, 0};
}

inline void pgxp_alu(CPUState* cpu, uint32_t w, uint32_t result, uint32_t a, uint32_t b)
{
    if (PSX_UNLIKELY(g_pgxp_active))
        psx_pgxp_alu(cpu, w, result, a, b);
}

// Called before the write itself, so whatever looks at the address during the write finds the pc
// of the store responsible.
inline void store_pc(uint32_t pc) { g_debug_last_store_pc = pc; }

inline void pgxp_store(CPUState* cpu, uint32_t w, uint32_t addr, uint32_t v)
{
    if (PSX_UNLIKELY(g_pgxp_active))
        psx_pgxp_store(cpu, w, addr, v);
}

/* SB, SH and SW: a misaligned address raises the store address error. */
inline int store(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t addr, uint32_t align, PsxWriteFn write,
                 uint32_t value)
{
    // align is the mask of address bits that must be zero: 0 for SB, 1 for SH and 3 for SW. A
    // misaligned store leaves memory unchanged.
    if (addr & align)
        return address_error(cpu, pc, addr, EXC_ADES);
    store_pc(pc);
    write(addr, value);
    // PGXP gets the full source register, not the value already cut to a byte or halfword.
    pgxp_store(cpu, w, addr, cpu->gpr[rt_of(w)]);
    return 0;
}

/* A call (JAL, or JALR linking r31) whose delay slot has run. *exit_code
 * tells how its handling ended (the call/return watch's codes). */
int call_out(CPUState* cpu, uint32_t pc, uint32_t target, int is_jal, uint32_t* next, uint32_t* exit_code)
{
    // In precise mode and in a shadow replay, native code is skipped and the callee is interpreted
    // from cpu->pc.
    if (g_precise_mode || g_ls_replay_active) {
        cpu->pc = target;
        *exit_code = 1;
        return 1;
    }
    const uint32_t ret = pc + 8u;
    // Cleared so that a nonzero cpu->pc after the native call can only mean that the callee
    // stopped early and wants to go on elsewhere.
    cpu->pc = 0;
    const uint32_t sp_before = cpu->gpr[R_SP];
    if (overlay_loader_call_native(cpu, target)) {
        if (g_psx_call_bail || cpu->pc != 0) {
            *exit_code = g_psx_call_bail ? 7u : 8u;
            return 1;
        }
        const uint32_t ra = cpu->gpr[R_RA];
        // A proper return leaves sp as it was and ra pointing behind the delay slot. The compare
        // drops the segment bits, so 0x80010008 matches 0xA0010008. On a mismatch, going on at ret
        // would run the caller with the wrong stack or at the wrong place, so the bail flag is
        // raised and control follows ra.
        if (cpu->gpr[R_SP] != sp_before || ((ra ^ ret) & PHYS_MASK) != 0) {
            g_psx_call_bail = 1;
            g_psx_bail_first++;
            psx_bail_record(ret, sp_before, ra, cpu->gpr[R_SP]);
            cpu->pc = ra;
            *exit_code = 9;
            return 1;
        }
        // The pump needs the resume address in cpu->pc in case it ends the run here. If it
        // doesn't, cpu->pc goes back to 0 and the caller goes on at *next.
        cpu->pc = ret;
        if (dirty_ram_pump_boundary(cpu, ret, 5)) {
            *exit_code = 256u + 10u;
            return 1;
        }
        cpu->pc = 0;
        *next = ret;
        *exit_code = 10;
        return 0;
    }
    const uint32_t phys = target & PHYS_MASK;
    // A target in modified RAM from 0x10000 up is interpreted. JALR goes there straight away,
    // while JAL first checks that the first word looks like an instruction, and otherwise uses the
    // general dispatch below.
    if (phys >= 0x10000u && dirty_ram_is_dirty(phys)) {
        if (!is_jal) {
            cpu->pc = target;
            *exit_code = 14;
            return 1;
        }
        const uint32_t first = interp_fetch_word(cpu, target);
        if (first != 0xFFFFFFFFu && first != 0xFFFFFFFDu && dirty_ram_word_looks_decodable(first)) {
            cpu->pc = target;
            *exit_code = 14;
            return 1;
        }
    }
    const int r = dispatch_nonlocal_call(cpu, target, ret, next);
    *exit_code = g_nl_exit_code;
    if (g_nl_exit_code == 13u)
        *exit_code = r ? 256u + 13u : 13u | (target & 3u);
    return r;
}

/* Widescreen decisions that need a scan of the surrounding function, cached
 * per pc. An entry holds while the code generation and the word at pc are
 * unchanged. */
struct WsDecision {
    // The whole pc is kept because cache slots are shared: 8192 entries span 32 KB of code, so
    // 0x80010000 and 0x80018000 land in the same one and the later store wins.
    uint32_t pc;
    uint32_t gen;
    // Catches a change of the instruction itself even when the generation is the same.
    uint32_t word;
    uint32_t decision;
};
enum : uint32_t { WS_CACHE_SIZE = 8192u, WS_WINDOW_WORDS = 257u, WS_WINDOW_HALF = 512u };
WsDecision s_ws_cull_cache[WS_CACHE_SIZE];
WsDecision s_ws_bltz_cache[WS_CACHE_SIZE];
// One buffer for both cull scans. Each copy overwrites it, so a decision has to be drawn from it
// before the next copy.
uint32_t s_ws_window[WS_WINDOW_WORDS];

/* Copies the RAM words from 512 bytes before pos to `after` bytes past it
 * (at most max of them) into window; returns the count, with the window's
 * start and the index of pos in it. */
uint32_t ws_copy_window_into(uint32_t* window, uint32_t max, uint32_t pos, uint32_t after, uint32_t* start_out,
                             uint32_t* index)
{
    // Near the start of RAM the window is cut short and pos moves within it: pos 0x10000 gives
    // start 0xFE00 and index 128, while pos 0x100 gives start 0 and index 64.
    const uint32_t start = pos > WS_WINDOW_HALF ? pos - WS_WINDOW_HALF : 0u;
    const uint32_t end = pos + after < PSX_RAM_SIZE ? pos + after : PSX_RAM_SIZE;
    uint32_t count = (end - start) / 4u;
    if (count > max)
        count = max;
    for (uint32_t i = 0; i < count; ++i)
        window[i] = ram_word(start + 4u * i);
    *start_out = start;
    *index = (pos - start) / 4u;
    return count;
}

/* Up to 257 words around pos for the cull decisions. */
uint32_t ws_copy_window(uint32_t pos, uint32_t* index)
{
    uint32_t start;
    return ws_copy_window_into(s_ws_window, WS_WINDOW_WORDS, pos, WS_WINDOW_HALF, &start, index);
}

// Returns the slot even on a miss, so that the caller can fill it through ws_store after its scan.
WsDecision* ws_lookup(WsDecision* cache, uint32_t pc, uint32_t word, int* hit)
{
    WsDecision* e = &cache[(pc >> 2) & (WS_CACHE_SIZE - 1u)];
    *hit = e->pc == pc && e->gen == (uint32_t)g_dirty_ram_code_gen && e->word == word;
    return e;
}

void ws_store(WsDecision* e, uint32_t pc, uint32_t word, uint32_t decision)
{
    *e = WsDecision{pc, (uint32_t)g_dirty_ram_code_gen, word, decision};
}

// Says whether the BLTZ at pc is a screen-edge test: the surrounding code must contain a screen
// cull and this branch must be part of one. An address outside RAM gets a cached 0.
int ws_bltz_cull(uint32_t pc, uint32_t word)
{
    int hit;
    WsDecision* e = ws_lookup(s_ws_bltz_cache, pc, word, &hit);
    if (hit)
        return (int)e->decision;
    const uint32_t pos = pc & PHYS_MASK;
    int decision = 0;
    if (pos < PSX_RAM_SIZE) {
        uint32_t index;
        const uint32_t count = ws_copy_window(pos, &index);
        decision = psx_ws_func_has_screen_cull(s_ws_window, (int32_t)count) &&
                   psx_ws_cull_bltz_at(s_ws_window, (int32_t)count, (int32_t)index);
    }
    ws_store(e, pc, word, (uint32_t)decision);
    return decision;
}

/* ---- the backdrop idiom ----
 * The game divides a position by 80 (a multiply by 0x66666667 and a shift)
 * before it offsets the backdrop's edges; the add that applies the offset
 * and the move beside it are rewritten with the widescreen backdrop value.
 * The window reaches 516 bytes past the pc so that the tail of a division
 * just before the pc stays in view. */
enum : uint32_t { WS_BD_WINDOW_WORDS = 258u, WS_BD_AFTER = 516u, WS_BD_RECORDS = 32u };
WsDecision s_ws_backdrop_cache[WS_CACHE_SIZE];
uint32_t s_ws_bd_window[WS_BD_WINDOW_WORDS];

inline uint32_t funct_of(uint32_t w) { return w & 63u; }

/* LUI h, 0x6666; ORI h, h, 0x6667 and LH/LHU o, 0x176(...) in the 32 words
 * before the multiply. */
bool bd_pair_loaded(const uint32_t* W, uint32_t m, uint32_t h, uint32_t o)
{
    bool lui = false, ori = false, load = false;
    for (uint32_t i = m > 32u ? m - 32u : 0u; i < m; ++i) {
        const uint32_t w = W[i], op = w >> 26, imm = w & 0xFFFFu;
        lui |= op == 15u && rt_of(w) == h && imm == 0x6666u;
        ori |= op == 13u && rs_of(w) == h && rt_of(w) == h && imm == 0x6667u;
        load |= (op == 33u || op == 37u) && rt_of(w) == o && imm == 0x176u;
    }
    return lui && ori && load;
}

struct BdRecord {
    uint32_t addr;
    int32_t kind;
    int32_t amount;
};

/* Records the move and the add of the idiom whose MULT is W[m] with the
 * register pair (h, o); false when they are not there. */
bool bd_scan_pair(const uint32_t* W, uint32_t count, uint32_t base, uint32_t m, BdRecord* rec, uint32_t* nrec)
{
    // Searches at most 16 words past the MULT, and not beyond the last word of the window.
    const uint32_t fwd_end = m + 16u < count - 1u ? m + 16u : count - 1u;
    // 32 is no register number, so t stays unmatched until an MFHI has been seen.
    uint32_t t = 32u, sra = 0, v = 0;
    for (uint32_t i = m + 1u; i <= fwd_end; ++i) {
        const uint32_t w = W[i], op = w >> 26, fn = funct_of(w);
        if (op == 0 && fn == 16u) {
            t = rd_of(w);
        } else if ((op >= 1u && op <= 7u) || (op == 0 && (fn == 8u || fn == 9u))) {
            // The high word of the product is 0.4 times the position, and a shift by 5 makes that
            // 1/80: 800 gives 320 and then 10.
            break;
        } else if (t != 32u && op == 0 && fn == 3u && rt_of(w) == t && ((w >> 6) & 31u) == 5u) {
            sra = i;
            v = rd_of(w);
            break;
        }
    }
    // Zero can stand for "not found" because the search starts at m + 1. A shift on the last
    // searched word is turned down too.
    if (sra == 0 || sra == fwd_end)
        return false;
    const uint32_t tail_end = count < sra + 9u ? count : sra + 9u;
    bool moved = false, added = false;
    uint32_t E = 0, F = 0, D = 0;
    int32_t amount = 0;
    for (uint32_t i = sra + 1u; i < tail_end && !(moved && added); ++i) {
        const uint32_t w = W[i], op = w >> 26, fn = funct_of(w), rs = rs_of(w), rt = rt_of(w);
        // A move is an ADDU or OR with r0 as exactly one source and the quotient as the other. F
        // keeps the copy's register, because the add may work on the copy instead of the original.
        if (!moved && op == 0 && (fn == 33u || fn == 37u) && ((rs == 0) != (rt == 0)) && (rs == 0 ? rt : rs) == v) {
            moved = true;
            E = base + 4u * i;
            F = rd_of(w);
        } else if (op == 0 && fn == 33u && rs != 0 && rt != 0 && (rs == v || rt == v)) {
            v = rd_of(w);
        } else if (op == 0 && fn == 35u && (rs == v || rt == v)) {
            v = rd_of(w);
        } else if (!added && (op == 8u || op == 9u) && (rs == v || (moved && rs == F))) {
            added = true;
            D = base + 4u * i;
            amount = (int32_t)(int16_t)(w & 0xFFFFu);
        }
    }
    if (!moved || !added || amount == 0)
        return false;
    const int32_t mag = amount < 0 ? -amount : amount;
    // The move and the add get opposite kinds, and the sign of the offset decides which gets
    // which. With an offset of -320 the move is kind 2 and the add kind 1, both with amount 320;
    // with +320 the kinds swap.
    const BdRecord both[2] = {{E, amount < 1 ? 2 : 1, mag}, {D, amount < 1 ? 1 : 2, mag}};
    for (const BdRecord& r : both) {
        bool known = false;
        // An address already recorded keeps its first entry, and once all 32 records are taken
        // further ones are dropped.
        for (uint32_t k = 0; k < *nrec && !known; ++k)
            known = rec[k].addr == r.addr;
        if (!known && *nrec < WS_BD_RECORDS)
            rec[(*nrec)++] = r;
    }
    return true;
}

// Scans every MULT in the window and then looks up target among the recorded instructions. Returns
// its kind, 1 or 2, and 0 when no idiom covers it; amount is written only on a match and may be
// null.
int32_t backdrop_kind_in(const uint32_t* W, uint32_t count, uint32_t base, uint32_t target, int32_t* amount)
{
    BdRecord rec[WS_BD_RECORDS];
    uint32_t nrec = 0;
    for (uint32_t m = 0; m < count; ++m) {
        const uint32_t w = W[m], rs = rs_of(w), rt = rt_of(w);
        if ((w >> 26) != 0 || funct_of(w) != 0x18u || rs == rt)
            continue;
        // Either operand of the MULT may hold the constant, so the swapped order is tried when the
        // first one fails.
        if (!(bd_pair_loaded(W, m, rs, rt) && bd_scan_pair(W, count, base, m, rec, &nrec)))
            (void)(bd_pair_loaded(W, m, rt, rs) && bd_scan_pair(W, count, base, m, rec, &nrec));
    }
    for (uint32_t k = 0; k < nrec; ++k) {
        if (rec[k].addr == target) {
            if (amount)
                *amount = rec[k].amount;
            return rec[k].kind;
        }
    }
    return 0;
}

/* Applies the backdrop value to an ADDU, OR, ADDI or ADDIU the idiom
 * covers; 1 when the instruction was replaced. */
__attribute__((noinline)) int ws_backdrop_apply(CPUState* cpu, uint32_t pc, uint32_t w)
{
    const uint32_t pos = pc & PHYS_MASK;
    if (pos >= PSX_RAM_SIZE)
        return 0;
    int hit;
    WsDecision* e = ws_lookup(s_ws_backdrop_cache, pc, w, &hit);
    if (!hit) {
        uint32_t start, index;
        const uint32_t count =
            ws_copy_window_into(s_ws_bd_window, WS_BD_WINDOW_WORDS, pos, WS_BD_AFTER, &start, &index);
        int32_t amount = 0;
        // This call takes no buffer: it reads s_ws_bd_window, so it must directly follow the copy
        // that filled it.
        const int32_t kind = psx_ws_backdrop_kind_at((int32_t)count, start, pos, &amount);
        // The kind sits in the low byte and the amount in the upper half: kind 2 with 320 is
        // stored as 0x01400002. The amount is a magnitude of at most 32768, so it fits in 16 bits.
        ws_store(e, pc, w, (uint32_t)kind | ((uint32_t)amount << 16));
    }
    const int32_t kind = (int32_t)(e->decision & 0xFFu);
    const int32_t amount = (int32_t)(e->decision >> 16);
    if (kind == 0)
        return 0;
    uint32_t* g = cpu->gpr;
    const uint32_t op = w >> 26;
    uint32_t operand, dest;
    if (op == 0) {
        // For a move, one source is r0, and this picks the other. For the immediate form below,
        // the operand is the sum the original instruction would have produced.
        operand = rt_of(w) != 0 ? g[rt_of(w)] : g[rs_of(w)];
        dest = rd_of(w);
    } else {
        operand = g[rs_of(w)] + simm(w);
        dest = rt_of(w);
    }
    g_ws_bd_from_interp = 1;
    const int32_t result = psx_ws_backdrop_value((int32_t)operand, kind == 2, amount);
    set_reg(cpu, dest, (uint32_t)result);

    // Read after the destination is written, so a result that lands in one of these registers is
    // the value used here.
    const uint32_t s0 = g[16], s4 = g[20];
    const int32_t n = (int32_t)(int16_t)(g[23] & 0xFFFFu);
    // Both start at zero, which is what the note below reports if a peek writes nothing. The upper
    // half of the first word is the halfword at 0x1F800176, with the same 0x176 offset that
    // bd_pair_loaded looks for.
    uint32_t cam = 0, byte_word = 0;
    (void)psx_guest_peek_word(0x1F800174u, &cam);
    (void)psx_guest_peek_word(s0 + 3u, &byte_word);
    const int32_t byte = (int32_t)((byte_word >> (((s0 + 3u) & 3u) * 8u)) & 0xFFu);
    psx_ws_backdrop_ring_note((int32_t)pc, kind, amount, (int32_t)operand, result, n, (int32_t)(cam >> 16), byte,
                              (int32_t)s4, (int32_t)s0);
    // Limits the table lookup to plausible indexes. With n = 4 the span is the word at s4 + 16,
    // and the published range runs from s4 to s4 + span + 1024.
    if (n >= 1 && n <= 256) {
        uint32_t span = 0;
        (void)psx_guest_peek_word(s4 + 4u * (uint32_t)n, &span);
        g_ws_backdrop_lo = s4;
        g_ws_backdrop_hi = s4 + span + 1024u;
    }
    return 1;
}

inline int backdrop_on(void) { return psx_ws_backdrop_preload(); }

/* The automatic cull test of SLTI and SLTIU. */
inline int ws_auto_cull(uint32_t pc, uint32_t imm16)
{
    // The cheap tests come first, because ws_cull_site may have to copy and scan a window of code.
    return psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm((int32_t)imm16) && ws_cull_site(pc);
}

/* Comparisons at configured sites; plain is the unwidened result. */
uint32_t ws_slt(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t plain, int with_cone)
{
    int32_t v = (int32_t)plain;
    if (with_cone && psx_ws_aspect_cone_site(cpu, pc, w, (int32_t)plain, &v))
        return (uint32_t)v;
    if (psx_ws_cull_keep_site(pc, w, (int32_t)plain, &v))
        return (uint32_t)v;
    return plain;
}

// Tries the site kinds in a fixed order and lets the first match decide. A pc listed under two
// kinds therefore gets the earlier one, and the automatic test comes last.
uint32_t ws_slti(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t a)
{
    const uint32_t imm16 = w & 0xFFFFu;
    const uint32_t plain = (int32_t)a < (int32_t)simm(w) ? 1u : 0u;
    int32_t v = (int32_t)plain;
    if (psx_ws_aspect_cone_site(cpu, pc, w, (int32_t)plain, &v) || psx_ws_cull_keep_site(pc, w, (int32_t)plain, &v))
        return (uint32_t)v;
    if (psx_ws_is_cull_depth_site(pc))
        return (int32_t)a < psx_ws_depth_bound((int32_t)simm(w)) ? 1u : 0u;
    if (psx_ws_is_cull_slti_lower_site(pc))
        return (uint32_t)psx_ws_cull_slti_lower((int32_t)a, (int32_t)w);
    if (psx_ws_is_cull_slti_site(pc) || ws_auto_cull(pc, imm16))
        return (uint32_t)psx_ws_cull_slti((int32_t)a, (int32_t)imm16);
    return plain;
}

uint32_t ws_sltiu(uint32_t pc, uint32_t w, uint32_t a)
{
    const uint32_t imm16 = w & 0xFFFFu;
    const uint32_t plain = a < simm(w) ? 1u : 0u;
    int32_t v = (int32_t)plain;
    if (psx_ws_cull_keep_site(pc, w, (int32_t)plain, &v))
        return (uint32_t)v;
    if (psx_ws_is_cull_depth_site(pc))
        return a < (uint32_t)psx_ws_depth_bound((int32_t)simm(w)) ? 1u : 0u;
    if (psx_ws_is_cull_vxrange_site(pc))
        return (uint32_t)psx_ws_cull_vxrange((int32_t)a, (int32_t)imm16);
    // Works together with the bias in ws_addi, which adds one margin to the value. With a bound of
    // 320 and a margin of 40, the test becomes x + 40 < 400, which accepts -40 to 359 and so
    // widens both sides equally.
    if (psx_ws_is_cull_range_site(pc))
        return a < simm(w) + 2u * (uint32_t)psx_ws_activation_margin() ? 1u : 0u;
    if (ws_auto_cull(pc, imm16))
        return (uint32_t)psx_ws_cull_sltiu((int32_t)a, (int32_t)imm16);
    return plain;
}

uint32_t ws_addi(uint32_t pc, uint32_t w, uint32_t a)
{
    int32_t v;
    // An angle site replaces the whole result, so neither the immediate nor the margin is applied
    // to it.
    if (psx_ws_angle_site(pc, w, &v))
        return (uint32_t)v;
    uint32_t r = a + simm(w);
    if (psx_ws_is_cull_bias_site(pc))
        r += (uint32_t)psx_ws_activation_margin();
    return r;
}

uint32_t ws_loaded_word(uint32_t pc, uint32_t v)
{
    if (psx_ws_is_cull_plane_nx_site(pc))
        return (uint32_t)psx_ws_plane_nx((int32_t)v);
    if (psx_ws_is_cull_xclip_load_site(pc))
        return (uint32_t)psx_ws_xclip_bound((int32_t)v);
    return v;
}

// Shared end of the conditional branches. The condition is already evaluated when the delay slot
// runs, so a slot that changes the compared registers can't alter the outcome.
inline int branch(CPUState* cpu, uint32_t pc, uint32_t w, int taken)
{
    exec_delay_slot(cpu, pc + 4u);
    // The offset counts words from the delay slot: at pc 0x80010000 an offset of 0xFFFF is -4
    // bytes and leads back to 0x80010000.
    cpu->pc = taken ? pc + 4u + (simm(w) << 2) : pc + 8u;
    return 1;
}

// Executes the register forms of opcode 0. Cases that break share the register write and PGXP note
// at the end, multiply and divide leave through muldiv_done, and the rest return by themselves.
__attribute__((always_inline)) inline int exec_special(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* next)
{
    uint32_t* g = cpu->gpr;
    const uint32_t rs = rs_of(w), rt = rt_of(w), rd = rd_of(w), sa = (w >> 6) & 31u;
    // Both sources are read before anything is written, so rd may be the same register as rs or
    // rt, and a jump target survives its delay slot.
    const uint32_t a = g[rs], b = g[rt];
    uint32_t r;
    switch (w & 63u) {
    case 0: r = b << sa; break;
    case 2: r = b >> sa; break;
    case 3: r = (uint32_t)((int32_t)b >> sa); break;
    case 4: r = b << (a & 31u); break;
    case 6: r = b >> (a & 31u); break;
    case 7: r = (uint32_t)((int32_t)b >> (a & 31u)); break;
    case 8: { /* JR */
        if (a & 3u)
            return address_error(cpu, pc, a, EXC_ADEL);
        exec_delay_slot(cpu, pc + 4u);
        cpu->pc = a;
        return 1;
    }
    case 9: { /* JALR */
        if (a & 3u)
            return address_error(cpu, pc, a, EXC_ADEL);
        // The link is written before the delay slot runs, so the slot sees the new value, as it
        // does on the hardware.
        set_reg(cpu, rd, pc + 8u);
        exec_delay_slot(cpu, pc + 4u);
        const uint64_t watch = PSX_UNLIKELY(g_callret_lo < g_callret_hi) ? callret_open(cpu, pc, a) : 0;
        uint32_t code = 14;
        int r = 1;
        // Linking through r31 is treated as a call. With any other link register the jump just
        // moves cpu->pc to the target.
        if (rd == R_RA)
            r = call_out(cpu, pc, a, 0, next, &code);
        else
            cpu->pc = a;
        if (PSX_UNLIKELY(watch != 0))
            callret_end(watch, cpu, code);
        return r;
    }
    case 12: /* SYSCALL */
        // Replayed code already ran for real: a second kernel call would
        // switch threads or halt again.
        if (g_ls_replay_active)
            return unsupported(cpu, pc, w, "SYSCALL in replay");
        // The handler starts with the SYSCALL's own address in cpu->pc. If it leaves 0 there,
        // execution goes on at *next; any other value is where control moves.
        cpu->pc = pc;
        psx_syscall(cpu);
        return cpu->pc != 0 ? 1 : 0;
    case 13:
        if (g_ls_replay_active)
            return unsupported(cpu, pc, w, "BREAK in replay");
        psx_break(cpu, (w >> 6) & 0xFFFFFu, pc);
    case 15: return 0; /* SYNC */
    case 16:
    case 18: { /* MFHI, MFLO */
        // HI and LO may still belong to a multiply or divide in progress, so the remaining latency
        // is charged before they are read.
        psx_muldiv_stall(cpu);
        // Bit 1 of the function code picks the register: 16 and 17 use HI, 18 and 19 use LO.
        const uint32_t v = (w & 2u) ? cpu->lo : cpu->hi;
        set_reg(cpu, rd, v);
        pgxp_alu(cpu, w, v, v, 0);
        return 0;
    }
    case 17:
    case 19: /* MTHI, MTLO */
        *((w & 2u) ? &cpu->lo : &cpu->hi) = a;
        pgxp_alu(cpu, w, a, a, 0);
        return 0;
    case 24: {
        int64_t p = (int64_t)(int32_t)a * (int64_t)(int32_t)b;
        cpu->hi = (uint32_t)((uint64_t)p >> 32);
        cpu->lo = (uint32_t)p;
        psx_muldiv_set(cpu, psx_mult_latency_s((int32_t)a));
        goto muldiv_done;
    }
    case 25: {
        uint64_t p = (uint64_t)a * b;
        cpu->hi = (uint32_t)(p >> 32);
        cpu->lo = (uint32_t)p;
        psx_muldiv_set(cpu, psx_mult_latency_u(a));
        goto muldiv_done;
    }
    case 26: {
        const int32_t n = (int32_t)a, d = (int32_t)b;
        // The CPU doesn't trap on a zero divisor. HI gets the dividend and LO gets -1, or 1 for a
        // negative dividend: -7 / 0 gives HI -7 and LO 1.
        if (d == 0) {
            cpu->hi = a;
            cpu->lo = n < 0 ? 1u : 0xFFFFFFFFu;
        } else if (a == 0x80000000u && d == -1) {
            cpu->hi = 0;
            cpu->lo = 0x80000000u;
        } else {
            cpu->hi = (uint32_t)(n % d);
            cpu->lo = (uint32_t)(n / d);
        }
        psx_muldiv_set(cpu, DIV_LATENCY);
        goto muldiv_done;
    }
    case 27:
        if (b == 0) {
            cpu->hi = a;
            cpu->lo = 0xFFFFFFFFu;
        } else {
            cpu->hi = a % b;
            cpu->lo = a / b;
        }
        psx_muldiv_set(cpu, DIV_LATENCY);
        goto muldiv_done;
    case 33:
        if (PSX_UNLIKELY(backdrop_on()) && ws_backdrop_apply(cpu, pc, w))
            return 0;
        r = a + b;
        break;
    case 32: r = a + b; break;
    case 34:
    case 35:
        r = a - b;
        // With rs as r0 this is a negation, used for the left edge of a bound. With a margin of 40
        // and b of 160 the result is -200 instead of -160.
        if (PSX_UNLIKELY(g_ws_margin_live) && rs == 0 && psx_ws_is_cull_negsub_site(pc))
            r = (uint32_t)-psx_ws_x_margin() - b;
        break;
    case 36: set_reg(cpu, rd, a & b); return 0;
    case 37:
        if (PSX_UNLIKELY(backdrop_on()) && ws_backdrop_apply(cpu, pc, w))
            return 0;
        r = a | b;
        break;
    case 38: set_reg(cpu, rd, a ^ b); return 0;
    case 39: set_reg(cpu, rd, ~(a | b)); return 0;
    case 42:
        r = (int32_t)a < (int32_t)b ? 1u : 0u;
        if (PSX_UNLIKELY(g_ws_margin_live))
            r = ws_slt(cpu, pc, w, r, 1);
        set_reg(cpu, rd, r);
        return 0;
    case 43:
        r = a < b ? 1u : 0u;
        if (PSX_UNLIKELY(g_ws_margin_live))
            r = ws_slt(cpu, pc, w, r, 0);
        set_reg(cpu, rd, r);
        return 0;
    default: return unsupported(cpu, pc, w, "SPECIAL funct");
    }
    set_reg(cpu, rd, r);
    pgxp_alu(cpu, w, r, a, b);
    return 0;
muldiv_done:
    if (PSX_UNLIKELY(g_pgxp_active))
        psx_pgxp_muldiv(cpu, w, cpu->hi, cpu->lo);
    return 0;
}

int exec_cop0(CPUState* cpu, uint32_t pc, uint32_t w)
{
    const uint32_t rs = rs_of(w), rt = rt_of(w), rd = rd_of(w);
    switch (rs) {
    case 0:
    case 2:
        set_reg(cpu, rt, cpu->cop0[rd]);
        // Registers the move as a load with zero latency. It gets promoted by the next credit_step
        // and gives no credit.
        cpu->pending_load_reg = (uint8_t)rt;
        cpu->pending_load_latency = 0;
        return 0;
    case 4:
    case 6: {
        const uint32_t v = cpu->gpr[rt];
        // Only the two software interrupt bits of Cause, 8 and 9, can be written; the others keep
        // their state.
        if (rd == PSX_COP0_CAUSE)
            cpu->cop0[rd] = (cpu->cop0[rd] & ~0x300u) | (v & 0x300u);
        else
            cpu->cop0[rd] = v;
        if (rd != PSX_COP0_SR && rd != PSX_COP0_CAUSE)
            return 0;
        const uint32_t sr = cpu->cop0[PSX_COP0_SR];
        // The write may have just released a software interrupt. It is delivered now if one is
        // both pending and unmasked in bits 8 and 9 and interrupts are enabled in SR.
        if ((((sr >> 8) & (cpu->cop0[PSX_COP0_CAUSE] >> 8) & 3u) == 0) || !(sr & PSX_SR_IEC))
            return 0;
        if (g_ls_replay_active)
            return unsupported(cpu, pc, w, "software interrupt in replay");
        const uint32_t resume = pc + 4u;
        cpu->pc = resume;
        // The instruction is complete, so the interrupt must return behind it. The global holds
        // that address just for the length of the call, and a cpu->pc that differs afterwards
        // shows that control moved.
        g_dirty_safe_resume_pc = resume;
        psx_check_interrupts(cpu);
        g_dirty_safe_resume_pc = 0;
        if (cpu->pc != resume)
            return 1;
        cpu->pc = 0;
        return 0;
    }
    case 16:
        if ((w & 63u) == 16u) {
            const uint32_t sr = cpu->cop0[PSX_COP0_SR];
            // RFE pops the mode stack: low bits 0x0C become 0x03. Bits 4 and 5 stay as they are.
            cpu->cop0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
            psx_rfe_mark_escape();
            return 0;
        }
        break;
    default:
        break;
    }
    return unsupported(cpu, pc, w, "COP0 op");
}

int exec_cop2(CPUState* cpu, uint32_t pc, uint32_t w)
{
    // Bit 25 marks a GTE command, whose low 25 bits are passed on. Without it, rs selects a
    // register move, and rd names the GTE register.
    if (w & (1u << 25)) {
        gte_execute(cpu, w & 0x1FFFFFFu);
        return 0;
    }
    const uint32_t rt = rt_of(w), rd = rd_of(w);
    uint32_t v;
    switch (rs_of(w)) {
    case 0:
        psx_gte_read(cpu, rt);
        v = gte_read_data(cpu, rd);
        set_reg(cpu, rt, v);
        break;
    case 2:
        psx_gte_read(cpu, rt);
        v = gte_read_ctrl(cpu, rd);
        set_reg(cpu, rt, v);
        break;
    case 4:
        psx_gte_stall(cpu);
        v = cpu->gpr[rt];
        gte_write_data(cpu, rd, v);
        break;
    case 6:
        psx_gte_stall(cpu);
        v = cpu->gpr[rt];
        gte_write_ctrl(cpu, rd, v);
        break;
    default:
        return unsupported(cpu, pc, w, "COP2 op");
    }
    if (PSX_UNLIKELY(g_pgxp_active))
        psx_pgxp_cop2(cpu, w, v, rd);
    return 0;
}

inline void pgxp_load(CPUState* cpu, uint32_t w, uint32_t addr, uint32_t v)
{
    if (PSX_UNLIKELY(g_pgxp_active))
        psx_pgxp_load(cpu, w, addr, v);
}

} // namespace

uint32_t interp_fetch_word(CPUState* cpu, uint32_t pc) { return fetch_word(cpu, pc); }

// Loads an aligned word and does its timing. The slow function takes over both jobs when
// needs_slow_load says so; otherwise timing is skipped entirely when the load delay setting is
// off.
uint32_t psx_cyc_load_word(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t use_mask)
{
    if (needs_slow_load(address))
        return psx_cyc_load_word_slow(cpu, address, rt, use_mask);
    if (load_delay_on())
        fast_load_timing(cpu, rt, use_mask);
    return ram_word(address);
}

// Tells code from data by the opcode fields alone, with one bit per accepted value. A yes doesn't
// promise that exec_body can run the word: primary opcode 48 passes here and is refused there. A
// zero word is a NOP and passes.
int32_t dirty_ram_word_looks_decodable(uint32_t w)
{
    const uint32_t op = w >> 26;
    if (op == 0) {
        const uint32_t f = w & 63u;
        /* 0 2 3 4 6 7 8 9 12 13 16-19 24-27 32-39 42 43 */
        const uint64_t ok = 0xDDull | (3ull << 8) | (3ull << 12) | (0xFull << 16) | (0xFull << 24) |
                            (0xFFull << 32) | (3ull << 42);
        return (int32_t)((ok >> f) & 1u);
    }
    if (op == 1) {
        const uint32_t rt = rt_of(w);
        return rt == 0 || rt == 1 || rt == 16 || rt == 17;
    }
    /* 2-16 18 32-38 40-43 46 48 50 56 58 */
    const uint64_t ok = (0x7FFFull << 2) | (1ull << 18) | (0x7Full << 32) | (0xFull << 40) | (1ull << 46) |
                        (1ull << 48) | (1ull << 50) | (1ull << 56) | (1ull << 58);
    return (int32_t)((ok >> op) & 1u);
}

// Delivers a load still in flight, for a caller about to use the registers outside the
// interpreter. Returns the register number or 0 for nothing pending; the two can't be confused,
// because loads to r0 are not delayed.
uint32_t dirty_ram_ld_delay_flush(uint32_t* gpr)
{
    if (!s_ld.armed)
        return 0;
    const uint32_t r = s_ld.reg;
    if (r != 0)
        gpr[r] = s_ld.value;
    gpr[0] = 0;
    s_ld = LoadDelay{0, 0, 0, 0};
    return r;
}

// Drops the value in flight, so its register keeps the old contents.
void dirty_ram_ld_delay_discard(void) { s_ld = LoadDelay{0, 0, 0, 0}; }

void exec_delay_slot(CPUState* cpu, uint32_t pc)
{
    const uint32_t w = interp_fetch_word(cpu, pc);
    const uint32_t op = w >> 26;
    // A jump or branch in a delay slot is latched and not executed. This also keeps the recursion
    // to one level, since a slot can't run a slot of its own.
    if ((op >= 1 && op <= 7) || (op == 0 && ((w & 63u) == 8u || (w & 63u) == 9u))) {
        latch_unsupported(pc, w, "control-transfer in delay slot");
        return;
    }
    uint32_t ignored;
    // Goes through exec_one_fetched so that a load still in flight ages by this instruction too.
    // The slot's successor address is ignored because the branch sets the destination.
    exec_one_fetched(cpu, pc, w, &ignored);
    g_dirty_ram_insns_run++;
}

// Adds the load delay around exec_body. A load in step 1 leaves its register old and arms the
// slot, step 2 still reads the old value and sets the age to 1, and step 3 commits the new value
// before it executes.
int32_t exec_one_fetched(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* next)
{
    const uint32_t op = w >> 26;
    if (PSX_UNLIKELY(s_ld.armed)) {
        if (s_ld.age != 0) {
            ld_commit(cpu);
        } else if ((op == 0x22u || op == 0x26u) && rt_of(w) == s_ld.reg) {
            /* LWL/LWR merge with the value still in flight. */
            cpu->gpr[s_ld.reg] = s_ld.value;
            cpu->gpr[0] = 0;
            s_ld = LoadDelay{0, 0, 0, 0};
        } else {
            s_ld.age = 1;
        }
    }
    const uint32_t rt = rt_of(w);
    // Only opcodes 32 to 38 with a real destination in kernel or BIOS code need the wrapping
    // below.
    if (PSX_LIKELY(op < 32u || op > 38u || rt == 0 || !is_delayed_load_pc(pc)))
        return exec_one_fetched_inner(cpu, pc, w, next);

    // The load is executed normally, then its result is taken out of the register again and kept
    // in s_ld. A load that raised an address error changes nothing and so arms nothing.
    const uint32_t old = cpu->gpr[rt];
    const int32_t r = exec_one_fetched_inner(cpu, pc, w, next);
    const uint32_t fresh = cpu->gpr[rt];
    if (fresh != old) {
        // An older load to another register is due now, since the slot holds one value. For the
        // same register, the new load replaces it.
        if (s_ld.armed && s_ld.reg != rt)
            ld_commit(cpu);
        cpu->gpr[rt] = old;
        s_ld = LoadDelay{1, 0, rt, fresh};
    }
    return r;
}

namespace {

__attribute__((always_inline)) inline int32_t exec_body(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* next)
{
    // True for an aligned pc in the first 2 MB of any segment. The bitmaps have a bit per
    // instruction and per 4 KB page: 0x80010084 sets bit 1 of word 0x201, and bit 16 of page word
    // 0. The test keeps repeated instructions down to one read.
    if ((pc & 0x1FE00003u) == 0) {
        const uint32_t idx = (pc & RAM_MASK) >> 7;
        const uint32_t bit = 1u << ((pc >> 2) & 31u);
        if (!(g_dirty_ram_exec_pc_bitmap[idx] & bit)) {
            g_dirty_ram_exec_pc_bitmap[idx] |= bit;
            g_dirty_ram_exec_page_bitmap[(pc & RAM_MASK) >> 17] |= 1u << ((pc >> 12) & 31u);
        }
    }
    *next = pc + 4u;
    if (!g_ls_replay_active) {
        // Negative sends every fetch to the general function and zero skips the cache. When
        // positive, a tag that equals the pc is a hit and costs no call; the 1024 tags cover 4 KB
        // of code.
        const int32_t ic = g_psx_icache_active;
        if (ic < 0)
            psx_icache_fetch(cpu, pc);
        else if (ic > 0 && g_psx_icache_tv[(pc >> 2) & 0x3FFu] != pc)
            psx_icache_fetch_miss(cpu, pc);
    }

    const uint32_t op = w >> 26;
    // Opcodes 32 to 38 are left out because their load functions do this bookkeeping themselves;
    // doing it here as well would charge the step twice.
    if (op < 32u || op > 38u)
        credit_step(cpu, reg_mask(w));

    uint32_t* g = cpu->gpr;
    const uint32_t rs = rs_of(w), rt = rt_of(w);
    const uint32_t a = g[rs];
    uint32_t r;
    switch (op) {
    case 0: return exec_special(cpu, pc, w, next);
    case 1: {
        const uint32_t kind = rt;
        if (kind != 0 && kind != 1 && kind != 16 && kind != 17)
            return unsupported(cpu, pc, w, "REGIMM rt");
        // Bit 0 of the rt field chooses between less than zero and its opposite, and bit 4 asks
        // for the link.
        int taken = (kind & 1u) ? (int32_t)a >= 0 : (int32_t)a < 0;
        if (PSX_UNLIKELY(g_ws_margin_live) && kind == 0 && psx_ws_auto_cull_on() && ws_bltz_cull(pc, w))
            taken = psx_ws_cull_bltz((int32_t)a) != 0;
        // The link is written whether or not the branch is taken. The condition was computed
        // first, so rs may be r31.
        if (kind & 16u)
            set_reg(cpu, R_RA, pc + 8u);
        return branch(cpu, pc, w, taken);
    }
    case 2:
        exec_delay_slot(cpu, pc + 4u);
        // The target keeps the top four bits of the delay slot's address: word 0x08004000 at
        // 0x80010000 gives 0x80010000.
        cpu->pc = ((w << 2) & 0x0FFFFFFCu) | ((pc + 4u) & 0xF0000000u);
        return 1;
    case 3: {
        const uint32_t target = ((w << 2) & 0x0FFFFFFCu) | ((pc + 4u) & 0xF0000000u);
        set_reg(cpu, R_RA, pc + 8u);
        exec_delay_slot(cpu, pc + 4u);
        uint32_t code;
        return call_out(cpu, pc, target, 1, next, &code);
    }
    case 4: return branch(cpu, pc, w, a == g[rt]);
    case 5: return branch(cpu, pc, w, a != g[rt]);
    case 6: return branch(cpu, pc, w, (int32_t)a <= 0);
    case 7: return branch(cpu, pc, w, (int32_t)a > 0);
    case 8:
    case 9:
        if (PSX_UNLIKELY(backdrop_on()) && ws_backdrop_apply(cpu, pc, w))
            return 0;
        r = PSX_UNLIKELY(g_ws_margin_live) ? ws_addi(pc, w, a) : a + simm(w);
        set_reg(cpu, rt, r);
        pgxp_alu(cpu, w, r, a, simm(w));
        return 0;
    case 10:
        r = PSX_UNLIKELY(g_ws_margin_live) ? ws_slti(cpu, pc, w, a) : ((int32_t)a < (int32_t)simm(w) ? 1u : 0u);
        set_reg(cpu, rt, r);
        return 0;
    case 11:
        // The immediate is sign-extended first and compared as unsigned, so 0xFFFF stands for
        // 0xFFFFFFFF.
        r = PSX_UNLIKELY(g_ws_margin_live) ? ws_sltiu(pc, w, a) : (a < simm(w) ? 1u : 0u);
        set_reg(cpu, rt, r);
        return 0;
    case 12: set_reg(cpu, rt, a & (w & 0xFFFFu)); return 0;
    case 13:
        r = a | (w & 0xFFFFu);
        set_reg(cpu, rt, r);
        pgxp_alu(cpu, w, r, a, w & 0xFFFFu);
        return 0;
    case 14: set_reg(cpu, rt, a ^ (w & 0xFFFFu)); return 0;
    case 15:
        r = w << 16;
        if (PSX_UNLIKELY(g_ws_margin_live) && psx_ws_is_signed_x_bound_site(pc, w))
            r = (uint32_t)psx_ws_player_x_bound((int32_t)r);
        set_reg(cpu, rt, r);
        pgxp_alu(cpu, w, r, 0, r);
        return 0;
    case 16: return exec_cop0(cpu, pc, w);
    case 18: return exec_cop2(cpu, pc, w);
    case 32:
    case 36: {
        const uint32_t addr = a + simm(w);
        uint32_t v = psx_cyc_load_byte(cpu, addr, rt, 1u << rs);
        v = op == 32 ? (uint32_t)(int32_t)(int8_t)v : (v & 0xFFu);
        set_reg(cpu, rt, v);
        pgxp_load(cpu, w, addr, v);
        return 0;
    }
    case 33:
    case 37: {
        const uint32_t addr = a + simm(w);
        if (addr & 1u)
            return address_error(cpu, pc, addr, EXC_ADEL);
        uint32_t v = cyc_load_half(cpu, addr, rt, 1u << rs);
        v = op == 33 ? (uint32_t)(int32_t)(int16_t)v : (v & 0xFFFFu);
        set_reg(cpu, rt, v);
        pgxp_load(cpu, w, addr, v);
        return 0;
    }
    case 35: {
        const uint32_t addr = a + simm(w);
        if (addr & 3u)
            return address_error(cpu, pc, addr, EXC_ADEL);
        uint32_t v = psx_cyc_load_word(cpu, addr, rt, 1u << rs);
        if (PSX_UNLIKELY(g_ws_margin_live))
            v = ws_loaded_word(pc, v);
        set_reg(cpu, rt, v);
        pgxp_load(cpu, w, addr, v);
        return 0;
    }
    case 34:
    case 38: {
        const uint32_t addr = a + simm(w);
        // An unaligned load reads the aligned word and merges part of it into rt. With addr & 3
        // equal to 1, LWL keeps the low 16 bits of rt and puts mem << 16 above them, while LWR
        // keeps the top byte and puts mem >> 8 below it.
        const uint32_t mem = psx_cyc_load_word(cpu, addr & ~3u, rt, 1u << rs);
        const uint32_t sh = (addr & 3u) * 8u;
        const uint32_t cur = g[rt];
        const uint32_t v = op == 34 ? (cur & (0x00FFFFFFu >> sh)) | (mem << (24u - sh))
                                    : (cur & ~(0xFFFFFFFFu >> sh)) | (mem >> sh);
        set_reg(cpu, rt, v);
        pgxp_load(cpu, w, addr, v);
        return 0;
    }
    case 40: return store(cpu, pc, w, a + simm(w), 0u, cpu->write_byte, g[rt] & 0xFFu);
    case 41: {
        uint32_t v = g[rt];
        if (PSX_UNLIKELY(g_ws_margin_live) && psx_ws_is_backdrop_site(pc))
            v = (uint32_t)psx_ws_backdrop_x((int32_t)v);
        return store(cpu, pc, w, a + simm(w), 1u, cpu->write_half, v & 0xFFFFu);
    }
    case 43: return store(cpu, pc, w, a + simm(w), 3u, cpu->write_word, g[rt]);
    case 42:
    case 46: {
        const uint32_t addr = a + simm(w);
        const uint32_t aligned = addr & ~3u;
        // Stores part of a register by reading the aligned word, merging and writing it back. With
        // addr & 3 equal to 1, SWL replaces the low 16 bits with v >> 16, and SWR replaces the
        // upper 24 bits with v << 8.
        const uint32_t mem = cpu->read_word(aligned);
        const uint32_t sh = (addr & 3u) * 8u;
        const uint32_t v = g[rt];
        const uint32_t merged = op == 42 ? (mem & ~(0xFFFFFFFFu >> (24u - sh))) | (v >> (24u - sh))
                                         : (mem & ~(0xFFFFFFFFu << sh)) | (v << sh);
        store_pc(pc);
        cpu->write_word(aligned, merged);
        pgxp_store(cpu, w, addr, merged);
        return 0;
    }
    case 50: {
        const uint32_t addr = a + simm(w);
        // The GTE must finish its running command before its registers are touched, and that wait
        // comes before the memory access.
        psx_gte_stall(cpu);
        const uint32_t v = psx_cyc_lwc2_read(cpu, addr);
        gte_write_data(cpu, rt, v);
        if (PSX_UNLIKELY(g_pgxp_active))
            psx_pgxp_cop2(cpu, w, v, rt);
        return 0;
    }
    case 58: {
        const uint32_t addr = a + simm(w);
        psx_gte_stall(cpu);
        const uint32_t v = gte_read_data(cpu, rt);
        store_pc(pc);
        cpu->write_word(addr, v);
        // Follows the write, so the precise value is attached to the word that is now in memory.
        gte_precision_store_word(addr, rt);
        if (PSX_UNLIKELY(g_pgxp_active))
            psx_pgxp_cop2(cpu, w, v, rt);
        return 0;
    }
    default: return unsupported(cpu, pc, w, "primary opcode");
    }
}

} // namespace

// An out-of-line copy of exec_body for the delayed path, which calls it from two places;
// interp_exec_at has its own inlined copy.
int32_t exec_one_fetched_inner(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* next)
{
    return exec_body(cpu, pc, w, next);
}

int32_t interp_exec_at(CPUState* cpu, uint32_t pc, uint32_t* next)
{
    const uint32_t w = fetch_word(cpu, pc);
    // Both tests are needed: a load from kernel code may still be in flight when control reaches
    // other code, and it has to be committed there.
    if (PSX_LIKELY(!s_ld.armed && !is_delayed_load_pc(pc)))
        return exec_body(cpu, pc, w, next);
    return exec_one_fetched(cpu, pc, w, next);
}

// Works on the window last copied by ws_backdrop_apply, so count, window_base and target must
// describe that copy. The count is capped at the buffer's size, and zero or less gives 0.
int32_t psx_ws_backdrop_kind_at(int32_t count, uint32_t window_base, uint32_t target, int32_t* amount)
{
    if (count <= 0)
        return 0;
    const uint32_t n = (uint32_t)count < WS_BD_WINDOW_WORDS ? (uint32_t)count : WS_BD_WINDOW_WORDS;
    return backdrop_kind_in(s_ws_bd_window, n, window_base, target, amount);
}

// Says whether the code around pc contains a screen cull. The word is read here because callers
// pass just the pc, and it is part of the cache key. An address outside RAM gives 0 and isn't
// cached.
int32_t ws_cull_site(uint32_t pc)
{
    const uint32_t pos = pc & PHYS_MASK;
    if (pos >= PSX_RAM_SIZE)
        return 0;
    const uint32_t word = ram_word(pos);
    int hit;
    WsDecision* e = ws_lookup(s_ws_cull_cache, pc, word, &hit);
    if (hit)
        return (int32_t)e->decision;
    uint32_t index;
    const uint32_t count = ws_copy_window(pos, &index);
    const int32_t decision = psx_ws_func_has_screen_cull(s_ws_window, (int32_t)count) != 0;
    ws_store(e, pc, word, (uint32_t)decision);
    return decision;
}
