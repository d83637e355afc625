#include "overlays/dirty_ram_interp.h"

int32_t g_dirty_interp_active = 0;
uint32_t g_dirty_safe_resume_pc = 0;
int32_t g_cosim_dirty_pump_site = 0;
uint32_t g_async_rfe_resume_pc = 0;
int32_t g_precise_mode = 0;
uint32_t g_dirty_ram_exec_page_bitmap[16];
uint32_t g_dirty_ram_exec_pc_bitmap[16384];
uint32_t g_dirty_ram_dispatch_pc_bitmap[16384];
int32_t g_exec_phase = 0;
int32_t g_call_unit_depth = 0;

/* The interpreter never runs yet. */
int32_t dirty_ram_interp_is_active(void) { return g_dirty_interp_active != 0; }
void dirty_ram_ld_delay_discard(void) {}
void dirty_ram_irq_ambient_resync_after_restore(void) {}
