/* How a run ends: the teardown shared by every exit path, the exit trace
 * report and what main does once the guest scheduler returns. */
#ifndef KESTROVAN_HOST_EXIT_TRACE_H
#define KESTROVAN_HOST_EXIT_TRACE_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

#define EXIT_TRACE_FILE "psx_cps_exit_trace.json"
#define EXIT_TRACE_TAIL_MAX 128u
#define EXIT_TRACE_STACK_WORDS 40u

/* Write the exit trace of cpu to path: final registers, the newest
 * function-call trace entries and the guest words around sp. Returns 0, or
 * -1 when the file cannot be opened or written. */
int32_t exit_trace_write(const char* path, const CPUState* cpu);

/* Orderly teardown shared by main, the host frame and the modal menus when
 * the window closes: netplay, rewind, memory cards, the overlay machinery,
 * the audio device, player 0's gamepad and the debug server. */
void shutdown_runtime(void);

/* What main does after psx_scheduler_run returns: the exit trace, the
 * completion lines, shutdown and the front end's release. Returns main's
 * status (0); PSX_EXIT_HALT turns the return into a fatal halt. */
int32_t runtime_finish(CPUState* cpu);

PSX_EXTERN_C_END

#endif
