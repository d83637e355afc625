/* The determinism self-check: every few hundred frames it snapshots the
 * machine at a safe point, records the pad input and the state digests of
 * a span of frames, then reloads the snapshot and replays the input several
 * times, comparing the digests frame by frame between passes. Switched on
 * by PSX_RB_SELFCHECK; needs the deterministic HLE thread scheduler. The
 * safe-point poll and psx_selfcheck_enabled are declared with the other
 * safe-point hooks in states/savestate.h. */
#ifndef KESTROVAN_STATES_PSX_SELFCHECK_H
#define KESTROVAN_STATES_PSX_SELFCHECK_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

struct CPUState;

/* Reads the settings once (start-up, after save states are configured). */
void psx_selfcheck_init(struct CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc);
/* End of every host frame body; hold keeps the next window from opening. */
void psx_selfcheck_finish_frame(bool hold);
/* Present time of the host frame: carries out a reload deferred to it. */
void psx_selfcheck_flush_load(void);
/* Records one pad sample (port 0..7) while a window arms or records. */
void psx_selfcheck_note_pad(int32_t port, uint16_t buttons, uint8_t axis0, uint8_t axis1, uint8_t axis2,
                            uint8_t axis3, bool analog);
/* In mash mode: writes a synthetic button word into *pad and returns true. */
bool psx_selfcheck_mash_override(uint16_t* pad);

/* Phase queries. */
bool psx_selfcheck_defer_present(void);
bool psx_selfcheck_resim_active(void);
bool psx_selfcheck_input_locked(void);
/* True while recorded input is replayed (the host then samples nothing). */
bool psx_selfcheck_replay_input(void);

/* 0 off, 1 idle, 2 arming the snapshot, 3 recording, 4 arming a reload,
 * 5 replaying. */
int32_t psx_selfcheck_phase(void);
/* Windows that passed and failed. */
void psx_selfcheck_totals(uint32_t* passed, uint32_t* failed);
/* Back to off with every setting unread (start-up and tests). */
void psx_selfcheck_reset(void);
/* Tests: damages the window snapshot, so that its next reload fails. */
void psx_selfcheck_test_damage_snapshot(void);

PSX_EXTERN_C_END

#endif
