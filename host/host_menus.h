/* The modal menus of the host frame: the save-state menu, the runtime
 * settings menu and the rewind browser. Hotkeys and pad chords open and
 * close them; while one is open its loop runs inside the host frame call,
 * so the guest stays frozen. When a loop ends the input guard keeps the
 * closing button from reaching the game. */
#ifndef KESTROVAN_HOST_HOST_MENUS_H
#define KESTROVAN_HOST_HOST_MENUS_H

#include <stdbool.h>

#include "machine/psx_abi.h"
#include "host/runtime_settings_ui.h"
#include "states/dudedo_runtime_ui.h"

PSX_EXTERN_C_BEGIN

extern bool savestate_menu_open;
extern int32_t savestate_menu_slot;             /* 0..11 */
extern int32_t savestate_menu_open_key;         /* keycode that opened it, 0 for the chord */
extern bool savestate_menu_ignore_toggle_release;
extern bool runtime_settings_menu_open;
extern int32_t runtime_settings_menu_open_key;  /* cleared when that key is released */
extern DudedoRuntimeUi* g_runtime_settings_ui;
extern PsxRuntimeUiContext g_runtime_ui_context;  /* the callbacks' user: the same menu */

/* The hotkeys, for a fresh key-down (keycode, scancode, modifiers). */
void rewind_hotkey(void);
void savestate_menu_hotkey(uint32_t keycode);
void runtime_settings_menu_hotkey(uint32_t keycode);
/* The save-state and rewind chords, acting on their rising edges. */
void host_menus_poll_chords(void);
/* Runs the open menus' loops in order: save states, runtime settings,
 * rewind. */
void host_menus_run(void);

/* Test seam: the services the menus call (the save-state pause loop, the
 * rewind browser and the runtime settings menu model). A null table
 * restores the real ones. */
typedef struct HostMenuServices {
    void (*savestate_pause_loop)(void);
    bool (*rewind_is_open)(void);
    int32_t (*rewind_toggle)(void);
    void (*rewind_nav_held)(bool left, bool right, bool accept, bool cancel, uint32_t now_ms);
    DudedoRuntimeUi* (*runtime_ui_create)(void);
    void (*runtime_ui_open)(DudedoRuntimeUi* menu);
    void (*runtime_ui_handle_input)(DudedoRuntimeUi* menu, int32_t action, int32_t pressed, int32_t repeat);
    void (*runtime_menu_close)(void);
    void (*runtime_menu_sync_overlay)(void);
    /* Re-presents the held frame with the menu image, once per loop pass. */
    void (*pause_present)(void);
} HostMenuServices;
void host_menus_set_services_for_tests(const HostMenuServices* services);
/* Test seam: forgets the runtime menu instance and closes every menu flag. */
void host_menus_reset_for_tests(void);

PSX_EXTERN_C_END

#endif
