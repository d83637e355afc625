/* Vsync-query shortcut: a native replay of the mode -1 path of the game's
 * vsync function (same registers, stack memory and cycles, but timing-only
 * reads of GPUSTAT and root counter 1), and the event-horizon jump that
 * shortens CD-ROM loading from configured call sites. */
#ifndef KESTROVAN_MACHINE_VSYNC_QUERY_HLE_H
#define KESTROVAN_MACHINE_VSYNC_QUERY_HLE_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

#define VSYNC_QUERY_MAX_SITES 48u
#define VSYNC_QUERY_MAX_JUMP 1200000u

void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                                   uint32_t timer1_cache);
uint32_t psx_vsync_query_hle_try(CPUState* cpu, uint32_t called_address);
uint32_t psx_vsync_query_hle_enter(CPUState* cpu, uint32_t func, uint32_t counter, uint32_t gpustat_ptr,
                                   uint32_t timer1_ptr, uint32_t timer1_cache);
int psx_vsync_query_hle_set_enabled(int enabled);
int psx_vsync_query_hle_set_horizon_enabled(int enabled);
int psx_vsync_query_hle_set_extra_horizon_enabled(int enabled);
int psx_vsync_query_hle_set_horizon_any(int enabled);
void psx_vsync_query_hle_add_event_horizon_site(uint32_t return_address);
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t return_address);
int psx_vsync_query_hle_stats_json(char* buf, int size);
void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles);

PSX_EXTERN_C_END

#endif
