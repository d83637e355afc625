/* The Game Boy profile's binding store: eight keyboard actions of one
 * player as "keyboard.<action>.0" lines anywhere in a file that other
 * settings share (runtime_prefs.ini by default). A null path keeps the
 * bindings in memory only. Changing operations return BINDS_WRITE_OK (0) or
 * BINDS_WRITE_FAILED (-1). */
#ifndef KESTROVAN_INPUT_GB_BINDS_H
#define KESTROVAN_INPUT_GB_BINDS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define GB_BINDS_ACTIONS 8

int32_t rui_gb_binds_init(const char* path);
int32_t rui_gb_binds_get(const char* path, int32_t action);
int32_t rui_gb_binds_set(const char* path, int32_t action, int32_t scancode);
int32_t rui_gb_binds_reset(const char* path);

PSX_EXTERN_C_END

#endif
