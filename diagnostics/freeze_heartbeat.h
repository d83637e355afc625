/* The freeze watchdog's side of the fatal paths. */
#ifndef KESTROVAN_DIAGNOSTICS_FREEZE_HEARTBEAT_H
#define KESTROVAN_DIAGNOSTICS_FREEZE_HEARTBEAT_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Asks for the one fatal freeze dump; later calls do nothing. The dump is
 * written by the heartbeat thread, not by the caller, which may be a signal
 * handler: the request is a flag and a semaphore post, and the caller
 * waits at most two seconds for it to be done. Without a running
 * heartbeat thread it returns at once. Async-signal-safe. */
void freeze_heartbeat_fatal_dump(const char* reason);

PSX_EXTERN_C_END

#endif
