/* Between the DMA controller and its diagnostic records (not for other
 * modules). */
#ifndef KESTROVAN_MACHINE_DMA_INTERNAL_H
#define KESTROVAN_MACHINE_DMA_INTERNAL_H

#include "machine/dma.h"

/* Lets recording code read a channel's registers through a const pointer, and takes reports of
   transfers and DICR writes along with the DICR and I_STAT values from before them, plus a CD-ROM
   history with separate open, word and close calls. */
PSX_EXTERN_C_BEGIN

const DmaChannel* dma_channel_regs(uint32_t ch);
uint32_t dma_host_frame(void);

void dma_trace_transfer(uint32_t kind, uint32_t ch, uint32_t words, uint32_t dicr_before, uint32_t i_stat_before);
void dma_trace_dicr_write(uint32_t value, uint32_t mask, uint32_t dicr_before, uint32_t i_stat_before);

void dma_cdrom_history_open(uint32_t requested_words);
void dma_cdrom_history_word(uint32_t word);
void dma_cdrom_history_close(uint32_t final_addr, uint8_t completed);
int32_t dma_cdrom_history_is_open(void);
void cd_dma_log_append(int32_t lba, uint32_t dest, uint32_t size);

void dma_diag_reset(void);

PSX_EXTERN_C_END

#endif
