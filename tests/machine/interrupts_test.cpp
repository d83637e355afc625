// The interrupt controller and the vblank and SPU sample events, driven
// through the bus and the cycle clock as the devices and generated code do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "devices/spu.h"
#include "fake_kernel.h"
#include "gpu/gpu.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "case_names.h"

namespace {

std::vector<uint64_t> g_pump_cycles;
void record_pump() { g_pump_cycles.push_back(psx_get_cycle_count()); }

class Interrupts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fake_kernel_machine_start(&cpu_), 0);
        g_pump_cycles.clear();
    }
    uint32_t cause() const { return cpu_.cop0[PSX_COP0_CAUSE]; }
    CPUState cpu_;
};

TEST_F(Interrupts, RaiseWithLineMaskedLeavesIp2ClearUntilTheBusEnablesIt)
{
    psx_irq_raise(PSX_IRQ_DMA, 0);
    EXPECT_EQ(i_stat & 8u, 8u);
    EXPECT_EQ(cause() & PSX_CAUSE_IP2, 0u);
    psx_write_word(0x1F801074u, 8u);
    EXPECT_EQ(cause() & PSX_CAUSE_IP2, PSX_CAUSE_IP2);
    psx_write_word(0x1F801070u, ~8u); // acknowledge
    EXPECT_EQ(cause() & PSX_CAUSE_IP2, 0u);
}

TEST_F(Interrupts, LinesAboveTenNeverReachIp2)
{
    i_mask = 0xFFFFFFFFu;
    psx_irq_raise(11, 0);
    EXPECT_EQ(i_stat, 1u << 11);
    EXPECT_EQ(cause() & PSX_CAUSE_IP2, 0u);
    psx_irq_raise(10, 0);
    EXPECT_EQ(cause() & PSX_CAUSE_IP2, PSX_CAUSE_IP2);
}

TEST_F(Interrupts, OverdueVblanksAreEachDeliveredOnTheirOwnCycle)
{
    psx_set_midframe_audio_pump(record_pump);
    psx_advance_cycles(PSX_VBLANK_PERIOD_NTSC * 3 + 10);
    ASSERT_EQ(g_pump_cycles.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i)
        EXPECT_EQ(g_pump_cycles[i], PSX_VBLANK_PERIOD_NTSC * (i + 1));
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 10u);
    EXPECT_EQ(g_vblank_raise_count, 3u);
    EXPECT_EQ(i_stat & 1u, 1u);
    EXPECT_EQ(interrupts_cycles_to_vblank(), PSX_VBLANK_PERIOD_NTSC - 10);
}

TEST_F(Interrupts, VblankWaitsForTheHandlerWithTheDeadlineOneCycleAhead)
{
    in_exception = 1;
    psx_advance_cycles(PSX_VBLANK_PERIOD_NTSC + 5);
    EXPECT_EQ(g_vblank_raise_count, 0u);
    EXPECT_EQ(interrupts_cycles_to_vblank(), 0u);
    EXPECT_EQ(psx_next_service_cycle, psx_cycle_count + 1);
    in_exception = 0;
    psx_advance_cycles(1);
    EXPECT_EQ(g_vblank_raise_count, 1u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 6u);
}

TEST_F(Interrupts, PalPeriodAppliesFromTheNextComparisonWithoutRescaling)
{
    psx_advance_cycles(PSX_VBLANK_PERIOD_NTSC + 10);
    EXPECT_EQ(g_vblank_raise_count, 1u);
    gpu_write_gp1(0x08000008u); // display mode: PAL
    ASSERT_TRUE(gpu_video_standard_is_pal());
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 10u);
    EXPECT_EQ(interrupts_cycles_to_vblank(), PSX_VBLANK_PERIOD_PAL - 10);
    psx_advance_cycles(PSX_VBLANK_PERIOD_PAL - 11);
    EXPECT_EQ(g_vblank_raise_count, 1u);
    psx_advance_cycles(1);
    EXPECT_EQ(g_vblank_raise_count, 2u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
}

TEST_F(Interrupts, NextEventFollowsTheMask)
{
    i_mask = 0;
    EXPECT_EQ(cycles_to_next_event(), 0xFFFFFFFFu);
    i_mask = 1;
    psx_advance_cycles(1000);
    EXPECT_EQ(cycles_to_next_event(), PSX_VBLANK_PERIOD_NTSC - 1000);
}

TEST_F(Interrupts, RestoreClearsExceptionStateButKeepsTheControllerAndPhase)
{
    i_stat = 5;
    i_mask = 4;
    interrupts_set_cycles_since_vblank(1234);
    in_exception = 1;
    exception_nest_depth = 1;
    post_exception_cooldown_until = 99;
    interrupts_resync_after_restore();
    EXPECT_EQ(in_exception, 0);
    EXPECT_EQ(exception_nest_depth, 0);
    EXPECT_EQ(post_exception_cooldown_until, 0u);
    EXPECT_EQ(psx_last_irq_check_cycle(), ~0ull);
    EXPECT_EQ(i_stat, 5u);
    EXPECT_EQ(i_mask, 4u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 1234u);
}

TEST_F(Interrupts, DigestCoversThePhaseAndTheHandlerFlag)
{
    uint64_t base = interrupts_cosim_hash(7);
    EXPECT_EQ(interrupts_cosim_hash(7), base);
    interrupts_set_cycles_since_vblank(1);
    uint64_t phase = interrupts_cosim_hash(7);
    EXPECT_NE(phase, base);
    in_exception = 1;
    EXPECT_NE(interrupts_cosim_hash(7), phase);
    uint32_t csv = 0;
    int32_t exc = 0;
    interrupts_cosim_dump(&csv, &exc);
    EXPECT_EQ(csv, 1u);
    EXPECT_EQ(exc, 1);
}

// The sample switch is read once per process, so each value is a test of
// its own.
class SpuSampleSwitch : public Interrupts, public ::testing::WithParamInterface<const char*> {};

TEST_P(SpuSampleSwitch, OnlyExactlyZeroTurnsTheEventsOff)
{
    const char* v = GetParam();
    if (v)
        setenv("PSX_SPU_SAMPLE_EVENTS", v, 1);
    else
        unsetenv("PSX_SPU_SAMPLE_EVENTS");
    psx_set_midframe_audio_pump(record_pump);
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu);
    bool off = v && std::string(v) == "0";
    EXPECT_EQ(g_spu_sample_mode_rejects, off ? 1u : 0u);
    // On, but the SPU interrupt is not enabled here.
    EXPECT_EQ(g_spu_sample_ctrl_rejects + g_spu_sample_enabled_queries, off ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Values, SpuSampleSwitch, ::testing::Values(nullptr, "", "0", "00", "1"),
                         [](const auto& i) { return "Set_" + kvtest::CaseName()(i); });

TEST_F(Interrupts, SamplePumpRunsOnMultiplesOf768WhileTheSpuInterruptIsEnabled)
{
    spu_write(0x1F801DAAu, 0xC040u);
    SpuGlobalState st;
    spu_get_global_state(&st);
    ASSERT_EQ(st.ctrl & 0x40u, 0x40u);
    psx_set_midframe_audio_pump(record_pump);
    psx_advance_cycles(768 * 4 + 100);
    ASSERT_EQ(g_pump_cycles.size(), 4u);
    for (uint64_t c : g_pump_cycles)
        EXPECT_EQ(c % 768, 0u);
}

TEST_F(Interrupts, WithoutAPumpNoSampleEventIsScheduled)
{
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu);
    EXPECT_EQ(g_spu_sample_pump_null_rejects, 1u);
}

} // namespace
