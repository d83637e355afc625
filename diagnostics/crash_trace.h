/* The run report (psx_last_run_report.json), the fatal halt, the crash and
 * stop handlers, and the unknown-dispatch record. */
#ifndef KESTROVAN_DIAGNOSTICS_CRASH_TRACE_H
#define KESTROVAN_DIAGNOSTICS_CRASH_TRACE_H

#include "machine/psx_abi.h"
#include "platform/crash.h"

PSX_EXTERN_C_BEGIN

/* Reason of the first fatal event, null until one happened. */
extern const char* volatile g_psx_fatal_reason;
/* Words generated code may keep up to date: recently entered guest
 * functions (a ring indexed by count modulo 64), the number ever written,
 * and a function suspected of runaway recursion. */
extern uint32_t g_psx_recent_fn[64];
extern uint32_t g_psx_recent_fn_i;
extern uint32_t g_psx_recursion_func;

/* Installs the fault, abort and stop handlers and the exit handler;
 * returns the exit handler's registration result (0 on success). */
int32_t psx_crash_trace_install_handlers(void);
/* Removes what a run killed while writing its report left beside the
 * report's name (the report itself is made under a temporary name, in a
 * handler where nothing else is cleared up). Called at every start. */
void psx_crash_trace_remove_leftovers(void);
/* Builds the report and writes it as it is built: the header first, then
 * each section, with "native_stack": null closing the file while the stack
 * is walked. A second signal on the way (a fault of its own reads, an
 * abort, a signal sent to the thread) ends it there: the section it cut
 * reads null and closes the document. fault is the signal's record or
 * null. Returns 0 when the file was written, -1 when it could not be, was
 * cut short, or another report held the buffer. Async-signal-safe. */
int32_t psx_crash_trace_dump(const char* reason, const PlatformFaultInfo* fault);
/* For tests: hook is called with each point the report passes ("header",
 * each section's first key, "write" before each write to its file), on
 * the reporting thread inside its guard, so a test can put a second fault
 * there; and with "done" once the report is written and its buffer free.
 * Null removes it. */
void psx_crash_trace_set_point_hook_for_tests(void (*hook)(const char* point));
/* The report's own text writer, for the other files the crash paths
 * write (the fatal freeze dump of a crash, on the crashed thread): the
 * report's buffer and formatting, written whole to a temporary file that
 * is renamed over path. begin returns 0 when a report holds the buffer;
 * hex is upper case with at least min_digits digits; end writes the text
 * (not when it outgrew the buffer) and frees the buffer: 0, or -1.
 * Async-signal-safe; one text at a time. */
int32_t crash_text_begin(void);
void crash_text_str(const char* text);
void crash_text_u64(uint64_t value);
void crash_text_i64(int64_t value);
void crash_text_hex(uint64_t value, int32_t min_digits);
int32_t crash_text_end(const char* path);
/* Records why the coming exit happens ("sdl_window_close", ...) for the
 * run report; a null name changes nothing. */
void psx_crash_trace_set_exit_origin(const char* origin);
/* The origin last recorded ("unknown" until one is). */
const char* psx_crash_trace_exit_origin(void);
PSX_NORETURN void psx_fatal_halt(const char* reason);
/* The status of any later exit: 1 once a fatal halt happened (a halt the
 * debug server keeps serving still ends with it, by its quit command or a
 * stop request), else 0. */
int32_t psx_crash_trace_exit_status(void);

/* The handlers, exported for the platform layer and for tests. */
void psx_atexit_handler(void);
void psx_seh_handler(const PlatformFaultInfo* fault);
void psx_signal_handler(int32_t signal);
/* A stop request (SIGINT, SIGTERM, SIGHUP, SIGQUIT), on the watcher
 * thread: records it for the main thread (runtime_stop_request, the host
 * frame's quit) and, when no other thread has claimed the exit within two
 * seconds, ends the process itself (status 0, or 1 after a fatal halt)
 * with the run report but without the exit handlers and destructors (see
 * runtime_exit_beside_main). */
void psx_soft_exit_handler(int32_t signal);

/* Unknown dispatches: a ring of the last 65536 and a table of distinct
 * physical targets. */
typedef struct CrashUnknownDispatch {
    uint64_t seq;
    uint32_t addr;
    uint32_t phys;
    uint32_t ra;
    uint32_t a0;
    uint32_t a1;
    uint32_t frame;
} CrashUnknownDispatch;
void psx_unknown_dispatch_record(uint32_t target, uint32_t phys_target, uint32_t ra, uint32_t a0, uint32_t a1);
/* Copy of the entry at index modulo 65536. */
void crash_trace_unknown_get(CrashUnknownDispatch* out, uint64_t index);
uint64_t crash_trace_unknown_seq_get(void);
/* Distinct physical targets seen (at most 1024), and the hits of one. */
uint32_t crash_trace_unknown_unique_count(void);
uint64_t crash_trace_unknown_hits(uint32_t phys_target);
/* Slot (0..1023) of the distinct-target table: 1 with its target and
 * hits when it is held. */
int32_t crash_trace_unknown_unique_slot(uint32_t slot, uint32_t* phys, uint64_t* hits);
/* The distinct-target table emptied and counted again from the entries
 * the ring still holds, oldest first. */
void crash_trace_unknown_rebuild_unique(void);
/* No unknown dispatch seen (counter and table; readers never look past
 * the counter). */
void crash_trace_unknown_reset(void);
uint64_t crash_trace_dispatch_seq_get(void);
uint32_t crash_trace_dispatch_ring_get(uint32_t index);

PSX_EXTERN_C_END

#endif
