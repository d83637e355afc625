/* The in-game runtime settings menu as the host frame uses it: creation
 * from the runtime's standard description, opening, navigation and the
 * host's close and overlay-sync bindings. The menu model is not part of
 * this build: creation answers null, and the host frame's menu loop runs
 * its fallback (port swap and close). */
#ifndef KESTROVAN_STATES_DUDEDO_RUNTIME_UI_H
#define KESTROVAN_STATES_DUDEDO_RUNTIME_UI_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct DudedoRuntimeUi DudedoRuntimeUi;
typedef struct DudedoRuntimeUiStandardDesc DudedoRuntimeUiStandardDesc;

/* Navigation events of dudedo_runtime_ui_handle_input. */
enum {
    RUNTIME_UI_BACK = 1,
    RUNTIME_UI_UP = 2,
    RUNTIME_UI_DOWN = 3,
    RUNTIME_UI_LEFT = 4,
    RUNTIME_UI_RIGHT = 5,
    RUNTIME_UI_ACCEPT = 6
};

/* The runtime's own menu description ("Runtime settings", the standard
 * items 0x1863 and the controller-route and disc items); null while no
 * menu model exists. */
const DudedoRuntimeUiStandardDesc* runtime_settings_ui_standard_desc(void);
/* Null for a null description or when nothing can be built. */
DudedoRuntimeUi* dudedo_runtime_ui_create_standard(const DudedoRuntimeUiStandardDesc* desc);
void dudedo_runtime_ui_open(DudedoRuntimeUi* menu);
void dudedo_runtime_ui_handle_input(DudedoRuntimeUi* menu, int32_t action, int32_t pressed, int32_t repeat);
/* Closes the runtime settings menu ("Runtime settings closed") and pushes
 * its state to the save-state overlay. */
void runtime_settings_menu_close(void);
void runtime_settings_menu_sync_overlay(void);

PSX_EXTERN_C_END

#endif
