/*
 * Tests whether the emulated machine is deterministic: it snapshots a running game, records a span
 * of frames with their pad input, then reloads the snapshot several times, replays the input and
 * compares per-frame digests. psx_selfcheck_finish_frame advances the phase at frame boundaries,
 * psx_selfcheck_poll takes the snapshot where the guest can resume, and psx_selfcheck_flush_load
 * reloads it. Optional uncounted warm-up replays come before three counted ones. Replay 1 is
 * compared with the recording, 2 with 1 and 3 with 2, and only the last comparison decides the
 * verdict. A window that cannot go on is aborted and counts as neither pass nor fail.
 */
#include "states/psx_selfcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/sio.h"
#include "devices/spu.h"
#include "diagnostics/fntrace.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/netplay.h"
#include "machine/cpu_state.h"
#include "machine/dirty_ram.h"
#include "machine/exceptions.h"
#include "machine/idle_skip.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/ls_shadow.h"
#include "overlays/overlay_loader.h"
#include "platform/env.h"
#include "states/boot_state.h"
#include "states/psx_savestate_menu.h"
#include "states/savestate.h"
#include "states/state_digest.h"

/* Everything here runs on the main thread; a reload leaves the running
 * guest call chain by the scheduler's long jump, so the paths that load
 * keep no object with a destructor in their frames. */

namespace {

// A window goes through idle, arm-snap and record, then through arm-load and replay once for each
// reload, and back to idle. The numeric order matters, because the query functions and the mash
// test compare ranges of phases.
enum : int32_t { PH_OFF = 0, PH_IDLE = 1, PH_ARM_SNAP = 2, PH_RECORD = 3, PH_ARM_LOAD = 4, PH_REPLAY = 5 };
// Sizes the per-frame arrays. psx_selfcheck_init clamps the configured span to it, which keeps
// indexes below s_span in bounds.
constexpr uint32_t SPAN_MAX = 120;
constexpr uint32_t FIRST_WINDOW = 900;
constexpr uint32_t ARM_FRAMES = 10;

struct SelfcheckPadSample {
    uint16_t buttons;
    uint8_t axis[4];
    uint8_t analog;
    // Stays 0 for a port that was not reported during the frame; the replay then leaves that port
    // alone.
    uint8_t valid;
};
static_assert(sizeof(SelfcheckPadSample) == 8, "8 bytes");

struct SelfcheckFrameRecord {
    SelfcheckPadSample pads[8];
    NetplayCoreDigestParts core;
    uint32_t av, aux, cd, spad, dma;
    SioDigestParts sio;
};
static_assert(sizeof(SelfcheckFrameRecord) == 128, "128 bytes");

const uint16_t sc_mash_bits[12] = {0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000,
                                   0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};

int32_t s_phase = PH_OFF;
CPUState* s_cpu = nullptr;
uint32_t s_checksum = 0, s_entry_pc = 0;
uint32_t s_interval = 600, s_span = 32, s_prime = 1, s_mash_rate = 75, s_mash_seed = 0xC0FFEEu;
int32_t s_fault = 0, s_mash = 0;

// s_boundary counts replayed frames too and is not wound back by a reload, unlike s_frame_count,
// so deadlines and the window interval keep moving forward.
uint32_t s_boundary = 0, s_next_window = FIRST_WINDOW, s_arm_deadline = 0, s_window_no = 0;
uint8_t* s_blob = nullptr;
uint64_t s_blob_len = 0;
// Values kept beside the blob and put back by hand after each reload.
uint32_t s_snap_boundary = 0, s_snap_csv = 0;
uint64_t s_snap_host_frame = 0;
SelfcheckPadSample s_staged[8];
// The live recording, including the pads that every replay feeds back.
SelfcheckFrameRecord s_rec[SPAN_MAX];
// What the next replay is compared with: first replay 1's records, then replay 2's, which
// overwrite them.
SelfcheckFrameRecord s_r1[SPAN_MAX];
uint32_t s_r1_gpr[SPAN_MAX][32];
uint64_t s_r1_cyc[SPAN_MAX];
uint32_t s_r1_csv[SPAN_MAX];
uint32_t s_r1_pc[SPAN_MAX];
SelfcheckFrameRecord s_post1;
uint32_t s_post1_gpr[32];
uint32_t s_post1_pc = 0;
uint64_t s_post1_cyc = 0, s_post1_host = 0;
uint32_t s_pass = 0, s_prime_left = 0, s_replay_idx = 0;
// 1 during warm-up replays, which feed the input but compare nothing.
int32_t s_warming = 0;
uint32_t s_mismatches = 0, s_first_bad_idx = 0, s_cold_mismatches = 0, s_cold_first_idx = 0;
uint32_t s_drift = 0, s_drift_first_idx = 0;
char s_drift_parts[128];
uint32_t s_windows_pass = 0, s_windows_fail = 0;
// While this is 1, psx_selfcheck_poll leaves the reload to psx_selfcheck_flush_load.
int32_t s_load_after_present = 0;

uint32_t s_mash_rng = 1;
uint16_t s_mash_word = 0xFFFFu;
uint32_t s_mash_hold_left = 0, s_mash_frame = 0xFFFFFFFFu, s_mash_edges = 0;

/* Unsigned decimal clamped to [lo, hi]; absent or unreadable keeps def. */
uint32_t env_clamped(const char* name, uint32_t def, uint32_t lo, uint32_t hi)
{
    const char* v = platform_env_get(name);
    if (!v || !*v)
        return def;
    char* end = nullptr;
    // Digits are read up to the first other character, so "60x" gives 60. A minus sign wraps to a
    // huge value and ends up at hi.
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (end == v)
        return def;
    return n < lo ? lo : n > hi ? hi : (uint32_t)n;
}

int32_t env_number(const char* name)
{
    const char* v = platform_env_get(name);
    return (v && *v) ? (int32_t)std::strtol(v, nullptr, 10) : 0;
}

bool env_on(const char* name)
{
    const char* v = platform_env_get(name);
    // Looks at the first character only: "0" and "01" are off, "1" and also "no" are on.
    return v && v[0] != '\0' && v[0] != '0';
}

void take_record(const CPUState* cpu, SelfcheckFrameRecord* r)
{
    static CPUState copy;
    copy = *cpu;
    // The program counter is left out of the CPU digest; the callers report it separately as
    // raw_pc or as a post-load PC line. Working on a copy keeps the running machine's value
    // intact.
    copy.pc = 0;
    netplay_core_digest_parts(&copy, &r->core);
    r->av = netplay_av_digest();
    r->aux = netplay_aux_digest();
    r->cd = netplay_cdrom_digest();
    r->spad = netplay_spad_digest();
    r->dma = netplay_dma_digest();
    netplay_sio_digest_parts(&r->sio);
}

/* sc_diff_parts: the names of the differing parts, comma-joined. */
int32_t sc_diff_parts(const SelfcheckFrameRecord& a, const SelfcheckFrameRecord& b, char* out, size_t size)
{
    // Only these parts decide whether two records match. The pads and the combined core digest are
    // not compared, so records may carry different pads and still count as equal.
    const struct {
        const char* name;
        uint32_t x, y;
    } parts[] = {{"cpu", a.core.cpu, b.core.cpu},           {"clk", a.core.irq_clock, b.core.irq_clock},
                 {"tim", a.core.timers, b.core.timers},     {"ram", a.core.ram, b.core.ram},
                 {"dirty", a.core.dirty_bitmap, b.core.dirty_bitmap},
                 {"av", a.av, b.av},                         {"aux", a.aux, b.aux},
                 {"cd", a.cd, b.cd},                         {"spad", a.spad, b.spad},
                 {"dma", a.dma, b.dma},                      {"sioR", a.sio.part[0], b.sio.part[0]},
                 {"sioP", a.sio.part[1], b.sio.part[1]},     {"sioM", a.sio.part[2], b.sio.part[2]},
                 {"sioT", a.sio.part[3], b.sio.part[3]}};
    int32_t n = 0;
    size_t len = 0;
    if (size)
        out[0] = '\0';
    for (const auto& p : parts) {
        if (p.x == p.y)
            continue;
        // If a name does not fit, len stops at size - 1 and later writes add nothing but the
        // terminator. All fourteen names with their commas take 60 characters, so the callers'
        // 128-byte buffers hold the full list.
        const int w = std::snprintf(out + len, size - len, "%s%s", n ? "," : "", p.name);
        if (w > 0)
            len = (len + (size_t)w < size) ? len + (size_t)w : size - 1;
        n++;
    }
    return n;
}

void sc_dump_gpr_diff(const char* label, const uint32_t* kept, const CPUState* cpu)
{
    char text[512];
    size_t len = 0;
    int32_t n = 0;
    text[0] = '\0';
    for (int32_t r = 0; r < 32; ++r) {
        if (kept[r] == cpu->gpr[r])
            continue;
        // Only the first 12 differing registers are printed, as kept/current, while n counts them
        // all; n=15 thus shows 12 pairs followed by "...".
        if (n < 12) {
            const int w = std::snprintf(text + len, sizeof text - len, "%sr%d=%08x/%08x", n ? " " : "", r, kept[r],
                                        cpu->gpr[r]);
            if (w > 0 && len + (size_t)w < sizeof text)
                len += (size_t)w;
        }
        n++;
    }
    std::fprintf(stderr, "kestrovan: selfcheck %s gpr_diff n=%d %s%s\n", label, n, n ? text : "(none)",
                 n > 12 ? " ..." : "");
}

void free_snapshot(void)
{
    std::free(s_blob);
    s_blob = nullptr;
    s_blob_len = 0;
}

// Gives up the window without touching the pass and fail totals. It must also lift the overlay
// load freeze that was set when the window opened. The next window comes a full interval from now,
// not from when this one began.
void abort_window(const char* why)
{
    std::fprintf(stderr, "kestrovan: selfcheck win#%u aborted (%s)\n", s_window_no, why);
    free_snapshot();
    overlay_loader_set_load_freeze(0);
    s_load_after_present = 0;
    s_warming = 0;
    s_phase = PH_IDLE;
    s_next_window = s_boundary + s_interval;
}

// Asks for another reload of the same snapshot. If none has happened after ARM_FRAMES boundaries,
// the next one aborts the window.
void arm_reload(void)
{
    s_phase = PH_ARM_LOAD;
    s_load_after_present = 1;
    s_arm_deadline = s_boundary + ARM_FRAMES;
}

// Decides whether a snapshot may resume at pc. Zero, unaligned addresses, the exception vectors
// and addresses that cannot be dispatched are refused. Boot ROM addresses pass; others are reduced
// to a physical address and must lie in the 2 MB of RAM above its first 4 KB: 0x80010000 becomes
// 0x10000 and passes, 0x80000500 becomes 0x500 and fails.
bool candidate_ok(uint32_t pc)
{
    if (pc == 0 || (pc & 3u) || pc == 0x80000000u || pc == 0x80000080u || pc == 0xBFC00180u)
        return false;
    if (!psx_is_dispatchable(pc))
        return false;
    if ((pc & 0xFFF00000u) == 0xBFC00000u)
        return true;
    const uint32_t p = pc & 0x1FFFFFFFu;
    return p >= 0x1000u && p < 0x200000u;
}

/* sc_do_load: does not return when the snapshot applies. */
void sc_do_load(CPUState* cpu, const char* via)
{
    s_load_after_present = 0;
    KernelBlessStats bless{};
    psx_kernel_bless_stats(&bless);
    std::fprintf(stderr,
                 "kestrovan: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x "
                 "irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu "
                 "ls_sup=%d ls_mode=%d idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
                 s_window_no, s_warming ? 0 : (int)s_pass + 1, via, g_dirty_safe_resume_pc,
                 psx_compiled_irq_resume_pc(), psx_last_irq_check_pc(),
                 (unsigned long long)psx_last_irq_check_cycle(), (unsigned long long)psx_interrupt_total_checks(),
                 psx_interrupt_fast_maintenance(), (uint32_t)g_dirty_ram_code_gen,
                 (unsigned long long)g_guest_store_count, (unsigned long long)g_irqctx_seq, g_ls_suppress_record,
                 g_ls_mode, g_idle_skip_enabled, overlay_loader_registered_count(), dirty_ram_text_diverged_pages(),
                 (unsigned long long)bless.clean, (unsigned long long)bless.mismatch);
    // All or nothing: a refused snapshot leaves the machine as it was.
    if (!boot_state_load_buffer(s_blob, s_blob_len, s_checksum, s_entry_pc, cpu)) {
        abort_window("snap load failed");
        return;
    }
    // From here on the machine is the restored one, and the host-side clocks and counters have to
    // be brought into line with it before the guest runs again.
    psx_cycles_resync_after_restore(cpu);
    interrupts_resync_after_restore();
    // Comes after the interrupt resync so that the count saved with the snapshot is the one that
    // stands. Otherwise vblank could fall at a different point than it did in the recording.
    interrupts_set_cycles_since_vblank(s_snap_csv);
    // Every replay starts from the same host frame number, so digests or code that depend on it
    // see equal values.
    s_frame_count = s_snap_host_frame;
    overlay_loader_clear_lazy_miss();
    spu_cd_audio_reset();
    psx_frontend_on_rb_snap_loaded();
    gpu_vblank_release_present_flush_guard();
    gpu_vblank_clear_deferred_present();
    s_replay_idx = 0;
    s_cpu = cpu;

    if (s_warming) {
        s_phase = PH_REPLAY;
        std::fprintf(stderr, "kestrovan: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n",
                     s_window_no, cpu->pc, s_span, via);
    } else {
        // s_pass is still 0 only before the first counted replay, so the tallies are cleared once
        // per window and then add up over the three replays.
        if (s_pass == 0) {
            s_mismatches = s_first_bad_idx = s_cold_mismatches = s_cold_first_idx = 0;
            s_drift = s_drift_first_idx = 0;
            s_drift_parts[0] = '\0';
            s_post1 = SelfcheckFrameRecord{};
        }
        s_pass++;
        s_phase = PH_REPLAY;
        SelfcheckFrameRecord post{};
        // Digests the machine right after the load, before a guest instruction runs. A difference
        // here between replays points at the restore itself rather than at the execution that
        // follows.
        take_record(cpu, &post);
        const int32_t ovl = overlay_loader_registered_count();
        const int32_t freeze = overlay_loader_load_frozen();
        if (s_pass == 1) {
            s_post1 = post;
            std::memcpy(s_post1_gpr, cpu->gpr, sizeof s_post1_gpr);
            s_post1_pc = cpu->pc;
            s_post1_cyc = psx_get_cycle_count();
            s_post1_host = s_frame_count;
            std::fprintf(stderr,
                         "kestrovan: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x "
                         "cpu=%08x clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
                         s_window_no, cpu->pc, s_span, post.core.combined, post.core.ram, post.core.cpu,
                         post.core.irq_clock, (unsigned long long)s_post1_cyc, (unsigned long long)s_post1_host, ovl,
                         freeze);
        } else {
            char parts[128];
            const int32_t n = sc_diff_parts(s_post1, post, parts, sizeof parts);
            std::fprintf(stderr,
                         "kestrovan: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s "
                         "core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu "
                         "ovl=%d freeze=%d\n",
                         s_window_no, (int)s_pass, cpu->pc, s_span, n ? "MISMATCH" : "MATCH", n ? parts : "-",
                         s_post1.core.combined, post.core.combined, s_post1.core.ram, post.core.ram,
                         s_post1.core.cpu, post.core.cpu, s_post1.core.irq_clock, post.core.irq_clock,
                         (unsigned long long)s_post1_cyc, (unsigned long long)psx_get_cycle_count(),
                         (unsigned long long)s_post1_host, (unsigned long long)s_frame_count, ovl, freeze);
            char label[64];
            if (n) {
                std::snprintf(label, sizeof label, "win#%u post_load", s_window_no);
                sc_dump_gpr_diff(label, s_post1_gpr, cpu);
            } else if (std::memcmp(s_post1_gpr, cpu->gpr, sizeof s_post1_gpr) != 0) {
                std::snprintf(label, sizeof label, "win#%u post_load_gpr", s_window_no);
                sc_dump_gpr_diff(label, s_post1_gpr, cpu);
            }
            // The digest ignores the program counter, so it needs its own comparison.
            if (cpu->pc != s_post1_pc)
                std::fprintf(stderr, "kestrovan: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", s_window_no,
                             s_post1_pc, cpu->pc);
        }
    }
    std::fflush(stderr);
    // Leaves by the scheduler's long jump and drops the guest call chain that was running. Nothing
    // placed after this call would run on this path, which is why the log is flushed first.
    psx_scheduler_resume_at(cpu->pc);
}

// Passes when replay 3 matched replay 2 in every frame. Differences between replays 1 and 2, and
// drift between the recording and replay 1, are printed but do not fail the window. Both outcomes
// then free the snapshot, lift the load freeze and schedule the next window.
void finish_verdict(void)
{
    char drift[200];
    if (s_drift)
        std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", s_drift, s_span,
                      s_drift_first_idx, s_drift_parts);
    else
        std::snprintf(drift, sizeof drift, "restore-drift 0/%u", s_span);
    char mash[32] = "";
    if (s_mash)
        std::snprintf(mash, sizeof mash, " mash_edges=%u", s_mash_edges);
    if (s_mismatches) {
        s_windows_fail++;
        std::fprintf(stderr,
                     "kestrovan: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; "
                     "cold(#1vs#2) mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)%s\n",
                     s_window_no, s_mismatches, s_span, s_first_bad_idx, s_cold_mismatches, s_span, s_cold_first_idx,
                     drift, s_windows_pass, s_windows_fail, mash);
    } else {
        s_windows_pass++;
        std::fprintf(stderr,
                     "kestrovan: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
                     "(pass=%u fail=%u)%s\n",
                     s_window_no, s_span, s_span, s_cold_mismatches, s_span, drift, s_windows_pass, s_windows_fail,
                     mash);
    }
    overlay_loader_set_load_freeze(0);
    free_snapshot();
    s_phase = PH_IDLE;
    s_next_window = s_boundary + s_interval;
}

void keep_r1(uint32_t i, const SelfcheckFrameRecord& now, const CPUState* cpu)
{
    s_r1[i] = now;
    // A replay's own record has empty pads, so the recorded ones are copied in to keep the entry
    // complete.
    std::memcpy(s_r1[i].pads, s_rec[i].pads, sizeof s_r1[i].pads);
    std::memcpy(s_r1_gpr[i], cpu->gpr, sizeof s_r1_gpr[i]);
    s_r1_cyc[i] = psx_get_cycle_count();
    s_r1_csv[i] = interrupts_get_cycles_since_vblank();
    s_r1_pc[i] = cpu->pc;
}

void replay_frame(void)
{
    // A save or load requested by the user would disturb the comparison, so it takes precedence
    // over the check.
    if (savestate_pending()) {
        abort_window("user savestate during replay");
        return;
    }
    const uint32_t i = s_replay_idx;
    if (i >= s_span) {
        abort_window("replay past the span");
        return;
    }
    // Puts the recorded input in place before the digests are taken; it then stays in effect as
    // the guest goes on to the next frame.
    for (int32_t port = 0; port < 8; ++port) {
        const SelfcheckPadSample& p = s_rec[i].pads[port];
        if (!p.valid)
            continue;
        if (sio_pad_on_multitap(port))
            sio_set_pad_config_capable(port, 0);
        sio_set_pad_state_slot(port, p.buttons);
        sio_set_pad_sticks(port, p.axis[0], p.axis[1], p.axis[2], p.axis[3]);
        sio_request_pad_type(port, p.analog);
    }
    const CPUState* cpu = s_cpu;
    SelfcheckFrameRecord now{};
    if (cpu)
        take_record(cpu, &now);
    char parts[128];
    if (s_warming) {
        // Only counted.
    } else if (s_pass == 1) {
        keep_r1(i, now, cpu);
        // Counts each frame that differs from the live recording but keeps the index and part
        // names of the first one only.
        if (sc_diff_parts(s_rec[i], now, parts, sizeof parts) && s_drift++ == 0) {
            s_drift_first_idx = i;
            std::memcpy(s_drift_parts, parts, sizeof s_drift_parts);
        }
    } else if (s_pass == 2) {
        // Compared before keep_r1 below overwrites the entry. Swapping the two steps would compare
        // replay 2 with itself.
        if (sc_diff_parts(s_r1[i], now, parts, sizeof parts)) {
            if (s_cold_mismatches++ == 0) {
                s_cold_first_idx = i;
                std::fprintf(stderr, "kestrovan: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n",
                             s_window_no, i, parts, s_r1_pc[i], cpu ? cpu->pc : 0u);
                char label[64];
                std::snprintf(label, sizeof label, "win#%u cold idx=%u", s_window_no, i);
                if (cpu)
                    sc_dump_gpr_diff(label, s_r1_gpr[i], cpu);
                interrupts_log_last_vblank_irqctx(label);
            }
        }
        keep_r1(i, now, cpu);
    } else {
        // The comparison that decides the verdict. s_r1 holds replay 2 by now, and it is not
        // overwritten again, so each diverging frame is logged against the same reference.
        if (sc_diff_parts(s_r1[i], now, parts, sizeof parts)) {
            const uint64_t cyc = psx_get_cycle_count();
            if (s_mismatches++ == 0)
                s_first_bad_idx = i;
            std::fprintf(stderr,
                         "kestrovan: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x "
                         "cpu=%08x/%08x clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu "
                         "d_cyc=%lld csv=%u/%u host_f=%llu raw_pc=%08x/%08x\n",
                         s_window_no, i, parts, s_r1[i].core.combined, now.core.combined, s_r1[i].core.ram,
                         now.core.ram, s_r1[i].core.cpu, now.core.cpu, s_r1[i].core.irq_clock, now.core.irq_clock,
                         s_r1[i].av, now.av, s_r1[i].cd, now.cd, s_r1[i].sio.part[3], now.sio.part[3],
                         (unsigned long long)s_r1_cyc[i], (unsigned long long)cyc,
                         (long long)(cyc - s_r1_cyc[i]), s_r1_csv[i], interrupts_get_cycles_since_vblank(),
                         (unsigned long long)s_frame_count, s_r1_pc[i], cpu ? cpu->pc : 0u);
            if (s_mismatches == 1) {
                char label[64];
                std::snprintf(label, sizeof label, "win#%u idx=%u", s_window_no, i);
                if (cpu)
                    sc_dump_gpr_diff(label, s_r1_gpr[i], cpu);
                interrupts_log_last_vblank_irqctx(label);
            }
        }
    }
    s_replay_idx++;
    // Until the last frame of the span the guest simply runs on; after it, either another reload
    // is armed or the verdict is given.
    if (s_replay_idx < s_span)
        return;
    if (s_warming) {
        // With s_prime at 2, the first warm-up lowers the count to 1 and reloads; the second
        // clears s_warming, so the following reload becomes counted replay 1.
        if (s_prime_left > 1) {
            s_prime_left--;
            std::fprintf(stderr, "kestrovan: selfcheck win#%u ambient-prime pass done (%u left)\n", s_window_no,
                         s_prime_left);
        } else {
            s_prime_left = 0;
            s_warming = 0;
            s_pass = 0;
            std::fprintf(stderr, "kestrovan: selfcheck win#%u ambient-prime done \xE2\x80\x94 starting counted resims\n",
                         s_window_no);
        }
        arm_reload();
        return;
    }
    if (s_pass == 1) {
        if (s_fault) {
            const uint32_t idx = s_span / 2;
            // Changes one bit of replay 1's kept RAM digest in the middle of the span, index 16
            // for a span of 32, which is the entry replay 2 is compared with.
            s_r1[idx].core.ram ^= 1u;
            std::fprintf(stderr, "kestrovan: selfcheck win#%u fault injected idx=%u\n", s_window_no, idx);
        }
        arm_reload();
    } else if (s_pass == 2) {
        arm_reload();
    } else {
        finish_verdict();
    }
}

} // namespace

/* ---- start-up ---- */

void psx_selfcheck_reset(void)
{
    // Also run at the start of psx_selfcheck_init, so a snapshot left by an earlier session is
    // released before its pointer could be lost.
    free_snapshot();
    s_phase = PH_OFF;
    s_cpu = nullptr;
    s_boundary = 0;
    s_next_window = FIRST_WINDOW;
    s_window_no = 0;
    s_windows_pass = s_windows_fail = 0;
    s_load_after_present = 0;
    s_warming = 0;
    s_pass = 0;
    s_mash_rng = 1;
    s_mash_word = 0xFFFFu;
    s_mash_hold_left = 0;
    s_mash_frame = 0xFFFFFFFFu;
    s_mash_edges = 0;
    std::memset(s_staged, 0, sizeof s_staged);
}

void psx_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc)
{
    psx_selfcheck_reset();
    if (!env_on("PSX_RB_SELFCHECK"))
        return;
    // Reloading depends on the scheduler's long jump. Without it the phase stays PH_OFF and the
    // check does nothing.
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "kestrovan: selfcheck disabled \xE2\x80\x94 requires the HLE scheduler (rewind longjmp)\n");
        return;
    }
    s_cpu = cpu;
    s_checksum = bios_checksum;
    s_entry_pc = entry_pc;
    s_interval = env_clamped("PSX_RB_SELFCHECK_INTERVAL", 600, 120, 1000000);
    s_span = env_clamped("PSX_RB_SELFCHECK_SPAN", 32, 4, SPAN_MAX);
    s_fault = env_number("PSX_RB_SELFCHECK_FAULT");
    s_prime = env_clamped("PSX_RB_SELFCHECK_PRIME", 1, 0, 4);
    s_mash = env_number("PSX_RB_SELFCHECK_MASH");
    s_mash_rate = env_clamped("PSX_RB_SELFCHECK_MASH_RATE", 75, 1, 100);
    s_mash_seed = env_clamped("PSX_RB_SELFCHECK_MASH_SEED", 0xC0FFEEu, 0, 0xFFFFFFFFu);
    // Zero is a fixed point of the xorshift generator, so it is replaced before use.
    if (s_mash_seed == 0)
        s_mash_seed = 1;
    s_mash_rng = s_mash_seed;
    // Switches the check on. An early return above leaves PH_OFF, on which the frame, pad and poll
    // hooks return at once.
    s_phase = PH_IDLE;
    s_next_window = FIRST_WINDOW;
    // A negative value means the setting has not been decided yet, so the environment is
    // consulted. This must be read before the next line overwrites it, or the notice would not be
    // printed.
    const int32_t idle = g_idle_skip_enabled < 0 ? platform_env_starts_with_1("PSX_IDLE_SKIP") : g_idle_skip_enabled;
    g_idle_skip_enabled = 0;
    if (idle)
        std::fprintf(stderr, "kestrovan: selfcheck \xE2\x80\x94 idle_skip forced off\n");
    std::fprintf(stderr, "kestrovan: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
                 s_interval, s_span, s_fault, s_prime, s_mash, s_mash_rate, s_mash_seed);
}

/* ---- queries ---- */

int32_t psx_selfcheck_enabled(void) { return s_phase != PH_OFF; }
bool psx_selfcheck_defer_present(void) { return s_phase >= PH_ARM_SNAP && s_phase <= PH_REPLAY; }
// Includes the recording phase as well as the reloads and replays; psx_selfcheck_input_locked
// follows the same range.
bool psx_selfcheck_resim_active(void) { return s_phase >= PH_RECORD && s_phase <= PH_REPLAY; }
bool psx_selfcheck_input_locked(void) { return psx_selfcheck_resim_active(); }
bool psx_selfcheck_replay_input(void) { return s_phase == PH_ARM_LOAD || s_phase == PH_REPLAY; }
int32_t psx_selfcheck_phase(void) { return s_phase; }

void psx_selfcheck_totals(uint32_t* passed, uint32_t* failed)
{
    if (passed)
        *passed = s_windows_pass;
    if (failed)
        *failed = s_windows_fail;
}

// Overwrites the start of the snapshot in place, so the next reload hands the damaged bytes to
// boot_state_load_buffer. Does nothing when no window holds a snapshot.
void psx_selfcheck_test_damage_snapshot(void)
{
    if (s_blob && s_blob_len > 16)
        std::memset(s_blob, 0xA5, 16);
}

/* ---- input ---- */

void psx_selfcheck_note_pad(int32_t port, uint16_t buttons, uint8_t axis0, uint8_t axis1, uint8_t axis2,
                            uint8_t axis3, bool analog)
{
    // Pads are wanted from the moment the snapshot is armed, since the snapshot can be taken
    // between two boundaries and the input before the next boundary belongs to the first recorded
    // frame. A later report for the same port replaces the earlier one.
    if (port < 0 || port > 7 || (s_phase != PH_ARM_SNAP && s_phase != PH_RECORD))
        return;
    s_staged[port] = SelfcheckPadSample{buttons, {axis0, axis1, axis2, axis3}, (uint8_t)(analog ? 1 : 0), 1};
}

namespace {
// A xorshift step with shifts 13, 17 and 5. The sequence depends on the seed alone, so a run can
// be repeated.
uint32_t mash_next(void)
{
    uint32_t x = s_mash_rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (x == 0)
        x = 0xA5A5A5A5u;
    s_mash_rng = x;
    return x;
}
} // namespace

bool psx_selfcheck_mash_override(uint16_t* pad)
{
    // Generated input stops once recording ends, because the replays feed the recorded pads
    // instead.
    if (!s_mash || s_phase < PH_IDLE || s_phase > PH_RECORD || pad == nullptr)
        return false;
    // Draws at most once per boundary; further calls within the same frame return the same word.
    // The initial s_mash_frame value differs from boundary 0, so the first call draws.
    if (s_mash_frame != s_boundary) {
        s_mash_frame = s_boundary;
        uint16_t word = s_mash_word;
        if (s_mash_hold_left > 0) {
            s_mash_hold_left--;
        } else {
            const uint32_t r = mash_next();
            // With a rate of 75, remainders 75 to 99 release everything for one to three
            // boundaries in total, this one included.
            if (r % 100u >= s_mash_rate) {
                word = 0xFFFFu;
                s_mash_hold_left = mash_next() % 3u;
            } else {
                // Picks one to three table entries; a repeated pick adds no new bit. The word is
                // held for two to four boundaries in total.
                const uint32_t k = mash_next() % 3u;
                uint16_t set = sc_mash_bits[mash_next() % 12u];
                for (uint32_t j = 0; j < k; ++j)
                    set |= sc_mash_bits[mash_next() % 12u];
                if (mash_next() % 100u < 8u)
                    set |= 0x0008u;
                // Pressed buttons are 0 bits, so a set of 0x0050 becomes 0xFFAF and 0xFFFF means
                // nothing is pressed.
                word = (uint16_t)~set;
                s_mash_hold_left = mash_next() % 3u + 1u;
            }
        }
        // Counts changes of the word, not draws: drawing the same word twice adds nothing. The
        // total runs on from one window to the next.
        if (word != s_mash_word)
            s_mash_edges++;
        s_mash_word = word;
    }
    *pad = s_mash_word;
    return true;
}

/* ---- the frame driver ---- */

void psx_selfcheck_finish_frame(bool hold)
{
    if (s_phase == PH_OFF)
        return;
    // Netplay ends the check for good, until psx_selfcheck_init runs again. The snapshot and the
    // load freeze have to go with it.
    if (psx_netplay_active()) {
        std::fprintf(stderr, "kestrovan: selfcheck off (netplay active)\n");
        free_snapshot();
        overlay_loader_set_load_freeze(0);
        s_phase = PH_OFF;
        return;
    }
    if (s_phase == PH_REPLAY)
        psx_scheduler_top_level_resume_clear();
    s_boundary++;
    switch (s_phase) {
    case PH_IDLE:
        // If a condition does not hold, the window stays due and is tried again at the next
        // boundary.
        if (s_boundary >= s_next_window && !hold && fntrace_is_game_started() && !gpu_display_is_depth24() &&
            !savestate_pending()) {
            s_window_no++;
            std::memset(s_staged, 0, sizeof s_staged);
            // Stays on through recording and all replays, until the verdict or an abort lifts it.
            overlay_loader_set_load_freeze(1);
            s_phase = PH_ARM_SNAP;
            s_arm_deadline = s_boundary + ARM_FRAMES;
        }
        break;
    case PH_ARM_SNAP:
        // Input noted before the snapshot exists is dropped, so that it cannot slip into the first
        // recorded frame.
        std::memset(s_staged, 0, sizeof s_staged);
        if (s_boundary > s_arm_deadline)
            abort_window("no BB-edge save opportunity");
        break;
    case PH_RECORD: {
        if (savestate_pending()) {
            abort_window("user savestate during record");
            break;
        }
        // The first boundary after the snapshot gives l = 1 and fills s_rec[0]; with a span of 32,
        // the boundary with l = 32 fills s_rec[31] and ends the recording.
        const uint32_t l = s_boundary - s_snap_boundary;
        if (l >= 1 && l <= s_span && s_cpu) {
            SelfcheckFrameRecord& r = s_rec[l - 1];
            std::memcpy(r.pads, s_staged, sizeof r.pads);
            take_record(s_cpu, &r);
        }
        std::memset(s_staged, 0, sizeof s_staged);
        if (l >= s_span) {
            s_pass = 0;
            s_prime_left = s_prime;
            // With s_prime at 0 there is no warm-up, and the first reload is already counted
            // replay 1.
            s_warming = s_prime > 0;
            arm_reload();
        }
        break;
    }
    case PH_ARM_LOAD:
        if (s_boundary > s_arm_deadline)
            abort_window("no BB-edge load opportunity");
        break;
    case PH_REPLAY:
        replay_frame();
        break;
    default:
        break;
    }
}

/* ---- safe points ---- */

void psx_selfcheck_poll(CPUState* cpu, uint32_t hint)
{
    if ((s_phase != PH_ARM_SNAP && s_phase != PH_ARM_LOAD) || cpu == nullptr || psx_netplay_active())
        return;
    if (s_phase == PH_ARM_LOAD) {
        if (s_load_after_present)
            return;
        if (!s_blob) {
            abort_window("no snap blob");
            return;
        }
        sc_do_load(cpu, "poll");
        return;
    }
    // Possible resume addresses in order of preference; the first that passes candidate_ok wins.
    // The caller's hint comes first and the raw program counter last.
    const uint32_t candidates[5] = {hint, psx_last_irq_check_pc(), psx_compiled_irq_resume_pc(), cpu->gpr[31],
                                    cpu->pc};
    uint32_t pc = 0;
    for (uint32_t c : candidates)
        if (candidate_ok(c)) {
            pc = c;
            break;
        }
    // No usable address at this point, so the phase is kept and a later poll tries again until the
    // arm deadline runs out.
    if (pc == 0)
        return;
    static CPUState copy;
    // The chosen address goes into a copy that is saved, so the live CPU runs on undisturbed and
    // only a reload will start at pc.
    copy = *cpu;
    copy.pc = pc;
    free_snapshot();
    if (!boot_state_save_buffer_raw(&copy, s_checksum, s_entry_pc, &s_blob, &s_blob_len)) {
        abort_window("snap save failed");
        return;
    }
    // Recorded together with the blob, because each reload has to return to exactly this moment.
    s_snap_boundary = s_boundary;
    s_snap_csv = interrupts_get_cycles_since_vblank();
    s_snap_host_frame = s_frame_count;
    s_cpu = cpu;
    s_phase = PH_RECORD;
    std::fprintf(stderr,
                 "kestrovan: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
                 s_window_no, s_snap_boundary, pc, (size_t)s_blob_len, s_span, s_snap_csv,
                 (unsigned long long)s_snap_host_frame, pc != hint ? " (picked)" : "");
}

void psx_selfcheck_flush_load(void)
{
    // Performs the reload that arm_reload asked for. There is no CPU argument here, so the pointer
    // kept when the snapshot was taken is used. When the load succeeds, sc_do_load does not come
    // back.
    if (s_phase != PH_ARM_LOAD || !s_load_after_present || psx_netplay_active())
        return;
    if (s_cpu == nullptr) {
        abort_window("load with null cpu");
        return;
    }
    if (!s_blob) {
        abort_window("no snap blob");
        return;
    }
    sc_do_load(s_cpu, "present");
}
