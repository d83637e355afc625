// The clock's service deadline against the real devices: after a guest
// register write that gives a device a nearer event (a command, a transfer
// started, a counter target, an acknowledge, a new video standard) the
// deadline never lies beyond that event, so the event is serviced on its
// own cycle and never late; and a vblank held by the handler costs no walk
// of the devices but is still delivered on the cycle the hold ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "devices/cdrom.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "disc_builder.h"
#include "fake_kernel.h"
#include "gpu/gpu.h"
#include "machine/dma.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/timers.h"
#include "test_files.h"

namespace {

constexpr uint32_t kNoEvent = 0xFFFFFFFFu;

struct Device {
    const char* name;
    uint32_t (*query)();
};

const Device kDevices[] = {
    {"sio", [] { return sio_cycles_to_irq(0xFFFFFFFFu); }},
    {"cdrom", [] { return cdrom_cycles_to_irq(0xFFFFFFFFu); }},
    {"dma", [] { return dma_cycles_to_internal_event(); }},
    {"timers", [] { return timers_cycles_to_irq(0xFFFFFFFFu); }},
    {"vblank", [] { return interrupts_cycles_to_vblank(); }},
    {"spu samples", [] { return psx_spu_sample_event_cycles_to_next(); }},
};

// The deadline caches the nearest event: no device's event lies before it.
void expect_deadline_covers_every_event(const char* when)
{
    for (const Device& d : kDevices) {
        const uint32_t n = d.query();
        if (n == kNoEvent)
            continue;
        EXPECT_LE(psx_next_service_cycle, psx_cycle_count + (n ? n : 1u))
            << d.name << " event " << n << " cycles ahead " << when;
    }
}

void pump() {}

struct Scenario {
    const char* name;
    std::function<void()> before; // brings the device to where the write matters
    std::function<void()> write;  // the guest's register write(s)
};

void w8(uint32_t a, uint32_t v) { psx_write_byte(a, v); }
void w16(uint32_t a, uint32_t v) { psx_write_half(a, v); }
void w32(uint32_t a, uint32_t v) { psx_write_word(a, v); }

// Charges one cycle at a time until the CD-ROM raises its line.
void run_until_cdrom_irq()
{
    for (int i = 0; i < 2000000 && !(i_stat & 4u); ++i)
        psx_advance_cycles(1);
}

const std::vector<Scenario>& scenarios()
{
    static const std::vector<Scenario> s = {
        {"counter target", [] {},
         [] {
             w32(0x1F801108u, 300u);        // timer 0 target
             w32(0x1F801104u, 0x0018u);     // reset at target, interrupt on target
         }},
        {"transfer start", [] {},
         [] {
             w32(0x1F8010F0u, 0x08000000u); // DPCR: channel 6 on
             w32(0x1F8010E0u, 0x80100040u); // MADR
             w32(0x1F8010E4u, 16u);         // BCR
             w32(0x1F8010E8u, 0x11000002u); // CHCR: start, ordering-table clear
         }},
        {"cd-rom command", [] {},
         [] {
             w8(0x1F801800u, 0);
             w8(0x1F801801u, 0x01); // GetStat
         }},
        {"cd-rom acknowledge",
         [] {
             w8(0x1F801800u, 1);
             w8(0x1F801802u, 0x1F); // enable every CD-ROM interrupt
             w8(0x1F801800u, 0);
             w8(0x1F801801u, 0x09); // Pause: a first and a second response
             run_until_cdrom_irq();
         },
         [] {
             w8(0x1F801800u, 1);
             w8(0x1F801803u, 0x1F); // acknowledge: the second response is next
             w32(0x1F801070u, ~4u);
         }},
        {"serial transfer", [] {},
         [] {
             w16(0x1F80104Au, 0x1003u); // transmit on, select, acknowledge interrupt
             w8(0x1F801040u, 0x01u);
         }},
        {"sound interrupt enable", [] { psx_set_midframe_audio_pump(pump); },
         [] { w16(0x1F801DAAu, 0xC040u); }},
        {"video standard",
         [] {
             gpu_write_gp1(0x08000008u); // PAL: the longer period
             psx_advance_cycles(PSX_VBLANK_PERIOD_NTSC - 100u);
         },
         [] { w32(0x1F801814u, 0x08000000u); }}, // NTSC: the vblank comes 112,896 cycles sooner
    };
    return s;
}

class ClockEvents : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(fake_kernel_machine_start(&cpu_), 0);
        dir_ = kvtest::make_temp_dir("clock_events");
        const std::string image = dir_ + "/disc.bin";
        const kvtest::Bytes img = kvtest::raw_pattern_image(40);
        FILE* f = std::fopen(image.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(img.data(), 1, img.size(), f);
        std::fclose(f);
        gpu_init();
        dma_init();
        timers_init();
        spu_init();
        sio_init();
        cdrom_init(image.c_str());
        psx_set_midframe_audio_pump(nullptr);
        psx_advance_cycles(1);
    }
    void TearDown() override
    {
        psx_set_midframe_audio_pump(nullptr);
        cdrom_init(nullptr);
        kvtest::remove_tree(dir_);
    }
    CPUState cpu_;
    std::string dir_;
};

TEST_P(ClockEvents, DeadlineNeverPassesTheNextEvent)
{
    const Scenario& s = scenarios()[GetParam()];
    s.before();
    expect_deadline_covers_every_event("before the write");
    s.write();
    expect_deadline_covers_every_event("right after the write");
    for (int i = 0; i < 20000 && !HasFailure(); ++i) {
        psx_advance_cycles(1);
        expect_deadline_covers_every_event("while the clock runs");
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, ClockEvents, ::testing::Range<size_t>(0, 7),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             std::string n = scenarios()[p.param].name;
                             for (char& c : n)
                                 if (c == ' ' || c == '-')
                                     c = '_';
                             return n;
                         });

// Inside the handler a due vblank waits; the clock keeps its deadline one
// cycle ahead but walks nothing until a device event or the end of the
// hold, and the vblank arrives on the first service after the return, at
// the cycle the handler returned on.
TEST(ClockHeldVblank, NoWalkWhileHeldAndDeliveryWhenTheHandlerReturns)
{
    CPUState cpu;
    ASSERT_EQ(fake_kernel_machine_start(&cpu), 0);
    timers_init();
    in_exception = 1;
    psx_advance_cycles(PSX_VBLANK_PERIOD_NTSC + 5);
    ASSERT_EQ(interrupts_cycles_to_vblank(), 0u);
    ASSERT_EQ(interrupts_vblank_held(), 1);
    g_plp_cycle_diag = 1;
    for (int i = 0; i < 5000; ++i) {
        psx_advance_cycles(1);
        ASSERT_EQ(psx_next_service_cycle, psx_cycle_count + 1);
    }
    EXPECT_EQ(g_vblank_raise_count, 0u);
    // The devices were left behind; the return brings them up to date.
    const uint64_t returned_at = psx_cycle_count;
    psx_devices_catch_up();
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), PSX_VBLANK_PERIOD_NTSC + 5 + 5000);
    in_exception = 0;
    psx_advance_cycles(1);
    EXPECT_EQ(g_vblank_raise_count, 1u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 5u + 5000u + 1u);
    EXPECT_EQ(psx_cycle_count, returned_at + 1);
    g_plp_cycle_diag = 0;
}

} // namespace
