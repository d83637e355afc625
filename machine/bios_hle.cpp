/* BIOS call emulation. DeliverEvent may run a guest event handler, which
 * can be left by a long jump: plain C only. */
#include "machine/bios_hle.h"

#include "diagnostics/fntrace.h"
#include "machine/exceptions.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "overlays/dirty_ram_interp.h"

// Null while both the event functions and the shell skip are off; otherwise psx_bios_hle_configure
// points it at bios_hle_dispatch.
PsxBiosHleHook g_psx_bios_hle_hook = nullptr;

static int32_t s_call_hle_on = 0;
static int32_t s_boot_skip_on = 0;
static int32_t s_shell_skipped = 0;
static HleRingEntry s_ring[PSX_HLE_RING_SIZE];
// Number of entries started since configuration, not a slot: the newest entry is at s_ring_seq -
// 1, masked by the ring size.
static uint64_t s_ring_seq = 0;

enum { R_V0 = 2, R_A0 = 4, R_A1 = 5, R_A2 = 6, R_A3 = 7, R_T1 = 9, R_RA = 31 };

#define EVCB_TABLE_PTR 0xA0000120u
#define EVCB_TABLE_SIZE 0xA0000124u
#define EVCB_SIZE 28u
#define EVCB_MAX_COUNT 4096u
#define EVCB_CLASS 0u
#define EVCB_STATUS 4u
#define EVCB_SPEC 8u
#define EVCB_MODE 12u
#define EVCB_HANDLER 16u
#define EV_STATUS_FREE 0u
#define EV_STATUS_DISABLED 0x1000u
#define EV_STATUS_ENABLED 0x2000u
#define EV_STATUS_READY 0x4000u
#define EV_MODE_CALL 0x1000u
#define EV_MODE_READY 0x2000u
#define EV_HANDLE_BASE 0xF1000000u
#define RING_MATCH_DEPTH 8u
#define EXEC_PHASE_STATIC 3

/* ---- ring ---- */

static uint32_t current_tcb_for_ring(CPUState* cpu)
{
    uint32_t pcb = cpu->read_word(0xA0000108u);
    // The mask ignores the segment bits, so the pointer passes if its physical address is below 2
    // MB. Null or a higher address records 0 as the tcb.
    if (pcb == 0 || (pcb & 0x1FE00000u) != 0)
        return 0;
    return cpu->read_word(0xA0000000u | (pcb & 0x1FFFFFFFu));
}

// Logs one BIOS call. A call equal in every compared field to one of the last eight entries only
// raises that entry's repeat count, so a polling loop does not push older history out of the ring.
static void hle_record(CPUState* cpu, uint32_t vec, uint32_t fn, uint8_t route, uint32_t v0)
{
    uint32_t tcb = current_tcb_for_ring(cpu);
    uint8_t exc = psx_get_in_exception() ? 1 : 0;
    uint64_t now = psx_get_cycle_count();
    uint32_t a0 = cpu->gpr[R_A0], a1 = cpu->gpr[R_A1], a2 = cpu->gpr[R_A2], a3 = cpu->gpr[R_A3];
    uint32_t ra = cpu->gpr[R_RA];
    uint64_t depth = s_ring_seq < RING_MATCH_DEPTH ? s_ring_seq : RING_MATCH_DEPTH;
    for (uint64_t i = 1; i <= depth; ++i) {
        HleRingEntry* e = &s_ring[(s_ring_seq - i) & (PSX_HLE_RING_SIZE - 1u)];
        if (e->vec == vec && e->fn == fn && e->route == route && e->a0 == a0 && e->a1 == a1 && e->a2 == a2 &&
            e->a3 == a3 && e->ra == ra && e->v0 == v0 && e->tcb == tcb && e->exc == exc) {
            e->repeat++;
            // Sequence number and first cycle stay as they were, so cycle to cycle_last spans the
            // whole run of repeats.
            e->cycle_last = now;
            return;
        }
    }
    // Masking works as a modulo only because the ring size is a power of two; entry 16384
    // overwrites slot 0.
    HleRingEntry* e = &s_ring[s_ring_seq & (PSX_HLE_RING_SIZE - 1u)];
    e->seq = s_ring_seq;
    e->cycle = now;
    e->cycle_last = now;
    e->vec = vec;
    e->fn = fn;
    e->a0 = a0;
    e->a1 = a1;
    e->a2 = a2;
    e->a3 = a3;
    e->ra = ra;
    e->v0 = v0;
    e->repeat = 1;
    e->tcb = tcb;
    e->route = route;
    e->exc = exc;
    s_ring_seq++;
}

uint64_t psx_hle_ring_seq(void)
{
    return s_ring_seq;
}

const HleRingEntry* psx_hle_ring_entry(uint64_t seq)
{
    // Rejects entries not yet written and those already overwritten. With s_ring_seq at 20000,
    // 3616 to 19999 can still be read.
    if (seq >= s_ring_seq || s_ring_seq - seq > PSX_HLE_RING_SIZE)
        return nullptr;
    return &s_ring[seq & (PSX_HLE_RING_SIZE - 1u)];
}

/* ---- configuration ---- */

HlePlan* psx_bios_hle_plan(HlePlan* out, const HlePlanInput* in)
{
    if (!out || !in)
        return out;
    out->call_hle = in->bios_hle ? (in->has_deliver_event_anchor != 0) : 0;
    out->warn_no_call_tier = in->bios_hle ? (in->has_deliver_event_anchor == 0) : 0;
    out->boot_skip = 0;
    out->warn_no_boot_skip = 0;
    // fast_boot asks for the skip even when keep_intro is set; bios_hle alone asks for it only
    // without keep_intro. Without an entry pc there is neither a skip nor a warning.
    int considered = in->fast_boot || (in->bios_hle && !in->keep_intro);
    if (considered && in->has_entry_pc) {
        out->boot_skip = in->has_shell_anchor != 0;
        out->warn_no_boot_skip = in->has_shell_anchor == 0;
    }
    return out;
}

void psx_bios_hle_configure(int32_t call_hle, int32_t boot_skip)
{
    // A request takes effect only if the BIOS image supplies the address that feature depends on.
    s_call_hle_on = call_hle && psx_bios_image.deliver_event_ret != 0;
    s_boot_skip_on = boot_skip && psx_bios_image.shell_entry_phys != 0;
    s_shell_skipped = 0;
    /* Configured once per machine start (backend activation, then the
     * plan), before the guest runs: a new machine starts an empty ring. */
    s_ring_seq = 0;
    g_psx_bios_hle_hook = (s_call_hle_on || s_boot_skip_on) ? bios_hle_dispatch : nullptr;
}

int32_t psx_bios_hle_enabled(void) { return s_call_hle_on; }
int32_t psx_bios_hle_boot_skip_enabled(void) { return s_boot_skip_on; }

int32_t psx_bios_hle_boot_turbo_active(void)
{
    return s_boot_skip_on && !fntrace_is_game_started();
}

const char* psx_bios_hle_backend_name(void)
{
    return s_call_hle_on ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}

/* ---- B0 event functions ---- */

static uint32_t block_addr(uint32_t table, uint32_t index)
{
    return table + index * EVCB_SIZE;
}

// Serves every enabled block that matches class and spec, not just the first. Returns the cycle
// cost: 16 blocks give 12 * 16 + 36 = 228.
static uint32_t deliver_event(CPUState* cpu, uint32_t table, uint32_t count)
{
    // Read before the loop because a guest handler called from it may change the argument
    // registers.
    uint32_t cls = cpu->gpr[R_A0];
    uint32_t spec = cpu->gpr[R_A1];
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t b = block_addr(table, i);
        // Only the exact enabled status matches, so an event already marked ready is passed over
        // until function 0x0B resets it.
        if (cpu->read_word(b + EVCB_STATUS) != EV_STATUS_ENABLED || cpu->read_word(b + EVCB_CLASS) != cls ||
            cpu->read_word(b + EVCB_SPEC) != spec)
            continue;
        uint32_t mode = cpu->read_word(b + EVCB_MODE);
        if (mode == EV_MODE_READY) {
            cpu->write_word(b + EVCB_STATUS, EV_STATUS_READY);
        } else if (mode == EV_MODE_CALL) {
            uint32_t handler = cpu->read_word(b + EVCB_HANDLER);
            uint32_t ret = psx_bios_image.deliver_event_ret;
            if (handler != 0 && ret != 0) {
                // The handler must return to ret, so RA is replaced for the call. RA and the
                // execution phase are put back afterwards so the walk goes on as the caller's.
                uint32_t saved_ra = cpu->gpr[R_RA];
                int32_t saved_phase = g_exec_phase;
                cpu->gpr[R_RA] = ret;
                g_exec_phase = EXEC_PHASE_STATIC;
                psx_dispatch_call(cpu, handler, ret);
                cpu->gpr[R_RA] = saved_ra;
                g_exec_phase = saved_phase;
            }
        }
    }
    // Also replaces whatever a handler left in V0.
    cpu->gpr[R_V0] = 0;
    return 12u * count + 36u;
}

// Claims the first free block and returns its index in the handle: block 3 gives 0xF1000003 at a
// cost of 6 * 3 + 46 = 64 cycles. A full table returns 0xFFFFFFFF in V0.
static uint32_t open_event(CPUState* cpu, uint32_t table, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t b = block_addr(table, i);
        if (cpu->read_word(b + EVCB_STATUS) != EV_STATUS_FREE)
            continue;
        cpu->write_word(b + EVCB_CLASS, cpu->gpr[R_A0]);
        cpu->write_word(b + EVCB_SPEC, cpu->gpr[R_A1]);
        cpu->write_word(b + EVCB_MODE, cpu->gpr[R_A2]);
        cpu->write_word(b + EVCB_HANDLER, cpu->gpr[R_A3]);
        // A new event starts disabled, so deliver_event ignores it until function 0x0C enables it.
        cpu->write_word(b + EVCB_STATUS, EV_STATUS_DISABLED);
        cpu->gpr[R_V0] = EV_HANDLE_BASE | i;
        return 6u * i + 46u;
    }
    cpu->gpr[R_V0] = 0xFFFFFFFFu;
    return 6u * count + 40u;
}

/* Carries out B0 function fn; returns its cycle cost, 0 when it is not
 * emulated here. The handle's block index is not checked against the
 * table size, as in the BIOS's own code. */
static uint32_t run_b0(CPUState* cpu, uint32_t fn, uint32_t table, uint32_t count)
{
    // The low half of the handle is the block index: 0xF1000003 selects table + 84. Functions 0x07
    // and 0x08 take a class in A0 instead and do not use b.
    uint32_t b = block_addr(table, cpu->gpr[R_A0] & 0xFFFFu);
    uint32_t status;
    switch (fn) {
    case 0x07: return deliver_event(cpu, table, count);
    case 0x08: return open_event(cpu, table, count);
    case 0x09:
        cpu->write_word(b + EVCB_STATUS, EV_STATUS_FREE);
        cpu->gpr[R_V0] = 1;
        return 36;
    case 0x0B:
        status = cpu->read_word(b + EVCB_STATUS);
        // Testing consumes a ready event: it goes back to enabled and can be delivered again. Any
        // other status is left alone and reported as 0.
        if (status == EV_STATUS_READY) {
            cpu->write_word(b + EVCB_STATUS, EV_STATUS_ENABLED);
            cpu->gpr[R_V0] = 1;
        } else {
            cpu->gpr[R_V0] = 0;
        }
        return 40;
    case 0x0C:
    case 0x0D:
        // A free block stays free, or enabling it would revive stale contents; V0 is 1 either way.
        if (cpu->read_word(b + EVCB_STATUS) != 0)
            cpu->write_word(b + EVCB_STATUS, fn == 0x0C ? EV_STATUS_ENABLED : EV_STATUS_DISABLED);
        cpu->gpr[R_V0] = 1;
        return 40;
    default: return 0;
    }
}

// Returns 1 when the call was carried out here and 0 when the BIOS code is to run.
int32_t bios_hle_dispatch(CPUState* cpu, uint32_t vector)
{
    if (vector == 0xA0u || vector == 0xC0u) {
        // The BIOS has not run yet, so there is no result to log and v0 is recorded as 0.
        hle_record(cpu, vector, cpu->gpr[R_T1], PSX_HLE_ROUTE_BIOS, 0);
        return 0;
    }
    uint32_t shell = psx_bios_image.shell_entry_phys;
    if (shell != 0 && vector == shell) {
        if (!s_boot_skip_on || s_shell_skipped || fntrace_is_game_started())
            return 0;
        // Skips once per configuration; a later arrival at the shell entry runs the BIOS code.
        s_shell_skipped = 1;
        cpu->gpr[R_V0] = 0;
        hle_record(cpu, vector, 0, PSX_HLE_ROUTE_SHELL_SKIPPED, 0);
        return 1;
    }
    if (vector != 0xB0u)
        return 0;
    uint32_t fn = cpu->gpr[R_T1];
    uint32_t table = cpu->read_word(EVCB_TABLE_PTR);
    // The table size is in bytes: 448 / 28 gives 16 blocks.
    uint32_t count = cpu->read_word(EVCB_TABLE_SIZE) / EVCB_SIZE;
    int known = fn == 0x07 || fn == 0x08 || fn == 0x09 || fn == 0x0B || fn == 0x0C || fn == 0x0D;
    // A null table or an implausible count, as before the BIOS has set its tables up, leaves the
    // call to the BIOS. The upper limit also bounds the walks over guest memory.
    if (!s_call_hle_on || table == 0 || count < 1 || count > EVCB_MAX_COUNT || !known) {
        hle_record(cpu, vector, fn, PSX_HLE_ROUTE_BIOS, 0);
        return 0;
    }
    uint32_t cycles = run_b0(cpu, fn, table, count);
    psx_advance_cycles(cycles);
    hle_record(cpu, vector, fn, PSX_HLE_ROUTE_HANDLED, cpu->gpr[R_V0]);
    return 1;
}
