#include "gpu/gpu.h"

/* The command processor is not built yet: words are accepted and dropped,
 * and the status reads as an idle GPU ready for commands and DMA. */
static uint32_t s_gp0_next_source_addr = 0;

void gpu_set_gp0_source(uint32_t address) { s_gp0_next_source_addr = address; }
void gpu_write_gp0(uint32_t) {}
void gpu_write_gp1(uint32_t) {}
uint32_t gpu_read_gpuread(void) { return 0; }
uint32_t gpu_read_gpustat(void) { return 0x14802000u; }

static void (*s_vblank_callback)(void) = nullptr;

/* Until display timing is built the tick only runs the host frame. */
void gpu_vblank_tick(void)
{
    if (s_vblank_callback)
        s_vblank_callback();
}
int32_t gpu_video_standard_is_pal(void) { return 0; }
void gpu_vblank_flush_present(void) {}
void gpu_vblank_clear_deferred_present(void) {}
void gpu_set_vblank_callback(void (*fn)(void)) { s_vblank_callback = fn; }
