/* The runtime's warning and information boxes. The text always goes to
 * standard error as "%s: %s\n" (title, text); unless the runtime is
 * headless, a modal box is shown as well whenever a display is there
 * (DISPLAY or WAYLAND_DISPLAY set), whether or not SDL has opened a window
 * yet, so the notices of start-up reach the player before the launcher or
 * the game window; without a display, standard error says the box could
 * not be shown. The box is the desktop's
 * own (zenity, else kdialog, else xmessage; see platform/dialog_tool.h for
 * the locale it starts in); when one cannot show it the next is tried, and
 * standard error names each that could not and why, so a box that never
 * appeared is never passed over in silence. */
#ifndef KESTROVAN_PLATFORM_MESSAGE_BOX_H
#define KESTROVAN_PLATFORM_MESSAGE_BOX_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Non-zero when the runtime runs without a window (--headless or
 * PSX_HEADLESS); defined and set by start-up (host/start_options). Boxes and
 * file dialogs are skipped while it is set. */
extern int32_t g_headless;

/* Warning box (warning icon, no owner window); returns when it is closed. */
void launcher_warning(const char* title, const char* text);
/* The same with the information icon. */
void launcher_info(const char* title, const char* text);

PSX_EXTERN_C_END

#endif
