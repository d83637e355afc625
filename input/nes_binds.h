/* The NES profile's binding store (keybinds.ini by default): two keyboard
 * players of 8 buttons, the mouse light gun's two switches and 12 camera
 * keys. A missing file is created from a commented template; every change
 * rewrites only its own lines (launcher_ini_kv_write). Changing operations
 * return BINDS_WRITE_OK (0) or BINDS_WRITE_FAILED (-1). */
#ifndef KESTROVAN_INPUT_NES_BINDS_H
#define KESTROVAN_INPUT_NES_BINDS_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define NES_BINDS_BUTTONS 8
#define NES_CAMERA_ACTIONS 12

int32_t rui_nes_binds_init(const char* path);
int32_t rui_nes_binds_get(const char* path, int32_t player, int32_t button);
int32_t rui_nes_binds_set(const char* path, int32_t player, int32_t button, int32_t scancode);
int32_t rui_nes_binds_reset(const char* path, int32_t player);
void rui_nes_zapper_get(const char* path, int32_t* mouse, int32_t* crosshair);
int32_t rui_nes_zapper_set(const char* path, int32_t mouse, int32_t crosshair);
/* Camera keys may also be mouse buttons (513..517, "Mouse1".."Mouse5"). */
int32_t rui_nes_camera_bind_get(const char* path, int32_t action);
int32_t rui_nes_camera_bind_set(const char* path, int32_t action, int32_t code);
int32_t rui_nes_camera_bind_reset(const char* path);

PSX_EXTERN_C_END

#endif
