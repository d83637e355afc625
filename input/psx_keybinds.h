/* Keyboard and mouse bindings of the 24 PS1 pad inputs for up to five
 * keyboard players (1..5), each input with a primary and an alternative
 * binding, kept in keybinds.ini beside the executable.
 *
 * Binding codes: 0 unbound, 1..511 an SDL scancode, 513..517 mouse buttons
 * 1..5 (left, middle, right, side 1, side 2). */
#ifndef KESTROVAN_INPUT_PSX_KEYBINDS_H
#define KESTROVAN_INPUT_PSX_KEYBINDS_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define PSX_KEYBINDS_PLAYERS 5
#define PSX_KEYBINDS_INPUTS 24
#define PSX_KEYBIND_MOUSE1 513
#define PSX_KEYBIND_MOUSE5 517

/* Derives the path from the executable's folder, loads the file, or creates
 * it with the current tables when it does not exist. */
void psx_keybinds_init(const char* argv0);
/* The primary table, [player - 1][input]. */
int32_t (*psx_keybinds_get(void))[PSX_KEYBINDS_INPUTS];
/* The path in use ("" before psx_keybinds_init). */
const char* psx_keybinds_path(void);

/* keys: SDL's keyboard state (one entry per scancode). */
uint16_t psx_keybinds_pad_word(const bool* keys, int32_t player);
void psx_keybinds_sticks(const bool* keys, int32_t player, uint8_t sticks[4]);
bool psx_keybinds_dpad_active(const bool* keys, int32_t player);

int32_t psx_keybinds_button_count(void);
const char* psx_keybinds_button_name(int32_t input);
const char* psx_keybinds_button_label(int32_t input);
int32_t psx_keybinds_get_button(int32_t player, int32_t input);
void psx_keybinds_set_button(int32_t player, int32_t input, int32_t code);
int32_t psx_keybinds_get_button_alt(int32_t player, int32_t input);
void psx_keybinds_set_button_alt(int32_t player, int32_t input, int32_t code);
void psx_keybinds_reset_player(int32_t player);
void psx_keybinds_save(void);

/* A binding name ("X", "Mouse1", "LMB", "None", ...) to its code, and a
 * code to the text the file holds ("None" for 0 and unnamed codes). */
int32_t psx_keybinds_code_from_name(const char* name);
const char* psx_keybinds_code_name(int32_t code);

/* Applies a keybinds.ini text to the tables (what loading does after the
 * file is read). */
void psx_keybinds_apply_text(const char* text, uint64_t size);

PSX_EXTERN_C_END

#endif
