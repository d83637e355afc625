/* Host fibers: stackful coroutines on the main OS thread. Guest threads run
 * on them in the fiber scheduler mode; a suspended fiber keeps its whole
 * native call chain. Switching is cooperative and never crosses OS
 * threads. */
#ifndef KESTROVAN_PLATFORM_FIBER_H
#define KESTROVAN_PLATFORM_FIBER_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct PsxFiber PsxFiber;
/* A fiber's start function must never return: it leaves by switching to
 * another fiber (a start function that returns aborts the process). */
typedef void (*PsxFiberStart)(void* param);

/* Make the calling OS thread a fiber so that others can switch back to it;
 * when it already is one, return the current fiber. Null on failure. */
PsxFiber* psx_fiber_convert_thread(void);
/* The running fiber; null until the thread was converted. */
PsxFiber* psx_fiber_current(void);
/* A new suspended fiber whose stack holds stack_size bytes (rounded up to
 * whole pages) above a guard page. Null on failure. */
PsxFiber* psx_fiber_create(uint64_t stack_size, PsxFiberStart start, void* param);
/* Suspend the running fiber and run the given one (nothing for null or the
 * running fiber). */
void psx_fiber_switch(PsxFiber* fiber);
/* Free a suspended fiber and its stack; null, the running fiber and the
 * converted thread are ignored. */
void psx_fiber_destroy(PsxFiber* fiber);
/* Bytes of usable stack of a created fiber (0 for null or the thread). */
uint64_t psx_fiber_stack_size(const PsxFiber* fiber);
/* The usable stack of a created fiber as [low, high); 0 for null or the
 * converted thread, whose stack is the thread's own. */
int32_t psx_fiber_stack_bounds(const PsxFiber* fiber, uint64_t* low, uint64_t* high);

PSX_EXTERN_C_END

#endif
