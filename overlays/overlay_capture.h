/* Capture of overlay code loaded by CD-ROM DMA. */
#ifndef KESTROVAN_OVERLAYS_OVERLAY_CAPTURE_H
#define KESTROVAN_OVERLAYS_OVERLAY_CAPTURE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

void overlay_capture_before_dma(uint32_t address, uint32_t bytes);
void overlay_capture_on_dma(uint32_t address, uint32_t bytes, const uint8_t* data);

PSX_EXTERN_C_END

#endif
