/* Persistent game options at run time: values saved at exit in a small
 * text file are handed back to the game when it stores the option. */
#ifndef KESTROVAN_CONFIG_GAME_OPTIONS_STORE_H
#define KESTROVAN_CONFIG_GAME_OPTIONS_STORE_H

#include <stddef.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define GAME_OPTIONS_MAX 32
/* The largest value file read: one holds a header, a version line and at
 * most 32 short lines (under 2 KiB); anything this large is not one. */
#define GAME_OPTIONS_FILE_MAX (1024u * 1024u)

/* Loads the value file for up to 32 options. Returns count when nothing
 * was configured (null path or count <= 0), else 0. mins/maxs may be null.
 * A value file that is not a regular file of at most GAME_OPTIONS_FILE_MAX
 * bytes is not read (the reason goes to standard error): the game starts
 * with its own values. */
int32_t game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes,
                               const char* const* names, const int32_t* mins, const int32_t* maxs,
                               int32_t count);
/* The value file of a game: "<dir>/<game_id>.options", or "<dir>/game.options"
 * without an id. Returns 0 (out empty) when the id could name anything but a
 * file in dir ('/', '\\', "..", control characters) or the path does not fit. */
int32_t game_options_values_path(const char* dir, const char* game_id, char* out, size_t size);
/* Takes over a value file kept under an older name: when nothing stands at
 * path, the legacy file (a regular file of at most GAME_OPTIONS_FILE_MAX
 * bytes, read bounded) is stored there through the atomic replace. 1 when
 * it was, else 0: nothing to take over, or refused or failed with the
 * reason on standard error. */
int32_t game_options_adopt_legacy(const char* legacy_path, const char* path);
/* Entry point for generated code: the value to store at addr. */
uint32_t psx_game_option_store(uint32_t addr, uint32_t value);
/* Writes the current option values; run once at exit. */
void game_options_save_now(void);
/* JSON report of the state into buf; returns the full length. */
int32_t game_options_debug_json(char* buf, int32_t size);

PSX_EXTERN_C_END

#endif
