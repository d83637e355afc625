/*
 * Opens and closes a measuring window after a save state load: arming copies the machine's running
 * totals into one static record and sets the frame budget, and a reader compares later totals with
 * that record.
 */
#include "host/post_load_probe.h"

#include <cstdio>

#include "gpu/gpu_diag.h"
#include "machine/exceptions.h"
#include "machine/idle_skip.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/vsync_query_hle.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"
#include "renderers/gpu_gl_renderer.h"

int32_t s_post_load_probe_left = 0;
static PostLoadProbeBaselines s_base;

void post_load_probe_arm(void)
{
    PostLoadProbeBaselines& b = s_base;
    // The totals are copied, not cleared, so other users of them are undisturbed: a baseline of
    // 1000 and a later total of 1250 mean 250 since arming.
    psx_interrupt_check_path_diag(&b.ci_entry, &b.ci_fast_sr, &b.ci_fast_none, &b.ci_total, &b.ci_evaluations,
                                  &b.ci_deliveries);
    psx_vsync_query_hle_horizon_totals(&b.hz_hits, &b.hz_cycles);
    b.cycles = psx_get_cycle_count();
    b.gp0_words = gpu_get_gp0_count();
    b.vblank_raised = g_vblank_raise_count;
    b.vblank_delivered = g_vblank_deliver_count;
    b.vblank_acked = g_vblank_ack_count;
    b.guest_stores = g_guest_store_count;
    b.idle_skips = g_idle_skip_count;
    b.idle_skip_cycles = g_idle_skip_cycles;
    b.dirty_blocks = g_dirty_ram_blocks_run;
    b.dirty_insns = g_dirty_ram_insns_run;
    b.dirty_pumps = g_dirty_pump_count;
    s_post_load_probe_left = POST_LOAD_PROBE_FRAMES;
    // Restarted at zero instead of being copied, so this count needs no baseline.
    g_plp_svc_calls = 0;
    g_plp_cycle_diag = 1;
    gl_renderer_present_probe_reset();
    std::fprintf(stderr, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

void post_load_probe_disarm(void)
{
    s_post_load_probe_left = 0;
    g_plp_cycle_diag = 0;
}

// Points at static storage: all zeros before the first arming, overwritten by the next one.
const PostLoadProbeBaselines* post_load_probe_baselines(void) { return &s_base; }
