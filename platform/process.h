/* Child processes, started from an argument vector and never through a
 * shell, so no path or name that arrives from a file or the player can
 * change what is run or how its arguments split. */
#ifndef KESTROVAN_PLATFORM_PROCESS_H
#define KESTROVAN_PLATFORM_PROCESS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Starts argv[0], a path taken as it stands (PATH is not searched), with
 * the argument vector argv (null-terminated), the parent's environment and
 * working folder, standard input from /dev/null and standard output on
 * stdout_fd (-1 keeps the parent's). Returns 0 with *pid set, or the errno
 * of the failure. */
int32_t platform_process_start(const char* const* argv, int32_t stdout_fd, int64_t* pid);
/* Waits without a time limit for a started child. Returns 0 with its exit
 * status in *exit_code, or -1 when it cannot be waited for or did not end
 * by exiting (killed by a signal): its status then cannot be read. */
int32_t platform_process_wait(int64_t pid, int32_t* exit_code);
/* Start and wait in one. Returns 0 with *exit_code set (1 when the status
 * cannot be read), or the errno of a start that failed. */
int32_t platform_process_run(const char* const* argv, int32_t* exit_code);
/* A child with more control: an explicit environment ("NAME=value"
 * entries, null-terminated; null keeps ours), a working folder (null keeps
 * ours), standard output and error on the given descriptors (-1 keeps
 * ours) and, with new_session, a session of its own so it outlives us
 * untouched by our terminal. Standard input is /dev/null. argv[0] is taken
 * as it stands. Returns 0 with *pid set, or the errno of the failure. */
typedef struct PlatformSpawn {
    const char* const* argv;
    const char* const* envp;
    const char* cwd;
    int32_t stdout_fd;
    int32_t stderr_fd;
    int32_t new_session;
} PlatformSpawn;
int32_t platform_process_spawn(const PlatformSpawn* spawn, int64_t* pid);
/* Waits at most ms milliseconds. Returns 0 with *exit_code set (1 when the
 * status cannot be read), 1 when the child still runs, -1 on error. */
int32_t platform_process_wait_ms(int64_t pid, int32_t ms, int32_t* exit_code);
/* The full path of an executable regular file of that name in a folder of
 * PATH, written into buf. Returns 0, or -1 when there is none or it does
 * not fit. */
int32_t platform_find_on_path(const char* program, char* buf, uint64_t size);

PSX_EXTERN_C_END

#endif
