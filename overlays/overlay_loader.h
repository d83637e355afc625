/* Native overlay modules: the hooks the machine core calls. */
#ifndef KESTROVAN_OVERLAYS_OVERLAY_LOADER_H
#define KESTROVAN_OVERLAYS_OVERLAY_LOADER_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Non-null while native module code runs: flushes its batched cycles. */
extern void (*g_overlay_flush_pending_cycles)(void);
extern int32_t g_psx_call_bail;
/* Calls that bailed first, and bails the dispatcher resolved. */
extern uint64_t g_psx_bail_first;
extern uint64_t g_psx_bail_resolved;

struct CPUState;
/* Native module entry points: 1 when a module ran the code at pc (or the
 * call to target), 0 when the interpreter must run it. */
int32_t overlay_loader_dispatch(struct CPUState* cpu, uint32_t pc);
int32_t overlay_loader_call_native(struct CPUState* cpu, uint32_t target);
int32_t overlay_loader_is_candidate(uint32_t phys);

void overlay_loader_note_code_write(void);
void overlay_loader_active_write_check(uint32_t ram_offset, uint32_t width);
void overlay_loader_resync_validation_after_restore(void);
uint32_t overlay_loader_get_inprogress(void);
int32_t overlay_loader_shadow_native_thread_switch_bail(void);
void overlay_loader_shadow_scheduler_escape_fixup(void);
void overlay_loader_shadow_escape_fixup(uint64_t exception_setjmp_epoch, uint64_t code);
/* Calls into native module code now running (g_call_unit_depth). */
int32_t overlay_loader_call_unit_depth(void);

PSX_EXTERN_C_END

#endif
