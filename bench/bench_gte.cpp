// GTE commands through gte_execute (unpack, run, write back, charge), with
// precision tracking off and on; data-register writes; an inactive
// precision hook.
#include <benchmark/benchmark.h>

#include <cstring>

#include "machine/cpu_state.h"
#include "machine/gte.h"
#include "machine/pgxp.h"
#include "machine/psx_cycles.h"

namespace {

// Gives each run the same starting registers, so figures differ by command and precision mode, not
// by data. The caller passes an uninitialised CPUState; the memset has to come before the stores.
void setup_scene(CPUState& cpu, bool precision)
{
    psx_cycles_reset_for_boot();
    std::memset(&cpu, 0, sizeof cpu);
    // After the memset this field holds register number 0, so the no-load marker is stored
    // separately.
    cpu.pending_load_reg = PSX_NO_REG;
    uint32_t* c = cpu.cop2_ctrl;
    uint32_t* d = cpu.cop2_data;
    c[0] = 0x00200FF0u, c[1] = 0x0FF00030u, c[2] = 0xFFE00FF0u, c[3] = 0x00100030u, c[4] = 0x0FF0u;
    c[5] = 0x10, c[6] = 0x20, c[7] = 0x800;
    c[8] = 0x08000800u, c[9] = 0x08000800u, c[10] = 0x08000800u, c[11] = 0x08000800u, c[12] = 0x0800u;
    c[13] = 0x100, c[14] = 0x200, c[15] = 0x300;
    c[16] = 0x10001000u, c[17] = 0x10001000u, c[18] = 0x10001000u, c[19] = 0x10001000u, c[20] = 0x1000u;
    c[21] = 0x800, c[22] = 0x900, c[23] = 0xA00;
    c[24] = 160u << 16, c[25] = 120u << 16, c[26] = 0x200, c[27] = (uint32_t)-0x80, c[28] = 0x1400000;
    c[29] = 0x155, c[30] = 0x100;
    d[0] = 0x00400020u, d[1] = 0x30, d[2] = 0xFFC00010u, d[3] = 0x40, d[4] = 0x00200FF0u, d[5] = 0x50;
    d[6] = 0x30808080u, d[8] = 0x800;
    d[16] = 0x100, d[17] = 0x200, d[18] = 0x300, d[19] = 0x400;
    // The stores above fill the register arrays directly, bypassing gte_write_data, so this must
    // follow the last of them.
    gte_canonicalize_cpu_state(&cpu);
    // The switch is not part of CPUState and outlasts a benchmark, so it is set both ways: a
    // precision run must not leave it on for the next.
    pgxp_set_enabled(precision ? 1 : 0);
}

void run_command(benchmark::State& state, uint32_t command)
{
    CPUState cpu;
    setup_scene(cpu, state.range(0) != 0);
    for (auto _ : state) {
        gte_execute(&cpu, command);
        // Adds one to each packed half: 0x00400020 becomes 0x00410021.
        cpu.cop2_data[0] += 0x00010001u; // keep the inputs moving
        benchmark::DoNotOptimize(cpu.cop2_data[14]);
    }
    state.SetLabel(state.range(0) ? "precision on" : "precision off");
}

// The low six bits of a command word select the operation: 0x0280030 & 0x3F is 0x30, RTPT.
void BM_Rtps(benchmark::State& s) { run_command(s, 0x0180001u); }
void BM_Rtpt(benchmark::State& s) { run_command(s, 0x0280030u); }
void BM_Ncdt(benchmark::State& s) { run_command(s, 0x0F80416u); }
void BM_Mvmva(benchmark::State& s) { run_command(s, 0x04A6012u); }
void BM_Avsz4(benchmark::State& s) { run_command(s, 0x168002Eu); }

BENCHMARK(BM_Rtps)->Arg(0)->Arg(1);
BENCHMARK(BM_Rtpt)->Arg(0)->Arg(1);
BENCHMARK(BM_Ncdt)->Arg(0)->Arg(1);
BENCHMARK(BM_Mvmva)->Arg(0)->Arg(1);
BENCHMARK(BM_Avsz4)->Arg(0)->Arg(1);

void BM_DataRegisterWrite(benchmark::State& state)
{
    CPUState cpu;
    setup_scene(cpu, false);
    uint32_t v = 0, reg = 0;
    for (auto _ : state) {
        gte_write_data(&cpu, reg, v);
        // 5 and 32 share no factor, so the walk 0, 5, 10 up to 30, then 3, meets all 32 registers
        // before repeating.
        reg = (reg + 5) & 31u; // every register in turn
        v += 0x01010101u;
    }
    benchmark::DoNotOptimize(cpu.cop2_data[9]);
}
BENCHMARK(BM_DataRegisterWrite);

void BM_InactivePrecisionHook(benchmark::State& state)
{
    CPUState cpu;
    setup_scene(cpu, false);
    uint32_t a = 0x80100000u;
    for (auto _ : state) {
        // 0x8C880000 encodes lw t0, 0(a0).
        psx_pgxp_load(&cpu, 0x8C880000u, a, a);
        a += 4;
    }
    benchmark::DoNotOptimize(a);
}
BENCHMARK(BM_InactivePrecisionHook);

} // namespace

BENCHMARK_MAIN();
