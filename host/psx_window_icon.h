/* The window icon: kestrovan.png found once beside (or above) the
 * executable and set on SDL windows. A missing or unreadable image is never
 * an error; the window keeps its default icon. */
#ifndef KESTROVAN_HOST_PSX_WINDOW_ICON_H
#define KESTROVAN_HOST_PSX_WINDOW_ICON_H

#include "platform/sdl_video.h"

PSX_EXTERN_C_BEGIN

/* Searches on the first call only; never null (empty when none). */
const char* psx_window_icon_path(const char* argv0);
void psx_apply_window_icon(SDL_Window* window, const char* argv0);

/* Test seam: the executable path the search starts from (null restores
 * /proc/self/exe); the next query searches again. */
void psx_window_icon_override_exe_path(const char* path);

PSX_EXTERN_C_END

#endif
