// Speed of the native overlay module cache and loader: the scan of a cache
// of 200 and of 4096 modules (goals 16 ms and 250 ms), loading one module
// with its file checks (goal 5 ms; beside a plain dlopen of the same kind
// of file), the export check of a 45 MB module (goal 5 ms; beside reading
// the file whole), and the CRC plus delay-slot check of a 4 KiB function
// (goal 5 us; beside zlib's crc32 of the same bytes).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mips_harness.h"
#include "overlay_module_builder.h"
#include "test_files.h"
#include "overlays/overlay_loader_internal.h"
#include "platform/dynlib.h"

namespace {

constexpr uint32_t kHash = 0x00C0FFEEu;
constexpr const char* kGame = "BENCH";
constexpr int kFunctionsPerModule = 8;

CPUState g_cpu;
std::string g_dir;

bool machine_up()
{
    static bool ready = false;
    if (!ready) {
        g_dir = kvtest::make_temp_dir("bench_overlay");
        chmod(g_dir.c_str(), 0755);
        std::string msg;
        kvtest::make_private_dirs(g_dir + "/bios");
        ready = !g_dir.empty() && mips_harness_init(&g_cpu, g_dir + "/bios", msg);
        std::atexit([] { kvtest::remove_tree(g_dir); });
    }
    return ready;
}

// Guest code of 16 words per function at 0x80100000 + 0x40 * i and a
// manifest naming them with their CRCs.
std::string module_manifest(uint32_t base)
{
    std::vector<kvtest::ManifestFunc> funcs;
    for (int i = 0; i < kFunctionsPerModule; ++i) {
        const uint32_t e = base + 0x40u * (uint32_t)i;
        std::vector<uint32_t> code;
        for (int w = 0; w < 14; ++w)
            code.push_back(mips::addiu(mips::v0, mips::v0, w));
        code.push_back(mips::jr(mips::ra));
        code.push_back(mips::nop());
        mips_poke_words(e, code);
        funcs.push_back({e, kvtest::guest_crc(e, 0x40), {{e, 0x40}}});
    }
    return kvtest::manifest_text(funcs);
}

std::vector<std::string> module_funcs(uint32_t base)
{
    std::vector<std::string> names;
    for (int i = 0; i < kFunctionsPerModule; ++i) {
        char b[16];
        std::snprintf(b, sizeof b, "%08X", base + 0x40u * (uint32_t)i);
        names.push_back(b);
    }
    return names;
}

// A cache root holding n modules in the gcc tier (placeholder files: with
// the preflight marker in place the scan never opens them).
std::string cache_with(int n)
{
    const std::string root = g_dir + "/cache" + std::to_string(n);
    const std::string folder = kvtest::tier_folder(root, kGame, "gcc", kHash);
    const std::string manifest = module_manifest(0x80100000u);
    for (int i = 0; i < n; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "/%08x_%08x", 0x00100000u, (uint32_t)i);
        kvtest::write_private_file(folder + name + ".so", "");
        kvtest::write_private_file(folder + name + ".ranges", manifest);
    }
    kvtest::write_private_file(folder + "/.abi_00000015.ok", "");
    return root;
}

void BM_ScanCache(benchmark::State& state)
{
    if (!machine_up()) {
        state.SkipWithError("machine");
        return;
    }
    const int n = (int)state.range(0);
    const std::string root = cache_with(n);
    for (auto _ : state) {
        overlay_loader_init(root.c_str(), kGame, kHash);
        benchmark::DoNotOptimize(s_lazy_man_n);
    }
    if (s_cache_idx_count != n || s_lazy_man_n != n * kFunctionsPerModule)
        state.SkipWithError("the scan did not index every module");
    state.counters["modules"] = n;
}
BENCHMARK(BM_ScanCache)->Arg(200)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_Rescan(benchmark::State& state)
{
    if (!machine_up()) {
        state.SkipWithError("machine");
        return;
    }
    const std::string root = cache_with((int)state.range(0));
    overlay_loader_init(root.c_str(), kGame, kHash);
    for (auto _ : state)
        scan_cache_dir();
}
BENCHMARK(BM_Rescan)->Arg(4096)->Unit(benchmark::kMillisecond);

// Distinct copies of one real module, so that every load maps a new file.
struct Modules {
    std::string root, folder;
    std::vector<std::string> paths;
};

Modules make_modules(const std::string& tag, int count)
{
    Modules m;
    m.root = g_dir + "/" + tag;
    m.folder = kvtest::tier_folder(m.root, kGame, "gcc", kHash);
    kvtest::ModuleSpec spec;
    spec.funcs = module_funcs(0x80100000u);
    const std::string manifest = module_manifest(0x80100000u);
    std::string msg;
    const std::string first = g_dir + "/" + tag + ".so";
    if (!kvtest::build_module("gcc", spec, first, msg))
        return m;
    for (int i = 0; i < count; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "/00100000_%08x", (uint32_t)i);
        const std::string p = m.folder + name + ".so";
        std::filesystem::copy_file(first, p, std::filesystem::copy_options::overwrite_existing);
        chmod(p.c_str(), 0644);
        kvtest::write_private_file(m.folder + name + ".ranges", manifest);
        m.paths.push_back(p);
    }
    kvtest::write_private_file(m.folder + "/.abi_00000015.ok", "");
    return m;
}

constexpr int kLoadCopies = 600;

// Separate copies for the loader and for the peer, so neither finds the
// other's files already mapped.
const Modules& modules(int count)
{
    static const Modules m = make_modules("load", count);
    return m;
}

const Modules& peer_modules(int count)
{
    static const Modules m = make_modules("peer", count);
    return m;
}

// The peer: dlopen and dlsym of the same kind of files with no checks at
// all (and no manifest, no registration).
void BM_PlainDlopen(benchmark::State& state)
{
    if (!machine_up()) {
        state.SkipWithError("machine");
        return;
    }
    const Modules& m = peer_modules(kLoadCopies);
    if (m.paths.empty()) {
        state.SkipWithError("gcc could not build the module");
        return;
    }
    std::vector<void*> handles;
    handles.reserve(m.paths.size());
    size_t next = 0;
    for (auto _ : state) {
        void* h = dlopen(m.paths[next++ % m.paths.size()].c_str(), RTLD_NOW | RTLD_LOCAL);
        benchmark::DoNotOptimize(dlsym(h, "overlay_abi"));
        handles.push_back(h);
    }
    for (void* h : handles)
        if (h)
            dlclose(h);
}
BENCHMARK(BM_PlainDlopen)->Iterations(kLoadCopies - 1)->Unit(benchmark::kMicrosecond);

void BM_LoadOneDll(benchmark::State& state)
{
    if (!machine_up()) {
        state.SkipWithError("machine");
        return;
    }
    const Modules& m = modules(kLoadCopies);
    if (m.paths.empty()) {
        state.SkipWithError("gcc could not build the module");
        return;
    }
    size_t next = 0;
    int64_t loaded = 0;
    for (auto _ : state) {
        if (next == m.paths.size() || s_cand_n + kFunctionsPerModule > OVL_CAND_CAP) {
            state.PauseTiming();
            overlay_loader_init(m.root.c_str(), kGame, kHash); // unmaps what was loaded
            next = 0;
            state.ResumeTiming();
        }
        loaded += load_one_dll(m.paths[next++].c_str(), nullptr) > 0;
    }
    if (loaded != (int64_t)state.iterations())
        state.SkipWithError(overlay_loader_last_msg());
}
BENCHMARK(BM_LoadOneDll)->Iterations(kLoadCopies - 1)->Unit(benchmark::kMicrosecond);

// A 45 MB module: the export check walks its dynamic symbol table through a
// read-only mapping (goal 5 ms), beside reading the whole file once, which
// is what the walk used to cost.
constexpr uint64_t kLargeModuleBytes = 45ull << 20;

const std::string& large_module()
{
    static std::string path;
    if (path.empty() && machine_up()) {
        const std::string folder = g_dir + "/large";
        kvtest::make_private_dirs(folder);
        kvtest::ModuleSpec spec;
        spec.funcs = module_funcs(0x80100000u);
        std::string msg;
        const std::string p = folder + "/00100000_00000000.so";
        if (kvtest::build_module("gcc", spec, p, msg)) {
            struct stat st;
            if (stat(p.c_str(), &st) == 0 && (uint64_t)st.st_size < kLargeModuleBytes &&
                truncate(p.c_str(), (off_t)kLargeModuleBytes) == 0)
                path = p;
        }
    }
    return path;
}

int32_t count_export(void* user, const char*, void*)
{
    ++*(int64_t*)user;
    return 0;
}

void BM_ExportCheckLargeModule(benchmark::State& state)
{
    const std::string& path = large_module();
    char why[256] = "gcc could not build the module";
    PlatformLibrary* lib = path.empty() ? nullptr : platform_library_open_checked(path.c_str(), why, sizeof why);
    if (!lib) {
        state.SkipWithError(why);
        return;
    }
    int64_t found = 0;
    for (auto _ : state) {
        found = 0;
        benchmark::DoNotOptimize(platform_library_exports(lib, count_export, &found));
    }
    if (found < kFunctionsPerModule)
        state.SkipWithError("the exports were not found");
    platform_library_close(lib);
}
BENCHMARK(BM_ExportCheckLargeModule)->Unit(benchmark::kMillisecond);

void BM_ReadLargeModuleWhole(benchmark::State& state)
{
    const std::string& path = large_module();
    if (path.empty()) {
        state.SkipWithError("gcc could not build the module");
        return;
    }
    std::vector<char> bytes(kLargeModuleBytes);
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "rb");
        size_t got = f ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
        if (f)
            std::fclose(f);
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_ReadLargeModuleWhole)->Unit(benchmark::kMillisecond);


void BM_CrcAndDelaySlots4K(benchmark::State& state)
{
    if (!machine_up()) {
        state.SkipWithError("machine");
        return;
    }
    std::vector<uint32_t> code;
    for (int i = 0; i < 1024; ++i)
        code.push_back(i % 8 == 6 ? mips::bne(mips::v0, mips::v1, -4) : mips::addiu(mips::v0, mips::v0, i));
    mips_poke_words(0x80120000u, code);
    const uint32_t start = 0x80120000u, len = 4096;
    uint32_t ok = 0;
    for (auto _ : state) {
        ok += overlay_ranges_crc(&start, &len, 1) != 0 && ranges_delay_slots_hashed(&start, &len, 1);
        benchmark::ClobberMemory();
    }
    if (ok != state.iterations())
        state.SkipWithError("the function did not pass");
    state.SetBytesProcessed((int64_t)state.iterations() * len);
}
BENCHMARK(BM_CrcAndDelaySlots4K);

void BM_ZlibCrc4K(benchmark::State& state)
{
    std::vector<uint8_t> bytes(4096, 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, bytes.data(), (uInt)bytes.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}
BENCHMARK(BM_ZlibCrc4K);

} // namespace

BENCHMARK_MAIN();
