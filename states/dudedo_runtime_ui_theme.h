/* The colour themes of the settings menu, shared by its two renderers:
 * picked from the menu's system id by prefix (PS, GBA, GBC, GB, GE, NDS,
 * N64, NES, then a default), letters compared without regard to case.
 * Colours are 0xRRGGBB. */
#ifndef KESTROVAN_STATES_DUDEDO_RUNTIME_UI_THEME_H
#define KESTROVAN_STATES_DUDEDO_RUNTIME_UI_THEME_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct DudedoRuntimeUiPalette {
    uint32_t line, highlight, accent, panel, dim, text;
} DudedoRuntimeUiPalette;

const DudedoRuntimeUiPalette* dudedo_runtime_ui_palette(const char* system_id);

PSX_EXTERN_C_END

#endif
