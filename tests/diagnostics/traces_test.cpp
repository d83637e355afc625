/*
 * Checks the parity trace and the device trace, two recorders driven through free functions that
 * share process-wide state. A parity test sets the filters, arms the trace, feeds it events and
 * reads the records back, while guest words come from a map or from the emulated memory. The
 * fixture disarms both traces around each test, since whatever is left armed would go on recording
 * in the next one. The last test arms them from environment variables instead and compares the
 * printed lines.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "captured_output.h"
#include "diagnostics/traces.h"
#include "machine/cpu_state.h"
#include "machine/memory.h"
#include "case_names.h"

namespace {

// Guest words as the trace reads them, without a machine.
struct FakeGuest {
    std::map<uint32_t, uint32_t> words;
    // Static, so that it fits the trace's plain read callback; ctx must point to a live FakeGuest.
    // An address without an entry reads as 0, so a test plants just the words it needs.
    static uint32_t read(void* ctx, uint32_t addr)
    {
        const auto& w = static_cast<FakeGuest*>(ctx)->words;
        auto it = w.find(addr);
        return it == w.end() ? 0u : it->second;
    }
};

constexpr uint32_t kPcb = 0x80000200u;
constexpr uint32_t kTcbA = 0xA000E35Cu;
constexpr uint32_t kTcbB = 0xA000E3E4u;
constexpr uint32_t kTrigger = 0x800CD3F8u;

class ParityTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Disarming is a step of its own because a reset clears the records and the freeze but
        // leaves the trace armed.
        parity_trace_arm(0);
        parity_trace_config(0, 0, 0x88, 0, nullptr, 0);
        parity_trace_reset();
        device_trace_arm(0);
        device_trace_reset();
    }
    void TearDown() override
    {
        parity_trace_arm(0);
        device_trace_arm(0);
    }
    FakeGuest guest;
};

struct TcbCase {
    const char* name;
    uint32_t watched;
    uint32_t pcb;     // word at 0x108
    uint32_t current; // word at the pcb
    bool recorded;
};

void PrintTo(const TcbCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class ParityTcbFilter : public ParityTrace, public ::testing::WithParamInterface<TcbCase> {};

TEST_P(ParityTcbFilter, RecordsOnlyTheWatchedThread)
{
    // The running thread is found in two steps: the word at 0x108 gives the process block, and the
    // first word of that block gives the thread. In OtherRuns this leads to kTcbB while kTcbA is
    // watched, so nothing is recorded.
    const TcbCase& c = GetParam();
    guest.words[0x108u] = c.pcb;
    guest.words[kPcb] = c.current;
    // With no watched thread this plants the value at address 0x88, yet the expected epc is 0. A
    // trace that read the saved pc without a watched thread would be caught here.
    guest.words[c.watched + 0x88u] = 0x80031234u;
    parity_trace_config(c.watched, 0, 0x88, 0, nullptr, 0);
    parity_trace_arm(1);
    parity_trace_record(PARITY_KIND_DISPATCH, 0x80010000u, 0x80020000u, 0x801FFF00u, 0x80010000u,
                        FakeGuest::read, &guest);
    ASSERT_EQ(parity_trace_total(), c.recorded ? 1u : 0u);
    if (c.recorded) {
        ParityTraceRecord r;
        ASSERT_EQ(parity_trace_get(&r, 1), 1u);
        EXPECT_EQ(r.cur_tcb, c.current);
        EXPECT_EQ(r.epc, c.watched ? 0x80031234u : 0u);
        EXPECT_STREQ(parity_kind_str(r.kind), "dispatch");
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ParityTcbFilter,
                         ::testing::Values(TcbCase{"AnyThread", 0, kPcb, kTcbB, true},
                                           TcbCase{"AnyThreadNoPcb", 0, 0, 0, true},
                                           TcbCase{"WatchedRuns", kTcbA, kPcb, kTcbA, true},
                                           TcbCase{"OtherRuns", kTcbA, kPcb, kTcbB, false},
                                           TcbCase{"WatchedNoPcb", kTcbA, 0, 0, false}),
                         [](const ::testing::TestParamInfo<TcbCase>& i) { return std::string(i.param.name); });

TEST_F(ParityTrace, TheTriggerFreezesTheTraceUntilAReset)
{
    parity_trace_config(0, kTrigger, 0x88, 0, nullptr, 0);
    parity_trace_arm(1);
    parity_trace_record(PARITY_KIND_YIELD, 1, 2, 3, 0x80010000u, FakeGuest::read, &guest);
    // The event that hits the trigger is still recorded, with its kind changed from dispatch to
    // trigger. The next one is dropped, so two of the three calls leave a record.
    parity_trace_record(PARITY_KIND_DISPATCH, kTrigger, 2, 3, kTrigger, FakeGuest::read, &guest);
    parity_trace_record(PARITY_KIND_DISPATCH, 5, 2, 3, 0x80010000u, FakeGuest::read, &guest);
    EXPECT_EQ(parity_trace_is_frozen(), 1);
    ParityTraceRecord r[4];
    ASSERT_EQ(parity_trace_get(r, 4), 2u);
    EXPECT_STREQ(parity_kind_str(r[0].kind), "yield");
    EXPECT_STREQ(parity_kind_str(r[1].kind), "trigger");
    EXPECT_STREQ(parity_kind_str(99), "?");
    parity_trace_reset();
    EXPECT_EQ(parity_trace_is_frozen(), 0);
    EXPECT_EQ(parity_trace_total(), 0u);
    EXPECT_EQ(parity_trace_is_armed(), 1);
}

TEST_F(ParityTrace, AStoreToAWatchedWordsSecondByteIsItsLastWriter)
{
    CPUState cpu;
    cpu_state_reset(&cpu);
    memory_set_sr_ptr(&cpu.cop0[PSX_COP0_SR]);
    const uint32_t watch[2] = {0x800CD3F8u, 0x8006D9ACu};
    parity_trace_config(0, 0, 0x88, 0, watch, 2);
    parity_trace_arm(1);
    psx_write_word(0x80000108u, 0); // no process block: any thread
    // The test sets the storing pc by hand before the stores, because no guest code runs here to
    // set it.
    g_debug_last_store_pc = 0x80041234u;
    // Byte 1 of a little-endian word holds bits 8 to 15, so 0x77 reads back as 0x7700. The writer
    // must be kept for the whole word, not just for its first address.
    psx_write_byte(0x800CD3F9u, 0x77u);
    g_debug_last_store_pc = 0x80045678u;
    psx_write_word(0x800CD3FCu, 0x1u); // the word after it
    // Upper half of the second watched word: 0x2 shifted left by 16 gives 0x20000.
    psx_write_half(0x8006D9AEu, 0x2u);
    parity_trace_record(PARITY_KIND_DISPATCH, 0x80010000u, 0, 0, 0x80010000u, parity_rw_cb, &cpu);
    ParityTraceRecord r;
    ASSERT_EQ(parity_trace_get(&r, 1), 1u);
    EXPECT_EQ(r.w[0], 0x7700u);
    EXPECT_EQ(r.wwpc[0], 0x80041234u);
    EXPECT_EQ(r.wwpc[1], 0x80045678u);
    EXPECT_EQ(r.wwpc[2], 0u);
    EXPECT_EQ(r.w[1], 0x20000u);
    // Guest memory outlives the test, so the words it changed go back to zero.
    psx_write_word(0x800CD3F8u, 0);
    psx_write_word(0x800CD3FCu, 0);
    psx_write_word(0x8006D9ACu, 0);
}

TEST_F(ParityTrace, DeviceTraceGivesTheNewestRecordsOldestFirst)
{
    device_trace_note(2, 1); // not armed: nothing
    device_trace_arm(1);
    for (uint32_t i = 0; i < 5; ++i)
        device_trace_note(i, 100 + i);
    EXPECT_EQ(device_trace_total(), 5u);
    DeviceTraceRecord r[8];
    // Five notes have numbers 0 to 4; asking for three skips the two oldest and starts at number
    // 2. The note made before arming took no number.
    ASSERT_EQ(device_trace_get(r, 3), 3u);
    EXPECT_EQ(r[0].seq, 2u);
    EXPECT_EQ(r[0].detail, 102u);
    EXPECT_EQ(r[2].detail, 104u);
    EXPECT_STREQ(device_source_str(r[2].source), "timer0");
    EXPECT_EQ(device_trace_get(r, 8), 5u);
    EXPECT_EQ(device_trace_get(nullptr, 8), 0u);
    EXPECT_STREQ(device_source_str(11), "?");
}

TEST_F(ParityTrace, ArmingFromTheEnvironmentPrintsTheArmedLines)
{
    const struct {
        const char* name;
        const char* parity;
        const char* watch;
        const char* devtrace;
        const char* out;
        int32_t parity_armed;
    } cases[] = {
        {"two numbers and junk", "1", "0x80000010,,junk,0x80000020", nullptr,
         "kestrovan: parity trace ARMED tcb=0x00000000 trigger=0x80012340 (2 watch)\n"
         "kestrovan: device-event trace ARMED\n",
         1},
        {"an empty list keeps the six defaults", "1", "", nullptr,
         "kestrovan: parity trace ARMED tcb=0x00000000 trigger=0x80012340 (6 watch)\n"
         "kestrovan: device-event trace ARMED\n",
         1},
        {"the device trace alone", nullptr, nullptr, "1", "kestrovan: device-event trace ARMED\n", 0},
        {"neither", "0", "0x80000010", nullptr, "", 0},
    };
    for (const auto& c : cases) {
        parity_trace_arm(0);
        device_trace_arm(0);
        // Null removes the variable while an empty string sets it to nothing. The table needs
        // both, as an empty watch list still arms the trace with its default words.
        const auto put = [](const char* name, const char* v) {
            if (v)
                setenv(name, v, 1);
            else
                unsetenv(name);
        };
        put("PSX_PARITY_TRACE", c.parity);
        put("PSX_PARITY_WATCH", c.watch);
        put("PSX_DEVTRACE", c.devtrace);
        setenv("PSX_PARITY_TCB", "0", 1);
        setenv("PSX_PARITY_TRIGGER", "0x80012340", 1);
        kvtest::CapturedStdout captured_out;
        parity_trace_arm_from_env();
        const std::string out = captured_out.text();
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(parity_trace_is_armed(), c.parity_armed) << c.name;
        // Arming the parity trace arms the device trace too, so in this table the device trace is
        // on exactly when something was printed.
        EXPECT_EQ(device_trace_is_armed(), c.out[0] ? 1u : 0u) << c.name;
    }
    // The environment belongs to the whole process, so these variables would otherwise reach later
    // tests.
    for (const char* v : {"PSX_PARITY_TRACE", "PSX_PARITY_TCB", "PSX_PARITY_TRIGGER", "PSX_PARITY_WATCH", "PSX_DEVTRACE"})
        unsetenv(v);
    parity_trace_arm(0);
    device_trace_arm(0);
}

} // namespace
