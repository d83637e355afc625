/* Fallback interpreter state shared with the machine core. */
#ifndef KESTROVAN_OVERLAYS_DIRTY_RAM_INTERP_H
#define KESTROVAN_OVERLAYS_DIRTY_RAM_INTERP_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

extern int32_t g_dirty_interp_active;
extern uint32_t g_dirty_safe_resume_pc;
extern int32_t g_cosim_dirty_pump_site;
extern uint32_t g_async_rfe_resume_pc;
extern int32_t g_precise_mode;
/* One bit per 4 KiB RAM page the interpreter executed. */
extern uint32_t g_dirty_ram_exec_page_bitmap[16];
/* One bit per instruction word; a page owns a 128-byte (32-word) slice. */
extern uint32_t g_dirty_ram_exec_pc_bitmap[16384];
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[16384];
/* Execution phase for the phase sampler (3: static code, 4: inside GP0). */
extern int32_t g_exec_phase;
extern int32_t g_call_unit_depth;

int32_t dirty_ram_interp_is_active(void);
void dirty_ram_ld_delay_discard(void);
void dirty_ram_irq_ambient_resync_after_restore(void);

PSX_EXTERN_C_END

#endif
