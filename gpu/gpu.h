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

PSX_EXTERN_C_END

#endif
