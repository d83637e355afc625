#include "gpu/gpu_ws_cull.h"

#include "gpu/gpu_diag.h"
#include "machine/gte_hooks.h"
#include "machine/pgxp.h"

static int32_t s_precise_nclip = 0;
static uint64_t s_gte_projected = 0;

void psx_ws_note_gte_project(uint32_t n) { s_gte_projected += n; }

int32_t gpu_ws_precise_nclip_enabled(void) { return s_precise_nclip; }

/* The precise-NCLIP setting does not exist yet: texture correction turns
 * tracking on, otherwise geometry correction decides. */
void gpu_pgxp_rederive_enable(void)
{
    pgxp_set_enabled(gpu_texture_correction_enabled() || gte_geometry_correction_enabled());
}

void gpu_ws_test_set_precise_nclip_enabled(int32_t value) { s_precise_nclip = value != 0; }

uint64_t gpu_ws_test_gte_projected(void) { return s_gte_projected; }
