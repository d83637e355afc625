/* Background autocompile: compile runs of captured overlay code into
 * native modules, driven from the host frame, and its state as the
 * diagnostics see it. */
#ifndef KESTROVAN_OVERLAYS_AUTOCOMPILE_H
#define KESTROVAN_OVERLAYS_AUTOCOMPILE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* The compile command as one line, split into words (double or single
 * quotes group, nothing expands; no shell ever sees it), and the child's
 * working folder (null or empty: the runtime's). Nothing is cut; a working
 * folder the system cannot take whole is refused and autocompile stays
 * off. */
void autocompile_configure(const char* cmd, const char* cwd);
/* The same from an argument vector (null-terminated). */
void autocompile_configure_argv(const char* const* argv, const char* cwd);
/* The module cache root and the capture store path the child is given.
 * A path the system cannot take whole is refused and autocompile stays
 * off. */
void autocompile_set_cache_paths(const char* cache_dir, const char* captures);

/* Whether a compile command is configured. */
int32_t autocompile_configured(void);
/* Starts a compile run when one can start; 1 when a child was started. */
int32_t autocompile_request(void);
/* 1 while a run is in progress. */
int32_t autocompile_busy(void);
/* The main thread's share of a run, once per frame: commits at most one
 * prepared module, and finishes a completed run. */
void autocompile_poll_main(void);
/* Kills a running child and what it started, joins the threads and
 * discards prepared modules. */
void autocompile_shutdown(void);

/* 1 when gcc, cc or clang is found on PATH (asked once per process). */
int32_t autocompile_toolchain_available(void);
/* Keeps the first reason only. */
void autocompile_set_degraded(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/* Why the autocompiler degraded, or null while it has not. */
const char* autocompile_degraded_reason(void);
void autocompile_report_interpreter(void);
void autocompile_check_path_args(void);
void autocompile_report_broken_once(void);
/* The status object, written as snprintf writes. */
int32_t autocompile_status_json(char* out, int32_t size);
/* JSON string escaping with the output cut near cap - 8 characters. */
void json_escape_into(char* out, int32_t cap, const char* in, int32_t n);

/* Child output into the line reader, as the watcher feeds it (result
 * lines, publications, the output tail); the lock is taken here. */
void autocompile_take_output(const char* bytes, uint64_t n);

/* The run's publications waiting to be prepared, the most that waited at
 * once, and those dropped past the bounds (4096 waiting; 120 s after the
 * compiler's exit). */
void autocompile_publish_backlog(uint32_t* queued, uint32_t* most, uint32_t* dropped);

/* Back to unconfigured and unprobed (tests and in-process restarts). */
void autocompile_reset(void);
/* The clock runs and back-off are timed with (null: the monotonic one),
 * and the time one run may take before its child is killed. */
void autocompile_set_clock(uint64_t (*now_ms)(void));
void autocompile_set_run_limit_ms(uint64_t ms);

PSX_EXTERN_C_END

#endif
