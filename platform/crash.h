/* Crash signals: the faults that end a run (SIGSEGV, SIGBUS, SIGILL,
 * SIGFPE), abort, and the requests to stop (SIGINT, SIGTERM, SIGHUP,
 * SIGQUIT).
 *
 * Fault and abort handlers run on an alternate signal stack of the thread
 * that met the event, so a stack overflow can still be reported; they must
 * stay async-signal-safe (no malloc, stdio or locks). The stop requests are
 * blocked in every thread and taken by one watcher thread with sigwait, so
 * their handler runs as ordinary thread code. */
#ifndef KESTROVAN_PLATFORM_CRASH_H
#define KESTROVAN_PLATFORM_CRASH_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* What a fault handler learns from siginfo_t and the interrupted context. */
typedef struct PlatformFaultInfo {
    int32_t signal;       /* signal number */
    int32_t has_context;  /* the register fields below are valid */
    const char* access;   /* "read", "write", "execute", or "?" when not a memory fault */
    uint64_t fault_addr;  /* faulting data address; 0 when not a memory fault */
    uint64_t rip;         /* instruction address */
    uint64_t rsp;
    uint64_t rax, rcx, rdx, r8, r9;
} PlatformFaultInfo;

/* Fault and abort handlers get the record (for SIGABRT access is "?" and
 * no fault address); the stop handler gets the signal number. */
typedef void (*PlatformFaultHandler)(const PlatformFaultInfo* info);
typedef void (*PlatformSignalHandler)(int32_t signal);

/* Installs the handlers (any may be null): fault for SIGSEGV, SIGBUS,
 * SIGILL and SIGFPE, abort for SIGABRT, both with SA_SIGINFO|SA_ONSTACK on
 * the calling thread's alternate stack, and SA_NODEFER: a second fault
 * inside a handler comes back to it (and to a guard, see
 * platform_crash_guarded) instead of killing the process on the spot; a
 * third one nested in the same thread ends the process with its default
 * action. Stop requests are blocked in the
 * calling thread (threads it starts later inherit that) and a watcher
 * thread calls stop with the signal number. Builds the module table.
 * Call once, early, before other threads exist. Returns 0, or -1 when a
 * piece could not be set up (the others stay installed). */
int32_t platform_crash_install(PlatformFaultHandler fault, PlatformFaultHandler abort_handler,
                               PlatformSignalHandler stop);
/* Holds the stop requests from here on: blocked in the calling thread and
 * in every thread it starts, they wait until the watcher that
 * platform_crash_install starts takes them, instead of ending the process
 * at once with no report. For main's first step, before other threads
 * exist. Children started through platform/process.h get a clean mask. */
void platform_crash_hold_stops(void);
/* Gives the calling thread its alternate signal stack and records its
 * stack bounds (the first call also builds the module table). platform_crash_install does this for its own thread;
 * every other thread that may fault calls it once. Returns 0 or -1. */
int32_t platform_crash_thread_init(void);
/* How far below a stack's lowest byte the stack pointer of an overflow
 * may lie (the frame that ran into the guard page). */
#define PLATFORM_CRASH_OVERFLOW_REACH (1024u * 1024u)

/* The stack that holds sp on the calling thread (sp 0: the caller's own
 * frame): a guest fiber's when sp lies in the running fiber's stack or
 * within the overflow reach below it, else the thread's as recorded. Both
 * 0 when unknown. Signal-safe. */
void platform_crash_stack_bounds(uint64_t sp, uint64_t* lo, uint64_t* hi);
/* Replaces the calling thread's recorded bounds (a thread that runs on a
 * stack of its own making). */
void platform_crash_set_thread_stack(uint64_t lo, uint64_t hi);

/* The loaded module holding addr, from the table built at install: its
 * path ("?" when it has none), load base and executable segment. 1 when
 * found, else 0 with nothing stored. Signal-safe. */
int32_t platform_crash_module_of(uint64_t addr, const char** path, uint64_t* base, uint64_t* text_lo,
                                 uint64_t* text_hi);

/* Runs fn(arg) under a guard of the calling thread: a fault or abort
 * signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) that the thread meets
 * inside fn, its own bad read as much as a signal sent to it, ends fn
 * there instead of the process. Returns 0 when fn returned, else that
 * signal's number. Guards nest: the innermost one takes the signal. For
 * the crash paths' own work (the handlers stay re-entrant for it); fn's
 * frames must hold no object with a destructor, since they are left by a
 * long jump. Signal-safe. */
int32_t platform_crash_guarded(void (*fn)(void* arg), void* arg);

/* Files a fault or abort signal removes before its handler runs: the
 * half-written output of a long job, which nothing else would remove
 * until a later run. platform_crash_discard_add registers a path (shorter
 * than PLATFORM_CRASH_DISCARD_PATH bytes) and returns its slot, or -1 when
 * all PLATFORM_CRASH_DISCARD_SLOTS are taken or the path does not fit;
 * platform_crash_discard_drop forgets a slot (a negative one is ignored)
 * once the file is published or removed. platform_crash_discard_all
 * removes every registered file; the fault and abort handling calls it.
 * Signal-safe. */
#define PLATFORM_CRASH_DISCARD_SLOTS 8
#define PLATFORM_CRASH_DISCARD_PATH 4096
int32_t platform_crash_discard_add(const char* path);
void platform_crash_discard_drop(int32_t slot);
void platform_crash_discard_all(void);

/* Puts the signal's default action back and raises it again; the process
 * ends with it before this returns, or, when the signal is blocked, as
 * soon as it is unblocked. Signal-safe. */
void platform_crash_reraise(int32_t signal);
/* The kernel's id of the calling thread. Signal-safe. */
uint64_t platform_crash_thread_id(void);

PSX_EXTERN_C_END

#endif
