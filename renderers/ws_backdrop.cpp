/*
 * Defines the backdrop settings once, with their starting values.
 */
#include "renderers/ws_backdrop.h"

int32_t g_ws_bd_stretch_on = 1;
int32_t g_ws_bd_stretch_pct = 0;
int32_t g_ws_bd_phase_mode = 1;
int32_t g_ws_bd_phase_thresh = 24;
