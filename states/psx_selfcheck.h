/* The determinism self-check's input hooks: what the host frame and pad
 * sampling ask of it. The self-check itself is not part of this build:
 * it never owns or replays input. */
#ifndef KESTROVAN_STATES_PSX_SELFCHECK_H
#define KESTROVAN_STATES_PSX_SELFCHECK_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Records one pad sample (slot 0..7) while recording or replaying. */
void psx_selfcheck_note_pad(int32_t slot, uint16_t word, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry,
                            bool analog);
/* True while recorded input is replayed (the host then samples nothing). */
bool psx_selfcheck_replay_input(void);
/* True with a pad word in the self-check's mash mode. */
bool psx_selfcheck_mash_override(uint16_t* word);
bool psx_selfcheck_input_locked(void);
void psx_selfcheck_finish_frame(bool flag);

PSX_EXTERN_C_END

#endif
