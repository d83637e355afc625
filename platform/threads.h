/* Host processors and background work: how many processors this process may
 * run on, a hook for the child side of fork(), and memory made resident
 * ahead of use by a helper thread. */
#ifndef KESTROVAN_PLATFORM_THREADS_H
#define KESTROVAN_PLATFORM_THREADS_H

#include <stddef.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Processors in this process's affinity mask (at least 1). */
int32_t platform_cpu_count(void);

/* Run fn in the child after every fork(): helper threads do not exist
 * there, so modules that own them forget them. At most 8 hooks. */
void platform_on_fork_child(void (*fn)(void));

/* Make [p, p + n) resident and writable from a helper thread, in order
 * from its start, so the first writes to fresh zeroed memory do not stop
 * the caller on page faults. Returns at once; the contents are never
 * changed. Does nothing where the kernel cannot populate memory without
 * writing it. */
void platform_prefault_async(void* p, size_t n);
/* 1 while ranges handed to platform_prefault_async are still being made
 * resident (benchmarks wait for it before timing the steady state). */
int32_t platform_prefault_busy(void);

/* For memory filled from its start (a ring's first pass): keeps the pages
 * of [used, used + window) requested ahead of the writer, so a ring costs
 * resident memory only as far as it has been used. *requested holds how
 * far the requests reach (0 at first). The common case is one compare. */
void platform_prefault_ahead_slow(void* base, size_t size, size_t used, size_t window, size_t* requested);
static inline void platform_prefault_ahead(void* base, size_t size, size_t used, size_t window, size_t* requested)
{
    if (PSX_UNLIKELY(used + window > *requested) && *requested < size)
        platform_prefault_ahead_slow(base, size, used, window, requested);
}

PSX_EXTERN_C_END

#endif
