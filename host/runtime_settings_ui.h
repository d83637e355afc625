/* The runtime's in-game "Runtime settings" menu: its description (the
 * standard display, graphics, audio and resume items plus the controller
 * route and disc items) and the callbacks that read the live host state,
 * apply a change at once, keep the menu image in step and write the
 * changed values back to settings.toml. Main thread only: the callbacks run
 * inside the host's modal menu loop. */
#ifndef KESTROVAN_HOST_RUNTIME_SETTINGS_UI_H
#define KESTROVAN_HOST_RUNTIME_SETTINGS_UI_H

#include "machine/psx_abi.h"
#include "states/dudedo_runtime_ui.h"

PSX_EXTERN_C_BEGIN

/* What the menu callbacks are handed: the menu itself. */
typedef struct PsxRuntimeUiContext {
    DudedoRuntimeUi* ui;
} PsxRuntimeUiContext;

extern const char* const kRuntimeControllerRoute; /* "psx.controller_route" */
extern const char* const kRuntimeDiscChange;      /* "psx.disc_change" */
extern const char* const kRuntimeDiscReinsert;    /* "psx.disc_reinsert" */

/* The runtime's menu description, with g_runtime_ui_context as the
 * callbacks' user. */
const DudedoRuntimeUiStandardDesc* runtime_settings_ui_standard_desc(void);

int runtime_ui_get_value(void* user, const DudedoRuntimeUiItem* item, int* out);
int runtime_ui_set_value(void* user, const DudedoRuntimeUiItem* item, int value);
int runtime_ui_run_action(void* user, const DudedoRuntimeUiItem* item);
int runtime_ui_is_enabled(void* user, const DudedoRuntimeUiItem* item);
void runtime_ui_save(void* user);
void runtime_ui_visibility_changed(void* user, int open);
/* Asks for a disc image and mounts it for this session; 1 when mounted. */
int runtime_ui_change_disc(PsxRuntimeUiContext* context);

/* Brings the menu image in step with the menu's state. */
void runtime_settings_menu_sync_overlay(void);
/* Closes the menu ("Runtime settings closed"). */
void runtime_settings_menu_close(void);

PSX_EXTERN_C_END

#endif
