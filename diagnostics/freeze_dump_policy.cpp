/*
 * Turns a stream of per-beat freeze classifications into rare dump requests. Unhealthy beats are
 * grouped into an episode, and a request can arise only when one opens or turns hard; the caller
 * then reports the outcome through freeze_dump_policy_record_result, which settles the pending
 * kind. Hard freezes keep their own done flag and failure count, apart from those of the other
 * kinds.
 */
#include "diagnostics/freeze_dump_policy.h"

const char* freeze_kind_name(uint32_t kind)
{
    switch (kind) {
    case FREEZE_KIND_HARD: return "hard_freeze";
    case FREEZE_KIND_REENTRY_STORM: return "reentry_storm";
    case FREEZE_KIND_SLOW_FRAMES: return "slow_frames";
    case FREEZE_KIND_FATAL: return "fatal";
    case FREEZE_KIND_SPIN: return "spin_freeze";
    default: return "unknown";
    }
}

static void end_episode(FreezeDumpPolicy* p)
{
    p->healthy_beats = 0;
    p->episode_kind = 0;
    p->episode_active = 0;
}

static int32_t hard_freeze_rule(FreezeDumpPolicy* p)
{
    if (p->hard_done) {
        ++p->suppressed_events;
        return 0;
    }
    p->pending_kind = FREEZE_KIND_HARD;
    return 1;
}

int32_t freeze_dump_policy_observe(FreezeDumpPolicy* p, uint32_t kind, int32_t suppress)
{
    if (!p || suppress)
        return 0;
    if (kind == FREEZE_KIND_HEALTHY) {
        // Twenty healthy beats close the episode; a beat of one of the four freeze kinds in
        // between restarts the count.
        if (p->episode_active && ++p->healthy_beats >= 20)
            end_episode(p);
        return 0;
    }
    if (kind != FREEZE_KIND_HARD && kind != FREEZE_KIND_REENTRY_STORM && kind != FREEZE_KIND_SLOW_FRAMES &&
        kind != FREEZE_KIND_SPIN)
        return 0;
    p->healthy_beats = 0;
    if (p->episode_active) {
        // An episode that began as slow frames gets a hard-freeze chance when it worsens; a hard
        // episode is never downgraded.
        if (kind == FREEZE_KIND_HARD && p->episode_kind != FREEZE_KIND_HARD) {
            p->episode_kind = FREEZE_KIND_HARD;
            return hard_freeze_rule(p);
        }
        return 0;
    }
    p->episode_active = 1;
    p->episode_kind = kind;
    if (kind == FREEZE_KIND_HARD)
        return hard_freeze_rule(p);
    if (p->nonhard_done) {
        ++p->suppressed_events;
        return 0;
    }
    p->pending_kind = kind;
    return 1;
}

void freeze_dump_policy_record_result(FreezeDumpPolicy* p, int32_t success)
{
    if (!p || p->pending_kind == 0)
        return;
    const bool hard = p->pending_kind == FREEZE_KIND_HARD;
    if (success) {
        if (hard)
            p->hard_done = 1;
        else
            p->nonhard_done = 1;
        ++p->dumps_written;
    } else {
        ++p->dump_failures;
        uint32_t& failures = hard ? p->hard_failures : p->nonhard_failures;
        if (++failures >= 3) {
            if (hard)
                p->hard_done = 1;
            else
                p->nonhard_done = 1;
        }
        // Closing the episode lets the next freeze beat open a new one and retry; left open, a
        // freeze that goes on unchanged would not ask again.
        end_episode(p);
    }
    p->pending_kind = 0;
}
