/* Lockstep load/store shadow: records native runs and replays them. */
#ifndef KESTROVAN_OVERLAYS_LS_SHADOW_H
#define KESTROVAN_OVERLAYS_LS_SHADOW_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

enum { LS_MODE_OFF = 0, LS_MODE_RECORD = 1, LS_MODE_REPLAY = 2 };

extern int32_t g_ls_mode;
extern int32_t g_ls_suppress_record;
extern int32_t g_ls_replay_active;

uint32_t ls_read_hook(uint32_t address, int32_t width, uint32_t value);
void ls_write_hook(uint32_t address, int32_t width, uint32_t value);
void ls_note_exception_entry(void);
/* Asked by generated and module code before a block runs: 0 runs it
 * normally, 1 means it ran here and cpu->pc holds the next pc. */
struct CPUState;
int32_t psx_slice_block_impl(struct CPUState* cpu, uint32_t block_pc, uint32_t block_cycles, int32_t force);

PSX_EXTERN_C_END

#endif
