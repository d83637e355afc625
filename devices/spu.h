/* SPU sound processor. */
#ifndef KESTROVAN_DEVICES_SPU_H
#define KESTROVAN_DEVICES_SPU_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* The SPU's global registers; the control register comes first (bit 6 is
 * the SPU interrupt enable). */
typedef struct SpuGlobalState {
    uint16_t ctrl;
    uint16_t status;
    uint16_t irq_addr;
    uint16_t transfer_addr;
} SpuGlobalState;

uint32_t spu_read(uint32_t address);
void spu_write(uint32_t address, uint32_t value);
void spu_get_global_state(SpuGlobalState* out);
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read(void);
void audio_trace_event(uint32_t kind, int32_t value, uint32_t address);

PSX_EXTERN_C_END

#endif
