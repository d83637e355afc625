// BIOS call emulation: the plan, the B0 event functions on the kernel's
// event control blocks in guest RAM, the shell skip and the call ring.
#include <gtest/gtest.h>

#include <string>

#include "fake_backend.h"
#include "diagnostics/fntrace.h"
#include "fake_kernel.h"
#include "machine/bios_hle.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "case_names.h"

namespace {

// MIPS register numbers as the BIOS calls use them: T1 carries the function number, A0 to A3 the
// arguments, V0 the result and RA the return address.
enum { V0 = 2, A0 = 4, A1 = 5, A2 = 6, A3 = 7, T1 = 9, RA = 31 };
// Kept small so that four opens fill the table and the costs that grow with the table size are
// easy to work out.
constexpr uint32_t kEvents = 4;

struct PlanCase {
    const char* name;
    HlePlanInput in;
    HlePlan out;
};

// GoogleTest finds this by its name and signature and uses it to print a failing parameter.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class Plan : public ::testing::TestWithParam<PlanCase> {};

// Call emulation needs bios_hle and the deliver anchor. The boot skip is asked for by fast_boot,
// or by bios_hle without keep_intro, and also needs the shell anchor and an entry pc. In these
// cases a missing anchor raises a warning when its feature was asked for, while a missing entry pc
// just turns the skip off.
TEST_P(Plan, DecidesTiersAndWarnings)
{
    HlePlan out{};
    psx_bios_hle_plan(&out, &GetParam().in);
    EXPECT_EQ(out.call_hle, GetParam().out.call_hle);
    EXPECT_EQ(out.boot_skip, GetParam().out.boot_skip);
    EXPECT_EQ(out.warn_no_call_tier, GetParam().out.warn_no_call_tier);
    EXPECT_EQ(out.warn_no_boot_skip, GetParam().out.warn_no_boot_skip);
}

// Input: bios_hle, keep_intro, fast_boot, deliver anchor, shell anchor, entry pc.
INSTANTIATE_TEST_SUITE_P(
    Cases, Plan,
    ::testing::Values(PlanCase{"AllAnchors", {1, 0, 0, 1, 1, 1}, {1, 1, 0, 0}},
                      PlanCase{"NoDeliverAnchor", {1, 0, 0, 0, 1, 1}, {0, 1, 1, 0}},
                      PlanCase{"KeepIntro", {1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}},
                      PlanCase{"FastBootAlone", {0, 0, 1, 0, 1, 1}, {0, 1, 0, 0}},
                      PlanCase{"FastBootWithoutShellAnchor", {0, 0, 1, 0, 0, 1}, {0, 0, 0, 1}},
                      PlanCase{"NoEntryPc", {1, 0, 1, 1, 1, 0}, {1, 0, 0, 0}},
                      PlanCase{"Off", {0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// The handler in the test below is a lambda without captures, so it reports what it saw through
// these globals.
int g_handler_runs;
uint32_t g_handler_ra;

class BiosHle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fake_kernel_machine_start(&cpu_), 0);
        // The kernel keeps the address of its event table at 0x120 and the size in bytes at 0x124.
        // Four blocks of 28 bytes, or seven words each, make 112 bytes, and all of them are
        // cleared to mark them free.
        psx_write_word(0xA0000120u, FK_EVCB_TABLE);
        psx_write_word(0xA0000124u, kEvents * 28);
        for (uint32_t i = 0; i < kEvents * 7; ++i)
            psx_write_word(FK_EVCB_TABLE + 4 * i, 0);
        psx_bios_hle_configure(1, 1);
        g_handler_runs = 0;
    }
    // A B0 call as the generated BIOS code makes it.
    uint32_t b0(uint32_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0)
    {
        cpu_.gpr[T1] = fn;
        cpu_.gpr[A0] = a0;
        cpu_.gpr[A1] = a1;
        cpu_.gpr[A2] = a2;
        cpu_.gpr[A3] = a3;
        // A marker value: if V0 still holds 0x5555 after the call, the hook did not write a
        // result.
        cpu_.gpr[V0] = 0x5555u;
        last_handled_ = g_psx_bios_hle_hook(&cpu_, 0xB0u);
        return cpu_.gpr[V0];
    }
    // The status is the second word of a block, at offset 4.
    uint32_t status(uint32_t index) { return psx_read_word(FK_EVCB_TABLE + 28 * index + 4); }
    CPUState cpu_;
    int32_t last_handled_ = 0;
};

TEST_F(BiosHle, BackendNameFollowsTheDeliverEventAnchor)
{
    EXPECT_STREQ(psx_bios_hle_backend_name(), "HLE (LLE fallback)");
    fake_backend_install();
    ASSERT_EQ(psx_bios_activate(fake_backend_bundled()), 1); // no anchors in this image
    // The hooks are chosen when configure runs, so it is called again after the backend changes.
    // Without the deliver anchor the hook is null and calls stay with the recompiled BIOS.
    psx_bios_hle_configure(1, 1);
    EXPECT_STREQ(psx_bios_hle_backend_name(), "LLE (recompiled BIOS)");
    EXPECT_EQ(psx_bios_hle_boot_skip_enabled(), 0);
    EXPECT_EQ(g_psx_bios_hle_hook, nullptr);
}

// Follows one block through its states: 0 free, 0x1000 disabled, 0x2000 enabled, 0x4000 ready. The
// handle is 0xF1000000 with the block's index in the low bits.
TEST_F(BiosHle, EventLifecycleRunsOnTheGuestTable)
{
    uint64_t t0 = psx_get_cycle_count();
    EXPECT_EQ(b0(0x08, 0xF0000003u, 0x20u, 0x2000u, 0), 0xF1000000u); // OpenEvent, mark-ready mode
    EXPECT_EQ(last_handled_, 1);
    EXPECT_EQ(psx_get_cycle_count() - t0, 46u);
    EXPECT_EQ(status(0), 0x1000u);
    EXPECT_EQ(b0(0x0B, 0xF1000000u), 0u); // TestEvent: not ready
    EXPECT_EQ(b0(0x0C, 0xF1000000u), 1u); // EnableEvent
    EXPECT_EQ(status(0), 0x2000u);
    t0 = psx_get_cycle_count();
    EXPECT_EQ(b0(0x07, 0xF0000003u, 0x20u), 0u); // DeliverEvent
    // Delivery is charged by the size of the table: 12 for each of the 4 blocks plus 36 makes 84
    // cycles.
    EXPECT_EQ(psx_get_cycle_count() - t0, 12u * kEvents + 36u);
    EXPECT_EQ(status(0), 0x4000u);
    EXPECT_EQ(b0(0x0B, 0xF1000000u), 1u);
    // A successful test uses up the ready state and puts the event back to enabled, so one
    // delivery is reported once.
    EXPECT_EQ(status(0), 0x2000u);
    EXPECT_EQ(b0(0x0D, 0xF1000000u), 1u); // DisableEvent
    EXPECT_EQ(status(0), 0x1000u);
    EXPECT_EQ(b0(0x09, 0xF1000000u), 1u); // CloseEvent
    EXPECT_EQ(status(0), 0u);
    EXPECT_EQ(b0(0x0C, 0xF1000000u), 1u); // a free block stays free
    EXPECT_EQ(status(0), 0u);
}

TEST_F(BiosHle, OpenEventOnAFullTableFails)
{
    for (uint32_t i = 0; i < kEvents; ++i)
        EXPECT_EQ(b0(0x08, 1, 2, 0x2000u, 0), 0xF1000000u | i);
    uint64_t t0 = psx_get_cycle_count();
    EXPECT_EQ(b0(0x08, 1, 2, 0x2000u, 0), 0xFFFFFFFFu);
    // The failed search passes all 4 blocks: 6 * 4 + 40 makes 64 cycles.
    EXPECT_EQ(psx_get_cycle_count() - t0, 6u * kEvents + 40u);
}

TEST_F(BiosHle, DeliverEventCallsAHandlerBlockNatively)
{
    fake_kernel_register(0x80060000u, [](CPUState* cpu) {
        g_handler_runs++;
        g_handler_ra = cpu->gpr[RA];
    });
    // Mode 0x1000 asks for the handler to be called, where 0x2000 in the other tests only marks
    // the event ready.
    b0(0x08, 7, 8, 0x1000u, 0x80060000u);
    b0(0x0C, 0xF1000000u);
    cpu_.gpr[RA] = 0x80010008u;
    b0(0x07, 7, 8);
    EXPECT_EQ(g_handler_runs, 1);
    EXPECT_EQ(g_handler_ra, FK_DELIVER_EVENT_RET);
    // While the handler runs, RA holds the kernel's own return address, and the caller's value
    // must be put back afterwards. The event stays enabled and does not become ready.
    EXPECT_EQ(cpu_.gpr[RA], 0x80010008u);
    EXPECT_EQ(status(0), 0x2000u);
}

TEST_F(BiosHle, UnemulatedCallsRunInTheBiosAndAreRecorded)
{
    b0(0x0A, 0xF1000000u); // WaitEvent
    EXPECT_EQ(last_handled_, 0);
    EXPECT_EQ(cpu_.gpr[V0], 0x5555u);
    // The b0 helper passes only vector 0xB0, so this A0 call is made by hand. The ring counts from
    // 0, which makes it entry 1, and entry 2 does not exist yet.
    cpu_.gpr[T1] = 0x3F;
    EXPECT_EQ(g_psx_bios_hle_hook(&cpu_, 0xA0u), 0);
    ASSERT_EQ(psx_hle_ring_seq(), 2u);
    const HleRingEntry* e = psx_hle_ring_entry(1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->vec, 0xA0u);
    EXPECT_EQ(e->fn, 0x3Fu);
    EXPECT_EQ(e->route, PSX_HLE_ROUTE_BIOS);
    EXPECT_EQ(psx_hle_ring_entry(2), nullptr);
}

TEST_F(BiosHle, RepeatedIdenticalCallsShareOneRingEntry)
{
    b0(0x08, 1, 2, 0x2000u, 0);
    uint64_t before = psx_hle_ring_seq();
    for (int i = 0; i < 5; ++i)
        b0(0x0B, 0xF1000000u);
    EXPECT_EQ(psx_hle_ring_seq(), before + 1);
    const HleRingEntry* e = psx_hle_ring_entry(before);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->repeat, 5u);
    EXPECT_EQ(e->route, PSX_HLE_ROUTE_HANDLED);
    // Each call is charged cycles, so the last of the five carries a later time than the first
    // even though they share an entry.
    EXPECT_GT(e->cycle_last, e->cycle);
}

TEST_F(BiosHle, ShellIsSkippedOnlyOnce)
{
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 1);
    cpu_.gpr[V0] = 9;
    EXPECT_EQ(g_psx_bios_hle_hook(&cpu_, FK_SHELL_ENTRY_PHYS), 1);
    EXPECT_EQ(cpu_.gpr[V0], 0u);
    const HleRingEntry* e = psx_hle_ring_entry(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->route, PSX_HLE_ROUTE_SHELL_SKIPPED);
    // The second arrival at the shell runs in the BIOS and adds no ring entry, so the sequence
    // stays at 1.
    EXPECT_EQ(g_psx_bios_hle_hook(&cpu_, FK_SHELL_ENTRY_PHYS), 0);
    EXPECT_EQ(psx_hle_ring_seq(), 1u);
}

// A game started by an earlier machine in the same process must not end
// the next machine's boot turbo before its shell is reached.
TEST_F(BiosHle, ANewMachineStartsBeforeTheGame)
{
    fntrace_mark_game_started(&cpu_);
    ASSERT_EQ(psx_bios_hle_boot_turbo_active(), 0);
    ASSERT_EQ(fake_kernel_machine_start(&cpu_), 0);
    psx_bios_hle_configure(1, 1);
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 1);
}

} // namespace
