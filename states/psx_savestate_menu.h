/* The image of the save-state menu and of the runtime-settings menu: one
 * 640 x 480 ARGB8888 picture that the presenters stretch over the window
 * while either menu is open (the slot cards with their thumbnails; the
 * settings model drawn by its own renderer; or, without a model, a panel
 * for the controller route). Also the hooks through which a finished save
 * or load reaches the player and the host. Main thread only. */
#ifndef KESTROVAN_STATES_PSX_SAVESTATE_MENU_H
#define KESTROVAN_STATES_PSX_SAVESTATE_MENU_H

#include "machine/psx_abi.h"
#include "states/dudedo_runtime_ui.h"

PSX_EXTERN_C_BEGIN

#define PSX_SAVESTATE_MENU_W 640
#define PSX_SAVESTATE_MENU_H 480

/* Back to the start state (closed, slot 0, no model, image dirty). */
void psx_savestate_menu_init(void);

/* Open (0/1) and the highlighted slot (clamped to 0..11). */
void psx_savestate_menu_set_state(int32_t open, int32_t selected);
/* A slot was written: its card shows the new thumbnail and time. */
void psx_savestate_menu_note_slots_changed(void);
/* The runtime-settings menu's state; returns open as 0/1. */
int32_t psx_savestate_menu_set_runtime_settings(int32_t open, int32_t swapped, int32_t available);
/* The runtime-settings model the image shows (or null). */
void psx_savestate_menu_set_runtime_ui(DudedoRuntimeUi* menu);
/* A runtime setting changed. */
void psx_savestate_menu_note_runtime_changed(void);
/* 1 while either menu is open. */
int32_t psx_savestate_menu_needs_present(void);
/* The image (640 x 480) while a menu is open, else 0 with null / 0
 * outputs. The pixels belong to the module. */
int32_t psx_savestate_menu_overlay_image(void** pixels, int32_t* width, int32_t* height);

/* A save (is_load 0) or load of slot (0-based) finished with ok. */
void psx_frontend_on_savestate_notify(int32_t is_load, uint32_t slot, int32_t ok);
/* The machine was replaced by a save-state or rewind load: re-stages what
 * the host keeps outside the snapshot. */
void psx_frontend_on_savestate_loaded(void);
/* The self-check's replay restored a snapshot. */
void psx_frontend_on_rb_snap_loaded(void);

PSX_EXTERN_C_END

#endif
