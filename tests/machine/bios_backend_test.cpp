/*
 * Checks the registry of BIOS backends, the dispatch calls that go through the active one, and the
 * fixed answers of the step interpreter. fake_backend_install fills the registry,
 * psx_bios_activate publishes one backend's image and kernel bodies in globals, and psx_dispatch
 * then forwards to it. These globals are shared by the whole process, so tests that need an empty
 * registry or no active backend run their body in a fresh one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fake_backend.h"
#include "fresh_process.h"
#include "machine/cpu_state.h"
#include "machine/psx_bios_backend.h"

// A backend is installed and activated once for the life of the process:
// the empty start is seen from a process that has not done so yet.
TEST(BiosRegistry, EmptyRegistryOffersNothingAndDispatchIsANoOp)
{
    KV_IN_FRESH_PROCESS({
        ASSERT_EQ(psx_bios_registry_size(), 0u);
        EXPECT_EQ(psx_bios_bundled(), nullptr);
        EXPECT_EQ(psx_bios_has_selectable(), 0);
        EXPECT_EQ(psx_bios_find("fake-openbios"), nullptr);
        EXPECT_EQ(psx_bios_find(nullptr), nullptr);

        CPUState cpu;
        std::memset(&cpu, 0x5A, sizeof cpu);
        CPUState before = cpu;
        psx_dispatch(&cpu, 0x80010000u);
        psx_dispatch_call(&cpu, 0x80010000u, 0x80020000u);
        EXPECT_EQ(std::memcmp(&cpu, &before, sizeof cpu), 0);
        EXPECT_EQ(psx_bios_active, nullptr);
    });
}

TEST(BiosRegistry, LookupsSkipNullAndImagelessEntries)
{
    fake_backend_install();
    EXPECT_EQ(psx_bios_bundled(), fake_backend_bundled());
    EXPECT_EQ(psx_bios_has_selectable(), 1);
    EXPECT_EQ(psx_bios_find("fake-scph1001"), fake_backend_retail());
    EXPECT_EQ(psx_bios_find("fake-openbios"), fake_backend_bundled());
    // This id is a leading part of a registered one, so a lookup that compared only prefixes would
    // wrongly find it.
    EXPECT_EQ(psx_bios_find("fake-scph100"), nullptr);
    EXPECT_EQ(psx_bios_find(""), nullptr);
}

TEST(BiosRegistry, ActivationRefusesNullAndImageless)
{
    // A refused activation must leave no trace: the active pointer stays null and the global image
    // stays zeroed.
    KV_IN_FRESH_PROCESS({
        fake_backend_install();
        EXPECT_EQ(psx_bios_activate(nullptr), 0);
        EXPECT_EQ(psx_bios_activate(fake_backend_imageless()), 0);
        EXPECT_EQ(psx_bios_active, nullptr);
        PsxBiosImage zero;
        std::memset(&zero, 0, sizeof zero);
        EXPECT_EQ(std::memcmp(&psx_bios_image, &zero, sizeof zero), 0);
    });
}

TEST(BiosRegistry, ActivationCopiesTheDescriptorAndKernelBodies)
{
    fake_backend_install();
    const PsxBiosBackend* b = fake_backend_retail();
    ASSERT_EQ(psx_bios_activate(b), 1);
    EXPECT_EQ(psx_bios_active, b);
    EXPECT_EQ(std::memcmp(&psx_bios_image, b->image, sizeof(PsxBiosImage)), 0);
    // The image is compared by content, but the kernel bodies by pointer: the globals refer to the
    // backend's own table.
    EXPECT_EQ(psx_bios_kernel_bodies, b->kernel_bodies);
    EXPECT_EQ(psx_bios_kernel_body_count, b->kernel_body_count);
    EXPECT_STREQ(psx_bios_image.image_id, "fake-scph1001");
    EXPECT_EQ(std::strlen(psx_bios_image.sha256), 64u);
}

TEST(BiosRegistry, DispatchForwardsToTheActiveBackend)
{
    fake_backend_install();
    ASSERT_EQ(psx_bios_activate(fake_backend_bundled()), 1);
    CPUState cpu;
    std::memset(&cpu, 0, sizeof cpu);
    // The fake backend records this address as a miss, which shows that the call reached it. The
    // depth counter must be back at 0 after the return.
    psx_dispatch(&cpu, 0x12345678u);
    EXPECT_EQ(g_fake_dispatch_misses, 1u);
    EXPECT_EQ(g_fake_last_miss_pc, 0x12345678u);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
}

TEST(StepInterpreter, AnswersWithConstants)
{
    interp_init();
    // The answers are constants, so a null CPU is accepted and the addresses below make no
    // difference.
    EXPECT_EQ(interp_step(nullptr), 0u);
    EXPECT_EQ(interp_run(nullptr, 100), 0u);
    EXPECT_EQ(interp_hit_breakpoint(), 0);
    EXPECT_EQ(interp_break_add(0x80010000u), 0xFFFFFFFFu);
    EXPECT_EQ(interp_break_remove(0x80010000u), 0);
    EXPECT_EQ(interp_trace_count(), 0u);
    EXPECT_EQ(interp_trace_get(0), 0u);
}
