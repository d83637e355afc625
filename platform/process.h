/* Child processes: found on PATH, started by argument vector (never
 * through a shell, so no name or path given to a child is ever parsed as
 * a command) and waited for. */
#ifndef KESTROVAN_PLATFORM_PROCESS_H
#define KESTROVAN_PLATFORM_PROCESS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* The full path of the first regular, executable file named program in a
 * folder of PATH, into buf. Returns 0, or -1 when there is none or it does
 * not fit. */
int32_t platform_find_program(const char* program, char* buf, uint64_t size);
/* Waits for the child pid to end (through interrupted waits). Its exit
 * status 0..255, or -1 when it did not exit normally or cannot be waited
 * for. */
int32_t platform_wait_exit(int64_t pid);
/* Starts argv[0] (a path) with the null-terminated argument vector, with
 * standard input from /dev/null and the other streams shared, and waits.
 * The exit status 0..255, or -1 when it could not be started or did not
 * exit normally. */
int32_t platform_run_wait(const char* const* argv);

PSX_EXTERN_C_END

#endif
