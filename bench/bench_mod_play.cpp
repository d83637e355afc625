// Mods and translation during play. Goals: added cost per dispatch with both
// hooks off at most 2 ns, with translation on and no register at text at
// most 20 ns, with one 40-byte table hit at most 1.5 us; the sector hook
// without a plan at most 30 ns and with a plan but no entry for the sector
// at most 100 ns; the VRAM hook with 1,000 patches outside the upload at
// most 20 us; listing 50 packages of 10 features through the launcher's
// provider at most 1 ms. The empty loop is the peer the dispatch figures
// are read against.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "launcher/launcher_entry.h"
#include "machine/cpu_state.h"
#include "machine/memory.h"
#include "mods/mod_disc_patch.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_start.h"
#include "mods/text_xlate.h"

namespace fs = std::filesystem;
using namespace KestrovanV4;

namespace {

fs::path g_dir;

// A 40-byte kana string (20 katakana pairs).
const uint8_t* kana40()
{
    static uint8_t s[41];
    for (int i = 0; i < 20; ++i) {
        s[2 * i] = 0x83;
        s[2 * i + 1] = uint8_t(0x40 + i);
    }
    return s;
}

void load_tables(bool with_vram)
{
    if (g_dir.empty()) {
        g_dir = bench_make_temp_dir("xlate");
    }
    fs::create_directories(g_dir / "translations");
    std::ofstream f(g_dir / "translations" / "t.toml", std::ios::trunc);
    f << "[[entry]]\nsrc_hex = \"";
    for (int i = 0; i < 40; ++i) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", kana40()[i]);
        f << h;
    }
    f << "\"\nen = \"Twenty letters here.\"\n";
    for (int i = 0; with_vram && i < 1000; ++i)
        f << "[[vram_patch]]\nx = " << (i % 100) * 8 << "\ny = " << 256 + (i / 100) * 8
          << "\nw = 2\nh = 1\nsrc_hex = \"01000100\"\nen_hex = \"02000200\"\n";
    f.close();
    text_xlate_reset_for_tests();
    text_xlate_init(g_dir.string(), "en");
}

void BM_EmptyLoop(benchmark::State& state)
{
    uint32_t a = 0x80010000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        a += 4;
    }
}
BENCHMARK(BM_EmptyLoop);

void BM_DispatchHooksOff(benchmark::State& state)
{
    text_xlate_reset_for_tests();
    mod_runtime_state().initialized = false;
    CPUState cpu{};
    uint32_t a = 0x80010000;
    for (auto _ : state) {
        mod_runtime_on_dispatch(a);
        text_xlate_on_dispatch(&cpu, a);
        benchmark::DoNotOptimize(a);
        a += 4;
    }
}
BENCHMARK(BM_DispatchHooksOff);

void BM_DispatchTranslationNoText(benchmark::State& state)
{
    load_tables(false);
    CPUState cpu{};
    cpu.gpr[4] = 0x80100000;  // zero bytes: not text
    cpu.gpr[5] = 0x1F801070;  // I/O: outside RAM
    cpu.gpr[6] = 0;
    cpu.gpr[7] = 5;
    cpu.gpr[29] = 0x801FFF00;
    for (auto _ : state)
        text_xlate_on_dispatch(&cpu, 0x80010000);
}
BENCHMARK(BM_DispatchTranslationNoText);

void BM_DispatchTranslationHit40(benchmark::State& state)
{
    load_tables(false);
    std::memcpy(memory_get_ram_ptr() + 0x100000, kana40(), 41);
    CPUState cpu{};
    cpu.gpr[29] = 0x801FFF00;
    for (auto _ : state) {
        cpu.gpr[4] = 0x80100000;
        text_xlate_on_dispatch(&cpu, 0x80010000);
    }
    if (cpu.gpr[4] == 0x80100000)
        state.SkipWithError("the string was not replaced");
}
BENCHMARK(BM_DispatchTranslationHit40);

uint8_t g_sector[2352];

void BM_SectorNoPlan(benchmark::State& state)
{
    mod_runtime_state().initialized = false;
    uint32_t lba = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(mod_runtime_patch_disc_sector(lba++ & 0xFFFF, MOD_DISC_SECTOR_USER, g_sector, 2048));
}
BENCHMARK(BM_SectorNoPlan);

void BM_SectorPlanNoEntry(benchmark::State& state)
{
    RuntimeMods& s = mod_runtime_state();
    s.initialized = s.disc_patches_enabled = true;
    s.disc_rejected = false;
    s.active.ok = true;
    for (uint32_t i = 0; i < 200; ++i) {
        s.user_write_index[100000 + i * 7] = {0};
        s.raw_write_index[100000 + i * 7] = {0};
        s.raw_overlay_index[200000 + i] = {0};
    }
    g_sector[15] = 2;  // Mode 2 Form 1: the raw read also takes the user-data pass
    uint32_t lba = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(mod_runtime_patch_disc_sector(lba++ & 0xFFFF, MOD_DISC_SECTOR_RAW, g_sector, 2352));
    s.initialized = false;
}
BENCHMARK(BM_SectorPlanNoEntry);

void BM_VramHook1000PatchesOutside(benchmark::State& state)
{
    load_tables(true);
    for (auto _ : state)
        benchmark::DoNotOptimize(text_xlate_vram_upload(0, 0, 64, 64));
    text_xlate_reset_for_tests();
}
BENCHMARK(BM_VramHook1000PatchesOutside)->Unit(benchmark::kMicrosecond);

void BM_ProviderList50x10(benchmark::State& state)
{
    RuntimeMods& s = mod_runtime_state();
    s.manager.packages.clear();
    for (int p = 0; p < 50; ++p) {
        ModPackage pkg;
        pkg.id = "pkg" + std::to_string(100 + p);
        pkg.version = "1.0.0";
        pkg.name = "Package " + std::to_string(p);
        pkg.author = "Author";
        for (int f = 0; f < 10; ++f) {
            ModFeature feat;
            feat.id = "feature" + std::to_string(f);
            feat.name = "Feature " + std::to_string(f);
            feat.default_enabled = f % 2 == 0;
            pkg.features.push_back(feat);
        }
        s.manager.packages[pkg.id][pkg.version] = pkg;
    }
    const DudedoLauncherCModProvider* pv = mod_runtime_launcher_provider();
    DudedoLauncherCModPackage prec;
    DudedoLauncherCModFeature frec;
    for (auto _ : state) {
        const int32_t np = pv->package_count(nullptr);
        for (int32_t i = 0; i < np; ++i)
            pv->package_get(nullptr, i, &prec);
        const int32_t nf = pv->feature_count(nullptr);
        for (int32_t i = 0; i < nf; ++i)
            pv->feature_get(nullptr, i, &frec);
        benchmark::DoNotOptimize(frec);
    }
    s.manager.packages.clear();
}
BENCHMARK(BM_ProviderList50x10)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_dir.empty())
        fs::remove_all(g_dir);
    return 0;
}
