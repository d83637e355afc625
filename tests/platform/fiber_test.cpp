// Host fibers: switching keeps each call chain alive, stacks are sized in
// whole pages above a guard page.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core_files.h"
#include "fresh_process.h"
#include "platform/fiber.h"

namespace {

PsxFiber* g_main;
int g_trace[16];
int g_trace_n;

void note(int v) { g_trace[g_trace_n++] = v; }

void ping(void* param)
{
    int* rounds = static_cast<int*>(param);
    volatile int local = 100; // lives on this fiber's stack across switches
    for (int i = 0; i < *rounds; ++i) {
        note(local + i);
        psx_fiber_switch(g_main);
    }
    for (;;)
        psx_fiber_switch(g_main);
}

// A thread once converted stays a fiber for the life of the process, so
// this runs in a fresh one.
void switching_from_an_unconverted_thread()
{
    EXPECT_EQ(psx_fiber_current(), nullptr);
    g_main = psx_fiber_convert_thread();
    ASSERT_NE(g_main, nullptr);
    EXPECT_EQ(psx_fiber_convert_thread(), g_main);
    int rounds = 3;
    PsxFiber* f = psx_fiber_create(64 * 1024, ping, &rounds);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 3; ++i) {
        psx_fiber_switch(f);
        EXPECT_EQ(psx_fiber_current(), g_main);
        note(i);
    }
    ASSERT_EQ(g_trace_n, 6);
    const int expect[6] = {100, 0, 101, 1, 102, 2};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(g_trace[i], expect[i]);
    psx_fiber_destroy(f);
    psx_fiber_destroy(g_main); // the thread itself is never freed
    psx_fiber_destroy(nullptr);
}

TEST(Fiber, SwitchingResumesEachSideWhereItStopped)
{
    KV_IN_FRESH_PROCESS(switching_from_an_unconverted_thread());
}

TEST(Fiber, StacksAreWholePages)
{
    long page = sysconf(_SC_PAGESIZE);
    int rounds = 0;
    PsxFiber* f = psx_fiber_create(1000, ping, &rounds);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(psx_fiber_stack_size(f), (uint64_t)page);
    psx_fiber_destroy(f);
    EXPECT_EQ(psx_fiber_create(0, ping, &rounds), nullptr);
    EXPECT_EQ(psx_fiber_create(4096, nullptr, &rounds), nullptr);
}

int deep(int n)
{
    volatile char pad[512];
    pad[0] = (char)n;
    return n == 0 ? pad[0] : deep(n - 1) + pad[0];
}

void overflow(void*)
{
    deep(1 << 20);
    psx_fiber_switch(g_main);
}

TEST(FiberDeathTest, OverflowHitsTheGuardPage)
{
    EXPECT_DEATH(
        {
            kvtest::forbid_core_files();
            g_main = psx_fiber_convert_thread();
            PsxFiber* f = psx_fiber_create(64 * 1024, overflow, nullptr);
            psx_fiber_switch(f);
        },
        "");
}

} // namespace
