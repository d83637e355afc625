/* Background autocompile: compile runs of captured overlay code into
 * native modules, driven from the host frame. */
#ifndef KESTROVAN_OVERLAYS_AUTOCOMPILE_H
#define KESTROVAN_OVERLAYS_AUTOCOMPILE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Whether a compile command is configured. */
int32_t autocompile_configured(void);
/* Starts a compile job when one can start; 1 when one started. */
int32_t autocompile_request(void);
/* 1 while a compile job runs. */
int32_t autocompile_busy(void);
/* The main thread's share of a run (commits, rescans), once per frame. */
void autocompile_poll_main(void);

PSX_EXTERN_C_END

#endif
