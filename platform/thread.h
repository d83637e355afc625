/* The running thread: its stack and how much of it is in use, and a lower
 * scheduling priority for background helpers. */
#ifndef KESTROVAN_PLATFORM_THREAD_H
#define KESTROVAN_PLATFORM_THREAD_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Bytes between the top of the stack the caller runs on (the thread's, or
 * the running fiber's) and frame, an address in the caller's frame; 0 when
 * frame lies on neither. */
uint64_t platform_stack_used_bytes(const void* frame);
/* The calling thread's own stack as [low, high) (asked once per thread);
 * 0 when the system does not say. */
int32_t platform_thread_stack_bounds(uint64_t* low, uint64_t* high);
/* Lets the calling thread run below the normal priority (best effort). */
void platform_thread_lower_priority(void);

PSX_EXTERN_C_END

#endif
