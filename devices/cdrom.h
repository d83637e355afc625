/* CD-ROM controller. */
#ifndef KESTROVAN_DEVICES_CDROM_H
#define KESTROVAN_DEVICES_CDROM_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* What the DMA controller's CD-ROM history takes from the controller. */
typedef struct CdromDebugSnapshot {
    int32_t current_lba;
    int32_t sector_size;
    int32_t read_pos;
    uint8_t mode;
    uint8_t sector_available;
} CdromDebugSnapshot;

uint32_t cdrom_read(uint32_t address);
void cdrom_write(uint32_t address, uint32_t value);
uint32_t cdrom_cycles_to_irq(uint32_t line_mask);
void cdrom_advance(uint32_t cycles);
int32_t cdrom_load_in_progress(void);
int32_t cdrom_dma_ready(void);
uint32_t cdrom_dma_read(void);
int32_t cdrom_dma_sector_word_count(void);
int32_t cdrom_get_setloc_lba(void);
void cdrom_debug_snapshot(CdromDebugSnapshot* out);

PSX_EXTERN_C_END

#endif
