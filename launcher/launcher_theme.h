/* The launcher's theme record: RGBA colours as floats 0..1 and the metrics
 * of its rows, in pixels at a scale of 1. Renderers that draw in the
 * launcher's style fill one and read it. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_THEME_H
#define KESTROVAN_LAUNCHER_LAUNCHER_THEME_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct LauncherTheme {
    float title[4];
    float text[4];
    float text_dim[4];
    float accent[4];
    float value_highlight[4];
    float window_bg[4];
    float frame_bg[4];
    float button[4];
    float button_hovered[4];
    float button_active[4];
    float selection[4];
    float selection_hovered[4];
    float separator[4];
    float row_spacing_x;
    float row_spacing_y;
    float row_height;
} LauncherTheme;

PSX_EXTERN_C_END

#endif
