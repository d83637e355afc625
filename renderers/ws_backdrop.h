/* Backdrop stretch settings shared by every renderer. */
#ifndef KESTROVAN_RENDERERS_WS_BACKDROP_H
#define KESTROVAN_RENDERERS_WS_BACKDROP_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

extern int32_t g_ws_bd_stretch_on;
extern int32_t g_ws_bd_stretch_pct;

PSX_EXTERN_C_END

#endif
