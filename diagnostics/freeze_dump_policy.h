/* Which freeze episodes earn a dump: at most one hard-freeze dump and one
 * dump of the other kinds per run, a class giving up after three failed
 * attempts, and nothing at all once a fatal reason exists. Pure functions
 * over the record, so the rules can be checked beat by beat. */
#ifndef KESTROVAN_DIAGNOSTICS_FREEZE_DUMP_POLICY_H
#define KESTROVAN_DIAGNOSTICS_FREEZE_DUMP_POLICY_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Freeze kinds (a dump's "wedge_kind"). */
enum {
    FREEZE_KIND_HEALTHY = 0,
    FREEZE_KIND_HARD = 1,
    FREEZE_KIND_REENTRY_STORM = 2,
    FREEZE_KIND_SLOW_FRAMES = 3,
    FREEZE_KIND_FATAL = 4,
    FREEZE_KIND_SPIN = 5
};

typedef struct FreezeDumpPolicy {
    uint32_t dumps_written;
    uint32_t dump_failures;
    uint32_t suppressed_events;
    uint32_t healthy_beats;
    uint32_t episode_kind;
    uint32_t pending_kind;
    uint32_t nonhard_failures;
    uint32_t hard_failures;
    uint32_t nonhard_done;
    uint32_t hard_done;
    uint32_t episode_active;
} FreezeDumpPolicy;

/* "hard_freeze", "spin_freeze", ...; "unknown" for 0 and unknown values. */
const char* freeze_kind_name(uint32_t kind);
/* One beat's classification; 1 when a dump should be written now. */
int32_t freeze_dump_policy_observe(FreezeDumpPolicy* policy, uint32_t kind, int32_t suppress);
/* The outcome of the dump observe asked for. */
void freeze_dump_policy_record_result(FreezeDumpPolicy* policy, int32_t success);

PSX_EXTERN_C_END

#endif
