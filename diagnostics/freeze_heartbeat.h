/* The freeze watchdog: a thread that writes psx_freeze_heartbeat.json ten
 * times a second, keeps the last 64 beats, classifies the guest's state
 * (healthy, hard freeze, re-entry storm, slow frames, spin) and writes a
 * freeze dump, psx_freeze_dump_<backend>_<epoch>_<seq>.json, for the
 * episodes the dump policy lets through. The fatal paths ask it for one
 * more dump. Files land in the current directory. */
#ifndef KESTROVAN_DIAGNOSTICS_FREEZE_HEARTBEAT_H
#define KESTROVAN_DIAGNOSTICS_FREEZE_HEARTBEAT_H

#include <stdio.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Starts the watchdog once (later calls return at once); the calling
 * thread is the guest thread whose stack the dumps sample. backend (its
 * first 31 characters, when not empty) names the dumps. Returns 1 when the
 * thread runs. */
int32_t freeze_heartbeat_start(const char* backend);
/* Ends the watchdog thread and waits (at most five seconds) until it has
 * left its loop, so nothing reads module state while the process exits.
 * A fatal dump asked for afterwards is not written. */
void freeze_heartbeat_stop(void);
/* One beat: read, classify, maybe dump, write the heartbeat file. */
void heartbeat_write(void);

/* Asks for the one fatal freeze dump of a fatal halt; later calls (and
 * the crash dump below) do nothing. The dump, with every section, is
 * written by the heartbeat thread: the request is a flag and a semaphore
 * post, and the caller waits until the dump is on disk (a dump already
 * being written is finished first), at most ten seconds. Without a running
 * heartbeat thread it returns at once. */
void freeze_heartbeat_fatal_dump(const char* reason);
/* The fatal dump of a crash, from the crashed thread's signal handler,
 * whichever thread that is: written there with the run report's writer
 * (no stdio, no lock, no wait on another thread, which may be stopped on
 * a lock the crashed thread holds), without the sections that only stdio
 * writers produce. One fatal dump per run, shared with the call above;
 * none without a running heartbeat thread. Async-signal-safe. */
void freeze_heartbeat_crash_dump(const char* reason);

/* Writes one dump of the kind being dumped; 1 on success, 0 when another
 * dump is being written, the name does not fit, the file cannot be
 * created or writing failed. */
int32_t freeze_dump_write(int64_t wall_epoch, uint64_t frame, uint64_t cycle, uint64_t reentry_blocks,
                          uint32_t current_func, uint32_t last_store_pc, uint32_t i_stat_value,
                          uint32_t i_mask_value, int32_t in_exception, uint64_t total_checks, uint32_t dispatch_count,
                          uint64_t exception_entries, uint16_t sio_stat, uint16_t sio_ctrl, int32_t card_active,
                          int32_t mc_max_state, int32_t tx_writes);
/* "psx_freeze_dump_%s_%lld_%u.json"; 1 when it fits (0 < length < size),
 * else 0 (also for a null buffer or backend or a zero size). */
int32_t freeze_dump_format_path(char* buf, uint64_t size, const char* backend, int64_t epoch, uint32_t sequence);
/* The guest thread's native stack as a JSON array ("[]" when it cannot be
 * sampled, or when called on the guest thread itself). */
void freeze_dump_main_stack_json(FILE* f);
/* The CPU, scratchpad and RAM-peek text shared by the heartbeat and the
 * dumps; returns its length. */
int32_t hb_format_cpu_scratchpad(char* buf, int32_t size);
int32_t hb_append_ram_peek(char* buf, int32_t pos, int32_t size, uint32_t address, int32_t len);

PSX_EXTERN_C_END

#endif
