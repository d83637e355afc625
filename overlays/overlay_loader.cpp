#include "overlays/overlay_loader.h"

#include "overlays/dirty_ram_interp.h"

void (*g_overlay_flush_pending_cycles)(void) = nullptr;
int32_t g_psx_call_bail = 0;
uint64_t g_psx_bail_first = 0;
uint64_t g_psx_bail_resolved = 0;

/* No module is ever loaded yet, so there is nothing to validate, flush or
 * clean up. */
void overlay_loader_note_code_write(void) {}
void overlay_loader_active_write_check(uint32_t, uint32_t) {}
void overlay_loader_resync_validation_after_restore(void) {}
uint32_t overlay_loader_get_inprogress(void) { return 0; }
int32_t overlay_loader_shadow_native_thread_switch_bail(void) { return 0; }

void overlay_loader_shadow_scheduler_escape_fixup(void)
{
    void (*flush)(void) = g_overlay_flush_pending_cycles;
    g_overlay_flush_pending_cycles = nullptr;
    if (flush)
        flush();
}

void overlay_loader_shadow_escape_fixup(uint64_t, uint64_t)
{
    overlay_loader_shadow_scheduler_escape_fixup();
}

/* Without loaded modules every pc falls back to the interpreter. */
int32_t overlay_loader_dispatch(struct CPUState*, uint32_t) { return 0; }
int32_t overlay_loader_call_native(struct CPUState*, uint32_t) { return 0; }
int32_t overlay_loader_is_candidate(uint32_t) { return 0; }

int32_t overlay_loader_call_unit_depth(void) { return g_call_unit_depth; }
