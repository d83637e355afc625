/*
 * Feeds several logs from each guest dispatch and spots the one that starts the game.
 * fntrace_record writes the short tail ring unconditionally, then notes stack pointer jumps, bails
 * and the game start, and only at the end decides whether the large function-entry ring gets a
 * record. That ring is filled for armed targets, or for everything when record-all or
 * PSX_FNTRACE_ALL is on. Arming has to map the ring before it sets anything, because the recording
 * path does not test the pointer.
 */
#include "diagnostics/fntrace.h"

#include <cctype>
#include <cstdlib>

#include "devices/cdrom.h"
#include "diagnostics/traces.h"
#include "host/host_frame.h"
#include "machine/cpu_state.h"
#include "machine/dirty_ram.h"
#include "machine/exceptions.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "mods/mod_runtime.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/dirty_ram_xprobe.h"
#include "platform/ascii.h"
#include "platform/env.h"
#include "platform/memory.h"
#include "states/boot_state.h"

FnTraceEntry* g_fntrace_ring = nullptr;
uint64_t g_fntrace_seq = 0;
FnTraceDispatch g_disp_tail[FNTRACE_DISP_TAIL_SIZE];
uint64_t g_disp_tail_seq = 0;
FnTraceSpMove g_spdom_ring[FNTRACE_SPDOM_SIZE];
uint64_t g_spdom_seq = 0;

static uint32_t s_spdom_prev_sp = 0;
static uint32_t s_arm_targets[FNTRACE_MAX_ARMED];
static uint32_t s_arm_count = 0;
static uint32_t s_arm_record_all = 0;
// -1 until the first dispatch reads PSX_FNTRACE_ALL, then the flag's value, or 0 if the ring could
// not be mapped.
static int32_t s_boot_all = -1;
static uint32_t s_game_started = 0;
static uint32_t s_game_entry_phys = 0;
static uint64_t s_last_flat = 0;

int32_t fntrace_switch_on(void)
{
    if (g_fntrace_ring)
        return 1;
    g_fntrace_ring = static_cast<FnTraceEntry*>(
        platform_ring_map("the function trace", (uint64_t)FNTRACE_RING_SIZE * sizeof(FnTraceEntry)));
    return g_fntrace_ring != nullptr;
}

/* Tracing wanted with no ring to hold it: off, as if never armed. */
static void switch_off(void)
{
    s_arm_count = 0;
    s_arm_record_all = 0;
    s_boot_all = 0;
}

void fntrace_init(void)
{
    g_fntrace_seq = 0;
    g_disp_tail_seq = 0;
    g_spdom_seq = 0;
    s_spdom_prev_sp = 0;
    fntrace_arm_clear();
    s_boot_all = -1;
    s_game_started = 0;
    s_game_entry_phys = 0;
    // Starts from the counter's present value; otherwise bails counted before this call would be
    // logged as new on the first dispatch.
    s_last_flat = g_psx_bail_flattened;
}

int32_t fntrace_is_game_started(void) { return (int32_t)s_game_started; }

void fntrace_set_game_range(uint32_t entry, uint32_t)
{
    s_game_started = 0;
    // Dropping the top three bits makes the mirrors of an address compare equal: 0x80010000 and
    // 0xA0010000 both become 0x00010000.
    s_game_entry_phys = entry & 0x1FFFFFFFu;
}

void fntrace_mark_game_started(CPUState* cpu)
{
    if (s_game_started)
        return;
    // Set ahead of the calls below, so their effects happen once even if one of them leads back
    // here.
    s_game_started = 1;
    dirty_ram_clear_image_baseline();
    memory_clear_low_boot_scratch();
    cdrom_notify_game_started();
    boot_state_trigger_capture(cpu);
}

static inline bool game_start_rule(uint32_t target)
{
    if ((target & 0x1FFFFFFFu) == s_game_entry_phys)
        return true;
    // Second way in: with a text image registered, a target inside the game's text counts even
    // when it is not the entry address, as long as psx_game_text_native_ok agrees.
    return dirty_ram_text_image_registered() && psx_game_address_in_text(target) && psx_game_text_native_ok();
}

void fntrace_maybe_mark_game_started(CPUState* cpu, uint32_t target)
{
    if (!s_game_started && s_game_entry_phys != 0 && game_start_rule(target))
        fntrace_mark_game_started(cpu);
}

/* The guest's current thread control block: the kernel's process block
 * pointer at 0x108 names it; 0 when there is none yet. */
static uint32_t current_tcb(void)
{
    const uint32_t pcb = psx_read_word(0x108u);
    return pcb != 0 ? psx_read_word(pcb & 0x1FFFFFFFu) : 0;
}

static __attribute__((noinline)) void note_sp_move(uint32_t sp, uint32_t target, uint32_t ra, uint64_t cycle)
{
    if (s_spdom_prev_sp != 0) {
        const uint64_t seq = g_spdom_seq;
        FnTraceSpMove& m = g_spdom_ring[seq & (FNTRACE_SPDOM_SIZE - 1u)];
        m.seq = seq;
        m.cycle = cycle;
        m.prev_sp = s_spdom_prev_sp;
        m.new_sp = sp;
        m.target = target;
        m.ra = ra;
        m.tcb = current_tcb();
        m.frame = (uint32_t)s_frame_count;
        g_spdom_seq = seq + 1;
    }
    s_spdom_prev_sp = sp;
}

static bool armed_target(uint32_t target)
{
    for (uint32_t i = 0; i < s_arm_count; ++i)
        if (s_arm_targets[i] == target)
            return true;
    return false;
}

void fntrace_record(CPUState* cpu, uint32_t target)
{
    mod_runtime_on_dispatch(target);

    const uint32_t ra = cpu->gpr[31];
    const uint32_t sp = cpu->gpr[29];
    const uint64_t dseq = g_disp_tail_seq;
    FnTraceDispatch& d = g_disp_tail[dseq & (FNTRACE_DISP_TAIL_SIZE - 1u)];
    d.target = target;
    d.ra = ra;
    d.sp = sp;
    const uint64_t cycle = psx_cycle_count_now();
    g_disp_tail_seq = dseq + 1;
    d.cycle = cycle;

    // The XOR exceeds 0xFFFF exactly when the upper halves differ. 0x801F0010 to 0x801FFFF0 stays
    // in one region, while 0x801FFFF0 to 0x80200000 is logged although it moves only 16 bytes.
    if (PSX_UNLIKELY((s_spdom_prev_sp ^ sp) > 0xFFFFu))
        note_sp_move(sp, target, ra, cycle);

    text_xlate_on_dispatch(cpu, target);

    if (PSX_UNLIKELY(g_parity_record_live))
        parity_trace_record(0, target, ra, sp, target, parity_rw_cb, cpu);

    if (PSX_UNLIKELY(g_psx_bail_flattened != s_last_flat)) {
        s_last_flat = g_psx_bail_flattened;
        psx_bail_record(g_debug_current_func_addr, sp, target, ra);
    }

    if (PSX_UNLIKELY(!s_game_started && s_game_entry_phys != 0) && game_start_rule(target))
        fntrace_mark_game_started(cpu);

    // Sampled before the test below can set the flag, so the dispatch into the first 64 bytes of
    // memory can itself still reach the ring, while later ones cannot as long as the flag stays
    // set.
    const uint32_t was_frozen = g_insn_log_frozen;
    if (PSX_UNLIKELY((target & 0x1FFFFFC0u) == 0))
        g_insn_log_frozen = 1;

    if (PSX_UNLIKELY(s_boot_all < 0)) {
        s_boot_all = platform_env_flag("PSX_FNTRACE_ALL");
        if (s_boot_all && !fntrace_switch_on())
            switch_off();
    }
    // Either mode flag or a nonzero arm count is left set only when fntrace_switch_on succeeded,
    // so the ring is non-null past this test. Targets are compared unmasked: arming 0x80010000
    // does not match a dispatch to 0x00010000.
    if (PSX_LIKELY(!s_boot_all && !s_arm_record_all)) {
        if (PSX_LIKELY(s_arm_count == 0) || !armed_target(target))
            return;
    }
    if (was_frozen)
        return;

    const uint64_t seq = g_fntrace_seq;
    FnTraceEntry& e = g_fntrace_ring[seq & (FNTRACE_RING_SIZE - 1u)];
    g_fntrace_seq = seq + 1;
    e.frame = (uint32_t)s_frame_count;
    e.target = target;
    e.ra = ra;
    e.a0 = cpu->gpr[4];
    e.a1 = cpu->gpr[5];
    e.a2 = cpu->gpr[6];
    e.a3 = cpu->gpr[7];
    e.s3 = cpu->gpr[19];
    e.sp = sp;
}

void fntrace_arm(uint32_t target)
{
    if (target == 0) {
        fntrace_arm_clear();
        return;
    }
    if (!fntrace_switch_on()) {
        switch_off();
        return;
    }
    if (target == 0xFFFFFFFFu) {
        s_arm_record_all = 1;
        return;
    }
    if (armed_target(target) || s_arm_count >= FNTRACE_MAX_ARMED)
        return;
    s_arm_targets[s_arm_count++] = target;
}

void fntrace_arm_clear(void)
{
    s_arm_count = 0;
    s_arm_record_all = 0;
    for (uint32_t& t : s_arm_targets)
        t = 0;
}

uint32_t fntrace_arm_count(void) { return s_arm_count; }
uint32_t fntrace_arm_get(uint32_t index) { return index < s_arm_count ? s_arm_targets[index] : 0; }
void fntrace_clear(void) { g_fntrace_seq = 0; }

static bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';';
}

void fntrace_arm_from_env(const char* name)
{
    const char* p = platform_env_get(name);
    if (!p)
        return;
    while (*p) {
        if (is_separator(*p)) {
            ++p;
            continue;
        }
        // The check on p[3] keeps a longer word such as "allow" from switching on record-all; it
        // falls through to the number parser and is skipped.
        if (ascii_istarts_with(p, "all") && (p[3] == 0 || is_separator(p[3]))) {
            fntrace_arm(0xFFFFFFFFu);
            p += 3;
            continue;
        }
        char* end = nullptr;
        // Base 0 reads 0x80010000 as hex but 80010000 as decimal. A 0 in the list clears whatever
        // was armed before it, record-all included.
        const unsigned long long v = std::strtoull(p, &end, 0);
        if (end == p) {
            while (*p && !is_separator(*p))
                ++p;
            continue;
        }
        p = end;
        /* strtoull wraps "-1" to all ones, which is the record-all value. */
        fntrace_arm((uint32_t)v);
    }
}
