/* Backdrop stretch settings shared by every renderer, and the widescreen
 * engine's backdrop test the renderers ask for every primitive. */
#ifndef KESTROVAN_RENDERERS_WS_BACKDROP_H
#define KESTROVAN_RENDERERS_WS_BACKDROP_H

#include "gpu/gpu_ws_backdrop.h"
#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

extern int32_t g_ws_bd_stretch_on;
extern int32_t g_ws_bd_stretch_pct;
/* 1: the widescreen engine's phase test decides which primitives are
 * backdrop; 0: their position against the visible area does. */
extern int32_t g_ws_bd_phase_mode;
/* Pixels a backdrop primitive may reach past the visible area. */
extern int32_t g_ws_bd_phase_thresh;

PSX_EXTERN_C_END

#endif
