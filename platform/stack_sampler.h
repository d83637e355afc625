/* Return addresses of one chosen thread (the guest thread), taken from
 * another thread without stopping the process: the target is sent a
 * real-time signal whose handler copies its own backtrace into a
 * preallocated array. Naming the addresses happens later, off the signal
 * path. */
#ifndef KESTROVAN_PLATFORM_STACK_SAMPLER_H
#define KESTROVAN_PLATFORM_STACK_SAMPLER_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define PLATFORM_STACK_SAMPLE_MAX 128

/* Makes the calling thread the one sampled, installs the signal handler
 * and primes the unwinder (so the handler loads nothing). Returns 0, or -1
 * when the signal cannot be installed. Calling it again moves the target
 * to the new caller. */
int32_t platform_stack_sampler_init(void);
/* 1 when the caller is the sampled thread. */
int32_t platform_stack_sampler_is_target(void);
/* Stops the sampled thread for one backtrace: up to max (at most
 * PLATFORM_STACK_SAMPLE_MAX) return addresses, innermost first, with the
 * sampler's own frames left out. Waits at most timeout_ms for the target;
 * returns the count, or -1 when there is no target, the caller is the
 * target, or it did not answer in time. One sample at a time (callers
 * serialise). */
int32_t platform_stack_sample(void** out, int32_t max, int32_t timeout_ms);
/* Nanoseconds the target spent in the last sample's handler. */
uint64_t platform_stack_sampler_last_stop_ns(void);

typedef struct PlatformSymbol {
    char symbol[512]; /* demangled name, empty when unknown */
    uint64_t displacement;
    char module_name[256]; /* the object's file name (at most NAME_MAX bytes), empty when unknown */
    uint64_t module_base;
} PlatformSymbol;
/* Names an address (dladdr, then demangling). Returns 1 when at least the
 * module is known. Not for signal handlers. */
int32_t platform_symbolize(const void* address, PlatformSymbol* out);

PSX_EXTERN_C_END

#endif
