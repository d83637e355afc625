/* The Genesis profile's binding store, in the sections [input.p1] and
 * [input.p2] of a settings file that other settings share (settings.ini by
 * default): per player and button a keyboard scancode and a gamepad
 * control. A change rewrites only the player's section. Changing operations
 * return BINDS_WRITE_OK (0) or BINDS_WRITE_FAILED (-1). */
#ifndef KESTROVAN_INPUT_GENESIS_BINDS_H
#define KESTROVAN_INPUT_GENESIS_BINDS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define GENESIS_BINDS_BUTTONS 12

/* Gamepad control kinds */
enum { GENESIS_PAD_NONE = 0, GENESIS_PAD_BUTTON = 1, GENESIS_PAD_AXIS = 2 };

int32_t rui_genesis_binds_init(const char* path);
int32_t rui_genesis_binds_get_key(const char* path, int32_t player, int32_t button);
void rui_genesis_binds_get_pad(const char* path, int32_t player, int32_t button, int32_t* kind, int32_t* index,
                               int32_t* direction);
int32_t rui_genesis_binds_set_key(const char* path, int32_t player, int32_t button, int32_t scancode);
int32_t rui_genesis_binds_set_pad(const char* path, int32_t player, int32_t button, int32_t kind, int32_t index,
                                  int32_t direction);
int32_t rui_genesis_binds_reset(const char* path, int32_t player);

PSX_EXTERN_C_END

#endif
