/* The generic keyboard binding store of the console profiles that have no
 * store of their own: two players by 16 buttons of SDL scancodes in
 * keybinds.ini. Edits stay in memory until ostrelui_keybinds_save. */
#ifndef KESTROVAN_INPUT_KEYBINDS_H
#define KESTROVAN_INPUT_KEYBINDS_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define OSTRELUI_KEYBINDS_BUTTONS 16

/* Picks the file (the hint's folder, else the working directory), merges
 * it into the table, or creates it from the table when it is missing.
 * Returns the status of that creation (0 when nothing was written). */
int32_t ostrelui_keybinds_init(const char* path_hint);
int32_t (*ostrelui_keybinds_get(void))[OSTRELUI_KEYBINDS_BUTTONS];
int32_t ostrelui_keybinds_button_count(void);
const char* ostrelui_keybinds_button_name(int32_t index);
/* Player 2 is the second player, any other number the first. */
int32_t ostrelui_keybinds_get_button(int32_t player, int32_t index);
void ostrelui_keybinds_set_button(int32_t player, int32_t index, int32_t scancode);
void ostrelui_keybinds_reset_player(int32_t player);
/* Writes the whole file: BINDS_WRITE_OK (0) or BINDS_WRITE_FAILED (-1). */
int32_t ostrelui_keybinds_save(void);
/* The player's SNES-order pad word (bit 11 B ... bit 0 R) from a keyboard
 * state with one byte per scancode; 0 for a null state. */
uint16_t ostrelui_keybinds_read_player(const uint8_t* keys, int32_t player);
/* The path in use ("" before the first init or save). */
const char* ostrelui_keybinds_path(void);

/* A key name of the launcher's files to an SDL scancode: SDL's names, then
 * the spare names (enter, esc, lshift, backslash ...); 0 for anything else. */
int32_t ostrelui_key_name_to_scancode(const char* name);

PSX_EXTERN_C_END

#endif
