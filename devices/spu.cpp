#include "devices/spu.h"

#include <cstring>

/* The voices are not built yet: registers read zero and transfers go
 * nowhere. */
uint32_t spu_read(uint32_t) { return 0; }
void spu_write(uint32_t, uint32_t) {}

void spu_get_global_state(SpuGlobalState* out)
{
    if (out)
        std::memset(out, 0, sizeof *out);
}

void spu_dma_write(uint32_t) {}
uint32_t spu_dma_read(void) { return 0; }
void audio_trace_event(uint32_t, int32_t, uint32_t) {}
