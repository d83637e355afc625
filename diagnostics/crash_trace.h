/* Fatal halt, run reports and the dispatch-miss record. */
#ifndef KESTROVAN_DIAGNOSTICS_CRASH_TRACE_H
#define KESTROVAN_DIAGNOSTICS_CRASH_TRACE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

PSX_NORETURN void psx_fatal_halt(const char* reason);
/* Records why the coming exit happens ("sdl_window_close", ...) for the
 * run report; a null name changes nothing. */
void psx_crash_trace_set_exit_origin(const char* origin);
/* The origin last recorded, or null. */
const char* psx_crash_trace_exit_origin(void);
void psx_crash_trace_dump(const char* reason, const void* context);
void psx_unknown_dispatch_record(uint32_t target, uint32_t phys_target, uint32_t ra, uint32_t a0, uint32_t a1);
uint64_t crash_trace_dispatch_seq_get(void);
uint32_t crash_trace_dispatch_ring_get(uint32_t index);

PSX_EXTERN_C_END

#endif
