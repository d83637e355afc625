/* Function trace: the game-start mark. */
#ifndef KESTROVAN_DIAGNOSTICS_FNTRACE_H
#define KESTROVAN_DIAGNOSTICS_FNTRACE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

int32_t fntrace_is_game_started(void);
void fntrace_mark_game_started(void);

PSX_EXTERN_C_END

#endif
