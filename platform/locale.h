/* The process's character type. Text in this program is UTF-8 throughout
 * (names of files and devices, the player's typing, window titles); Xlib
 * reads and writes window titles and typed characters in the encoding of
 * the C library's LC_CTYPE, which stays "C" (ASCII) until the program sets
 * it. Only LC_CTYPE is set: numbers, printf and strtod keep the "C" forms
 * the files this program writes and reads rely on. */
#ifndef KESTROVAN_PLATFORM_LOCALE_H
#define KESTROVAN_PLATFORM_LOCALE_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Sets LC_CTYPE from the environment's locale when that one is UTF-8, else
 * (the "C" or "POSIX" locale of a machine or service with none set, or a
 * locale in another encoding) to "C.UTF-8". Once per process, before SDL
 * opens the display and before threads start (setlocale is not
 * thread-safe); later calls only answer. Returns whether LC_CTYPE is UTF-8. */
bool platform_locale_init(void);

PSX_EXTERN_C_END

#endif
