/* Data shards: memoised results of pure guest functions. */
#ifndef KESTROVAN_MACHINE_DATASHARD_H
#define KESTROVAN_MACHINE_DATASHARD_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

extern int32_t g_ds_recording;

void ds_note_read(uint32_t addr, int32_t size);
void ds_note_write(uint32_t addr, int32_t size);
void ds_note_dma_write(void);
void ds_note_thread_switch(void);

PSX_EXTERN_C_END

#endif
