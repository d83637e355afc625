#include "overlays/ls_shadow.h"

int32_t g_ls_mode = LS_MODE_OFF;
int32_t g_ls_suppress_record = 0;
int32_t g_ls_replay_active = 0;

/* Nothing records or replays yet: values pass through unchanged. */
uint32_t ls_read_hook(uint32_t, int32_t, uint32_t value) { return value; }
void ls_write_hook(uint32_t, int32_t, uint32_t) {}
void ls_note_exception_entry(void) {}
/* Precise slicing is off: every block runs normally. */
int32_t psx_slice_block_impl(struct CPUState*, uint32_t, uint32_t, int32_t) { return 0; }
