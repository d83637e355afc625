/* The system open-file dialog as the runtime's menus ask for it: a title,
 * the accepted patterns ("*.cue" ...) with one description, and a buffer for
 * the chosen path. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_PICK_FILE_H
#define KESTROVAN_LAUNCHER_LAUNCHER_PICK_FILE_H

#include <stddef.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* 1 with the chosen path in out; 0 when cancelled, when no dialog program
 * is there, when the path does not fit, or when the file matches none of
 * the patterns (refused with a warning box). */
int32_t launcher_pick_file(const char* title, const char* const* patterns, int32_t pattern_count,
                           const char* description, char* out, size_t out_size);

PSX_EXTERN_C_END

#endif
