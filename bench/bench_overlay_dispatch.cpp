// Speed of native dispatch: a dispatch answered by the miss cache (goal
// 20 ns), a dispatch that runs a valid function whose pages were not
// written (goal 50 ns plus the call, measured beside the bare call), the
// rehash of a 4 KiB function (goal 5 us; beside zlib's crc32 of the same
// bytes), and one guest function run natively and interpreted (as a ratio).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mips_harness.h"
#include "overlay_module_builder.h"
#include "test_files.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "overlays/overlay_loader_internal.h"

using namespace mips;

namespace {

constexpr uint32_t kHash = 0x00C0FFEEu;
constexpr const char* kGame = "BENCH";
constexpr uint32_t kLeaf = 0x80100000u;    // a module function of one word's work
constexpr uint32_t kBig = 0x80110000u;     // a 4 KiB function
constexpr uint32_t kTwin = 0x80120000u;    // a guest function and its native twin
constexpr uint32_t kCallee = 0x80060000u;
constexpr uint32_t kCaller = 0x80050000u;  // interpreted code that JALs kTwin
constexpr uint32_t kBuf = 0x80070000u;
constexpr uint32_t kNoModule = 0x80140000u;

CPUState g_cpu;
std::string g_dir;
std::string g_error;

bool place(const std::string& folder, const char* name, const kvtest::ModuleSpec& spec, const std::string& manifest)
{
    const std::string path = folder + "/" + name;
    if (!kvtest::build_module("gcc", spec, path, g_error))
        return false;
    kvtest::write_private_file(path.substr(0, path.size() - 3) + ".ranges", manifest);
    return true;
}

// The machine, and a loader with three modules: the leaf, the 4 KiB
// function and the guest twin, each loaded by a first dispatch.
bool loader_up()
{
    static int ready = -1;
    if (ready >= 0)
        return ready == 1;
    ready = 0;
    g_dir = kvtest::make_temp_dir("bench_dispatch");
    if (g_dir.empty())
        return false;
    chmod(g_dir.c_str(), 0755);
    std::atexit([] { kvtest::remove_tree(g_dir); });
    kvtest::make_private_dirs(g_dir + "/bios");
    if (!mips_harness_init(&g_cpu, g_dir + "/bios", g_error))
        return false;
    g_cpu.cop0[PSX_COP0_SR] = 0;
    const std::string root = g_dir + "/cache";
    const std::string gcc = kvtest::tier_folder(root, kGame, "gcc", kHash);

    mips_poke_words(kLeaf, {jr(ra), nop()});
    std::vector<uint32_t> big;
    for (int i = 0; i < 1022; ++i)
        big.push_back(i % 8 == 6 ? bne(v0, v1, -4) : addiu(v0, v0, i));
    big.push_back(jr(ra));
    big.push_back(nop());
    mips_poke_words(kBig, big);
    mips_poke_words(kTwin, kvtest::guest_twin_words(kCallee));
    mips_poke_words(kCallee, {sw(a0, 4, a2), jr(ra), addiu(v1, a0, 1)});
    mips_poke_words(kCaller, {addu(s0, ra, zero), jal(kTwin), nop(), addu(ra, s0, zero), jr(ra), nop()});

    kvtest::ModuleSpec leaf;
    leaf.funcs = {"80100000"};
    kvtest::ModuleSpec big_fn;
    big_fn.funcs = {"80110000"};
    kvtest::ModuleSpec twin;
    twin.guests = {{"80120000", "80060000"}};
    if (!place(gcc, "00100000_00000000.so", leaf,
               kvtest::manifest_text({{kLeaf, kvtest::guest_crc(kLeaf, 8), {{kLeaf, 8}}}})) ||
        !place(gcc, "00110000_00000000.so", big_fn,
               kvtest::manifest_text({{kBig, kvtest::guest_crc(kBig, 4096), {{kBig, 4096}}}})) ||
        !place(gcc, "00120000_00000000.so", twin,
               kvtest::manifest_text({{kTwin, kvtest::guest_crc(kTwin, 32), {{kTwin, 32}}}})))
        return false;
    setenv("PSX_OVERLAY_IMAGE_WARM", "0", 1);
    if (overlay_loader_init(root.c_str(), kGame, kHash) != 0) {
        g_error = overlay_loader_last_msg();
        return false;
    }
    psx_next_service_cycle = ~0ull;
    g_cpu.pc = 0;
    g_cpu.gpr[a2] = kBuf;
    if (overlay_loader_dispatch(&g_cpu, kLeaf) != 1 || overlay_loader_dispatch(&g_cpu, kBig) != 1 ||
        overlay_loader_dispatch(&g_cpu, kTwin) != 1) {
        g_error = std::string("modules did not load: ") + overlay_loader_last_msg();
        return false;
    }
    ready = 1;
    return true;
}

int32_t candidate_at(uint32_t address)
{
    const int32_t slot = overlay_idx_find(OVL_PHYS(address));
    return slot >= 0 ? s_idx[slot].first : -1;
}

#define NEED_LOADER(state)                                                                                             \
    if (!loader_up()) {                                                                                                \
        (state).SkipWithError(g_error.c_str());                                                                        \
        return;                                                                                                        \
    }

void BM_DispatchMissCacheHit(benchmark::State& state)
{
    NEED_LOADER(state);
    overlay_loader_dispatch(&g_cpu, kNoModule); // caches the miss
    const uint64_t interp = s_disp_interp;
    const uint64_t rehashes = s_rehashes;
    int64_t ran = 0;
    for (auto _ : state)
        ran += overlay_loader_dispatch(&g_cpu, kNoModule);
    if (ran != 0 || s_rehashes != rehashes || s_disp_interp - interp != (uint64_t)state.iterations())
        state.SkipWithError("not answered by the miss cache");
}
BENCHMARK(BM_DispatchMissCacheHit);

// The peer of the exact hit: the module's function called directly, with
// the flush the dispatcher makes after it.
void BM_LeafCallAlone(benchmark::State& state)
{
    NEED_LOADER(state);
    const OverlayCandidate& c = s_cand[candidate_at(kLeaf)];
    void (*flush)(void) = s_dll_flush[c.module];
    for (auto _ : state) {
        g_cpu.pc = 0;
        c.fn(&g_cpu);
        flush();
    }
    benchmark::DoNotOptimize(g_cpu.gpr[2]);
}
BENCHMARK(BM_LeafCallAlone);

void BM_DispatchExactHit(benchmark::State& state)
{
    NEED_LOADER(state);
    const uint64_t rehashes = s_rehashes;
    int64_t ran = 0;
    for (auto _ : state) {
        g_cpu.pc = 0;
        ran += overlay_loader_dispatch(&g_cpu, kLeaf);
    }
    if (ran != state.iterations() || s_rehashes != rehashes)
        state.SkipWithError("not run natively without a rehash");
}
BENCHMARK(BM_DispatchExactHit);

void BM_Rehash4K(benchmark::State& state)
{
    NEED_LOADER(state);
    const int32_t k = candidate_at(kBig);
    const OverlayCandidate& c = s_cand[k];
    const uint32_t sum = overlay_ranges_pagegen_sum(c.range_start, c.range_len, c.range_count);
    int64_t ok = 0;
    for (auto _ : state) {
        ok += overlay_candidate_rehash(k, sum, 1);
        benchmark::ClobberMemory();
    }
    if (ok != state.iterations())
        state.SkipWithError("the function did not match");
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Rehash4K);

void BM_ZlibCrc4K(benchmark::State& state)
{
    NEED_LOADER(state);
    const uint8_t* bytes = memory_get_ram_ptr() + (kBig & 0x1FFFFFu);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, bytes, 4096));
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_ZlibCrc4K);

// The interpreted caller's JAL into the guest function, which calls back
// into interpreted code: native when the module may run, else interpreted.
void guest_function(benchmark::State& state, int32_t native)
{
    NEED_LOADER(state);
    overlay_loader_set_native_exec(native);
    const uint64_t before = s_disp_native;
    for (auto _ : state) {
        g_cpu.gpr[a0] = 5;
        g_cpu.gpr[a1] = 7;
        g_cpu.gpr[a2] = kBuf;
        g_cpu.gpr[a3] = 100;
        if (!mips_harness_call(&g_cpu, kCaller)) {
            state.SkipWithError("the call did not return");
            break;
        }
    }
    overlay_loader_set_native_exec(1);
    const bool ran_native = s_disp_native - before == (uint64_t)state.iterations();
    if (g_cpu.gpr[v0] != 12u + 112u || ran_native != (native != 0))
        state.SkipWithError("wrong result or wrong path");
}

void BM_GuestFunctionNative(benchmark::State& state) { guest_function(state, 1); }
BENCHMARK(BM_GuestFunctionNative);

void BM_GuestFunctionInterpreted(benchmark::State& state) { guest_function(state, 0); }
BENCHMARK(BM_GuestFunctionInterpreted);

// The same call shadow-diffed (its address selected, so every call is
// compared) beside the plain native call, timed in turn; the ratio is the
// price of the comparison.
void BM_ShadowDiffCall_vs_NativeCall(benchmark::State& state)
{
    NEED_LOADER(state);
    const uint64_t divs_before = [] {
        uint64_t d = 0;
        overlay_loader_get_shadow_summary(nullptr, &d, nullptr);
        return d;
    }();
    double shadow = 0, native = 0;
    auto call = [&](double* total) {
        g_cpu.gpr[a0] = 5;
        g_cpu.gpr[a1] = 7;
        g_cpu.gpr[a2] = kBuf;
        g_cpu.gpr[a3] = 100;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = mips_harness_call(&g_cpu, kCaller);
        *total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        return ok && g_cpu.gpr[v0] == 12u + 112u;
    };
    for (auto _ : state) {
        s_diff_addr = kTwin;
        overlay_loader_set_diff_mode(1);
        const bool a = call(&shadow);
        overlay_loader_set_diff_mode(0);
        s_diff_addr = 0;
        const bool b = call(&native);
        if (!a || !b) {
            state.SkipWithError("wrong result");
            break;
        }
    }
    uint64_t divs = 0;
    overlay_loader_get_shadow_summary(nullptr, &divs, nullptr);
    if (divs != divs_before)
        state.SkipWithError("the twin diverged under the shadow diff");
    const double it = (double)state.iterations();
    state.counters["shadow_ns"] = shadow / it;
    state.counters["native_ns"] = native / it;
    state.counters["ratio"] = shadow / native;
}
BENCHMARK(BM_ShadowDiffCall_vs_NativeCall);

} // namespace

BENCHMARK_MAIN();
