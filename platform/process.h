/* Child processes, started from an argument vector and never through a
 * shell, so no path or name that arrives from a file or the player can
 * change what is run or how its arguments split. */
#ifndef KESTROVAN_PLATFORM_PROCESS_H
#define KESTROVAN_PLATFORM_PROCESS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Every child started here ends with this process, whichever way it
 * ends (a stop, a crash, SIGKILL), unless it is started to outlive it (a
 * PlatformSpawn with new_session or outlives): the kernel kills it once the
 * thread that started it is gone, so that thread waits for it (or outlives
 * it), and platform_process_end_children kills it at once. Each such child
 * leads a process group of its own from before its first instruction, so
 * what it starts in turn ends with it when that call or the group kill ends
 * it; the kernel's kill on SIGKILL of this process reaches the child alone. */

/* Starts argv[0], a path taken as it stands (PATH is not searched), with
 * the argument vector argv (null-terminated), the parent's environment and
 * working folder, standard input from /dev/null and standard output on
 * stdout_fd (-1 keeps the parent's), leading a process group of its own.
 * Returns 0 with *pid set, or the errno of the failure. */
int32_t platform_process_start(const char* const* argv, int32_t stdout_fd, int64_t* pid);
/* Waits without a time limit for a started child. Returns 0 with its exit
 * status in *exit_code, or -1 when it cannot be waited for or did not end
 * by exiting (killed by a signal): its status then cannot be read. */
int32_t platform_process_wait(int64_t pid, int32_t* exit_code);
/* How a child ended. */
typedef struct PlatformChildEnd {
    int32_t known;  /* 0: how it ended cannot be known (what kept it for us was ended from outside) */
    int32_t exited; /* it exited by itself, with code */
    int32_t code;
    int32_t signal; /* the signal that ended it, else 0 */
} PlatformChildEnd;
/* Waits without a time limit for a started child and says how it ended.
 * Returns 0, or -1 for a child not started here (or already waited for). */
int32_t platform_process_wait_end(int64_t pid, PlatformChildEnd* end);
/* Start and wait in one. Returns 0 with *exit_code set (1 when the status
 * cannot be read), or the errno of a start that failed. */
int32_t platform_process_run(const char* const* argv, int32_t* exit_code);
/* A child with more control: an explicit environment ("NAME=value"
 * entries, null-terminated; null keeps ours), a working folder (null keeps
 * ours), standard output and error on the given descriptors (-1 keeps
 * ours) and, with new_session, a session of its own so it outlives us
 * untouched by our terminal. A child in a session of its own, or with
 * outlives (one that takes over from us: the product a setup host forwards
 * to, a relaunch), is left running when we end; any other ends with us and
 * leads a process group of its own (in place from before its first
 * instruction), so it and what it starts can be ended together and
 * platform_process_watch can judge it. new_group gives a child that
 * outlives us (without a session of its own) a group of its own too.
 * Standard input is /dev/null; no other descriptor is inherited. argv[0]
 * is taken as it stands. Returns 0 with *pid set, or the errno of the
 * failure. */
typedef struct PlatformSpawn {
    const char* const* argv;
    const char* const* envp;
    const char* cwd;
    int32_t stdout_fd;
    int32_t stderr_fd;
    int32_t new_session;
    int32_t new_group;
    int32_t outlives;
} PlatformSpawn;
int32_t platform_process_spawn(const PlatformSpawn* spawn, int64_t* pid);
/* Waits at most ms milliseconds. Returns 0 with *exit_code set (1 when the
 * status cannot be read), 1 when the child still runs, -1 on error. */
int32_t platform_process_wait_ms(int64_t pid, int32_t ms, int32_t* exit_code);
/* Starts a background child from an argument vector: argv[0] is searched
 * on PATH when it holds no "/". The child leads a process group of its own
 * (so it and everything it starts can be ended together), runs below the
 * normal priority, reads /dev/null, writes standard output and standard
 * error into one pipe whose read end (close-on-exec) comes back in
 * *read_fd, inherits no other descriptor, and starts in cwd when that is
 * not empty. env_extra ("NAME=value" entries, null-terminated, may be
 * null) is added to, or replaces in, the child's copy of the environment;
 * the parent's own environment is left alone. Returns 0 with *pid set, or
 * the errno of the failure. */
int32_t platform_process_start_piped(const char* const* argv, const char* const* env_extra, const char* cwd,
                                     int32_t* read_fd, int64_t* pid);
/* Waits at most ms milliseconds for a child to end without reaping it
 * (its id, and the id of the group it leads, stay its own until
 * platform_process_wait). 0 ended, 1 still runs, -1 error. */
int32_t platform_process_wait_exit_ms(int64_t pid, int32_t ms);
/* Kills the process group a child started to end with us leads (the
 * child and whatever it started that stayed in the group). */
void platform_process_kill_group(int64_t pid);
/* Waits up to timeout_ms (negative: without limit) until fd has data or
 * its end was closed. 1 ready, 0 timed out, -1 error. */
int32_t platform_fd_wait_readable(int32_t fd, int64_t timeout_ms);

/* A child started to end with us (it leads a process group of its own)
 * that writes into the pipe whose read end is fd. */
typedef struct PlatformChildWatch {
    int64_t pid;
    int32_t fd;
    /* Each piece of output as it is read (null: read and dropped). An
     * answer of 0 stops reading: the pipe is closed and the child is still
     * waited for. */
    int32_t (*on_output)(void* user, const char* bytes, uint64_t n);
    /* Asked between reads, at least every 50 ms, until it answers nonzero:
     * the run then ends, its whole group killed (null: never). */
    int32_t (*should_stop)(void* user);
    void* user;
} PlatformChildWatch;
/* The grace output still in flight gets once the child has exited or its
 * group was killed. */
#define PLATFORM_CHILD_GRACE_MS 500
/* Reads a child's output while it runs and judges it by its exit. Once the
 * child has exited (or should_stop ended it), what it left in its group is
 * killed, output still in flight gets PLATFORM_CHILD_GRACE_MS (what lies in
 * the pipe at that moment is read too) and the pipe is closed: nothing the
 * child started, in its group or in a session of its own, holds the caller
 * through the pipe it inherited. The group is signalled before the child
 * is reaped, so a reused process id is never hit. fd is always closed.
 * Returns 0 with *exit_code the child's exit status (-1 when a signal ended
 * it) and *stopped 1 when should_stop ended it (either may be null), or -1
 * when the child cannot be waited for. */
int32_t platform_process_watch(const PlatformChildWatch* watch, int32_t* exit_code, int32_t* stopped);
/* The same, saying how the child ended (exit status, or the signal that
 * ended it, or that its keeper was gone before it could say). Returns 0
 * with *end filled, or -1 when the child cannot be waited for. */
int32_t platform_process_watch_end(const PlatformChildWatch* watch, PlatformChildEnd* end, int32_t* stopped);

/* A child whose output is a file we keep and whose size we know: argv[0]
 * (taken as it stands) runs with standard input from /dev/null, standard
 * error ours, and standard output into a pipe whose bytes are copied into
 * out_fd, never more than max_bytes of them. It leads a process group of
 * its own, and it dies with this process however that ends (the kernel
 * kills it when the thread that started it is gone; this call waits for it
 * on that thread). A child that writes past max_bytes, or whose output
 * cannot be written, is killed with its group at once, and so is one that
 * stays silent past silence_ms. */
typedef struct PlatformBoundedRun {
    const char* const* argv;
    int32_t out_fd;
    uint64_t max_bytes;
    /* A child that writes nothing for this long (from its start, or from
     * its last byte) is killed with its group; 0: no such limit. */
    uint64_t silence_ms;
} PlatformBoundedRun;
typedef struct PlatformBoundedResult {
    uint64_t bytes;      /* copied into out_fd */
    int32_t exit_code;   /* its exit status; -1 when a signal ended it, 1 when it cannot be read */
    int32_t overflowed;  /* it wrote more than max_bytes and was killed */
    int32_t write_error; /* errno of a write into out_fd that failed (it was killed), else 0 */
    int32_t silent;      /* it wrote nothing for silence_ms and was killed */
} PlatformBoundedResult;
/* Runs it to its end. Returns 0 with *result filled, or the errno of a
 * start that failed (nothing ran). */
int32_t platform_process_run_bounded(const PlatformBoundedRun* run, PlatformBoundedResult* result);
/* Kills the children started here that end with us and have not been
 * reaped yet, each with its whole group, for an exit or a crash that must
 * not leave them behind; the threads waiting for them then return.
 * Async-signal-safe: it reads the table without a lock and only calls
 * kill. */
void platform_process_end_children(void);
/* While on, a process the calling thread forks through code that is not
 * ours (SDL forks to show a message box) ends with this process as the
 * children started here do. For a call that waits for what it forks
 * before it returns; off again after it. */
void platform_process_tie_forks(int32_t on);

/* The full path of an executable regular file of that name in a folder of
 * PATH, written into buf. Returns 0, or -1 when there is none or it does
 * not fit. */
int32_t platform_find_on_path(const char* program, char* buf, uint64_t size);

/* Helpers: this very program started again for one job on bytes we hold,
 * so that whatever the job's code does to its process (a crash, an abort,
 * a run without end, memory without end) ends only that process. */

/* A path that starts this very program: the file it was started from
 * (found in its own map of memory, so also when a loader or a tool such
 * as valgrind started it). Every start of exactly this path runs that
 * file as it was opened when the path was first asked for, even when the
 * name has been given to another file or removed since. */
const char* platform_self_exe(void);

/* A program carried as bytes inside this one, made an executable file in
 * memory that nothing can change (sealed), to start as a helper
 * (PlatformHelperRun.exec_fd). Returns its descriptor (close-on-exec, never
 * 0, 1 or 2), or -errno when the system will not make one. Whether the
 * system lets it run shows only when it is started. */
int32_t platform_program_in_memory(const char* name, const void* bytes, uint64_t size);

/* The descriptor a helper writes its reply on: its standard output and
 * error go nowhere, so that nothing else that prints there (a library
 * loaded into it) can spoil the reply. */
#define PLATFORM_HELPER_REPLY_FD 3

/* A helper run: argv[0] (taken as it stands) with the argument vector argv
 * and our environment, leading a process group of its own, with no signal
 * blocked or ignored. Its standard input is a file of input_size bytes from
 * input (it may read it in any way and learn its size), its standard output
 * and error /dev/null, and what it writes on PLATFORM_HELPER_REPLY_FD is
 * collected into memory. It ends with this process as the children above
 * do. It is killed with its group once it has used more than cpu_ms of
 * processor time (0: no such bound), once deadline_ms have passed on the
 * clock since its start (the last guard against a helper that gets no time
 * at all: a stalled machine), or as soon as it writes more than max_output
 * bytes. */
typedef struct PlatformHelperRun {
    const char* const* argv;
    const void* input;
    uint64_t input_size;
    uint64_t max_output;
    uint32_t deadline_ms;
    uint32_t cpu_ms;
    /* Above 0: the program to start, an executable in memory from
     * platform_program_in_memory (argv[0] is then only its name). */
    int32_t exec_fd;
    /* A helper that works through jobs one after another (0 or 1: one
     * job). Each job has cpu_ms and deadline_ms of its own, counted from
     * the end of the one before: jobs_done is told the output whenever
     * more has come and answers how many jobs have ended so far (their
     * replies whole). */
    uint32_t jobs;
    uint32_t (*jobs_done)(void* user, const uint8_t* output, uint64_t size);
    void* user;
} PlatformHelperRun;
typedef struct PlatformHelperResult {
    uint8_t* output;      /* what it wrote (malloc'ed, free() it; null when nothing) */
    uint64_t output_size;
    int32_t exited;       /* it exited by itself: exit_code holds its status */
    int32_t exit_code;
    int32_t signal;       /* the signal that ended it (not ours), else 0 */
    int32_t timed_out;    /* killed at the deadline of the clock */
    int32_t cpu_exceeded; /* killed for processor time past cpu_ms */
    int32_t overflowed;   /* killed for output past max_output */
    uint64_t elapsed_ns;  /* from before the start to its end */
    uint64_t cpu_ns;      /* the processor time it used, as last seen */
    uint64_t job_cpu_ns;  /* of that, what the job it was on when it ended used */
} PlatformHelperResult;
/* Runs it to its end. Returns 0 with *result filled, or the errno of a
 * start that failed (nothing ran; *result holds no output). */
int32_t platform_process_run_helper(const PlatformHelperRun* run, PlatformHelperResult* result);

/* In the helper, the first call: a crash writes no core file. (It dies
 * with the thread of the parent that started it: its start saw to that
 * before its first instruction.) Returns 0. */
int32_t platform_helper_begin(void);
/* The helper's standard input, whole, when it is a file of at most
 * max_bytes; null otherwise (malloc'ed, free() it). */
uint8_t* platform_helper_read_input(uint64_t max_bytes, uint64_t* size);
/* What a limited run may use: memory it maps beyond what the process holds
 * when the run starts, and the stack of the thread the job runs on. (Its
 * time is the parent's to bound: platform_process_run_helper's bounds.) */
typedef struct PlatformHelperLimits {
    uint64_t memory_bytes;
    uint64_t stack_bytes;
} PlatformHelperLimits;
/* The exit status of a helper whose job ran past its stack. */
#define PLATFORM_HELPER_EXIT_STACK 75
/* Sets the process's memory limit (an allocation past it fails; never above
 * the machine's own hard limit, see platform_helper_machine_data_limit),
 * then runs fn(arg) on a thread of its own whose stack holds stack_bytes
 * above a guard. A job that runs into the guard (recursion too deep) ends
 * the process with PLATFORM_HELPER_EXIT_STACK; any other fault ends it by
 * its signal. Returns 0 once fn has returned, or the errno of a limit or
 * thread that could not be set up (fn did not run). For a helper only: the
 * limits stay. */
int32_t platform_helper_run_limited(const PlatformHelperLimits* limits, void (*fn)(void* arg), void* arg);
/* The machine's hard data limit in bytes (ulimit -d) when it is below what
 * the run was allowed, so that the run's memory was the machine's to
 * bound; 0 when the allowance held. */
uint64_t platform_helper_machine_data_limit(void);
/* This process's hard data limit in bytes (ulimit -d), which the children
 * it starts inherit; 0 when there is none. */
uint64_t platform_process_data_limit(void);
/* The most memory the helper has held at once (resident, in KiB), as far
 * as now; 0 when the system does not say. */
uint64_t platform_helper_peak_kib(void);
/* Ends the helper at once with the status: nothing of the program's own
 * (its static objects, handlers at exit) runs. */
PSX_NORETURN void platform_helper_exit(int32_t code);

PSX_EXTERN_C_END

#ifdef __cplusplus
#include <string>
/* The full path of an executable regular file of that name in a folder of
 * PATH, whole, into out. Returns 0, or -1 when there is none. */
int32_t platform_find_program(const char* program, std::string& out);
#endif

#endif
