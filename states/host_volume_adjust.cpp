#include "states/host_volume_adjust.h"

#include <cstdio>

#include "overlays/host_osd.h"
#include "states/host_volume.h"

void host_volume_adjust(int32_t delta)
{
    host_volume_set(host_volume_get() + delta);
    // The volume bar comes with the overlays; a message stands in for it.
    char text[32];
    snprintf(text, sizeof text, "Volume %d%%", (int)host_volume_get());
    host_osd_push(text, 2000);
}
