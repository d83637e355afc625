/*
 * Steps the volume, then reads it back so bar and result agree.
 */
#include "states/host_volume_adjust.h"

#include "overlays/host_osd.h"
#include "states/host_volume.h"

int32_t host_volume_adjust(int32_t delta)
{
    host_volume_set(host_volume_get() + delta);
    host_osd_show_volume(host_volume_get(), 2000);
    return host_volume_get();
}
