/* DMA controller: register access and device-service hooks. */
#ifndef KESTROVAN_MACHINE_DMA_H
#define KESTROVAN_MACHINE_DMA_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* What the controller is moving right now (read by the bus's write traces). */
extern int32_t g_dma_cur_ch;
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;
extern uint32_t g_dma_initiator_pc;
extern int32_t g_dma_exec_depth;

uint32_t dma_read(uint32_t address);
void dma_write(uint32_t address, uint32_t value);
void dma_write_masked(uint32_t address, uint32_t bits, uint32_t mask);
uint32_t dma_cycles_to_internal_event(void);
uint32_t dma_cycles_to_irq(uint32_t irq_mask);
uint32_t dma_cycles_to_deliverable_irq(uint32_t irq_mask);
void dma_advance(uint32_t cycles);

PSX_EXTERN_C_END

#endif
