/* The post-load probe, a diagnostic of what the guest does in the frames
 * after a save state was loaded (PSX_POST_LOAD_PROBE=1): a load arms it
 * with baselines of the machine's counters, and the host frame reports
 * against them for its frames. This holds the probe's state and its
 * arming; the per-frame report is not part of this build. */
#ifndef KESTROVAN_HOST_POST_LOAD_PROBE_H
#define KESTROVAN_HOST_POST_LOAD_PROBE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define POST_LOAD_PROBE_FRAMES 300

typedef struct PostLoadProbeBaselines {
    uint64_t ci_entry, ci_fast_sr, ci_fast_none, ci_total, ci_evaluations, ci_deliveries;
    uint64_t hz_hits, hz_cycles;
    uint64_t cycles;
    uint64_t gp0_words;
    uint64_t vblank_raised, vblank_delivered, vblank_acked;
    uint64_t guest_stores;
    uint64_t idle_skips, idle_skip_cycles;
    uint64_t dirty_blocks, dirty_insns, dirty_pumps;
} PostLoadProbeBaselines;

/* Frames the probe still reports (0: off). */
extern int32_t s_post_load_probe_left;

/* Takes the baselines, sets POST_LOAD_PROBE_FRAMES frames with the cycle
 * diagnostics on, and says so on standard error. */
void post_load_probe_arm(void);
/* Off: no frames left, the cycle diagnostics off. */
void post_load_probe_disarm(void);
const PostLoadProbeBaselines* post_load_probe_baselines(void);

PSX_EXTERN_C_END

#endif
