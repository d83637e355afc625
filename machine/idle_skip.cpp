#include "machine/idle_skip.h"

int32_t g_idle_skip_enabled = -1;

/* The tracker watches nothing yet: idle skip resolves to off. */
int psx_idle_skip_is_enabled(void)
{
    if (g_idle_skip_enabled < 0)
        g_idle_skip_enabled = 0;
    return 0;
}

void psx_idle_note_check(CPUState*, uint32_t) {}
void psx_idle_resync_after_restore(uint64_t) {}
