#include "overlays/overlay_capture.h"

/* Inert while the overlay cache is off, which it always is for now. */
void overlay_capture_before_dma(uint32_t, uint32_t) {}
void overlay_capture_on_dma(uint32_t, uint32_t, const uint8_t*) {}
