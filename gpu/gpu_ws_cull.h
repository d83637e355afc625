/* The pieces of the widescreen cull engine the GTE reaches: the count of
 * perspective projections, the precise-NCLIP decision and the rule that
 * derives the precision-tracking switch. Inert until the engine is built. */
#ifndef KESTROVAN_GPU_GPU_WS_CULL_H
#define KESTROVAN_GPU_GPU_WS_CULL_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* The GTE projected n vertices (1 for RTPS, 3 for RTPT). */
void psx_ws_note_gte_project(uint32_t n);
/* 1 when NCLIP should take a precise sign now. */
int32_t gpu_ws_precise_nclip_enabled(void);
/* Re-apply the precision-tracking enable rule. */
void gpu_pgxp_rederive_enable(void);

/* Test seams: force the precise-NCLIP answer; read the projected count. */
void gpu_ws_test_set_precise_nclip_enabled(int32_t value);
uint64_t gpu_ws_test_gte_projected(void);

PSX_EXTERN_C_END

#endif
