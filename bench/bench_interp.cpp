// Speed of the fallback interpreter: guest instructions per host second on
// an ALU loop, a load/store mix and call-heavy code (reported as a multiple
// of the console's 33.8688 MHz), the cost of one dispatch entry, and a
// precise slice of a block against plain interpretation of the same block
// (goal: at most 2x per instruction).
#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdint>
#include <string>
#include <vector>

#include "mips_harness.h"
#include "test_files.h"
#include "machine/psx_cycles.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"
#include "overlays/ls_shadow.h"

using namespace mips;

namespace {

constexpr uint32_t kCode = 0x80100000u;
constexpr uint32_t kLeaf = 0x80104000u;
constexpr uint32_t kData = 0x80180000u;
constexpr uint32_t kReturn = 0x80108000u;

CPUState g_cpu;

bool machine_up()
{
    static bool ready = false;
    static std::string dir;
    if (!ready) {
        dir = kvtest::make_temp_dir("bench_interp");
        std::string msg;
        ready = !dir.empty() && mips_harness_init(&g_cpu, dir, msg);
        g_cpu.cop0[PSX_COP0_SR] = 0;
    }
    return ready;
}

// Runs the loop at kCode (iteration count in t9) to its return, redispatching
// after every instruction-guard yield.
void run_loop(uint32_t iterations)
{
    g_cpu.gpr[t9] = iterations;
    g_cpu.gpr[ra] = kReturn;
    uint32_t pc = kCode;
    while (pc != kReturn) {
        if (!dirty_ram_dispatch(&g_cpu, pc, kReturn))
            break;
        pc = g_cpu.pc;
    }
}

void report(benchmark::State& state, uint64_t insns)
{
    state.SetItemsProcessed((int64_t)insns);
    state.counters["guest_insns_per_s"] = benchmark::Counter((double)insns, benchmark::Counter::kIsRate);
    state.counters["x_console"] = benchmark::Counter((double)insns / PSX_CPU_HZ, benchmark::Counter::kIsRate);
}

void run_program(benchmark::State& state, const std::vector<uint32_t>& code)
{
    if (!machine_up()) {
        state.SkipWithError("machine set-up failed");
        return;
    }
    mips_poke_words(kCode, code);
    const uint64_t start = g_dirty_ram_insns_run;
    for (auto _ : state)
        run_loop(10000);
    report(state, g_dirty_ram_insns_run - start);
}

void BM_InterpAluLoop(benchmark::State& state)
{
    run_program(state, {
                           addu(t0, t0, t1), sll(t2, t0, 3), or_(t3, t2, t1), addiu(t1, t1, 7), slt(t4, t3, t0),
                           addu(t5, t4, t3), sub(t6, t5, t0), addiu(t9, t9, -1), bne(t9, zero, -9), nop(),
                           jr(ra), nop(),
                       });
}

void BM_InterpLoadStore(benchmark::State& state)
{
    std::vector<uint32_t> code = li(s0, kData);
    const std::vector<uint32_t> body = {
        lw(t0, 0, s0), lbu(t1, 5, s0), addu(t2, t0, t1), sw(t2, 8, s0),  lhu(t3, 10, s0),
        sh(t3, 12, s0), lw(t4, 16, s0), sb(t4, 20, s0),  addiu(t9, t9, -1),
    };
    code.insert(code.end(), body.begin(), body.end());
    code.push_back(bne(t9, zero, -10));
    code.push_back(addiu(s0, s0, 0)); // delay slot
    code.push_back(jr(ra));
    code.push_back(nop());
    run_program(state, code);
}

void BM_InterpCalls(benchmark::State& state)
{
    if (!machine_up()) {
        state.SkipWithError("machine set-up failed");
        return;
    }
    mips_poke_words(kLeaf, {addiu(v0, a0, 1), jr(ra), addu(v1, v1, v0)});
    run_program(state, {
                           addu(s1, ra, zero), jal(kLeaf), addu(a0, t9, zero), jal(kLeaf), addu(a0, v0, zero),
                           addiu(t9, t9, -1), bne(t9, zero, -6), nop(), jr(s1), nop(),
                       });
}

// One dispatch that runs a leaf returning at once: the fixed cost of a
// dispatch entry (plus two guest instructions).
void BM_DispatchEntry(benchmark::State& state)
{
    if (!machine_up()) {
        state.SkipWithError("machine set-up failed");
        return;
    }
    mips_poke_words(kLeaf, {jr(ra), nop()});
    g_cpu.gpr[ra] = kReturn;
    for (auto _ : state)
        benchmark::DoNotOptimize(dirty_ram_dispatch(&g_cpu, kLeaf, kReturn));
    state.counters["ns_per_dispatch"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One straight block of 1000 ALU instructions ending in jr ra: sliced
// (forced, so every instruction is checked for interrupts before and after)
// and dispatched plainly, timed in turn; ns per guest instruction each.
void BM_PreciseSlice_vs_Interp(benchmark::State& state)
{
    if (!machine_up()) {
        state.SkipWithError("machine set-up failed");
        return;
    }
    constexpr uint32_t kBlock = 0x80140000u;
    std::vector<uint32_t> code;
    for (int i = 0; i < 1000; ++i)
        code.push_back(addiu((uint32_t)(v0 + i % 4), (uint32_t)(v0 + i % 4), i & 0xFF));
    code.push_back(jr(ra));
    code.push_back(nop());
    mips_poke_words(kBlock, code);
    g_psx_precise_slice = 1;
    double sliced = 0, plain = 0;
    uint64_t sliced_insns = 0, plain_insns = 0;
    for (auto _ : state) {
        g_cpu.gpr[ra] = kReturn;
        uint64_t before = g_dirty_ram_insns_run;
        auto t0 = std::chrono::steady_clock::now();
        if (psx_slice_block_impl(&g_cpu, kBlock, 1002, 1) != 1) {
            state.SkipWithError("the block was not sliced");
            break;
        }
        sliced += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        sliced_insns += g_dirty_ram_insns_run - before;
        g_cpu.gpr[ra] = kReturn;
        before = g_dirty_ram_insns_run;
        t0 = std::chrono::steady_clock::now();
        dirty_ram_dispatch(&g_cpu, kBlock, kReturn);
        plain += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        plain_insns += g_dirty_ram_insns_run - before;
    }
    g_psx_precise_slice = 0;
    if (sliced_insns == 0 || plain_insns == 0)
        return;
    state.counters["slice_ns_per_insn"] = sliced / (double)sliced_insns;
    state.counters["interp_ns_per_insn"] = plain / (double)plain_insns;
    state.counters["ratio"] = (sliced / (double)sliced_insns) / (plain / (double)plain_insns);
}

BENCHMARK(BM_InterpAluLoop);
BENCHMARK(BM_InterpLoadStore);
BENCHMARK(BM_InterpCalls);
BENCHMARK(BM_DispatchEntry);
BENCHMARK(BM_PreciseSlice_vs_Interp);

} // namespace

BENCHMARK_MAIN();
