/* The launcher's store of PS1 keyboard and mouse bindings in keybinds.ini:
 * five players (0..4 here) by 24 inputs, a primary and an alternate binding
 * each, codes as the runtime's (0 none, 1..511 scancodes, 513..517 mouse
 * buttons). Every change rewrites the whole file.
 *
 * Operations load the file with the path they are given when the store is
 * not loaded yet. Changing operations return BINDS_WRITE_OK (0), or
 * BINDS_WRITE_FAILED (-1) when the file could not be written (the change
 * stays in memory); out-of-range players and inputs do nothing. */
#ifndef KESTROVAN_INPUT_PSX_BINDS_H
#define KESTROVAN_INPUT_PSX_BINDS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define PSX_BINDS_PLAYERS 5
#define PSX_BINDS_INPUTS 24

/* Loads the file; one without any usable binding (or none at all) is
 * regenerated with the defaults. Returns the status of that write. */
int32_t rui_psx_binds_init(const char* path);
int32_t rui_psx_binds_get(const char* path, int32_t player, int32_t input);
/* Slot 1 is the alternate binding, any other slot the primary one. */
int32_t rui_psx_binds_get_slot(const char* path, int32_t player, int32_t input, int32_t slot);
int32_t rui_psx_binds_set(const char* path, int32_t player, int32_t input, int32_t code);
int32_t rui_psx_binds_set_slot(const char* path, int32_t player, int32_t input, int32_t slot, int32_t code);
int32_t rui_psx_binds_reset(const char* path, int32_t player);

/* A key name of the file to its code: the platform's scancode names, then
 * the launcher's aliases (enter, esc, lshift, mouse1..mouse5, lmb ...). */
int32_t psx_kb_name_to_scancode(const char* name);

PSX_EXTERN_C_END

#endif
