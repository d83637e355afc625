// The shadow diff of native modules against the interpreter, the
// fingerprint log and its file, and the loader's JSON dumps.
#include "overlay_fixture.h"

#include <dirent.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "machine/cpu_state.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "machine/traps.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/dirty_ram_xprobe.h"
#include "overlays/ls_shadow.h"

using namespace ovltest;

namespace {

// Runs interpreted guest code that calls a function with a native twin, then checks what the
// loader recorded and whose effects survived. The fixture writes the guest words, place_twin
// installs a module whose CRC matches them, and run_caller resets the inputs, enters at kCaller
// and returns v0. Tests that need a misbehaving native half first load the real module through
// loaded_candidate, then replace the function pointer in s_cand. The loader's tables, the cycle
// clock and the shadow mode are shared globals, so guest words must be changed before place_twin
// takes their CRC, and counters are read relative to earlier runs.
constexpr uint32_t kE1 = 0x80100000u; // guest twin calling kCallee1
constexpr uint32_t kCallee1 = 0x80060000u;
constexpr uint32_t kCaller = 0x80050000u; // interpreted code that JALs kE1
constexpr uint32_t kBuf = 0x80070000u;
constexpr uint32_t kTwinBytes = 32;

// The module's own function, kept so that a replacement can wrap it. Read it from s_cand before
// swapping the pointer; read afterwards, the wrapper would call itself without end.
OverlayFunction s_original = nullptr;
// Flips one bit after the real twin has finished, so results in registers and memory still agree
// and only the pending latency differs, whatever value it held.
void twin_with_load_latency(CPUState* ctx)
{
    s_original(ctx);
    ctx->pending_load_latency ^= 1u;
}
void twin_with_thread_switch(CPUState* ctx)
{
    s_original(ctx);
    // What a guest thread switch asks before it switches.
    EXPECT_EQ(overlay_loader_shadow_native_thread_switch_bail(), 1);
}

// Fixture for one guest function at kE1, its callee and an interpreted caller. With the inputs of
// start_state the callee gets a0 = 112 and stores it at kBuf + 4, and the caller sees v0 = 12 +
// 112 = 124.
class ShadowDiff : public OverlayLoaderTest {
protected:
    void SetUp() override
    {
        OverlayLoaderTest::SetUp();
        // Cleared before a test calls init, so settings inherited from the shell cannot switch the
        // diff, its address filter or the log. A test that wants one sets it itself.
        for (const char* v : {"PSX_OVERLAY_DIFF", "PSX_OVERLAY_DIFF_ADDR", "PSX_OVERLAY_FP_LOG", "PSX_NATIVE_BLOCK",
                              "PSX_OVERLAY_NATIVE_OFF"})
            unsetenv(v);
        ls_shadow_reset();
        using namespace mips;
        mips_poke_words(kE1, kvtest::guest_twin_words(kCallee1));
        // The store to kBuf + 4 gives the diff a memory effect besides the registers; the addiu
        // sits in the delay slot of jr, so v1 = a0 + 1 is still set before the return.
        mips_poke_words(kCallee1, {sw(a0, 4, a2), jr(ra), addiu(v1, a0, 1)});
        // JAL overwrites ra, so the caller parks its own return address in s0 and restores it
        // before jr; without that it would return into itself.
        mips_poke_words(kCaller, {addu(s0, ra, zero), jal(kE1), nop(), addu(ra, s0, zero), jr(ra), nop()});
    }
    void TearDown() override
    {
        unsetenv("PSX_OVERLAY_FP_LOG");
        ls_shadow_reset();
        OverlayLoaderTest::TearDown();
    }

    // The module with the twin of kE1; the manifest states the CRC of the
    // guest bytes as they are now (a changed guest word makes a diverging
    // pair that still validates).
    void place_twin()
    {
        // Order matters: the CRC is taken here, the file must be in place before init, and diff
        // mode is switched on last. A failed ASSERT leaves only this helper, not the test that
        // called it.
        kvtest::ModuleSpec spec;
        spec.guests = {{"80100000", "80060000"}};
        const std::string m =
            kvtest::manifest_text({{kE1, kvtest::guest_crc(kE1, kTwinBytes), {{kE1, kTwinBytes}}}});
        place(gcc_, "00100000_00000000.so", spec, &m);
        ASSERT_EQ(init(), 0);
        overlay_loader_set_diff_mode(1);
    }

    // Gives every run the same inputs. v0, v1 and the buffer are overwritten so that results of an
    // earlier run cannot pass for new ones, and the next service cycle is the largest 64-bit
    // value, so no service falls due during a run.
    void start_state()
    {
        cpu_.gpr[mips::a0] = 5;
        cpu_.gpr[mips::a1] = 7;
        cpu_.gpr[mips::a2] = kBuf;
        cpu_.gpr[mips::a3] = 100;
        cpu_.gpr[mips::v0] = 0;
        cpu_.gpr[mips::v1] = 0;
        cpu_.gpr[mips::sp] = 0x801FFF00u;
        cpu_.pc = 0;
        for (uint32_t i = 0; i < 4; ++i)
            psx_write_word(kBuf + 4 * i, 0xEEEEEEEEu);
        psx_cycle_count = 1000;
        psx_next_service_cycle = ~0ull;
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
    }

    uint32_t run_caller()
    {
        start_state();
        EXPECT_TRUE(mips_harness_call(&cpu_, kCaller));
        return cpu_.gpr[mips::v0];
    }

    // Looks the twin up by physical address: 0x80100000 without its segment bits is 0x100000.
    // Returns the first candidate of that slot, or -1 when the index has no entry.
    static int32_t candidate()
    {
        const int32_t slot = overlay_idx_find(0x100000u);
        return slot >= 0 ? s_idx[slot].first : -1;
    }

    // Modules load on their first dispatch: one plain native run loads the
    // twin, then the shadow diff is switched back on.
    int32_t loaded_candidate()
    {
        overlay_loader_set_diff_mode(0);
        run_caller();
        overlay_loader_set_diff_mode(1);
        // The loading run was itself a native dispatch, so the counter restarts here and later
        // checks count only what the test does.
        s_disp_native = 0;
        const int32_t k = candidate();
        EXPECT_GE(k, 0);
        return k;
    }

    // The static buffer is overwritten by the next call, but the parsed value owns its data, so
    // results of two calls can be compared. Malformed text makes parse throw, which fails the
    // test.
    static nlohmann::json shadow_json()
    {
        static char buf[1 << 16];
        overlay_loader_dump_shadow(buf, sizeof buf);
        return nlohmann::json::parse(buf);
    }
};

TEST_F(ShadowDiff, EqualModulePassesThirtyTwoTimesThenRunsNatively)
{
    place_twin();
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(run_caller(), 12u + 112u) << "run " << i;
    uint64_t calls = 0, divs = 0;
    // Starts at 1 so that the later check for 0 proves the summary wrote it.
    uint32_t detail = 1;
    overlay_loader_get_shadow_summary(&calls, &divs, &detail);
    EXPECT_EQ(calls, 32u);
    EXPECT_EQ(divs, 0u) << shadow_json().dump();
    EXPECT_EQ(detail, 0u);
    const int32_t k = candidate();
    EXPECT_EQ(s_cand[k].diff_passes, 32u);
    EXPECT_EQ(s_disp_native, 0u) << "shadow runs keep the interpreter's effects";
    EXPECT_EQ(psx_read_word(kBuf + 4), 112u);

    // Run 33: with 32 clean passes behind it the candidate leaves the diff, so the shadow count
    // stays at 32 while the native dispatch count goes from 0 to 1.
    EXPECT_EQ(run_caller(), 12u + 112u);
    overlay_loader_get_shadow_summary(&calls, &divs, &detail);
    EXPECT_EQ(calls, 32u) << "no longer selected";
    EXPECT_EQ(s_disp_native, 1u);
    EXPECT_EQ(s_in_shadow, 0);
    EXPECT_EQ(g_ls_mode, LS_MODE_OFF);
}

TEST_F(ShadowDiff, SystemCallOfTheNativeHalfEndsItsReplayAndNeverReachesTheMachine)
{
    using namespace mips;
    constexpr uint32_t kSys = 0x80100200u;
    constexpr uint32_t kSysCaller = 0x80050100u;
    mips_poke_words(kSys, {addiu(a0, zero, 1), syscall(), jr(ra), nop()});
    mips_poke_words(kSysCaller, {addu(s0, ra, zero), jal(kSys), nop(), addu(ra, s0, zero), jr(ra), nop()});
    kvtest::ModuleSpec spec;
    spec.syscallers = {"80100200"};
    const std::string m = kvtest::manifest_text({{kSys, kvtest::guest_crc(kSys, 16), {{kSys, 16}}}});
    place(gcc_, "00100200_00000000.so", spec, &m);
    ASSERT_EQ(init(), 0);
    const auto call = [&] {
        start_state();
        // Set again before each call, so a clear bit afterwards shows that this very call reached
        // the machine and is not left over from the one before.
        cpu_.cop0[PSX_COP0_SR] |= 1u;  // interrupts enabled: the call clears it
        EXPECT_TRUE(mips_harness_call(&cpu_, kSysCaller));
    };
    // A plain native run loads the module: its system call is the machine's.
    overlay_loader_set_diff_mode(0);
    call();
    ASSERT_EQ(s_ndlls, 1);
    // Looked up only now because the module's library is opened by its first dispatch. The counter
    // goes up when a system call comes back to native code, so it is 1 after the plain run and
    // must still be 1 after the shadowed one.
    const auto returned = (uint32_t(*)(void))platform_library_symbol(s_dll_lib[0], "kv_syscalls_returned");
    ASSERT_NE(returned, nullptr);
    EXPECT_EQ(returned(), 1u);
    EXPECT_EQ(cpu_.cop0[PSX_COP0_SR] & 1u, 0u);

    // Shadowed: the interpreter half makes the call; the native half's one
    // ends its replay before it reaches the machine.
    overlay_loader_set_diff_mode(1);
    call();
    EXPECT_EQ(cpu_.cop0[PSX_COP0_SR] & 1u, 0u) << "the interpreter half's call stands";
    EXPECT_EQ(returned(), 1u) << "the native half's call never ran";
    const nlohmann::json j = shadow_json();
    ASSERT_EQ(j["records"].size(), 1u) << j.dump();
    EXPECT_EQ(j["records"][0]["kind"], 16) << "cannot replay";
    const int32_t slot = overlay_idx_find(0x100200u);
    ASSERT_GE(slot, 0);
    const OverlayCandidate& c = s_cand[s_idx[slot].first];
    EXPECT_EQ(c.device_touch, 1) << "interpreted from now on";
    EXPECT_EQ(c.diff_passes, 0u);
    EXPECT_EQ(s_in_shadow, 0);
    EXPECT_EQ(g_ls_mode, LS_MODE_OFF);
}

// A native half that ends in something only the live machine could answer.
// It stands in for a module: it batches cycles in a counter of its own that
// only its flush hands to the clock, and its traps are reached the ways
// generated code reaches them.
constexpr uint32_t kTrapCallee = 0x80060100u;
uint32_t s_twin_pending = 0;
// Takes the count and zeroes it before advancing the clock, so a flush entered again from there
// would find nothing to charge twice.
void twin_flush(void)
{
    const uint32_t n = s_twin_pending;
    s_twin_pending = 0;
    if (n != 0)
        overlay_advance_cycles(n);
}

struct TrapCase {
    const char* name;
    void (*twin)(CPUState*);
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TrapCase; failures then show the name instead of raw bytes.
void PrintTo(const TrapCase& c, std::ostream* os) { *os << c.name; }

// Generated code of the guest function at kTrapCallee, reached through the
// code backend: its own dispatch frame around a SYSCALL or a BREAK; every
// other call goes on to the harness.
const PsxBiosBackend* s_harness_backend = nullptr;
PsxBiosBackend s_compiled_backend;
bool s_compiled_breaks = false;
// The depth is raised before the trap and lowered only if the trap returns. When the trap abandons
// this frame, the decrement is skipped and the depth must be restored from outside, which the test
// checks by expecting 0.
void compiled_call(CPUState* ctx, uint32_t target, uint32_t return_address)
{
    if (target != kTrapCallee) {
        s_harness_backend->call(ctx, target, return_address);
        return;
    }
    g_psx_dispatch_depth++;
    ctx->gpr[mips::a0] = 1;
    if (s_compiled_breaks) {
        psx_break(ctx, 0x123, kTrapCallee);
    } else {
        ctx->pc = kTrapCallee + 4u;
        psx_syscall(ctx);
    }
    g_psx_dispatch_depth--;
}

// Batches 100 cycles before the call, so the trap strikes while they are still unflushed. The
// callers set s_compiled_breaks first, because compiled_call reads it to choose between BREAK and
// SYSCALL.
void twin_calls_out(CPUState* ctx)
{
    s_twin_pending += 100;
    ctx->pc = 0;
    overlay_dispatch_call_probed(ctx, kTrapCallee, kE1 + 20u);
}
void twin_calls_a_system_call(CPUState* ctx)
{
    s_compiled_breaks = false;
    twin_calls_out(ctx);
}
void twin_calls_a_break(CPUState* ctx)
{
    s_compiled_breaks = true;
    twin_calls_out(ctx);
}
void twin_overflows(CPUState* ctx)
{
    s_twin_pending += 100;
    psx_arith_overflow(ctx);
}
void twin_loads_unaligned(CPUState* ctx)
{
    s_twin_pending += 100;
    psx_unaligned_access(ctx, 0x80070001u, kE1 + 4u);
}
// 0x80060002 is not a multiple of 4, so it cannot be an instruction address; the last argument is
// the same target without its segment bits.
void twin_jumps_misaligned(CPUState* ctx)
{
    s_twin_pending += 100;
    psx_unknown_dispatch(ctx, 0x80060002u, 0x00060002u);
}

class ShadowTrap : public ShadowDiff, public ::testing::WithParamInterface<TrapCase> {};

TEST_P(ShadowTrap, EndsAsCannotReplayAndLeavesNothingBehind)
{
    s_harness_backend = psx_bios_active;
    // A copy of the active backend with only call replaced. The original pointer is kept, since
    // compiled_call forwards other targets to it and the end of the test activates it again.
    s_compiled_backend = *s_harness_backend;
    s_compiled_backend.call = compiled_call;
    ASSERT_TRUE(psx_bios_activate(&s_compiled_backend));
    place_twin();
    const int32_t k = loaded_candidate();
    ASSERT_GE(k, 0);
    // Swapped only after the real module has loaded and validated. The flush hook is replaced
    // along with the function, so the loader drains the counter this twin fills.
    s_cand[k].fn = GetParam().twin;
    s_dll_flush[s_cand[k].module] = twin_flush;
    s_twin_pending = 0;

    EXPECT_EQ(run_caller(), 12u + 112u) << "the interpreter half's result stands";
    const uint64_t after = psx_cycle_count;
    const nlohmann::json j = shadow_json();
    ASSERT_EQ(j["records"].size(), 1u) << j.dump();
    EXPECT_EQ(j["records"][0]["kind"], 16) << "cannot replay";
    EXPECT_EQ(s_cand[k].device_touch, 1);
    EXPECT_EQ(g_psx_dispatch_depth, 0) << "the caller's dispatch depth is back";
    EXPECT_EQ(g_mixed_depth, 0);
    EXPECT_EQ(overlay_loader_call_unit_depth(), 0);
    EXPECT_EQ(s_in_shadow, 0);
    EXPECT_EQ(g_ls_mode, LS_MODE_OFF);
    // The module's next flush charges nothing the replay batched.
    twin_flush();
    EXPECT_EQ(psx_cycle_count, after);
    // Interpreted from now on.
    const uint64_t calls = j["shadow_calls"];
    EXPECT_EQ(run_caller(), 12u + 112u);
    EXPECT_EQ(shadow_json()["shadow_calls"], calls) << "no longer shadowed";
    EXPECT_EQ(s_twin_pending, 0u);
    // Needed before the next case: were the copy still active, s_harness_backend would point at it
    // and compiled_call would forward to itself.
    psx_bios_activate(s_harness_backend);
}

// The names become parts of test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ShadowTrap,
    ::testing::Values(TrapCase{"SystemCallThroughCompiledCode", twin_calls_a_system_call},
                      TrapCase{"BreakThroughCompiledCode", twin_calls_a_break},
                      TrapCase{"ArithmeticOverflow", twin_overflows},
                      TrapCase{"UnalignedAccess", twin_loads_unaligned},
                      TrapCase{"MisalignedJump", twin_jumps_misaligned}),
    [](const ::testing::TestParamInfo<TrapCase>& i) { return std::string(i.param.name); });

TEST_F(ShadowDiff, DifferingRegisterIsRecordedAndInterpretedFromThenOn)
{
    // The guest's last delay slot adds a1 where the native twin adds a0.
    psx_write_word(kE1 + 28, mips::addu(mips::v0, mips::v0, mips::a1));
    place_twin();
    const uint32_t interp_v0 = 12u + 7u;
    EXPECT_EQ(run_caller(), interp_v0) << "the interpreter half's result stands";
    const nlohmann::json j = shadow_json();
    ASSERT_EQ(j["records"].size(), 1u) << j.dump();
    const auto& r = j["records"][0];
    EXPECT_EQ(r["kind"], 2);
    EXPECT_EQ(r["reg"], 2);
    EXPECT_EQ(r["addr"], "0x00100000");
    EXPECT_EQ(r["reg_native"], "0x0000007C");
    EXPECT_EQ(r["reg_interp"], "0x00000013");
    EXPECT_EQ(s_cand[candidate()].device_touch, 1);

    static char buf[4096];
    overlay_loader_dump_shadow_detail(buf, sizeof buf);
    const nlohmann::json d = nlohmann::json::parse(buf);
    EXPECT_EQ(d["captured"], 1);
    ASSERT_EQ(d["regs"].size(), 1u);
    EXPECT_EQ(d["regs"][0]["name"], "v0");

    EXPECT_EQ(run_caller(), interp_v0);
    uint64_t calls = 0;
    overlay_loader_get_shadow_summary(&calls, nullptr, nullptr);
    EXPECT_EQ(calls, 1u) << "not shadowed again";
    EXPECT_EQ(s_disp_native, 0u) << "and never run natively";
}

TEST_F(ShadowDiff, PendingLoadLatencyDifferenceIsKindFourteen)
{
    place_twin();
    const int32_t k = loaded_candidate();
    ASSERT_GE(k, 0);
    s_original = s_cand[k].fn;
    s_cand[k].fn = twin_with_load_latency;
    EXPECT_EQ(run_caller(), 12u + 112u);
    const nlohmann::json j = shadow_json();
    ASSERT_EQ(j["records"].size(), 1u) << j.dump();
    EXPECT_EQ(j["records"][0]["kind"], 14);
    EXPECT_EQ(s_cand[k].device_touch, 1);
    EXPECT_EQ(run_caller(), 12u + 112u);
    EXPECT_EQ(s_disp_native, 0u);
}

TEST_F(ShadowDiff, ThreadSwitchDuringTheNativeHalfBlacklists)
{
    place_twin();
    const int32_t k = loaded_candidate();
    ASSERT_GE(k, 0);
    s_original = s_cand[k].fn;
    s_cand[k].fn = twin_with_thread_switch;
    EXPECT_EQ(overlay_loader_shadow_native_thread_switch_bail(), 0) << "no native half runs";
    // Read after the module has loaded, so the drop by one comes from the blacklisting alone.
    const int32_t valid = s_valid_count;
    run_caller();
    EXPECT_EQ(s_cand[k].state, OVL_BLACKLISTED);
    EXPECT_EQ(s_valid_count, valid - 1);
    EXPECT_STREQ(overlay_loader_last_msg(), "blacklist shadow scheduler divergence 0x00100000");
    EXPECT_EQ(shadow_json()["records"][0]["kind"], 18);
    EXPECT_EQ(g_psx_call_bail, 0) << "the run gives the bail flag back";
}

TEST_F(ShadowDiff, DiffAddressRestrictsSelection)
{
    place_twin();
    // Outside the twin's 32 bytes at 0x80100000, so nothing is selected. The second address, kE1 +
    // 8, lies inside them, and all 34 runs are then shadowed although the usual limit is 32
    // passes.
    s_diff_addr = 0x80180000u;
    run_caller();
    uint64_t calls = 0;
    overlay_loader_get_shadow_summary(&calls, nullptr, nullptr);
    EXPECT_EQ(calls, 0u);
    s_diff_addr = kE1 + 8u; // inside its range: shadowed beyond 32 passes
    for (int i = 0; i < 34; ++i)
        run_caller();
    overlay_loader_get_shadow_summary(&calls, nullptr, nullptr);
    EXPECT_EQ(calls, 34u);
}

TEST_F(ShadowDiff, FingerprintFileKeepsTheLastRecordsAndIsReplacedWhole)
{
    setenv("PSX_OVERLAY_FP_LOG", "1", 1);
    // Runs after setenv, because the fixture's SetUp cleared the variable; the check that follows
    // confirms that logging is on.
    overlay_shadow_reset();
    ASSERT_EQ(overlay_fp_enabled(), 1);
    OverlayRegsSnap in{};
    CPUState out{};
    // 70000 records overfill a log that keeps 65536, so the oldest 4464 drop out and the file
    // starts at seq 4464. The last record has i = 69999, which is 0x1116F in a0 and odd, hence
    // native = 1.
    for (uint32_t i = 0; i < 70000u; ++i) {
        in.gpr[4] = i;
        out.gpr[2] = i * 2u;
        overlay_fp_log(0x80100000u + 4u * (i & 0xFFu), &in, &out, (int32_t)(i & 1u));
    }
    const std::string path = dir_ + "/fp.json";
    kvtest::write_private_file(path, "old");
    ASSERT_EQ(overlay_loader_write_fp_file(path.c_str()), 65536);
    const nlohmann::json j = nlohmann::json::parse(kvtest::read_file(path));
    ASSERT_EQ(j.size(), 65536u);
    EXPECT_EQ(j.front()["seq"], 70000u - 65536u);
    EXPECT_EQ(j.back()["seq"], 69999u);
    ASSERT_EQ(j.back()["in_regs"].size(), 34u);
    EXPECT_EQ(j.back()["in_regs"][4], "0x0001116F");
    EXPECT_EQ(j.back()["native"], 1);
    out.gpr[2] = 69999u * 2u;
    EXPECT_EQ(j.back()["out"], ([&] {
                  char b[16];
                  std::snprintf(b, sizeof b, "0x%08X", overlay_regs_crc(&out));
                  return std::string(b);
              })());
    // Nothing but the file itself is left in the folder.
    int files = 0;
    if (DIR* d = opendir(dir_.c_str())) {
        // Counts the result as well as leftovers, whether they extend its name or contain ".tmp",
        // so exactly 1 means that no temporary file remains.
        while (dirent* e = readdir(d))
            files += std::strncmp(e->d_name, "fp.json", 7) == 0 || std::strstr(e->d_name, ".tmp") != nullptr;
        closedir(d);
    }
    EXPECT_EQ(files, 1);
    EXPECT_EQ(overlay_loader_write_fp_file((dir_ + "/missing/fp.json").c_str()), -1);
}

TEST_F(ShadowDiff, InterpretedDispatchesAreFingerprinted)
{
    setenv("PSX_OVERLAY_FP_LOG", "1", 1);
    overlay_shadow_reset();
    place_twin();
    // place_twin switched the diff on; with it off the twin runs natively, and one call yields
    // both a native record for kE1 and an interpreted one for the caller.
    overlay_loader_set_diff_mode(0);
    run_caller();
    const std::string path = dir_ + "/fp2.json";
    const int32_t n = overlay_loader_write_fp_file(path.c_str());
    ASSERT_GT(n, 0);
    const nlohmann::json j = nlohmann::json::parse(kvtest::read_file(path));
    bool native_twin = false, interpreted_caller = false;
    for (const auto& r : j) {
        native_twin |= r["addr"] == "0x00100000" && r["native"] == 1;
        interpreted_caller |= r["addr"] == "0x00050000" && r["native"] == 0;
    }
    EXPECT_TRUE(native_twin) << j.dump();
    EXPECT_TRUE(interpreted_caller);
}

TEST_F(ShadowDiff, DumpsNeverWritePastTheBuffer)
{
    // Makes the two halves diverge, so the shadow dumps have a record to print and there is text
    // to cut short.
    psx_write_word(kE1 + 28, mips::addu(mips::v0, mips::v0, mips::a1));
    place_twin();
    run_caller();
    using Dump = std::function<int32_t(char*, int32_t)>;
    const std::vector<Dump> dumps = {
        overlay_loader_dump_shadow, overlay_loader_dump_shadow_detail, overlay_loader_dump_native_ring,
        overlay_loader_dump_candidates, [](char* b, int32_t s) { return overlay_loader_dump_candidates_at(kE1, b, s); },
        [](char* b, int32_t s) { return overlay_loader_dump_lazy_at(kE1, b, s); }};
    for (size_t d = 0; d < dumps.size(); ++d) {
        std::vector<char> big(1 << 16);
        const int32_t full = dumps[d](big.data(), (int32_t)big.size());
        ASSERT_GT(full, 1) << "dump " << d;
        EXPECT_TRUE(nlohmann::json::accept(big.data())) << "dump " << d << ": " << big.data();
        // Size 1 has room for the terminator alone, so the dump must return 0. At full the text is
        // one byte too long for the buffer, and at full + 1 it just fits.
        for (int32_t size : {1, 2, 7, 64, 150, 250, full, full + 1}) {
            // The 16 extra bytes are a guard: the dump is told only size, so a changed '#' behind
            // it reveals a write past the end.
            std::vector<char> buf((size_t)size + 16, '#');
            const int32_t n = dumps[d](buf.data(), size);
            EXPECT_LT(n, size) << "dump " << d << " size " << size;
            EXPECT_EQ(buf[(size_t)n], '\0');
            for (size_t i = (size_t)size; i < buf.size(); ++i)
                ASSERT_EQ(buf[i], '#') << "dump " << d << " size " << size;
        }
    }
}

} // namespace
