// The vsync-query shortcut against the game's own function written as
// generated code: same registers, memory and cycle count; the fallbacks
// leave everything untouched.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "fake_game.h"
#include "machine/exceptions.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "machine/vsync_query_hle.h"

namespace {

// Checks a shortcut for the guest's vsync query against a replay of the guest function itself,
// including its cycle, cache and interrupt steps. start() brings machine, guest globals and
// registers to a known state; guest_vsync() or enter() then runs, and after() takes a snapshot to
// compare. For a call the shortcut declines, the snapshot must stay the same while one fallback
// counter grows.
constexpr uint32_t kFunc = 0x80030000u;
constexpr uint32_t kCounter = 0x80090010u;
// This and the next address hold pointers to hardware registers, not the registers' values, so the
// guest loads twice: the pointer, then what it points to.
constexpr uint32_t kGpustatPtr = 0x80090014u;
constexpr uint32_t kTimer1Ptr = 0x80090018u;
constexpr uint32_t kTimer1Cache = 0x8009001Cu;
constexpr uint32_t kRet = 0x80040100u;
constexpr uint32_t kSp = 0x801FFF00u;
enum { V0 = 2, V1 = 3, A0 = 4, S0 = 16, S1 = 17, SP = 29, RA = 31 };

uint32_t ld(CPUState* c, uint32_t a, uint32_t d, uint32_t m) { return psx_cyc_load_word_slow(c, a, d, m); }
// The pc is recorded ahead of the write, so anything write_word runs sees this store's pc and not
// the previous one's.
void st(CPUState* c, uint32_t pc, uint32_t a, uint32_t v)
{
    g_debug_last_store_pc = pc;
    c->write_word(a, v);
}

// The game's function as the code generator emits it (mode -1 path).
void guest_vsync(CPUState* c)
{
    uint32_t* r = c->gpr;
    const uint32_t f = kFunc;
    psx_icache_fetch(c, f);
    // In these masks bit n stands for register n: 0x4 is V0, 0x8 is V1, and 0xA0000000 is RA with
    // SP. They have to match the instruction, or the cycle count drifts from the shortcut's.
    psx_cyc_step(c, 0x4);
    r[V0] = 0x80090000u;
    r[V0] = ld(c, r[V0] + 0x14, V0, 0x4);
    psx_cyc_step(c, 0x8);
    r[V1] = 0x80090000u;
    r[V1] = ld(c, r[V1] + 0x18, V1, 0x8);
    // One fetch for each 16-byte line the code enters, hence the steps of 16 and the jumps to f +
    // 64 and f + 304.
    psx_icache_fetch(c, f + 16);
    psx_cyc_step(c, 0x20000000);
    r[SP] -= 32;
    psx_cyc_step(c, 0xA0000000);
    st(c, f + 20, r[SP] + 24, r[RA]);
    psx_cyc_step(c, 0x20020000);
    st(c, f + 24, r[SP] + 20, r[S1]);
    psx_cyc_step(c, 0x20010000);
    st(c, f + 28, r[SP] + 16, r[S0]);
    psx_icache_fetch(c, f + 32);
    // The value is lost when S0 is restored from the stack below, but the read still costs cycles.
    r[S0] = ld(c, r[V0], S0, 0x4); // GPUSTAT
    r[V0] = ld(c, r[V1], V0, 0x8); // root counter 1
    psx_cyc_step(c, 0x8);
    r[V1] = 0x80090000u;
    r[V1] = ld(c, r[V1] + 0x1C, V1, 0x8);
    psx_icache_fetch(c, f + 48);
    psx_cyc_step(c, 0x1);
    psx_cyc_step(c, 0xC);
    // The elapsed timer count goes to S1 and is lost in the restore as well; V1 keeps the cached
    // value 0x777 up to the return.
    r[V0] -= r[V1];
    psx_cyc_step(c, 0x10);
    bool query = r[A0] == 0xFFFFFFFFu;
    psx_cyc_step(c, 0x20004);
    r[S1] = r[V0] & 0xFFFFu;
    // The replay covers only the path taken for A0 == -1.
    ASSERT_TRUE(query);
    // Interrupts are checked where a block ends, here, before f + 304 and at the return, each time
    // with the pc to continue from.
    psx_check_interrupts_at(c, f + 64);
    psx_icache_fetch(c, f + 64);
    psx_cyc_step(c, 0x4);
    r[V0] = 0x80090000u;
    r[V0] = ld(c, r[V0] + 0x10, V0, 0x4);
    psx_cyc_step(c, 0x0);
    psx_cyc_step(c, 0x1);
    psx_check_interrupts_at(c, f + 304);
    psx_icache_fetch(c, f + 304);
    r[RA] = ld(c, r[SP] + 24, RA, 0x20000000);
    r[S1] = ld(c, r[SP] + 20, S1, 0x20000000);
    r[S0] = ld(c, r[SP] + 16, S0, 0x20000000);
    psx_cyc_step(c, 0x20000000);
    r[SP] += 32;
    psx_icache_fetch(c, f + 320);
    psx_cyc_step(c, 0x80000001);
    psx_cyc_step(c, 0x1);
    psx_check_interrupts_at(c, r[RA]);
    c->pc = r[RA];
}

struct After {
    std::array<uint32_t, 32> gpr;
    uint32_t pc, hi, lo;
    // The 32-byte frame the function opens below kSp, including words it does not write.
    std::array<uint32_t, 8> stack;
    uint64_t cycle;
    bool operator==(const After&) const = default;
};

class VsyncQuery : public ::testing::Test {
protected:
    void start()
    {
        ASSERT_EQ(fake_game_start(&cpu_), 0);
        psx_write_word(kCounter, 1234);
        psx_write_word(kGpustatPtr, 0x1F801814u);
        psx_write_word(kTimer1Ptr, 0x1F801110u);
        psx_write_word(kTimer1Cache, 0x777);
        psx_advance_cycles(5000);
        // Each register gets its own value, so a mixed-up save or restore shows: S1, number 17,
        // holds 0x11000.
        for (uint32_t i = 1; i < 32; ++i)
            cpu_.gpr[i] = 0x1000u * i;
        cpu_.gpr[A0] = 0xFFFFFFFFu;
        cpu_.gpr[SP] = kSp;
        cpu_.gpr[RA] = kRet;
        cpu_.pc = kFunc;
    }
    After after()
    {
        After a{};
        std::memcpy(a.gpr.data(), cpu_.gpr, sizeof cpu_.gpr);
        a.pc = cpu_.pc;
        a.hi = cpu_.hi;
        a.lo = cpu_.lo;
        for (uint32_t i = 0; i < 8; ++i)
            a.stack[i] = psx_read_word(kSp - 32 + 4 * i);
        a.cycle = psx_get_cycle_count();
        return a;
    }
    uint32_t enter()
    {
        return psx_vsync_query_hle_enter(&cpu_, kFunc, kCounter, kGpustatPtr, kTimer1Ptr, kTimer1Cache);
    }
    std::string stats()
    {
        char buf[1024];
        int n = psx_vsync_query_hle_stats_json(buf, sizeof buf);
        return std::string(buf, (size_t)n);
    }
    // One counter of the statistics; they live as long as the process, so
    // tests compare before and after.
    uint64_t counter(const char* name)
    {
        // The quotes and colon in the key keep a name from matching inside a longer one. A missing
        // name gives the largest 64-bit value.
        const std::string s = stats(), key = std::string("\"") + name + "\":";
        const size_t at = s.find(key);
        return at == std::string::npos ? ~0ull : std::stoull(s.substr(at + key.size()));
    }
    // The shortcut's configuration is the process's; leave none behind.
    void TearDown() override { psx_vsync_query_hle_configure(0, 0, 0, 0, 0); }
    CPUState cpu_;
};

TEST_F(VsyncQuery, ShortcutMatchesTheGuestFunction)
{
    start();
    guest_vsync(&cpu_);
    After guest = after();
    start();
    const uint64_t calls = counter("calls"), handled = counter("handled");
    ASSERT_EQ(enter(), 1u);
    After shortcut = after();
    // Cycles and registers are compared on their own first because a failed whole comparison does
    // not say which part differs.
    EXPECT_EQ(guest.cycle, shortcut.cycle);
    EXPECT_EQ(guest.gpr, shortcut.gpr);
    EXPECT_TRUE(guest == shortcut);
    EXPECT_EQ(shortcut.pc, kRet);
    EXPECT_EQ(cpu_.gpr[V0], 1234u);
    EXPECT_EQ(cpu_.gpr[V1], 0x777u);
    EXPECT_EQ(cpu_.gpr[SP], kSp);
    // The frame starts at kSp - 32, so the saves at offsets 24, 20 and 16 lie at kSp - 8, - 12 and
    // - 16. They remain there after the return.
    EXPECT_EQ(psx_read_word(kSp - 8), kRet);
    EXPECT_EQ(psx_read_word(kSp - 12), 0x1000u * S1);
    EXPECT_EQ(psx_read_word(kSp - 16), 0x1000u * S0);
    EXPECT_EQ(counter("calls"), calls + 1);
    EXPECT_EQ(counter("handled"), handled + 1);
}

TEST_F(VsyncQuery, UnhandledCallsChangeNothingButTheirCounters)
{
    struct Case {
        const char* name;
        void (*prepare)(CPUState*);
        const char* counted;
    };
    const Case cases[] = {
        {"wait mode", [](CPUState* c) { c->gpr[A0] = 0; }, "\"fallback_mode\":1"},
        {"disabled", [](CPUState*) { psx_vsync_query_hle_set_enabled(0); }, "\"fallback_mode\":1"},
        {"layout", [](CPUState*) { psx_write_word(kGpustatPtr, 0x1F801810u); }, "\"fallback_layout\":1"},
        {"counter layout", [](CPUState*) { psx_write_word(kTimer1Ptr, 0x1F801120u); }, "\"fallback_layout\":1"},
    };
    for (const Case& c : cases) {
        start();
        // Undoes the "disabled" case for the one that follows, and must come before prepare.
        psx_vsync_query_hle_set_enabled(1);
        c.prepare(&cpu_);
        // Taken after prepare, so the case's own change is not counted as a difference.
        After before = after();
        std::string s0 = stats();
        EXPECT_EQ(enter(), 0u) << c.name;
        EXPECT_TRUE(after() == before) << c.name;
        // the counter named by the case grew by one
        std::string key = std::string(c.counted).substr(0, std::string(c.counted).find(':') + 1);
        auto value = [&](const std::string& s) { return std::stoull(s.substr(s.find(key) + key.size())); };
        EXPECT_EQ(value(stats()), value(s0) + 1) << c.name;
    }
}

TEST_F(VsyncQuery, TryHandlesOnlyTheConfiguredFunction)
{
    start();
    const uint64_t calls = counter("calls");
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu_, kFunc), 0u); // not configured
    psx_vsync_query_hle_configure(kFunc, kCounter, kGpustatPtr, kTimer1Ptr, kTimer1Cache);
    // An address inside the function is not its entry, and neither refused try counts as a call.
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu_, kFunc + 4), 0u);
    EXPECT_EQ(counter("calls"), calls);
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu_, kFunc), 1u);
    EXPECT_EQ(cpu_.gpr[V0], 1234u);
}

TEST_F(VsyncQuery, SiteListsIgnoreZeroDuplicatesAndOverflow)
{
    psx_vsync_query_hle_add_event_horizon_site(0);
    // i % 50 yields 50 distinct sites and ten repeats; the list stops at 48.
    for (uint32_t i = 0; i < 60; ++i)
        psx_vsync_query_hle_add_event_horizon_site(0x80050000u + 4u * (i % 50));
    psx_vsync_query_hle_add_extra_event_horizon_site(0x80060000u);
    psx_vsync_query_hle_add_extra_event_horizon_site(0x80060000u);
    std::string s = stats();
    EXPECT_NE(s.find("\"horizon_sites\":48,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"extra_horizon_sites\":1,"), std::string::npos) << s;
    // Starting at 9 shows that the call really stores both zeros.
    uint64_t hits = 9, cycles = 9;
    psx_vsync_query_hle_horizon_totals(&hits, &cycles);
    EXPECT_EQ(hits, 0u);
    EXPECT_EQ(cycles, 0u);
}

} // namespace
