/* The last steps of start-up: netplay admission, the guest CPU context at
 * the reset vector, the BIOS HLE plan, and the hand-over to the guest
 * scheduler; then the exit once it returns. */
#ifndef KESTROVAN_HOST_GUEST_START_H
#define KESTROVAN_HOST_GUEST_START_H

#include "machine/cpu_state.h"

#ifdef __cplusplus
struct RuntimeWork;

/* Prepares cpu (owned by the caller for the whole run) and runs the guest
 * until the scheduler returns; returns main's exit status. */
int guest_start(RuntimeWork& rw, CPUState* cpu);
#endif

PSX_EXTERN_C_BEGIN

/* Test and benchmark seam: called once with the context right before the
 * scheduler is entered (null: none). */
typedef void (*GuestStartHook)(CPUState* cpu);
void guest_start_set_enter_hook(GuestStartHook hook);

PSX_EXTERN_C_END

#endif
