#include "overlays/overlay_capture.h"

/* Inert while the overlay cache is off, which it always is for now. */
void overlay_capture_before_dma(uint32_t, uint32_t) {}
void overlay_capture_on_dma(uint32_t, uint32_t, const uint8_t*) {}

/* The overlay cache is not part of this build: nothing is captured. */
uint32_t overlay_capture_count(void) { return 0; }
void overlay_autocapture_tick(void) {}

void overlay_autocapture_get_status(uint32_t* enabled, uint32_t* triggers, uint64_t* last_dispatch_delta)
{
    if (enabled)
        *enabled = 0;
    if (triggers)
        *triggers = 0;
    if (last_dispatch_delta)
        *last_dispatch_delta = 0;
}
