// Native dispatch with real modules: a module's function against the same
// guest code interpreted, revalidation after writes, the self-modification
// guard, bad entries, the miss cache and its generations, the switches of
// start-up, the interrupt check points, and long jumps out of native calls.
#include "overlay_fixture.h"

#include <cstring>
#include <functional>

#include "fake_kernel.h"
#include "host/host_frame.h"
#include "host/runtime_perf.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/dirty_ram_xprobe.h"
#include "case_names.h"

using namespace ovltest;

namespace {

// These addresses are written out again as hex text in place_twins, and in their physical form
// (0x100000, 0x100100) throughout the checks, so moving an entry or a callee means changing all of
// them together.
constexpr uint32_t kE1 = 0x80100000u;      // guest twin calling kCallee1
constexpr uint32_t kE2 = 0x80100100u;      // guest twin calling kCallee2
constexpr uint32_t kCallee1 = 0x80060000u;
constexpr uint32_t kCallee2 = 0x80060100u;
// Its six instructions take 24 bytes, which leaves 0x80050100 free for the jalr variant in the
// call/return watch test.
constexpr uint32_t kCaller = 0x80050000u;  // interpreted code that JALs kE1
constexpr uint32_t kBuf = 0x80070000u;
// Eight instructions of four bytes. This is the span that the manifest's CRC and range cover for
// each twin, so the word at kE1 + 28 is the last one that counts.
constexpr uint32_t kTwinBytes = 32;

// Fixture for tests that run one guest function both ways. It pokes the guest code into RAM,
// builds a module whose manifest carries the CRC of that code, and lets tests enter through the
// interpreted caller or dispatch directly. The order is fixed: poke_guest, then place_twins, then
// init, then start_state before each run whose results matter.
class NativeDispatch : public OverlayLoaderTest {
public:
    // What a run leaves behind that guest code could observe. expect_same compares every field, so
    // a field added here needs a check there as well.
    struct Outcome {
        uint32_t gpr[32];
        uint32_t hi, lo;
        uint32_t buf[4];
        uint64_t cycles;
    };

protected:
    void SetUp() override
    {
        OverlayLoaderTest::SetUp();
        // Cleared before each test so that a switch set in the surrounding shell, or left by a
        // test that stopped early, can't change what init reads.
        for (const char* v : {"PSX_NATIVE_BLOCK", "PSX_OVERLAY_NATIVE_OFF", "PSX_OVERLAY_IRQ_SUPPRESS",
                              "PSX_OVERLAY_IRQ_RATELIMIT", "PSX_OVERLAY_IRQ_BUDGET", "PSX_OVERLAY_IRQ_NO_CDROM",
                              "PSX_OVERLAY_IRQ_DEFER_CDROM", "PSX_OVERLAY_IRQ_POST_PUMP", "PSX_OVERLAY_DIFF",
                              "PSX_OVERLAY_DIFF_ADDR", "PSX_OVERLAY_UNIT_DEFER", "PSX_RUNTIME_PERF_DIAG"})
            unsetenv(v);
        poke_guest();
    }

    // The guest code: both twins, their callees and the interpreted caller.
    static void poke_guest()
    {
        using namespace mips;
        // Each twin stores a0 + a1 at a2, passes that sum plus a3 to its callee in a0, and adds
        // the callee's a0 to v0 in its last word. With 5, 7 and 100 this gives 12, then 112, then
        // 124.
        mips_poke_words(kE1, kvtest::guest_twin_words(kCallee1));
        mips_poke_words(kE2, kvtest::guest_twin_words(kCallee2));
        // The callees differ in the word they store to (a2 + 4 against a2 + 8) and in what they
        // add to v1, so a call that reached the wrong one shows up in the results. The addiu sits
        // in the delay slot of the jr and still runs.
        mips_poke_words(kCallee1, {sw(a0, 4, a2), jr(ra), addiu(v1, a0, 1)});
        mips_poke_words(kCallee2, {sw(a0, 8, a2), jr(ra), addiu(v1, a0, 2)});
        // The jal overwrites ra, so the caller keeps its own return address in s0 and puts it back
        // before returning. A run therefore ends with s0 holding that address and not the value
        // start_state gave it.
        mips_poke_words(kCaller, {addu(s0, ra, zero), jal(kE1), nop(), addu(ra, s0, zero), jr(ra), nop()});
    }

    static std::string twin_manifest()
    {
        // The CRCs are computed from guest memory as it is now, so the code must already be poked.
        // A manifest made earlier would describe other bytes and the candidates would not
        // validate.
        return kvtest::manifest_text({{kE1, kvtest::guest_crc(kE1, kTwinBytes), {{kE1, kTwinBytes}}},
                                      {kE2, kvtest::guest_crc(kE2, kTwinBytes), {{kE2, kTwinBytes}}}});
    }

    // The module with both twins, in the compiler's tier folder.
    std::string place_twins(const char* compiler = "gcc")
    {
        kvtest::ModuleSpec spec;
        // Each pair names an entry and the callee it jumps to, as hex text. They must agree with
        // kE1, kCallee1, kE2 and kCallee2.
        spec.guests = {{"80100000", "80060000"}, {"80100100", "80060100"}};
        const std::string m = twin_manifest();
        // Any compiler name other than "gcc" lands in the tcc folder. With no argument the gcc
        // module is built.
        return place(std::string(compiler) == "gcc" ? gcc_ : tcc_, "00100000_00000000.so", spec, &m, compiler);
    }

    // Registers and clock the runs start from.
    void start_state()
    {
        // Sets just the registers the guest code uses, the buffer and the clock. Other registers
        // keep what the last run left, and the loader's counters go on counting, so tests compare
        // those against earlier values.
        cpu_.gpr[mips::a0] = 5;
        cpu_.gpr[mips::a1] = 7;
        cpu_.gpr[mips::a2] = kBuf;
        cpu_.gpr[mips::a3] = 100;
        cpu_.gpr[mips::v0] = 0;
        cpu_.gpr[mips::v1] = 0;
        cpu_.gpr[mips::s0] = 0x5050u;
        cpu_.gpr[mips::sp] = 0x801FFF00u;
        cpu_.pc = 0;
        // A recognisable fill, so that a word the code should have left alone, such as words 2 and
        // 3 after a run of the first twin, is compared against a known value.
        for (uint32_t i = 0; i < 4; ++i)
            psx_write_word(kBuf + 4 * i, 0xEEEEEEEEu);
        // A fixed start makes the cycle totals exact, and a next service time at the far end of
        // the range keeps scheduled events from falling due in the middle of a run.
        psx_cycle_count = 1000;
        psx_next_service_cycle = ~0ull;
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
    }

    Outcome run_caller()
    {
        // A failed call is reported but the snapshot is still taken, so the comparisons that
        // follow also show how far the run got.
        EXPECT_TRUE(mips_harness_call(&cpu_, kCaller));
        Outcome o{};
        std::memcpy(o.gpr, cpu_.gpr, sizeof o.gpr);
        o.hi = cpu_.hi;
        o.lo = cpu_.lo;
        for (uint32_t i = 0; i < 4; ++i)
            o.buf[i] = psx_read_word(kBuf + 4 * i);
        o.cycles = psx_get_cycle_count();
        return o;
    }

    static int32_t candidate_at(uint32_t phys)
    {
        // Gives the head of the chain for a physical address, or -1 when nothing is indexed there.
        // Callers use the result directly as an index into s_cand, so the module must be loaded by
        // then.
        const int32_t slot = overlay_idx_find(phys);
        return slot >= 0 ? s_idx[slot].first : -1;
    }
};

// Runs the same test against a gcc and a tcc module, since both tiers have to behave like the
// interpreter.
class NativeDispatchByCompiler : public NativeDispatch, public ::testing::WithParamInterface<const char*> {};

// Uses EXPECT throughout so that one run lists every register, word or cycle difference, each
// labelled with the comparison it belongs to.
void expect_same(const char* what, const NativeDispatch::Outcome& a, const NativeDispatch::Outcome& b)
{
    for (int r = 0; r < 32; ++r)
        EXPECT_EQ(a.gpr[r], b.gpr[r]) << what << ": register " << r;
    EXPECT_EQ(a.hi, b.hi) << what;
    EXPECT_EQ(a.lo, b.lo) << what;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(a.buf[i], b.buf[i]) << what << ": word " << i;
    EXPECT_EQ(a.cycles, b.cycles) << what << ": cycle count";
}

TEST_P(NativeDispatchByCompiler, InterpretedJalRunsTheModuleAsTheInterpreterWould)
{
    place_twins(GetParam());
    ASSERT_EQ(init(), 0);
    start_state();
    // Taken after start_state so that the second run begins with the same values in the registers
    // start_state doesn't touch. Without it, leftovers of the native run would leak into the
    // interpreted one.
    const CPUState start = cpu_;

    const Outcome native = run_caller();
    EXPECT_EQ(s_disp_native, 1u) << "the JAL ran the module";
    EXPECT_EQ(s_ndlls, 1) << "loaded by the first dispatch";
    EXPECT_EQ(native.gpr[mips::v0], 12u + 112u + 0u) << "v0 = a0 + a1, then + the callee's a0";
    EXPECT_EQ(native.buf[0], 12u);
    EXPECT_EQ(native.buf[1], 112u) << "the callee's store";
    EXPECT_EQ(native.gpr[mips::v1], 113u);
    // The caller's 6 instructions, the twin's 8 and the callee's 3 count one cycle each, so the
    // clock goes from 1000 to 1017. Native code must charge the same amount as the interpreter.
    EXPECT_EQ(native.cycles, 1000u + 6u + 8u + 3u) << "caller, twin and callee instructions";

    // Turns native execution off while the module stays loaded, so the same jal now falls through
    // to the interpreter.
    overlay_loader_set_native_exec(0);
    cpu_ = start;
    // Copying the CPU state back does not cover the buffer in guest RAM or the global clock, so
    // these are set again here.
    start_state();
    const Outcome interpreted = run_caller();
    EXPECT_EQ(s_disp_native, 1u) << "interpreted this time";
    expect_same("native against interpreted", native, interpreted);
}

TEST_P(NativeDispatchByCompiler, OverwrittenBytesAreInterpretedAndRestoredOnesRunAfterOneRehash)
{
    place_twins(GetParam());
    ASSERT_EQ(init(), 0);
    start_state();
    const Outcome first = run_caller();
    ASSERT_EQ(s_disp_native, 1u);

    const uint32_t word = psx_read_word(kE1 + 28);
    // Changes just the final addition from a0 to a1. The new result is 12 + 7 = 19, while a module
    // run by mistake would still answer 124.
    psx_write_word(kE1 + 28, mips::addu(mips::v0, mips::v0, mips::a1)); // another overlay
    start_state();
    const Outcome other = run_caller();
    EXPECT_EQ(s_disp_native, 1u) << "the new bytes are interpreted";
    EXPECT_EQ(other.gpr[mips::v0], 12u + 7u);
    EXPECT_EQ(s_cand[candidate_at(0x100000u)].state, OVL_STALE);
    // Taken once the candidate is stale. The next run still stores into kBuf, through start_state
    // and the guest code, and the count must not move: writes away from the overlay's code cause
    // no rehash.
    const uint64_t rehashes = s_rehashes;
    start_state();
    run_caller();
    EXPECT_EQ(s_rehashes, rehashes) << "no write since: no rehash";

    // With the original word back the CRC matches again. The next dispatch pays for one hash,
    // turns the stale candidate valid and runs it; the dispatch after that relies on the unchanged
    // generation sum.
    psx_write_word(kE1 + 28, word);
    start_state();
    const Outcome again = run_caller();
    EXPECT_EQ(s_disp_native, 2u) << "native again";
    EXPECT_EQ(s_rehashes, rehashes + 1);
    EXPECT_EQ(s_revalidations, 1u);
    expect_same("after the restore", first, again);
    start_state();
    run_caller();
    EXPECT_EQ(s_disp_native, 3u);
    EXPECT_EQ(s_rehashes, rehashes + 1) << "the generation sum is unchanged since";
}

INSTANTIATE_TEST_SUITE_P(Compilers, NativeDispatchByCompiler, ::testing::Values("gcc", "tcc"), kvtest::CaseName());

TEST_F(NativeDispatch, StoreIntoTheRunningFunctionBlacklistsItWhileTheCallCompletes)
{
    place_twins();
    ASSERT_EQ(init(), 0);
    start_state();
    // Set after start_state, which points a2 at kBuf. The twin then writes 12 over its first word
    // and the callee writes 112 over its second.
    cpu_.gpr[mips::a2] = kE1; // the twin's store lands on its own first word
    const uint32_t w0 = psx_read_word(kE1), w1 = psx_read_word(kE1 + 4);
    run_caller();
    EXPECT_EQ(s_disp_native, 1u);
    // The compiled code does not depend on the guest bytes it has just overwritten, so the running
    // call still gives 124.
    EXPECT_EQ(cpu_.gpr[mips::v0], 12u + 112u) << "the call completed";
    const int32_t k = candidate_at(0x100000u);
    EXPECT_EQ(s_cand[k].state, OVL_BLACKLISTED);
    // Two stores hit the running function, at offsets 0 and 4, yet it counts as one
    // self-modification, and the recorded address is that of the first store.
    EXPECT_EQ(s_selfmod, 1);
    EXPECT_EQ(s_last_write_addr, 0x100000u);
    EXPECT_EQ(s_last_write_size, 4u);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "blacklist self-mod entry 0x00100000 (write 0x00100000)");
    EXPECT_EQ(s_cand[candidate_at(0x100100u)].state, OVL_VALID) << "only the running function";

    // Both damaged words are put back, so the CRC would match again. That separates a blacklisted
    // candidate from a stale one, which would return to native here.
    psx_write_word(kE1, w0); // the callee stored at a2 + 4 too
    psx_write_word(kE1 + 4, w1);
    start_state();
    run_caller();
    EXPECT_EQ(s_disp_native, 1u) << "never native again, even with its bytes back";
    EXPECT_EQ(cpu_.gpr[mips::v0], 12u + 112u);
}

TEST_F(NativeDispatch, BadEntryReportAnswersZero)
{
    place_twins();
    ASSERT_EQ(init(), 0);
    start_state();
    // Direct dispatches elsewhere set pc to 0, which enters a function at its top. Here pc names
    // the second instruction, which the module can't start from.
    cpu_.pc = kE1 + 4; // entered where the twin has no code
    const uint64_t interp = s_disp_interp;
    EXPECT_EQ(overlay_loader_dispatch(&cpu_, kE1), 0);
    EXPECT_EQ(s_disp_native, 0u);
    EXPECT_EQ(s_disp_interp, interp + 1);
    // The native function was entered and came back, so the call is counted and its ring entry is
    // marked returned, but the dispatch is booked as interpreted and the caller has to run the
    // guest code itself.
    EXPECT_EQ(s_native_calls_total, 1u);
    EXPECT_EQ(g_native_bad_entry, 0) << "cleared for the next call";
    uint64_t count = 0;
    uint32_t pc = 0;
    // A null pointer skips a figure the caller doesn't want.
    overlay_loader_bad_entry_stats(nullptr, &pc, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(pc, kE1 + 4);
    EXPECT_EQ(s_nring[0].returned, 1);
    EXPECT_EQ(s_active_depth, 0);
    EXPECT_EQ(overlay_loader_native_inprogress(), 0u);
}

// Two modules offer the same entry. The gcc one carries a CRC that the guest bytes don't match, so
// dispatch has to walk past the head of the chain to the tcc one.
TEST_F(NativeDispatch, StaleHigherTierHandsTheEntryToTheNextCandidate)
{
    kvtest::ModuleSpec spec;
    spec.funcs = {"80100000"};
    const std::string good = functions_manifest({kE1});
    const std::string bad = kvtest::manifest_text({{kE1, 0x12345678u, {{kE1, 0x40}}}});
    const std::string g = place(gcc_, "00100000_00000001.so", spec, &bad);
    const std::string t = place(tcc_, "00100000_00000002.so", spec, &good, "tcc");
    ASSERT_EQ(init(), 0);
    // Both are loaded by hand to put them in one chain before any dispatch. The tcc module goes in
    // second, and the check on the tier shows that the later load doesn't displace gcc from the
    // head.
    ASSERT_EQ(load_one_dll(g.c_str(), nullptr), 1);
    ASSERT_EQ(load_one_dll(t.c_str(), nullptr), 1);
    ASSERT_EQ(s_cand[candidate_at(0x100000u)].tier, 2) << "gcc heads the chain";
    cpu_.pc = 0;
    EXPECT_EQ(overlay_loader_dispatch(&cpu_, kE1), 1);
    // Both ranges are 0x40 bytes, so it is the CRC in the ring entry that tells which candidate
    // ran.
    EXPECT_EQ(s_nring[0].crc, kvtest::guest_crc(kE1, 0x40)) << "the tcc candidate ran";
    EXPECT_EQ(s_nring[0].address, 0x100000u);
    EXPECT_EQ(s_nring[0].seq, 1u);
}

// ---- the call/return watch ----

struct WatchedCall {
    const char* name;
    // Handed to overlay_loader_set_native_exec: 1 lets the module run, 0 leaves the target to the
    // interpreter.
    int32_t native;
    // The code expected in the ring entry, which records the way the call was carried out.
    uint32_t exit_code;
};

void PrintTo(const WatchedCall& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class CallReturnWatch : public NativeDispatch, public ::testing::WithParamInterface<WatchedCall> {};

TEST_P(CallReturnWatch, RecordsHowAWatchedJalrEnded)
{
    // Lies in the 0x100 bytes after kCaller, clear of its code.
    constexpr uint32_t kJalrCaller = 0x80050100u;
    using namespace mips;
    // The same shape as kCaller, but the target comes from t9. The jalr is the second word, so the
    // recorded call_pc is kJalrCaller + 4.
    mips_poke_words(kJalrCaller, {addu(s0, ra, zero), jalr(ra, t9), nop(), addu(ra, s0, zero), jr(ra), nop()});
    place_twins();
    ASSERT_EQ(init(), 0);
    overlay_loader_set_native_exec(GetParam().native);
    // The reset comes before the range is set, because the watch lives in globals that other tests
    // share. It is repeated at the end to disarm the watch.
    dirty_ram_xprobe_reset();
    g_callret_lo = kJalrCaller;
    // The range spans the jalr at + 4 and ends where the jr ra sits, at + 0x10. The test expects
    // exactly one record from it.
    g_callret_hi = kJalrCaller + 0x10;
    EXPECT_EQ(callret_armed(), 1);
    start_state();
    cpu_.gpr[t9] = kE1;
    ASSERT_TRUE(mips_harness_call(&cpu_, kJalrCaller));
    ASSERT_EQ(g_callret_seq, 1u);
    const CallRetEntry& e = g_callret_ring[0];
    EXPECT_EQ(e.exit_code, GetParam().exit_code);
    EXPECT_EQ(e.call_pc, kJalrCaller + 4);
    EXPECT_EQ(e.target, kE1);
    EXPECT_EQ(e.sp, 0x801FFF00u);
    EXPECT_EQ(e.s0, 0x80000048u) << "the caller saved its return address";
    EXPECT_EQ(e.exit_sp, 0x801FFF00u);
    if (GetParam().native) {
        EXPECT_EQ(e.exit_v0, 12u + 112u) << "the twin's result";
    }
    EXPECT_EQ(cpu_.gpr[v0], 12u + 112u);
    dirty_ram_xprobe_reset();
}

INSTANTIATE_TEST_SUITE_P(Exits, CallReturnWatch,
                         ::testing::Values(WatchedCall{"native_returned", 1, 10},
                                           WatchedCall{"interpreted", 0, 14}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the instruction freeze ----

struct FreezeCase {
    const char* name;
    // The dispatch at which the log freezes. With 0 the dispatches are still counted but the log
    // stays open.
    uint32_t nth;
    int32_t calls;
    // Dispatches counted after all calls. In "third", two calls against a limit of 3 give a count
    // of 2 and no freeze; a third call reaches it.
    uint32_t count;
    int32_t frozen;
};

void PrintTo(const FreezeCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class InstructionFreeze : public NativeDispatch, public ::testing::WithParamInterface<FreezeCase> {};

TEST_P(InstructionFreeze, CountsDispatchesOfTheCandidateAndLatchesAtTheNth)
{
    place_twins();
    ASSERT_EQ(init(), 0);
    dirty_ram_xprobe_reset();
    // The freeze address is compared in physical form, so the segment bits are masked off:
    // 0x80100000 becomes 0x00100000.
    g_insn_freeze_addr = kE1 & 0x1FFFFFFFu;
    g_insn_freeze_nth = GetParam().nth;
    for (int32_t i = 0; i < GetParam().calls; ++i) {
        start_state();
        run_caller();
    }
    EXPECT_EQ(g_insn_freeze_count, GetParam().count);
    EXPECT_EQ(g_insn_log_frozen, GetParam().frozen);
    // A frozen log keeps its marker.
    const uint64_t seq = g_dirty_ram_insn_log_seq;
    // A marker written to an open log moves the sequence number on by one. Once frozen the number
    // must stand still, or later activity would push out the entries the freeze was meant to keep.
    dirty_ram_log_marker(0x80010000u, 0x80020000u, 57);
    EXPECT_EQ(g_dirty_ram_insn_log_seq, seq + (GetParam().frozen ? 0u : 1u));
    dirty_ram_xprobe_reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, InstructionFreeze,
                         ::testing::Values(FreezeCase{"first", 1, 1, 1, 1}, FreezeCase{"third", 3, 2, 2, 0},
                                           FreezeCase{"third_reached", 3, 3, 3, 1},
                                           FreezeCase{"nth_zero_never", 0, 2, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the miss cache ----

struct GenerationCase {
    const char* name;
    // Runs before the miss is recorded, so a case can choose the generation the miss is stamped
    // with.
    std::function<void()> before_miss;
    // The event that must make the cached miss invalid.
    std::function<void()> change;
};

void PrintTo(const GenerationCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class MissCache : public NativeDispatch, public ::testing::WithParamInterface<GenerationCase> {};

// A miss is first provoked with loading frozen, then asked for again with loading allowed. The
// second answer must come from the cache, and after the change the same dispatch must load the
// module and run it.
TEST_P(MissCache, CachedMissHidesAModuleUntilAGenerationChanges)
{
    place_twins();
    ASSERT_EQ(init(), 0);
    GetParam().before_miss();
    overlay_loader_set_load_freeze(1);
    cpu_.pc = 0;
    EXPECT_EQ(overlay_loader_dispatch(&cpu_, kE1), 0) << "frozen: nothing is loaded";
    EXPECT_EQ(s_ndlls, 0);
    overlay_loader_set_load_freeze(0);
    EXPECT_EQ(overlay_loader_dispatch(&cpu_, kE1), 0) << "the cached miss still answers";
    EXPECT_EQ(s_ndlls, 0);
    GetParam().change();
    cpu_.pc = 0;
    EXPECT_EQ(overlay_loader_dispatch(&cpu_, kE1), 1) << GetParam().name;
    EXPECT_EQ(s_ndlls, 1);
}

std::vector<GenerationCase> generation_cases()
{
    const auto nothing = [] {};
    // The watched-page write lands 0x800 bytes past kE1, beyond both twins, so their CRCs still
    // match. In the wrap cases the miss is stamped with generation 1 and the counter then goes
    // from 0xFFFFFFFF back to 1, skipping 0. The stamp and the counter are equal again, so
    // comparing them is not enough: the wrap itself has to drop the cached misses.
    return {
        {"code generation", nothing, [] { g_dirty_ram_code_gen++; }},
        {"write to a watched page", nothing, [] { psx_write_word(kE1 + 0x800, 1); }},
        {"module generation", nothing, [] { overlay_loader_clear_lazy_miss(); }},
        {"watched generation wraps", [] { s_lazy_watched_code_gen = 1; },
         [] {
             s_lazy_watched_code_gen = 0xFFFFFFFFu;
             overlay_loader_note_code_write();
             EXPECT_EQ(s_lazy_watched_code_gen, 1u);
         }},
        {"module generation wraps", [] { s_lazy_loader_gen = 1; },
         [] {
             s_lazy_loader_gen = 0xFFFFFFFFu;
             overlay_loader_clear_lazy_miss();
             EXPECT_EQ(s_lazy_loader_gen, 1u);
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(Generations, MissCache, ::testing::ValuesIn(generation_cases()),
                         [](const auto& info) {
                             // Test names may hold just letters, digits and underscores, so the
                             // spaces of the readable names are replaced.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (c == ' ')
                                     c = '_';
                             return n;
                         });

// A call site first asks whether any module could serve the address. An unknown address is turned
// away without counting as a dispatch, while an address from a manifest counts as a candidate
// before its module is loaded.
TEST_F(NativeDispatch, CallSitesWithoutAnyModuleEndBeforeDispatch)
{
    place_twins();
    ASSERT_EQ(init(), 0);
    start_state();
    const uint64_t interp = s_disp_interp;
    EXPECT_EQ(overlay_loader_call_native(&cpu_, 0x80080000u), 0);
    EXPECT_EQ(s_disp_interp, interp) << "no dispatch, no region load";
    EXPECT_EQ(overlay_loader_is_candidate(kE1), 1) << "the cached module's manifest names it";
    EXPECT_EQ(overlay_loader_is_candidate(kE1 + 2), 0);
    EXPECT_EQ(overlay_loader_call_native(&cpu_, kE1), 1) << "a manifest entry may load its module";
}

// ---- switches ----

struct SwitchCase {
    const char* name;
    // Set in this order before init and removed right after it.
    std::vector<std::pair<const char*, const char*>> env;
    // The last message after start-up, compared in full. Where two switches are set, it shows
    // which one had the final word; an empty text means the value left the switch off and nothing
    // was reported.
    const char* message;
    // Runs after init with the variables already gone, so it sees what the loader stored at
    // start-up.
    std::function<void()> check;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class Switches : public NativeDispatch, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Switches, ReadAtStartUpWithTheirMessage)
{
    place_twins();
    for (const auto& [k, v] : GetParam().env)
        setenv(k, v, 1);
    ASSERT_EQ(init(), 0);
    for (const auto& kv : GetParam().env)
        unsetenv(kv.first);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), GetParam().message);
    GetParam().check();
}

// The candidate is valid and would have run, which the would-run count records, but it is refused.
// The block hits tell the two reasons apart: 1 when the address is on the block list, 0 when
// native execution is off as a whole.
void expect_refused_at_e1(uint64_t block_hits)
{
    CPUState cpu;
    cpu_state_reset(&cpu);
    EXPECT_EQ(overlay_loader_dispatch(&cpu, kE1), 0);
    EXPECT_EQ(s_would_run_native, 1u);
    EXPECT_EQ(s_native_block_hits, block_hits);
    EXPECT_EQ(s_disp_native, 0u);
}

std::vector<SwitchCase> switch_cases()
{
    // In block_list, commas, spaces and tabs all separate entries, the repeated 0x80100000 adds
    // nothing and "junk" is skipped, which leaves 2. In block_one the value is decimal: 1048576 is
    // 0x100000.
    return {
        {"block_list",
         {{"PSX_NATIVE_BLOCK", "0x80100000, 0x00100100\t0x80100000,junk"}},
         "PSX_NATIVE_BLOCK seeded 2 native-block entries from '0x80100000, 0x00100100\t0x80100000,junk'",
         [] {
             uint32_t list[4] = {};
             EXPECT_EQ(overlay_loader_native_block_list(list, 4), 2);
             EXPECT_EQ(list[0], 0x100000u);
             EXPECT_EQ(list[1], 0x100100u);
             expect_refused_at_e1(1);
         }},
        {"block_one", {{"PSX_NATIVE_BLOCK", "1048576"}}, "PSX_NATIVE_BLOCK seeded 1 native-block entry from '1048576'",
         [] { expect_refused_at_e1(1); }},
        {"native_off",
         {{"PSX_OVERLAY_NATIVE_OFF", "1"}},
         "PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot",
         [] {
             EXPECT_EQ(overlay_loader_get_native_exec(), 0);
             expect_refused_at_e1(0);
         }},
        {"native_off_zero", {{"PSX_OVERLAY_NATIVE_OFF", "0"}}, "", [] { EXPECT_EQ(overlay_loader_get_native_exec(), 1); }},
        {"suppress_ignores_the_rate_limit",
         {{"PSX_OVERLAY_IRQ_SUPPRESS", "1"}, {"PSX_OVERLAY_IRQ_RATELIMIT", "4"}},
         "PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot",
         [] {
             int32_t on = 0;
             // Starts at a value the loader would not report, so the 0 read back shows that the
             // rate limit was really left unset.
             uint32_t limit = 9;
             overlay_loader_get_irq_suppress(&on, &limit, nullptr);
             EXPECT_EQ(on, 1);
             EXPECT_EQ(limit, 0u);
         }},
        {"rate_limit",
         {{"PSX_OVERLAY_IRQ_RATELIMIT", "4"}},
         "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 4 call(s)",
         [] {
             CPUState cpu;
             cpu_state_reset(&cpu);
             // With nothing pending, a check that passes the limiter ends in the "none" count.
             // Eight calls at one in four split into 6 suppressed and 2 that looked.
             i_stat = i_mask = 0;
             for (int i = 0; i < 8; ++i)
                 overlay_ci_wrapper(&cpu);
             uint64_t supp = 0, none = 0, suppressed = 0;
             overlay_loader_get_ci_skip_diag(nullptr, &supp, &none, nullptr, nullptr, nullptr);
             overlay_loader_get_irq_suppress(nullptr, nullptr, &suppressed);
             EXPECT_EQ(supp, 6u) << "three of every four";
             EXPECT_EQ(suppressed, 6u);
             EXPECT_EQ(none, 2u) << "every fourth goes on to look for an interrupt";
         }},
        {"rate_limit_zero",
         {{"PSX_OVERLAY_IRQ_RATELIMIT", "0"}},
         "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 1 call(s)", [] {}},
        {"budget",
         {{"PSX_OVERLAY_IRQ_BUDGET", "0x100"}},
         "PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every 256 guest cycle(s)",
         [] {
             CPUState cpu;
             cpu_state_reset(&cpu);
             i_stat = i_mask = 0;
             psx_cycle_count = 5000;
             g_psx_cyc_batch = 0;
             overlay_ci_wrapper(&cpu);
             overlay_ci_wrapper(&cpu);
             // The first check passes at 5000 and the second, at the same cycle, is held back. At
             // 5255 the budget of 256 is one cycle short and the check is held back again; at 5256
             // it passes. That makes 2 and 2.
             psx_cycle_count += 255;
             overlay_ci_wrapper(&cpu);
             psx_cycle_count += 1;
             overlay_ci_wrapper(&cpu);
             uint64_t supp = 0, none = 0;
             overlay_loader_get_ci_skip_diag(nullptr, &supp, &none, nullptr, nullptr, nullptr);
             EXPECT_EQ(supp, 2u);
             EXPECT_EQ(none, 2u);
         }},
        {"no_cdrom",
         {{"PSX_OVERLAY_IRQ_NO_CDROM", "yes"}},
         "PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed",
         [] {
             CPUState cpu;
             cpu_state_reset(&cpu);
             // Interrupts are disabled in SR, so a check that gets past the CD-ROM filter is
             // counted there and enters no handler.
             cpu.cop0[PSX_COP0_SR] = 0;
             i_mask = 5;
             // Bit 2 is the CD-ROM and bit 0 the vertical blank. Status 4 is the CD-ROM alone and
             // is suppressed; status 5 has both pending and must go on.
             i_stat = 4;
             overlay_ci_wrapper(&cpu);
             i_stat = 5;
             overlay_ci_wrapper(&cpu);
             // The interrupt registers are globals, so they are cleared for whatever runs next.
             i_stat = i_mask = 0;
             uint64_t supp = 0, sr = 0;
             overlay_loader_get_ci_skip_diag(nullptr, &supp, nullptr, &sr, nullptr, nullptr);
             EXPECT_EQ(supp, 1u) << "only the CD-ROM interrupt alone is held back";
             EXPECT_EQ(sr, 1u);
         }},
        {"defer_cdrom",
         {{"PSX_OVERLAY_IRQ_DEFER_CDROM", "1"}},
         "PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred", [] {}},
        {"post_pump",
         {{"PSX_OVERLAY_IRQ_POST_PUMP", "1"}},
         "PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled",
         [] { EXPECT_EQ(s_irq_post_dispatch_pump, 1); }},
        {"diff", {{"PSX_OVERLAY_DIFF", "1"}}, "PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot",
         [] { EXPECT_EQ(s_diff_mode, 1); }},
        {"diff_addr",
         {{"PSX_OVERLAY_DIFF_ADDR", "0x80100000"}},
         "PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x80100000",
         [] { EXPECT_EQ(s_diff_addr, 0x80100000u); }},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, Switches, ::testing::ValuesIn(switch_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NativeBlockList, AddsOnceHoldsSixtyFourAndClears)
{
    // This test has no fixture, so it empties the loader's tables itself.
    overlay_loader_tables_reset();
    EXPECT_EQ(overlay_loader_native_block_add(0x80100000u), 1);
    EXPECT_EQ(overlay_loader_native_block_add(0x00100000u), 1) << "the same physical address";
    // Starts at 1 because 0x100000 is already in the list. Each add answers the new length, from 2
    // up to 64.
    for (uint32_t i = 1; i < 64; ++i)
        EXPECT_EQ(overlay_loader_native_block_add(0x100000u + 4 * i), (int32_t)i + 1);
    EXPECT_EQ(overlay_loader_native_block_add(0x200000u), -1) << "full";
    EXPECT_EQ(overlay_loader_native_block_add(0x100004u), 64) << "a known address still answers the length";
    uint32_t two[2] = {};
    // The answer is the full length even when the buffer is shorter; just as many entries as fit
    // are written. A null buffer with room for 0 asks for the length alone.
    EXPECT_EQ(overlay_loader_native_block_list(two, 2), 64);
    EXPECT_EQ(two[1], 0x100004u);
    overlay_loader_native_block_clear();
    EXPECT_EQ(overlay_loader_native_block_list(nullptr, 0), 0);
    EXPECT_EQ(overlay_loader_native_block_hits(), 0u);
}

// A native function called from interpreted code forms one unit with its caller, so its check
// point is deferred and counted as such. With the deferral off, the same check point goes on to
// look for an interrupt.
TEST_F(NativeDispatch, UnitDeferralHoldsCheckPointsInsideACallFromTheInterpreter)
{
    place_twins();
    ASSERT_EQ(init(), 0);
    start_state();
    run_caller();
    uint64_t unit = 0, none = 0;
    overlay_loader_get_ci_skip_diag(&unit, nullptr, &none, nullptr, nullptr, nullptr);
    EXPECT_EQ(unit, 1u) << "the twin's entry check point";
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(g_call_unit_depth, 0);

    setenv("PSX_OVERLAY_UNIT_DEFER", "n", 1); // read at the first call
    ASSERT_EQ(init(), 0);
    start_state();
    run_caller();
    // Unlike the switches that init reads, this one has to stay set until the run is over.
    unsetenv("PSX_OVERLAY_UNIT_DEFER");
    overlay_loader_get_ci_skip_diag(&unit, nullptr, &none, nullptr, nullptr, nullptr);
    // The earlier count of 1 is gone, because init starts the counters over.
    EXPECT_EQ(unit, 0u);
    EXPECT_EQ(none, 1u) << "the check point looked for an interrupt";
}

TEST_F(NativeDispatch, StartUpRunsItsStepsInOrder)
{
    // A BIOS-resident module is loaded by step 6: the callback table is
    // filled by then (step 5) and the data-shard folder exists (step 4);
    // the switches come after it (step 8), and the loader is active last.
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x80001000u});
    const std::string m = functions_manifest({0x80001000u});
    place(gcc_, "00001000_00000000.so", spec, &m);
    // The marker file beside the module has the same base name and makes it eligible for loading
    // at start-up.
    kvtest::write_private_file(gcc_ + "/00001000_00000000.resident", "kestrovan bios resident shard v1\n");
    setenv("PSX_OVERLAY_NATIVE_OFF", "1", 1);
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    ASSERT_EQ(init(), 0);
    unsetenv("PSX_OVERLAY_NATIVE_OFF");
    unsetenv("PSX_RUNTIME_PERF_DIAG");
    // No dispatch has happened yet, so start-up itself must have loaded the module.
    ASSERT_EQ(s_ndlls, 1);
    auto table = (const OverlayCallbacks* (*)(void))platform_library_symbol(s_dll_lib[0], "kv_module_table");
    ASSERT_NE(table, nullptr);
    // Compares pointers: the module must hold the loader's own table, not a copy.
    EXPECT_EQ(table(), overlay_loader_callbacks());
    EXPECT_TRUE(exists(root_ + "/" + kGame + "/datashards"));
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    EXPECT_EQ(s_native_hot_enabled, 1);
    EXPECT_EQ(overlay_loader_active(), 1);
}

TEST_F(NativeDispatch, HotFunctionAndLoadTimesReachTheirReaders)
{
    // Hot counting off: nothing is counted.
    place_twins();
    ASSERT_EQ(init(), 0);
    start_state();
    run_caller();
    // Both start at 1 so that the zeros below prove the call wrote them.
    uint32_t address = 1;
    uint64_t count = 1;
    overlay_loader_take_hot_native(&address, &count);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(count, 0u);
    uint64_t total = 0, longest = 0, last = 0;
    overlay_loader_get_load_timing(&total, &longest, &last);
    EXPECT_GT(last, 0u) << "the module load was timed";
    EXPECT_EQ(longest, last) << "one load so far";
    EXPECT_EQ(total, last);

    // The diagnostic switch is read by init, so the loader has to be started again before runs are
    // counted.
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    ASSERT_EQ(init(), 0);
    unsetenv("PSX_RUNTIME_PERF_DIAG");
    for (int i = 0; i < 3; ++i) {
        start_state();
        run_caller();
    }
    // Taking the figure hands over the busiest function and its count and clears it, which is why
    // the snapshot further down reports 2 and not 5.
    overlay_loader_take_hot_native(&address, &count);
    EXPECT_EQ(address, 0x100000u);
    EXPECT_EQ(count, 3u);
    overlay_loader_take_hot_native(&address, &count);
    EXPECT_EQ(count, 0u) << "taking the figure starts the count over";
    for (int i = 0; i < 2; ++i) {
        start_state();
        run_caller();
    }
    const RuntimePerfSnapshot snap = runtime_perf_snapshot(0);
    EXPECT_EQ(snap.hot_native_addr, 0x100000u);
    EXPECT_EQ(snap.hot_native_count, 2u);
    uint64_t total2 = 0, longest2 = 0, last2 = 0;
    overlay_loader_get_load_timing(&total2, &longest2, &last2);
    EXPECT_GT(last2, 0u);
    EXPECT_GE(longest2, last2);
    // Had the first session's load carried over, the total would exceed the last load's time.
    EXPECT_EQ(total2, last2) << "the timing starts over with the loader";
}

// ---- long jumps out of native calls ----

constexpr uint32_t kBoot = 0xBFC00000u;
constexpr uint32_t kAfterLoad = 0x80020000u;
// The pc given to the interrupt check, standing for the point where the interrupted code goes on.
constexpr uint32_t kResume = 0x80010040u;

// The registered handlers capture nothing, so they report to the test body through these globals.
// g_stage marks how far control got, with 98 and 99 at points that a working escape jumps over.
int g_callee_runs = 0;
int g_stage = 0;

// Adds the scheduler and fake kernel to the fixture, so that handlers can replace guest functions
// and leave them by long jump.
class NativeEscapes : public NativeDispatch {
protected:
    void SetUp() override
    {
        NativeDispatch::SetUp();
        ASSERT_EQ(fake_kernel_machine_start(&cpu_), 0);
        // The guest code is poked again after the machine start and before place_twins, because
        // the manifest takes its CRCs from the memory as it stands then.
        poke_guest();
        place_twins();
        ASSERT_EQ(init(), 0);
        g_callee_runs = 0;
        g_stage = 0;
    }
    void TearDown() override
    {
        // Cleared here too, so that a test that stops early can't leave its hook for the next one.
        g_fk_irq_hook = nullptr;
        NativeDispatch::TearDown();
    }
};

/* What a state load does once the state is applied: long-jump into the
 * scheduler loop, which resumes at the loaded pc. Here it happens inside a
 * guest function that native code called. */
TEST_F(NativeEscapes, LoadFromInsideANativeCallLeavesTheFunctionNative)
{
    // The reset address, where the scheduler begins. The handler takes the place of boot code and
    // makes the first native call.
    fake_kernel_register(kBoot, [](CPUState* cpu) {
        cpu->pc = 0;
        cpu->gpr[mips::a2] = kBuf;
        overlay_loader_dispatch(cpu, kE1);
        g_stage = 99; // never reached: the load left the call
    });
    // The first run leaves by long jump, through the native frame and the boot handler. The
    // second, from the dispatch made after the load, returns normally so that the call can
    // complete.
    fake_kernel_register(kCallee1, [](CPUState* cpu) {
        if (g_callee_runs++ == 0)
            psx_scheduler_resume_at(kAfterLoad);
    });
    fake_kernel_register(kAfterLoad, [](CPUState* cpu) {
        g_stage = 1;
        // The jump skipped the code that normally ends a native call, so the loader's depth,
        // running address and flush pointer must have been unwound on the way out.
        EXPECT_EQ(s_active_depth, 0);
        EXPECT_EQ(overlay_loader_native_inprogress(), 0u);
        EXPECT_EQ(g_overlay_flush_pending_cycles, nullptr);
        // A store into the function that was running when the load left it.
        psx_write_word(kE1 + 4, psx_read_word(kE1 + 4));
        cpu->pc = 0;
        cpu->gpr[mips::a2] = kBuf;
        EXPECT_EQ(overlay_loader_dispatch(cpu, kE1), 1);
    });
    EXPECT_EQ(psx_scheduler_run(&cpu_), PSX_SCHED_ESCAPE_STOP);
    EXPECT_EQ(g_stage, 1);
    EXPECT_EQ(g_callee_runs, 2);
    EXPECT_EQ(s_selfmod, 0);
    EXPECT_EQ(s_cand[candidate_at(0x100000u)].state, OVL_VALID);
    // The abandoned call counts as a native dispatch too; it is the returned flag in the ring that
    // tells the two apart.
    EXPECT_EQ(s_disp_native, 2u);
    EXPECT_EQ(s_nring[0].returned, 0) << "the call the load left never returned";
    EXPECT_EQ(s_nring[1].returned, 1);
}

/* An interrupt taken inside a native call whose handler runs another
 * native function that leaves the handler by the exception-return escape:
 * back at the anchor, only the outer call is running. */
TEST_F(NativeEscapes, ExceptionEscapeRestoresTheCallsRunningAtDelivery)
{
    fake_kernel_register(kCallee1, [](CPUState* cpu) {
        EXPECT_EQ(s_active_depth, 1);
        // Runs as the interrupt handler, one native call deeper than the interrupted twin.
        g_fk_irq_hook = [](CPUState* c) {
            c->pc = 0;
            overlay_loader_dispatch(c, kE2);
            g_stage = 98; // the escape leaves both the call and the handler
        };
        // Bit 0 enables interrupts and bit 10 unmasks the hardware line, so the vertical blank
        // raised below is delivered at the next check.
        cpu->cop0[PSX_COP0_SR] = 0x401u;
        i_mask = 1u;
        psx_irq_raise(PSX_IRQ_VBLANK, 0);
        // Kept across the interrupt and put back before control returns to the twin.
        const uint32_t a2 = cpu->gpr[mips::a2];
        psx_check_interrupts_at(cpu, kResume);
        g_fk_irq_hook = nullptr;
        g_stage = 1;
        EXPECT_EQ(g_fk_irq_count, 1u);
        // Two native calls were running when the escape was taken. The inner one must be dropped,
        // while the outer one, still in progress, must keep its depth, address and flush pointer.
        EXPECT_EQ(s_active_depth, 1) << "only the interrupted call";
        EXPECT_EQ(overlay_loader_native_inprogress(), 0x100000u);
        EXPECT_EQ(g_call_unit_depth, 0);
        EXPECT_NE(g_overlay_flush_pending_cycles, nullptr) << "the interrupted module's flush is back";
        cpu->gpr[mips::a2] = a2;
        cpu->pc = 0;
    });
    // Leaves from inside the handler's native call for the address in EPC, so neither that call
    // nor the hook returns in the normal way.
    fake_kernel_register(kCallee2, [](CPUState* cpu) { fake_kernel_leave_with_rfe(cpu, cpu->cop0[PSX_COP0_EPC]); });
    start_state();
    cpu_.cop0[PSX_COP0_SR] = 0x401u;
    EXPECT_EQ(overlay_loader_dispatch(&cpu_, kE1), 1);
    EXPECT_EQ(g_stage, 1);
    EXPECT_EQ(s_active_depth, 0);
    EXPECT_EQ(overlay_loader_native_inprogress(), 0u);
    EXPECT_EQ(g_overlay_flush_pending_cycles, nullptr);
    // Stores the same values into both functions. A leftover running entry for either one would
    // turn its store into a self-modification.
    psx_write_word(kE1 + 4, psx_read_word(kE1 + 4));
    psx_write_word(kE2 + 4, psx_read_word(kE2 + 4));
    EXPECT_EQ(s_selfmod, 0) << "neither function is running any more";
    EXPECT_EQ(s_cand[candidate_at(0x100000u)].state, OVL_VALID);
    EXPECT_EQ(s_cand[candidate_at(0x100100u)].state, OVL_VALID);
}

} // namespace
