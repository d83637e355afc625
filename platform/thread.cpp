#include "platform/thread.h"

#include <cerrno>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/fiber.h"

namespace {

struct StackRange {
    int32_t known; /* 0 not asked yet, 1 known, -1 unknown */
    uint64_t low;
    uint64_t high;
};

/* The main thread's attributes are read from /proc, so they are asked once
 * per thread. */
thread_local StackRange t_stack = {0, 0, 0};

const StackRange& thread_stack(void)
{
    if (t_stack.known != 0)
        return t_stack;
    t_stack.known = -1;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return t_stack;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size != 0) {
        t_stack.low = (uint64_t)(uintptr_t)addr;
        t_stack.high = t_stack.low + size;
        t_stack.known = 1;
    }
    pthread_attr_destroy(&attr);
    return t_stack;
}

/* A step below normal, as a background helper should run. */
constexpr int kBelowNormalNice = 5;

} // namespace

uint64_t platform_stack_used_bytes(const void* frame)
{
    const uint64_t at = (uint64_t)(uintptr_t)frame;
    uint64_t low = 0, high = 0;
    if (psx_fiber_stack_bounds(psx_fiber_current(), &low, &high) && at >= low && at < high)
        return high - at;
    const StackRange& s = thread_stack();
    if (s.known == 1 && at >= s.low && at < s.high)
        return s.high - at;
    return 0;
}

int32_t platform_thread_stack_bounds(uint64_t* low, uint64_t* high)
{
    const StackRange& s = thread_stack();
    if (s.known != 1)
        return 0;
    *low = s.low;
    *high = s.high;
    return 1;
}

void platform_thread_lower_priority(void)
{
    // Linux keeps a nice value per thread, addressed by its thread id.
    const id_t tid = (id_t)syscall(SYS_gettid);
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (errno != 0)
        return;
    (void)setpriority(PRIO_PROCESS, tid, now + kBelowNormalNice);
}
