#include "states/psx_selfcheck.h"

/* Nothing records or replays input yet. */
void psx_selfcheck_note_pad(int32_t, uint16_t, uint8_t, uint8_t, uint8_t, uint8_t, bool) {}
bool psx_selfcheck_replay_input(void) { return false; }
bool psx_selfcheck_mash_override(uint16_t*) { return false; }
bool psx_selfcheck_input_locked(void) { return false; }
void psx_selfcheck_finish_frame(bool) {}
