// What a TOML document costs now that the library reads it in a process of
// its own: the start of one reading against the library's parse of the same
// small document in this process, with the reader this program carries, and
// with this very program, the product and a test program started again as
// the reader; a small reading against a start of /bin/true on the same road;
// a headless start of the product beside 0, 20 and 100 installed package
// versions against the same start beside none; then, for each kind of
// document, the shapes its own writer produces (the generator's arrays of
// tables with fields, the program's own settings and state files, lists of
// addresses) grown to the kind's size: the processor time of the reader
// process and of the library's parse in this process, the reader's memory,
// and from the dearest of them a bound on the reader's processor time and a
// check of its memory allowance, printed as a table at the end of the run;
// then the shapes that cost the library most (a line of values it searches
// once per value, headers of arrays of tables it copies, comment lines it
// walks back through, deep nesting, long dotted keys, the shapes it crashes
// on) grown to the kind's size: how each reading ended, its time, the
// reader's memory and the memory of the values rebuilt here; and from those
// the worst a file of each kind, and a start, can cost.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "config/toml_access.h"
#include "config/toml_reader.h"
#include "config/user_settings.h"
#include "mods/mod_packages.h"
#include "platform/fs.h"
#include "platform/process.h"

// Live and peak bytes of the heap, for the memory the rebuilt values hold.
namespace {
std::atomic<int64_t> s_live{0};
std::atomic<int64_t> s_peak{0};

void note_alloc(void* p)
{
    if (!p)
        return;
    const int64_t live = s_live.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
    int64_t peak = s_peak.load();
    while (live > peak && !s_peak.compare_exchange_weak(peak, live)) {
    }
}
} // namespace

void* operator new(size_t n)
{
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
// The pointers come from the malloc in operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    if (p)
        s_live.fetch_sub(int64_t(malloc_usable_size(p)));
    std::free(p);
}
#pragma GCC diagnostic pop
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

namespace ta = KestrovanV4::toml_access;
namespace tr = KestrovanV4::toml_reader;
using KestrovanV4::ModFeatureSelection;
using KestrovanV4::ModPackageManager;
using KestrovanV4::ModSelection;
using KestrovanV4::UserSettings;
using KestrovanV4::user_settings_text;
using Clock = std::chrono::steady_clock;

std::string repeat(const std::string& text, size_t n)
{
    std::string out;
    out.reserve(text.size() * n);
    for (size_t i = 0; i < n; i++)
        out += text;
    return out;
}

// Units repeated up to n bytes, between a head and a tail.
std::string fill(size_t n, const std::string& head, const std::string& unit, const std::string& tail)
{
    return head + repeat(unit, (n - head.size() - tail.size()) / unit.size()) + tail;
}

tr::Limits limits_of(const ta::DocumentKind& k)
{
    return {k.max_cpu_ms, ta::clock_guard_ms(k), k.max_memory_mib, ta::kReaderStackKiB};
}

// --- The start of one reading -------------------------------------------------

const char* const kSmall = "[game]\nname = \"Vale's Cairn\"\nload_address = \"80010000\"\nwide = true\n";

bool is_file(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

struct Reader {
    const char* name;
    const char* program; // null: the reader this program carries; "self": this program started again
};
const Reader kReaders[] = {
    {"carried_reader", nullptr},
    {"this_program", "self"},
    {"product", KV_BENCH_PRODUCT},
    {"test_mods", KV_BENCH_TEST_PROGRAM},
};

void BM_ReadingStartAgainstParseInProcess(benchmark::State& state)
{
    const Reader& r = kReaders[state.range(0)];
    state.SetLabel(r.name);
    const char* program = r.program && std::string(r.program) == "self" ? platform_self_exe() : r.program;
    if (program && !is_file(program)) {
        state.SkipWithError("not built");
        return;
    }
    const tr::Limits limits = limits_of(ta::kGameDescription);
    double reading = 0, parse = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        tr::Reading read = tr::read(kSmall, "game.toml", limits, program);
        const auto t1 = Clock::now();
        if (!read.replied) {
            state.SkipWithError(read.refusal.c_str());
            return;
        }
        std::istringstream in(kSmall);
        toml::value v = toml::parse(in, "game.toml");
        benchmark::DoNotOptimize(v);
        const auto t2 = Clock::now();
        reading += std::chrono::duration<double>(t1 - t0).count();
        parse += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["reading_ms"] = 1000.0 * reading / double(state.iterations());
    state.counters["in_process_ms"] = 1000.0 * parse / double(state.iterations());
    state.counters["reading_vs_in_process"] = reading / parse;
}
BENCHMARK(BM_ReadingStartAgainstParseInProcess)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A reading of a small document against a start of /bin/true on the same
// road (a helper with its input, its reply descriptor and its bounds): what
// the reader adds to the least a process costs. Goal: at most three times.
void BM_SmallReadingAgainstTrue(benchmark::State& state)
{
    const tr::Limits limits = limits_of(ta::kGameDescription);
    const char* true_argv[] = {"/bin/true", nullptr};
    double reading = 0, reading_cpu = 0, truth = 0, truth_cpu = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        tr::Reading read = tr::read(kSmall, "game.toml", limits);
        const auto t1 = Clock::now();
        if (!read.replied) {
            state.SkipWithError(read.refusal.c_str());
            return;
        }
        PlatformHelperRun run{};
        run.argv = true_argv;
        run.input = kSmall;
        run.input_size = std::strlen(kSmall);
        run.max_output = 1u << 20;
        run.deadline_ms = limits.clock_ms;
        run.cpu_ms = limits.cpu_ms;
        PlatformHelperResult result{};
        const auto t2 = Clock::now();
        if (platform_process_run_helper(&run, &result) != 0 || !result.exited || result.exit_code != 0) {
            state.SkipWithError("/bin/true did not run");
            return;
        }
        const auto t3 = Clock::now();
        std::free(result.output);
        reading += std::chrono::duration<double>(t1 - t0).count();
        truth += std::chrono::duration<double>(t3 - t2).count();
        reading_cpu += double(read.cpu_ns) / 1e9;
        truth_cpu += double(result.cpu_ns) / 1e9;
    }
    const double n = double(state.iterations());
    state.counters["reading_ms"] = 1000.0 * reading / n;
    state.counters["true_ms"] = 1000.0 * truth / n;
    state.counters["reading_vs_true"] = reading / truth;
    state.counters["reader_cpu_ms"] = 1000.0 * reading_cpu / n;
    state.counters["true_cpu_ms"] = 1000.0 * truth_cpu / n;
}
BENCHMARK(BM_SmallReadingAgainstTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// --- A start of the product beside installed package versions ----------------

// A folder holding a copy of the product and n package versions of one
// small manifest each.
std::string product_folder(size_t n)
{
    const std::string dir = bench_make_temp_dir("product_mods");
    if (dir.empty())
        return {};
    std::error_code ec;
    std::filesystem::copy_file(KV_BENCH_PRODUCT, dir + "/kestrovan", ec);
    if (ec)
        return {};
    for (size_t i = 0; i < n; i++) {
        const std::string id = "p" + std::to_string(i);
        const std::string folder = dir + "/mods/packages/" + id + "/1.0.0";
        std::filesystem::create_directories(folder, ec);
        const std::string text = "format_version = 5\nid = \"" + id +
                                 "\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"*\"\n"
                                 "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = false\n";
        if (platform_write_file_atomic((folder + "/manifest.toml").c_str(), text.data(), text.size()) != 0)
            return {};
    }
    return dir;
}

// The product started headless in dir: its time on the clock and the
// processor time of it and every process it waited for (its readers).
bool start_product(const std::string& dir, double* clock_s, double* cpu_s)
{
    const std::string exe = dir + "/kestrovan";
    const char* argv[] = {exe.c_str(), "--headless", nullptr};
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    PlatformSpawn spawn{};
    spawn.argv = argv;
    spawn.cwd = dir.c_str();
    spawn.stdout_fd = quiet;
    spawn.stderr_fd = quiet;
    struct rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    const auto t0 = Clock::now();
    int64_t pid = 0;
    const int32_t rc = platform_process_spawn(&spawn, &pid);
    close(quiet);
    if (rc != 0)
        return false;
    PlatformChildEnd end{};
    platform_process_wait_end(pid, &end);
    *clock_s = std::chrono::duration<double>(Clock::now() - t0).count();
    getrusage(RUSAGE_CHILDREN, &after);
    const auto seconds = [](const struct timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    *cpu_s = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    return end.known && end.exited;
}

// The setup host (the product without a game) started headless beside n
// installed package versions, against the same start beside none, taken
// in turn. Goal: at most 1.5 times, on the clock and in processor time.
void BM_HeadlessStartBesidePackages(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    if (!is_file(KV_BENCH_PRODUCT)) {
        state.SkipWithError("not built");
        return;
    }
    const std::string none = product_folder(0), some = product_folder(n);
    if (none.empty() || some.empty()) {
        state.SkipWithError("cannot make the folders");
        return;
    }
    double clock = 0, cpu = 0, none_clock = 0, none_cpu = 0;
    for (auto _ : state) {
        double c = 0, p = 0, nc = 0, np = 0;
        if (!start_product(none, &nc, &np) || !start_product(some, &c, &p)) {
            state.SkipWithError("the product did not end by itself");
            break;
        }
        clock += c;
        cpu += p;
        none_clock += nc;
        none_cpu += np;
    }
    const double k = double(state.iterations());
    state.counters["clock_ms"] = 1000.0 * clock / k;
    state.counters["none_clock_ms"] = 1000.0 * none_clock / k;
    state.counters["clock_vs_none"] = clock / none_clock;
    state.counters["cpu_ms"] = 1000.0 * cpu / k;
    state.counters["none_cpu_ms"] = 1000.0 * none_cpu / k;
    state.counters["cpu_vs_none"] = cpu / none_cpu;
    for (const std::string& dir : {none, some}) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}
BENCHMARK(BM_HeadlessStartBesidePackages)->Arg(0)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(20);

// --- The writers' own shapes, per kind -----------------------------------------

// Processor time (milliseconds) of the children this process has waited
// for, user and system, or system alone: a reading's reader is waited for
// before read returns, so the change across one reading is that reader's.
double children_cpu_ms(bool system_only = false)
{
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    const double sys = 1000.0 * double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1000.0;
    return system_only ? sys : sys + 1000.0 * double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1000.0;
}

double thread_cpu_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return 1000.0 * double(t.tv_sec) + double(t.tv_nsec) / 1e6;
}

// The reader's resident memory after a small reading: what the program
// itself takes, before any document.
double s_baseline_mib = 0;

double reader_baseline_mib()
{
    if (s_baseline_mib == 0)
        s_baseline_mib = double(tr::read("a = 1\n", "a.toml", limits_of(ta::kSettingsFile)).reply.peak_kib) / 1024.0;
    return s_baseline_mib;
}

// A document of one writer's shape: the head, then entries (entry i made
// from its index) as many as fit with the tail within max_bytes.
std::string entries(size_t max_bytes, const std::string& head, const std::function<std::string(size_t)>& entry,
                    const std::string& tail = "")
{
    std::string t = head;
    t.reserve(max_bytes);
    for (size_t i = 0;; i++) {
        const std::string e = entry(i);
        if (t.size() + e.size() + tail.size() > max_bytes)
            return t + tail;
        t += e;
    }
}

// A guest address for entry i: word-aligned, every entry its own.
uint32_t address(size_t i) { return 0x80010000u + uint32_t(i) * 4u; }

// What the kit's generator writes above the tables of a game description
// and a BIOS profile (the fixture game.toml's style).
const char* const kGameHead = "# Vale's Cairn, described by the kit's generator.\n\n"
                              "[game]\nname = \"Vale's Cairn\"\nid = \"SLUS-01234\"\nregion = \"NTSC-U\"\n"
                              "exe = \"bin/MAIN.EXE\"\nload_address = \"0x80010000\"\ntext_size = \"0x1F000\"\n"
                              "\n[recompiler]\nseeds = \"seeds.json\"\nout_dir = \"out\"\n";
const char* const kBiosHead = "# SCPH-1001, described by the kit's generator.\n\n"
                              "[program]\nname = \"SCPH-1001\"\nrom = \"bios/SCPH1001.BIN\"\n"
                              "load_address = \"0xBFC00000\"\ntext_size = \"0x80000\"\n"
                              "\n[recompiler]\nseeds = \"bios_seeds.json\"\n"
                              "\n[recompiler.address_model]\nnormalize_mask = \"0x1FFFFFFF\"\n";
// A feature-style package (format 5) with an integer option its patches
// write, and the same package without features (format 1).
const char* const kManifestHead = "format_version = 5\nid = \"vale-widescreen\"\nversion = \"1.2.0\"\n"
                                  "name = \"Vale's Cairn widescreen\"\nauthor = \"Kestrovan kit\"\n"
                                  "\n[[target]]\ngame_id = \"SLUS-01234\"\n"
                                  "disc_sha256 = \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"\n"
                                  "\n[[feature]]\nid = \"wide\"\nname = \"Widescreen\"\ndefault_enabled = true\n"
                                  "\n[[option]]\nfeature = \"wide\"\nid = \"width\"\nlabel = \"Width\"\n"
                                  "type = \"integer\"\nmin = 320\nmax = 640\nstep = 8\ndefault = 320\n";
const char* const kLegacyManifestHead = "format_version = 1\nid = \"vale-fixes\"\nversion = \"1.0.0\"\n"
                                        "name = \"Vale's Cairn fixes\"\n\n[[target]]\ngame_id = \"SLUS-01234\"\n";

// settings.toml as the program writes it: every key, the five paths at
// their longest (4095 bytes) as names that are not UTF-8, which the writer
// writes as their bytes, one number each (a control byte: the fewest
// digits), and the player's name and the lobby's address long enough to
// fill the file, as plain letters or as control characters, which the
// writer escapes.
std::string settings_text(size_t max_bytes, bool escaped)
{
    UserSettings s;
    s.has_renderer = s.has_supersampling = s.has_window_width = s.has_antialiasing = true;
    s.has_texture_filtering = s.has_fmv_filter = s.has_geometry_correction = s.has_perspective_texturing = true;
    s.has_crt_filter = s.has_auto_skip_fmv = s.has_fast_boot = s.has_bios_hle = s.has_fullscreen = true;
    s.has_low_latency_input = s.has_vsync = s.has_frame_interpolation = s.has_frame_interpolation_fps = true;
    s.has_skip_launcher = s.has_player_name = s.has_lobby_url = s.has_aspect_ratio = s.has_adaptive_view = true;
    s.has_rewind = s.has_rewind_depth = s.has_rewind_interval = s.has_rewind_pad = true;
    s.has_save_state_menu_pad = s.has_volume = s.has_spu_hq = s.has_frequency = true;
    s.has_bios_path = s.has_disc_path = s.has_disc_selected = s.has_memcard_dir = s.has_card1 = s.has_card2 = true;
    s.has_enable1 = s.has_enable2 = s.has_deadzone = s.has_multitap = s.has_multitap_analog = true;
    s.has_language = s.has_timing_mode = s.has_timing_extra_early = s.has_timing_extra_late = true;
    s.has_player_device.fill(true);
    s.has_player_pad_mode.fill(true);
    s.has_player_deadzone.fill(true);
    const std::string path = "/" + std::string(4093, '\x01') + "\xff";
    s.bios_path = s.disc_path = s.memcard_dir = s.card1 = s.card2 = std::filesystem::path(path);
    const char unit = escaped ? '\x01' : 'a';
    const size_t unit_bytes = escaped ? 6 : 1; // \u0001
    s.player_name = s.lobby_url = std::string(1, unit);
    const size_t base = user_settings_text(s).size();
    const size_t n = base < max_bytes ? (max_bytes - base) / unit_bytes : 0;
    s.player_name = std::string(n / 2 + 1, unit);
    s.lobby_url = std::string(n - n / 2 + 1, unit);
    return user_settings_text(s);
}

// mods/state.toml as the program writes it, for units selections made by
// choose (every unit written alike), as many as fit within max_bytes.
std::string state_text(size_t max_bytes, const std::function<void(ModPackageManager&, size_t unit)>& choose)
{
    const std::string root = bench_make_temp_dir("toml_state");
    if (root.empty())
        return "";
    const auto write = [&](size_t units) {
        ModPackageManager m(root);
        m.load_state();
        for (size_t i = 0; i < units; i++)
            choose(m, i);
        std::string text;
        try {
            if (m.save_state())
                text = ta::read_file(std::filesystem::path(root) / "state.toml", ta::kModState);
        } catch (const std::exception&) {
        }
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path(root) / "state.toml", ec);
        return text;
    };
    const size_t one = write(1).size(), two = write(2).size();
    if (one == 0 || two <= one || one >= max_bytes)
        return "";
    const size_t per = two - one, head = one - per;
    return write((max_bytes - head) / per);
}

// A package of the state's units: "vale-mod-000123".
std::string package_id(size_t unit) { return fmt::format("vale-mod-{:06}", unit); }

void features_of(ModPackageManager& m, size_t unit, bool with_value)
{
    ModSelection& s = m.selections[package_id(unit)];
    for (int f = 0; f < 8; f++) {
        ModFeatureSelection& chosen = s.features[fmt::format("feature-{}", f)];
        chosen.enabled = chosen.enabled_set = true;
        if (with_value)
            chosen.values["speed"] = "fast";
    }
}

struct WriterShape {
    const char* name;
    std::function<std::string(size_t max_bytes)> text;
};

struct WriterKind {
    const ta::DocumentKind* kind;
    const char* file;
    std::vector<WriterShape> shapes;
};

const std::vector<WriterKind>& writer_kinds()
{
    static const std::vector<WriterKind> s_kinds = {
        {&ta::kSettingsFile,
         "settings.toml",
         {
             {"every key, paths as bytes, long texts",
              [](size_t n) { return settings_text(n, false); }},
             {"every key, paths as bytes, escaped texts",
              [](size_t n) { return settings_text(n, true); }},
         }},
        {&ta::kGameOptions,
         "game_options.toml",
         {
             {"[[option]] name, addr, size",
              [](size_t n) {
                  return entries(n, "", [](size_t i) {
                      return fmt::format("[[option]]\nname = \"option_{:05}\"\naddr = \"0x{:08X}\"\nsize = 1\n\n", i,
                                         address(i));
                  });
              }},
             {"[[option]] with init_store_pc and range",
              [](size_t n) {
                  return entries(n, "", [](size_t i) {
                      return fmt::format("[[option]]\nname = \"option_{:05}\"\naddr = \"0x{:08X}\"\nsize = 2\n"
                                         "init_store_pc = \"0x{:08X}\"\nmin = 0\nmax = 9\n\n",
                                         i, address(i), address(i) + 0x20000u);
                  });
              }},
         }},
        {&ta::kGameDescription,
         "game.toml",
         {
             {"[[recompiler.patch]] id, address, expected, replacement",
              [](size_t n) {
                  return entries(n, kGameHead, [](size_t i) {
                      return fmt::format("\n[[recompiler.patch]]\nid = \"patch-{:05}\"\naddress = \"0x{:08X}\"\n"
                                         "expected = \"0x10400003\"\nreplacement = \"0x00000000\"\n",
                                         i, address(i));
                  });
              }},
             {"[[widescreen.signed_x_bound]] address, expected",
              [](size_t n) {
                  return entries(n, kGameHead, [](size_t i) {
                      return fmt::format("\n[[widescreen.signed_x_bound]]\naddress = \"0x{:08X}\"\n"
                                         "expected = \"0x3C010140\"\n",
                                         address(i));
                  });
              }},
             {"[[widescreen.cull.keep]] address, expected, result",
              [](size_t n) {
                  return entries(n, std::string(kGameHead) + "\n[widescreen.cull]\nguard_pixels = 16\n",
                                 [](size_t i) {
                                     return fmt::format("\n[[widescreen.cull.keep]]\naddress = \"0x{:08X}\"\n"
                                                        "expected = \"0x2861000A\"\nresult = 1\n",
                                                        address(i));
                                 });
              }},
             {"[[widescreen.cull.aspect_cone.sites]] all fields",
              [](size_t n) {
                  return entries(n,
                                 std::string(kGameHead) +
                                     "\n[widescreen.cull.aspect_cone]\nforward_addr = \"0x800C0002\"\n"
                                     "object_type_offset = 64\nobject_reg = 4\nx_reg = 5\nz_reg = 6\ny_reg = 7\n"
                                     "queue_count_addrs = [\"0x800C1000\", \"0x800C1002\", \"0x800C1004\"]\n"
                                     "queue_capacities = [16, 32, 64]\n"
                                     "queue_type_masks = [\"0x1\", \"0x2\", \"0xC\"]\n",
                                 [](size_t i) {
                                     return fmt::format("\n[[widescreen.cull.aspect_cone.sites]]\n"
                                                        "address = \"0x{:08X}\"\nexpected = \"0x28410300\"\n"
                                                        "cosine_threshold = 768\nobject_reg = 16\nx_reg = 8\n"
                                                        "z_reg = 9\ny_reg = 10\nqueue_guard = true\n",
                                                        address(i));
                                 });
              }},
             {"hot_funcs, eight addresses a line",
              [](size_t n) {
                  return entries(
                      n, std::string(kGameHead) + "hot_funcs = [\n",
                      [](size_t i) {
                          std::string line = "   ";
                          for (size_t k = 0; k < 8; k++)
                              line += fmt::format(" \"0x{:08X}\",", address(i * 8 + k));
                          return line + "\n";
                      },
                      "]\n");
              }},
         }},
        {&ta::kBiosProfile,
         "BIOS profile",
         {
             {"[[recompiler.install_slots]] ram_addr",
              [](size_t n) {
                  return entries(n, kBiosHead, [](size_t i) {
                      return fmt::format("\n[[recompiler.install_slots]]\nram_addr = \"0x{:08X}\"\n", address(i));
                  });
              }},
             {"[[recompiler.bios_vectors]] five fields",
              [](size_t n) {
                  return entries(n, kBiosHead, [](size_t i) {
                      return fmt::format("\n[[recompiler.bios_vectors]]\nram_addr = \"0x{:08X}\"\nindex_reg = 9\n"
                                         "table_rom_addr = \"0x{:08X}\"\ntable_count = 96\n"
                                         "table_ram_addr = \"0x{:08X}\"\n",
                                         address(i), 0xBFC10000u + uint32_t(i) * 4u, 0x00000200u + uint32_t(i) * 4u);
                  });
              }},
             {"[[recompiler.address_model.copy]] seven fields",
              [](size_t n) {
                  return entries(n, kBiosHead, [](size_t i) {
                      return fmt::format("\n[[recompiler.address_model.copy]]\nname = \"kernel-{:05}\"\n"
                                         "rom_lo = \"0x{:08X}\"\nrom_hi = \"0x{:08X}\"\nram_lo = \"0x{:08X}\"\n"
                                         "runtime_base = \"0x{:08X}\"\ndispatch_key = \"ram\"\nkernel_bless = true\n",
                                         i, 0xBFC10000u + uint32_t(i) * 16u, 0xBFC10010u + uint32_t(i) * 16u,
                                         0x00000500u + uint32_t(i) * 16u, 0x00000500u);
                  });
              }},
         }},
        {&ta::kModManifest,
         "manifest.toml",
         {
             {"[[patch]] target, address, expected, replace (no features)",
              [](size_t n) {
                  return entries(n, kLegacyManifestHead, [](size_t i) {
                      return fmt::format("\n[[patch]]\ntarget = \"main_exe\"\naddress = 0x{:08X}\n"
                                         "expected = \"10400003\"\nreplace = \"00000000\"\n",
                                         address(i));
                  });
              }},
             {"[[patch]] with [patch.replace_from]",
              [](size_t n) {
                  return entries(n, kManifestHead, [](size_t i) {
                      return fmt::format("\n[[patch]]\nfeature = \"wide\"\ntarget = \"main_exe\"\n"
                                         "address = 0x{:08X}\nexpected = \"4001023C40014234\"\n"
                                         "[patch.replace_from]\noption = \"width\"\nencoding = \"mips_lui_ori_u32\"\n",
                                         address(i * 2));
                  });
              }},
             {"[[patch]] with two [[patch.fields]]",
              [](size_t n) {
                  return entries(n, kManifestHead, [](size_t i) {
                      return fmt::format("\n[[patch]]\nfeature = \"wide\"\ntarget = \"main_exe\"\n"
                                         "address = 0x{:08X}\nexpected = \"4001022400F00324\"\n"
                                         "[[patch.fields]]\noffset = 0\noption = \"width\"\nencoding = \"u16le\"\n"
                                         "[[patch.fields]]\noffset = 4\nreplace = \"E000\"\n",
                                         address(i * 2));
                  });
              }},
             {"[[option]] choice with two [[option.choice]]",
              [](size_t n) {
                  return entries(n, kManifestHead, [](size_t i) {
                      return fmt::format("\n[[option]]\nfeature = \"wide\"\nid = \"hud-{:05}\"\nlabel = \"HUD\"\n"
                                         "type = \"choice\"\ndefault = \"left\"\n"
                                         "[[option.choice]]\nvalue = \"left\"\nlabel = \"Left\"\n"
                                         "[[option.choice]]\nvalue = \"right\"\nlabel = \"Right\"\n",
                                         i);
                  });
              }},
         }},
        {&ta::kModState,
         "mods/state.toml",
         {
             {"[[feature]] package_id, id, enabled",
              [](size_t n) {
                  return state_text(n, [](ModPackageManager& m, size_t unit) { features_of(m, unit, false); });
              }},
             {"[[feature]] with [feature.values]",
              [](size_t n) {
                  return state_text(n, [](ModPackageManager& m, size_t unit) { features_of(m, unit, true); });
              }},
             {"[[package]] id, version",
              [](size_t n) {
                  return state_text(n, [](ModPackageManager& m, size_t unit) {
                      m.selections[package_id(unit)].version = "1.2.0";
                  });
              }},
         }},
        {&ta::kTranslationTable,
         "translations/*.toml",
         {
             {"[[entry]] src_hex, en",
              [](size_t n) {
                  return entries(n, "", [](size_t i) {
                      return fmt::format("\n[[entry]]\nsrc_hex = \"82B182F182C982BF82CD8141{:08X}82AA8DB782B7\"\n"
                                         "en = \"Hello, traveller. The moon is rising.\"\n",
                                         uint32_t(i));
                  });
              }},
             {"[[msg_sep]] addr",
              [](size_t n) {
                  return entries(n, "", [](size_t i) {
                      return fmt::format("\n[[msg_sep]]\naddr = 0x{:08X}\n", address(i));
                  });
              }},
         }},
    };
    return s_kinds;
}

// Limits under which a reading of the writers' shapes only ends by itself:
// the kind's own memory allowance and stack, and a time no reading here
// comes near.
tr::Limits generous_limits(const ta::DocumentKind& k)
{
    tr::Limits limits = limits_of(k);
    limits.cpu_ms = 120000;
    limits.clock_ms = 600000;
    return limits;
}

// How one reading of a document went.
struct ReadingCost {
    std::string outcome;       // "read", or why no values came back
    double reader_cpu_ms = 0;  // the reader process: user and system time
    double reader_sys_ms = 0;  // the system's part of it
    double reader_wall_ms = 0; // the reader process: from its start to its end
    double here_cpu_ms = 0;    // this thread: the start, the reply decoded, the values rebuilt
    double reader_mib = -1;    // the reader's resident peak beyond the baseline; -1: not said
    uint64_t values = 0;       // every value of the document (tables and arrays too)
    uint64_t tables = 0;       // the tables among them
};

void count_values(const toml::value& v, uint64_t& values, uint64_t& tables)
{
    if (v.is_table()) {
        tables++;
        for (const auto& [key, x] : v.as_table()) {
            values++;
            count_values(x, values, tables);
        }
    } else if (v.is_array()) {
        for (const toml::value& x : v.as_array()) {
            values++;
            count_values(x, values, tables);
        }
    }
}

ReadingCost reading_cost(const std::string& text, const ta::DocumentKind& kind)
{
    ReadingCost c;
    const double children = children_cpu_ms(), children_sys = children_cpu_ms(true);
    const double here = thread_cpu_ms();
    tr::Reading r = tr::read(text, "doc.toml", generous_limits(kind));
    c.here_cpu_ms = thread_cpu_ms() - here;
    c.reader_cpu_ms = children_cpu_ms() - children;
    c.reader_sys_ms = children_cpu_ms(true) - children_sys;
    c.reader_wall_ms = double(r.elapsed_ns) / 1e6;
    if (r.reply.peak_kib)
        c.reader_mib = std::max(0.0, double(r.reply.peak_kib) / 1024.0 - reader_baseline_mib());
    if (!r.replied) {
        c.outcome = r.refusal;
    } else if (r.reply.ending != tr::Ending::Values) {
        c.outcome = r.reply.message.substr(0, r.reply.message.find('\n'));
    } else {
        c.outcome = "read";
        count_values(r.reply.values, c.values, c.tables);
        c.tables--; // the document itself
    }
    return c;
}

// The library's parse of the same text in this process: its processor
// time, and the most heap it held (MiB).
struct InProcessCost {
    double cpu_ms = 0;
    double heap_mib = 0;
    bool parsed = false;
};

InProcessCost in_process_cost(const std::string& text)
{
    InProcessCost c;
    std::istringstream in(text);
    const int64_t before = s_live.load();
    s_peak.store(before);
    const double t0 = thread_cpu_ms();
    try {
        const toml::value v = toml::parse(in, "doc.toml");
        // The reader never frees its values: the parse alone is timed.
        c.cpu_ms = thread_cpu_ms() - t0;
        c.parsed = true;
    } catch (const std::exception&) {
        c.cpu_ms = thread_cpu_ms() - t0;
    }
    c.heap_mib = double(s_peak.load() - before) / double(1 << 20);
    return c;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each reading of the dearest shapes is made this many times, and the
// median taken.
constexpr int kRuns = 3;
// The proposed bound: the dearest shape's processor time times this,
// rounded up.
constexpr double kMargin = 4.0;

struct KindFigures {
    bool measured = false;
    std::string shape;
    size_t bytes = 0;
    ReadingCost reading; // the dearest shape's readings: their medians
    int runs = 0;        // how many
    InProcessCost in_process;
};
std::vector<KindFigures> s_figures;

void BM_WriterShapesPerKind(benchmark::State& state)
{
    const WriterKind& w = writer_kinds()[size_t(state.range(0))];
    const ta::DocumentKind& k = *w.kind;
    state.SetLabel(w.file);
    KindFigures f;
    for (auto _ : state) {
        std::printf("\n%s (%s): %.2f MiB, %u MiB allowance; processor time of the reader, in this process, "
                    "and of the library's parse here\n",
                    k.name, w.file, double(k.max_bytes) / double(1 << 20), k.max_memory_mib);
        std::vector<std::string> texts;
        std::vector<std::vector<ReadingCost>> costs(w.shapes.size());
        double dearest_first = 0;
        for (size_t i = 0; i < w.shapes.size(); i++) {
            texts.push_back(w.shapes[i].text(size_t(k.max_bytes)));
            if (texts.back().empty() || texts.back().size() > k.max_bytes) {
                state.SkipWithError(fmt::format("{}: no document of its size made", w.shapes[i].name).c_str());
                return;
            }
            costs[i].push_back(reading_cost(texts.back(), k));
            dearest_first = std::max(dearest_first, costs[i][0].reader_cpu_ms);
        }
        // The dearest first reading is made again for its median; the
        // others, read once, stand as they are.
        size_t dearest = 0;
        std::vector<ReadingCost> medians(w.shapes.size());
        for (size_t i = 0; i < w.shapes.size(); i++) {
            if (costs[i][0].reader_cpu_ms == dearest_first) {
                while (costs[i].size() < size_t(kRuns))
                    costs[i].push_back(reading_cost(texts[i], k));
            }
            ReadingCost& m = medians[i];
            m = costs[i][0];
            const auto mid = [&](double ReadingCost::*field) {
                std::vector<double> v;
                for (const ReadingCost& c : costs[i])
                    v.push_back(c.*field);
                return median(v);
            };
            m.reader_cpu_ms = mid(&ReadingCost::reader_cpu_ms);
            m.reader_sys_ms = mid(&ReadingCost::reader_sys_ms);
            m.reader_wall_ms = mid(&ReadingCost::reader_wall_ms);
            m.here_cpu_ms = mid(&ReadingCost::here_cpu_ms);
            m.reader_mib = mid(&ReadingCost::reader_mib);
            for (const ReadingCost& c : costs[i])
                if (c.outcome != "read")
                    m.outcome = c.outcome;
            if (m.reader_cpu_ms > medians[dearest].reader_cpu_ms)
                dearest = i;
        }
        std::vector<double> parse_ms, heap_mib;
        bool parsed = true;
        for (int run = 0; run < kRuns; run++) {
            const InProcessCost c = in_process_cost(texts[dearest]);
            parse_ms.push_back(c.cpu_ms);
            heap_mib.push_back(c.heap_mib);
            parsed = parsed && c.parsed;
        }
        std::printf("  %-60s %8s %8s %7s %9s %7s %9s %8s %6s\n", "shape", "KiB", "values", "tables", "reader ms",
                    "sys ms", "wall ms", "here ms", "MiB");
        for (size_t i = 0; i < w.shapes.size(); i++) {
            const ReadingCost& m = medians[i];
            std::printf("  %-60s %8.0f %8llu %7llu %9.0f %7.0f %9.0f %8.0f %6.0f  %s%s\n", w.shapes[i].name,
                        double(texts[i].size()) / 1024.0, (unsigned long long)m.values,
                        (unsigned long long)m.tables, m.reader_cpu_ms, m.reader_sys_ms, m.reader_wall_ms,
                        m.here_cpu_ms, m.reader_mib, m.outcome.substr(0, 80).c_str(),
                        costs[i].size() > 1 ? fmt::format(" (median of {})", costs[i].size()).c_str() : "");
        }
        std::printf("  dearest: %s; the library's parse of it in this process: %.0f ms, %.0f MiB of heap%s\n",
                    w.shapes[dearest].name, median(parse_ms), median(heap_mib), parsed ? "" : " (not parsed)");
        std::fflush(stdout);
        f.measured = true;
        f.shape = w.shapes[dearest].name;
        f.bytes = texts[dearest].size();
        f.reading = medians[dearest];
        f.runs = int(costs[dearest].size());
        f.in_process.cpu_ms = median(parse_ms);
        f.in_process.heap_mib = median(heap_mib);
        f.in_process.parsed = parsed;
    }
    if (s_figures.size() < writer_kinds().size())
        s_figures.resize(writer_kinds().size());
    s_figures[size_t(state.range(0))] = f;
    state.counters["reader_cpu_ms"] = f.reading.reader_cpu_ms;
    state.counters["in_process_cpu_ms"] = f.in_process.cpu_ms;
    state.counters["reader_mib"] = f.reading.reader_mib;
}
BENCHMARK(BM_WriterShapesPerKind)
    ->DenseRange(0, int(writer_kinds().size()) - 1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// A round number at or above ms: whole hundreds below a second, half
// seconds below five, whole seconds above.
uint64_t round_up_ms(double ms)
{
    const uint64_t step = ms < 1000 ? 100 : ms < 5000 ? 500 : 1000;
    return (uint64_t(std::ceil(ms)) + step - 1) / step * step;
}

// The figures of every kind measured, for copying: the dearest shape of its
// writer, and from it the proposed bound on the reader's processor time and
// the check of its memory allowance.
void print_bounds_table()
{
    bool any = false;
    for (const KindFigures& f : s_figures)
        any = any || f.measured;
    if (!any)
        return;
    std::printf("\nThe reader's processor time and memory at each kind's size bound, its writer's dearest shape "
                "(reader: user + system of the reader process, the median of its readings; in-process: the "
                "library's parse here, the median of %d)\n",
                kRuns);
    std::printf("%-20s %9s  %-60s %8s %8s %10s %7s %5s %11s %9s %9s %9s  %-24s\n", "kind", "bytes", "dearest shape",
                "values", "tables", "reader ms", "sys ms", "runs", "in-proc ms", "wall ms", "peak MiB", "bound ms",
                "memory (peak/allowance)");
    for (size_t i = 0; i < s_figures.size(); i++) {
        const KindFigures& f = s_figures[i];
        if (!f.measured)
            continue;
        const ta::DocumentKind& k = *writer_kinds()[i].kind;
        const bool read = f.reading.outcome == "read";
        const double share = 100.0 * f.reading.reader_mib / k.max_memory_mib;
        const std::string memory = !read ? "not read: " + f.reading.outcome
                                         : fmt::format("{} {:.0f}/{} MiB ({:.0f}%)", share <= 100 ? "fits" : "OVER",
                                                       f.reading.reader_mib, k.max_memory_mib, share);
        std::printf("%-20s %9zu  %-60s %8llu %8llu %10.0f %7.0f %5d %11.0f %9.0f %9.0f %9llu  %s\n", k.name,
                    f.bytes, f.shape.c_str(), (unsigned long long)f.reading.values,
                    (unsigned long long)f.reading.tables, f.reading.reader_cpu_ms, f.reading.reader_sys_ms, f.runs,
                    f.in_process.cpu_ms, f.reading.reader_wall_ms, f.reading.reader_mib,
                    (unsigned long long)round_up_ms(kMargin * f.reading.reader_cpu_ms), memory.c_str());
    }
    std::vector<double> start_ms;
    for (int run = 0; run < 5; run++)
        start_ms.push_back(reading_cost("a = 1\n", ta::kSettingsFile).reader_cpu_ms);
    std::printf("bound ms: %.0f times the reader's processor time, rounded up; peak MiB: the reader's resident peak "
                "beyond its baseline of %.0f MiB; a reading of a one-line document takes %.0f ms of the reader's "
                "processor time\n",
                kMargin, reader_baseline_mib(), median(start_ms));
    std::fflush(stdout);
}

// --- The dearest shapes, per kind ----------------------------------------------

struct Shape {
    const char* name;
    std::function<std::string(size_t n)> text;
};

const Shape kShapes[] = {
    {"values_one_per_line", [](size_t n) { return fill(n, "a = [\n", "1,\n", "]\n"); }},
    {"hex_strings_one_per_line", [](size_t n) { return fill(n, "a = [\n", "\"80010000\",\n", "]\n"); }},
    {"values_on_one_line", [](size_t n) { return fill(n, "a = [", "1,", "]\n"); }},
    {"array_table_headers", [](size_t n) { return fill(n, "", "[[a]]\n", ""); }},
    {"long_first_array_table_header",
     [](size_t n) {
         // the first header's text is copied for each
         // header appended after it
         const std::string first = "[[a" + std::string(n * 5 / 8, ' ') + "]]\n";
         return first + repeat("[[a]]\n", (n - first.size()) / 6);
     }},
    {"comment_lines_above_values",
     [](size_t n) { return fill(n, "a = [\n", repeat("#\n", 4096) + repeat("1,", 1024) + "\n", "]\n"); }},
    {"many_dotted_keys",
     [](size_t n) {
         std::string t;
         for (size_t i = 0; t.size() + 200 < n; i++)
             t += "k" + std::to_string(i) + repeat(".p", 32) + " = 1\n";
         return t;
     }},
    {"one_long_dotted_key", [](size_t n) { return fill(n, "a", ".a", " = 1\n"); }},
    {"nested_arrays", [](size_t n) { return "a = " + std::string(n / 2 - 4, '[') + std::string(n / 2 - 4, ']') + "\n"; }},
    {"inline_tables", [](size_t n) { return fill(n, "a = [\n", "{},\n", "]\n"); }},
    {"one_long_string", [](size_t n) { return "a = \"" + std::string(n - 8, 'x') + "\"\n"; }},
    {"crash_after_padding", [](size_t n) { return fill(n, "", "#\n", "a = []\na.b = 1\n"); }},
};

struct Measured {
    std::string outcome;
    double seconds = 0;       // from the reader's start to the values rebuilt here
    double reader_seconds = 0; // the reader's run alone
    double reader_cpu_seconds = 0; // the reader's processor time, user and system
    double reader_mib = 0; // resident at its peak, beyond a small reading's
    double rebuilt_mib = 0;
};

Measured measure(const std::string& text, const ta::DocumentKind& kind)
{
    Measured m;
    const int64_t before = s_live.load();
    s_peak.store(before);
    const auto t0 = Clock::now();
    const double children = children_cpu_ms();
    {
        tr::Reading r = tr::read(text, "doc.toml", limits_of(kind));
        m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        m.reader_seconds = double(r.elapsed_ns) / 1e9;
        m.reader_cpu_seconds = (children_cpu_ms() - children) / 1000.0;
        // Said by the reader when it replied; a reader ended from outside
        // held no more than its allowance.
        m.reader_mib = r.reply.peak_kib ? std::max(0.0, double(r.reply.peak_kib) / 1024.0 - s_baseline_mib) : -1;
        if (!r.replied)
            m.outcome = r.refusal;
        else if (r.reply.ending == tr::Ending::Values)
            m.outcome = "read";
        else
            m.outcome = r.reply.message.substr(0, r.reply.message.find('\n'));
    }
    m.rebuilt_mib = double(s_peak.load() - before) / double(1 << 20);
    return m;
}

struct KindGroup {
    const char* names;
    const ta::DocumentKind* kind;
};
const KindGroup kGroups[] = {
    {"settings file, game options file", &ta::kSettingsFile},
    {"mod manifest", &ta::kModManifest},
    {"game description, BIOS profile, mod selection state", &ta::kGameDescription},
    {"translation table", &ta::kTranslationTable},
};

struct Worst {
    double seconds = 0, reader_mib = 0, rebuilt_mib = 0;
};
Worst s_worst[sizeof kGroups / sizeof kGroups[0]];

void BM_DearestShapesPerKind(benchmark::State& state)
{
    const KindGroup& g = kGroups[state.range(0)];
    const ta::DocumentKind& k = *g.kind;
    state.SetLabel(g.names);
    if (s_baseline_mib == 0)
        s_baseline_mib = double(tr::read("a = 1\n", "a.toml", limits_of(k)).reply.peak_kib) / 1024.0;
    Worst w;
    for (auto _ : state) {
        std::printf("\n%s: %.2f MiB, %.1f s, %u MiB (reader's baseline %.0f MiB resident)\n", g.names,
                    double(k.max_bytes) / double(1 << 20), k.max_cpu_ms / 1000.0, k.max_memory_mib, s_baseline_mib);
        for (const Shape& shape : kShapes) {
            const std::string text = shape.text(size_t(k.max_bytes));
            const Measured m = measure(text, k);
            const std::string reader = m.reader_mib < 0 ? "     -" : fmt::format("{:6.0f}", m.reader_mib);
            std::printf("  %-30s %6.2f s (reader %6.2f s, processor %6.2f s)  reader %s MiB  rebuilt %4.0f MiB  %s\n",
                        shape.name, m.seconds, m.reader_seconds, m.reader_cpu_seconds, reader.c_str(), m.rebuilt_mib,
                        m.outcome.substr(0, 80).c_str());
            std::fflush(stdout);
            w.seconds = std::max(w.seconds, m.seconds);
            w.reader_mib = std::max(w.reader_mib, m.reader_mib);
            w.rebuilt_mib = std::max(w.rebuilt_mib, m.rebuilt_mib);
        }
    }
    s_worst[state.range(0)] = w;
    state.counters["worst_s"] = w.seconds;
    state.counters["worst_reader_mib"] = w.reader_mib;
    state.counters["worst_rebuilt_mib"] = w.rebuilt_mib;
}
BENCHMARK(BM_DearestShapesPerKind)
    ->DenseRange(0, int(sizeof kGroups / sizeof kGroups[0]) - 1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// A start reads the settings, the game description, its options, the mods'
// selection state, every installed package version's manifest (one reader
// reads up to 128 in turn) and each translation table.
void BM_WorstStart(benchmark::State& state)
{
    for (auto _ : state) {
    }
    const Worst& settings = s_worst[0];
    const Worst& manifest = s_worst[1];
    const Worst& large = s_worst[2];
    const Worst& table = s_worst[3];
    const double fixed = 2 * settings.seconds + 2 * large.seconds; // settings, options, game, state
    std::printf("\nworst start: %.1f s (settings, game options, game description, state)\n"
                "  + %.1f s for each installed package version, up to 128 (one reader reads them in turn)\n"
                "  + %.1f s for each translation table\n"
                "  the reader holds at most %.0f MiB at once (a translation table); the values rebuilt from one "
                "reading at most %.0f MiB\n",
                fixed, manifest.seconds, table.seconds, table.reader_mib,
                std::max({settings.rebuilt_mib, manifest.rebuilt_mib, large.rebuilt_mib, table.rebuilt_mib}));
    state.counters["fixed_s"] = fixed;
    state.counters["per_manifest_s"] = manifest.seconds;
    state.counters["per_table_s"] = table.seconds;
}
BENCHMARK(BM_WorstStart)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_bounds_table();
    benchmark::Shutdown();
    return 0;
}
