/*
 * Holds one process-wide volume, starting at full, and clamps each write.
 */
#include "states/host_volume.h"

static int32_t s_host_volume = 100;

int32_t host_volume_get(void) { return s_host_volume; }

void host_volume_set(int32_t percent)
{
    s_host_volume = percent < 0 ? 0 : percent > 100 ? 100 : percent;
}
