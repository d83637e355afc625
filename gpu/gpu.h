/* GPU command processor: the GP0/GP1 ports. */
#ifndef KESTROVAN_GPU_GPU_H
#define KESTROVAN_GPU_GPU_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

void gpu_set_gp0_source(uint32_t address);
void gpu_write_gp0(uint32_t word);
void gpu_write_gp1(uint32_t word);
uint32_t gpu_read_gpuread(void);
uint32_t gpu_read_gpustat(void);

/* Display timing: the vblank tick and the host frame it calls. */
void gpu_vblank_tick(void);
int32_t gpu_video_standard_is_pal(void);
void gpu_vblank_flush_present(void);
void gpu_vblank_clear_deferred_present(void);
void gpu_set_vblank_callback(void (*fn)(void));

PSX_EXTERN_C_END

#endif
