// The launcher's per-frame PS1 gamepad synchronisation with 8 gamepad
// players and 8 steady pads. Goal: at most 20 us per call, no file written
// and no allocation. The counters show both: allocs_per_call counts every
// malloc, calloc and realloc during the timed loop, files_written is 1 when
// input.ini was replaced while it ran.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_support.h"
#include "input/launcher_binds.h"
#include "launcher/launcher_model.h"

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);

namespace {
std::atomic<bool> s_counting{false};
std::atomic<uint64_t> s_allocs{0};
void count_alloc()
{
    if (s_counting.load(std::memory_order_relaxed))
        s_allocs.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

// Every allocation of the program passes here, the C++ ones included.
extern "C" void* malloc(size_t size)
{
    count_alloc();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size)
{
    count_alloc();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size)
{
    count_alloc();
    return __libc_realloc(p, size);
}

namespace {

std::string file_identity(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

void BM_SyncPsxPadSources(benchmark::State& state)
{
    const std::string dir = bench_make_temp_dir("binds");
    if (dir.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const std::string config = dir + "/config.ini", bindings = dir + "/keybinds.ini",
                      pads_file = dir + "/input.ini";
    static LauncherSystemProfile k_psx;
    k_psx.id = "psx";
    auto m = std::make_unique<LauncherModel>();
    m->profile = &k_psx;
    m->max_players = 8;
    m->settings.multitap = 1;
    LauncherPadInfo pads[8] = {};
    for (int i = 0; i < 8; i++) {
        m->settings.source[i] = 2;
        pads[i].instance_id = (uint32_t)(100 + i);
        std::snprintf(pads[i].name, sizeof pads[i].name, "Bench Pad %d", i + 1);
        std::snprintf(pads[i].guid, sizeof pads[i].guid, "030000005e0400008e02000000007%03d", i);
    }
    launcher_binds_load(m.get(), config.c_str(), bindings.c_str());
    // Half the pads are remembered under custom names, so both naming paths run.
    for (int p = 1; p <= 8; p++) {
        launcher_binds_sync_psx_pad_sources(m.get(), pads, 8);
        if (p % 2 == 0)
            launcher_binds_rename_psx_gamepad(m.get(), p, "Named Pad");
        else
            launcher_binds_save_psx_gamepad(m.get(), p);
    }
    launcher_binds_sync_psx_pad_sources(m.get(), pads, 8);
    const std::string before = file_identity(pads_file);
    s_allocs = 0;
    s_counting = true;
    for (auto _ : state) {
        launcher_binds_sync_psx_pad_sources(m.get(), pads, 8);
        benchmark::ClobberMemory();
    }
    s_counting = false;
    state.counters["allocs_per_call"] = (double)s_allocs.load() / (double)state.iterations();
    state.counters["files_written"] = file_identity(pads_file) == before ? 0 : 1;
    state.counters["players"] = 8;
    g_launcher_config_path = g_launcher_keybinds_path = nullptr;
    for (const std::string& f : {config, bindings, pads_file})
        std::remove(f.c_str());
    rmdir(dir.c_str());
}
BENCHMARK(BM_SyncPsxPadSources)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
