/* The running thread: how much of its stack is in use, and a lower
 * scheduling priority for background helpers. */
#ifndef KESTROVAN_PLATFORM_THREAD_H
#define KESTROVAN_PLATFORM_THREAD_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Bytes between the top of the stack the caller runs on (the thread's, or
 * the running fiber's) and frame, an address in the caller's frame; 0 when
 * frame lies on neither. */
uint64_t platform_stack_used_bytes(const void* frame);
/* Lets the calling thread run below the normal priority (best effort). */
void platform_thread_lower_priority(void);

PSX_EXTERN_C_END

#endif
