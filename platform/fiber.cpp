/*
 * Runs several call stacks on one thread by swapping ucontext contexts. Creating a fiber maps its
 * stack and aims its context at a shared trampoline; the first switch to it enters there, and
 * later switches resume it inside its own call to swapcontext. The statics naming the current and
 * previous fiber are set before each swap, because the code that wakes on the other stack reads
 * them.
 */
#include "platform/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "platform/sanitizer.h"

#if KV_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#define KV_FIBER_ASAN 1
#else
#define KV_FIBER_ASAN 0
#endif

struct PsxFiber {
    ucontext_t ctx;
    void* map;           /* guard page + stack; null for the converted thread */
    size_t map_size;
    PsxFiberStart start;
    void* param;
    /* Where the sanitizer finds this fiber's stack while it runs. */
    const void* asan_bottom;
    size_t asan_size;
    /* Usable stack of a created fiber; both 0 for the converted thread. */
    uint64_t stack_lo;
    uint64_t stack_hi;
};

// Stands for the thread's own stack, so its map stays null and it must never be unmapped or
// deleted.
static PsxFiber s_thread_fiber;
static PsxFiber* s_current = nullptr;
static PsxFiber* s_previous = nullptr;

static size_t page_size(void)
{
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? (size_t)p : 4096u;
}

#if KV_FIBER_ASAN
static void asan_before_switch(void** fake_stack, PsxFiber* to)
{
    __sanitizer_start_switch_fiber(fake_stack, to->asan_bottom, to->asan_size);
}
// Runs on the stack just entered. The bounds reported are those of the stack just left, which is
// how the converted thread's bounds become known before anything switches back to it.
static void asan_after_switch(void* fake_stack)
{
    PsxFiber* from = s_previous;
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
    if (from) {
        from->asan_bottom = bottom;
        from->asan_size = size;
    }
}
#endif

PsxFiber* psx_fiber_convert_thread(void)
{
    if (s_current == nullptr)
        s_current = &s_thread_fiber;
    return s_current;
}

PsxFiber* psx_fiber_current(void)
{
    return s_current;
}

/* makecontext passes only int arguments, so the new fiber finds itself as
 * the current fiber instead. */
static void fiber_trampoline(void)
{
#if KV_FIBER_ASAN
    // A fiber's first entry has no saved fake stack to restore, hence null.
    asan_after_switch(nullptr);
#endif
    PsxFiber* self = s_current;
    self->start(self->param);
    std::abort();
}

PsxFiber* psx_fiber_create(uint64_t stack_size, PsxFiberStart start, void* param)
{
    if (!start || stack_size == 0)
        return nullptr;
    size_t page = page_size();
    // Rounds up to whole pages: with 4096-byte pages, 10000 becomes 12288, and the guard page
    // brings the mapping to 16384.
    size_t stack = (size_t)((stack_size + page - 1) / page * page);
    size_t total = stack + page;
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED)
        return nullptr;
    /* The lowest page stays inaccessible so that an overflow faults
     * instead of running into whatever lies below. */
    if (mprotect(map, page, PROT_NONE) != 0) {
        munmap(map, total);
        return nullptr;
    }
    PsxFiber* f = new (std::nothrow) PsxFiber();
    if (!f) {
        munmap(map, total);
        return nullptr;
    }
    // makecontext only modifies a context that getcontext has already filled in.
    if (getcontext(&f->ctx) != 0) {
        delete f;
        munmap(map, total);
        return nullptr;
    }
    f->map = map;
    f->map_size = total;
    f->start = start;
    f->param = param;
    f->asan_bottom = (char*)map + page;
    f->asan_size = stack;
    f->stack_lo = (uint64_t)(uintptr_t)((char*)map + page);
    f->stack_hi = f->stack_lo + stack;
    f->ctx.uc_stack.ss_sp = (char*)map + page;
    f->ctx.uc_stack.ss_size = stack;
    f->ctx.uc_link = nullptr;
    makecontext(&f->ctx, fiber_trampoline, 0);
    return f;
}

void psx_fiber_switch(PsxFiber* fiber)
{
    PsxFiber* from = psx_fiber_convert_thread();
    if (!fiber || fiber == from)
        return;
    s_previous = from;
    s_current = fiber;
#if KV_FIBER_ASAN
    void* fake_stack = nullptr;
    asan_before_switch(&fake_stack, fiber);
    swapcontext(&from->ctx, &fiber->ctx);
    // Reached only once something switches back to this fiber, so the local fake_stack is again
    // the one saved before it left.
    asan_after_switch(fake_stack);
#else
    swapcontext(&from->ctx, &fiber->ctx);
#endif
}

void psx_fiber_destroy(PsxFiber* fiber)
{
    if (!fiber || fiber == s_current || fiber == &s_thread_fiber)
        return;
    munmap(fiber->map, fiber->map_size);
    delete fiber;
}

uint64_t psx_fiber_stack_size(const PsxFiber* fiber)
{
    if (!fiber || !fiber->map)
        return 0;
    // The mapping includes the guard page, which is not usable stack.
    return fiber->map_size - page_size();
}

int32_t psx_fiber_stack_bounds(const PsxFiber* fiber, uint64_t* low, uint64_t* high)
{
    if (!fiber || fiber->stack_hi == 0)
        return 0;
    *low = fiber->stack_lo;
    *high = fiber->stack_hi;
    return 1;
}
