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
 * function-call trace entries and the guest words around sp. The name is
 * replaced, never opened (see platform_write_report_file). Returns 0, or
 * -1 when the file cannot be written. */
int32_t exit_trace_write(const char* path, const CPUState* cpu);

/* Orderly teardown shared by main, the host frame and the modal menus when
 * the window closes: netplay, rewind, memory cards, the overlay machinery,
 * the audio device, player 0's gamepad and the debug server. The process
 * exits next on every path, so it claims the exit first: when another
 * thread already runs one, it waits there for that exit to end the
 * process instead of stopping the same threads beside it. */
void shutdown_runtime(void);

/* Stops every thread the runtime starts that would outlive the code that
 * started it: the overlay-cache worker, the compiler's watcher and
 * publisher, the capture writers, the image-warm threads, the debug
 * server's threads and the freeze heartbeat; a derived disc's decoder
 * with the file it writes, and every other child started to end with the
 * run (platform_process_end_children). Static objects (the writers'
 * thread records among them) are destroyed after the exit handlers, so
 * runtime_exit_arm registers this one for every exit path: main
 * returning, exit() on a start-up failure or a relaunch, a stop the main
 * thread took, the debug server's quit and a fatal halt (a stop it did not
 * take in time ends through runtime_exit_beside_main instead). Safe to run more than once;
 * only the thread holding the exit claim runs it (another waits). */
void runtime_stop_threads(void);
/* Registers runtime_stop_threads as an exit handler (once per process). */
void runtime_exit_arm(void);
/* Registers the exit handlers that save the player's data, once the boot
 * has opened the memory cards: the memory-card flush, then the game
 * options (they run in the reverse order). */
void runtime_exit_arm_saves(void);
/* The one guard of the process's exit, taken by shutdown_runtime, by
 * runtime_stop_threads, by the main thread taking a stop request and by
 * the stop watcher before it ends the process itself:
 * 1 when the calling thread holds it (it was free, or this thread took it
 * before), 0 when another thread is ending the process. */
int32_t runtime_exit_claim(void);
/* Waits for ever: for a thread that lost the claim, until the owner's
 * exit ends the process. */
PSX_NORETURN void runtime_exit_wait(void);
/* 1 once a thread holds the exit claim. */
int32_t runtime_exit_started(void);

/* A stop the player asked for (a stop signal): set by the stop watcher,
 * it stays set. The main thread looks at it in the launcher's frame loop
 * and between the start-up steps, and ends the run itself there. */
void runtime_stop_request(void);
int32_t runtime_stop_requested(void);
/* The main thread's look: 0 when no stop was asked for. 1 when one was:
 * the calling thread then holds the exit claim (another thread already
 * ending the process is waited for, for ever) and ends the run the way a
 * closed launcher does, so the stop watcher leaves the exit to it. */
int32_t runtime_stop_take(void);
/* For the stop watcher holding the exit claim when the main thread did
 * not take the stop within its grace: writes what the exit handlers would
 * (the run report, then the persistent game options and the memory cards
 * once the boot armed them) and ends the process with status at once.
 * Neither the exit handlers nor the static destructors run: they would
 * tear down the libraries the main thread is still inside. */
PSX_NORETURN void runtime_exit_beside_main(int32_t status);

/* What main does after psx_scheduler_run returns: the exit trace, the
 * completion lines, shutdown and the front end's release. Returns main's
 * status (0); PSX_EXIT_HALT turns the return into a fatal halt. */
int32_t runtime_finish(CPUState* cpu);

PSX_EXTERN_C_END

#endif
