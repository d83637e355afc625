/* Capture of overlay code loaded by CD-ROM DMA. */
#ifndef KESTROVAN_OVERLAYS_OVERLAY_CAPTURE_H
#define KESTROVAN_OVERLAYS_OVERLAY_CAPTURE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

void overlay_capture_before_dma(uint32_t address, uint32_t bytes);
void overlay_capture_on_dma(uint32_t address, uint32_t bytes, const uint8_t* data);

/* Captured overlay windows. */
uint32_t overlay_capture_count(void);
/* Once per host frame: finishes a background capture write and may start
 * the next one (nothing while the overlay cache is off). */
void overlay_autocapture_tick(void);
/* Each output may be null. */
void overlay_autocapture_get_status(uint32_t* enabled, uint32_t* triggers, uint64_t* last_dispatch_delta);

PSX_EXTERN_C_END

#endif
