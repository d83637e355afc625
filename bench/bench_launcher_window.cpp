// The launcher window in the tests' X server (Mesa llvmpipe): CPU time of
// one frame of each page at 1100 x 880, the idle loop's CPU share, the time
// from entering the launcher to its first swap in a fresh process (the cold
// start, the figure the goal is for) beside the same in a process that ran
// the launcher before (warm), the cold start of a kit (the program beside an
// assets/ folder of fonts and pictures) for the text of each kind of
// language, the kit's cold start with and without the picture decoder's
// cap (its pictures as TGAs and as PNGs; goal: within a few per cent), and
// the font and style build. Goals: a frame <= 4 ms of CPU, idle <= 5 % of a
// core, first swap <= 600 ms, font build <= 300 ms.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "launcher/launcher_ui.h"
#include "bench_launcher_kit.h"
#include "bench_support.h"
#include "platform/clock.h"
#include "test_files.h"
#include "tests/launcher/launcher_test_util.h"
#include "xvfb_server.h"

extern char** environ;

namespace {

// The whole process (Mesa's rasterizer threads included) or the calling
// thread alone.
double cpu_seconds(int who = RUSAGE_SELF)
{
    struct rusage ru;
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

DudedoLauncherCGameInfo game_info()
{
    static const char* const kRenderers[3] = {"Software", "OpenGL (Recommended)", "Vulkan"};
    static const char* const kShortcuts[2] = {"Rewind", "Save states"};
    DudedoLauncherCGameInfo gi;
    std::memset(&gi, 0, sizeof gi);
    gi.title = "Vale's Cairn";
    gi.console_name = "PLAYSTATION";
    gi.system_id = "psx";
    gi.max_players = 2;
    gi.pad_modes = gi.pad_modes_selectable = gi.default_pad_mode = 1;
    gi.window_size_offered = gi.renderer_offered = gi.supersampling_offered = 1;
    gi.audio_options_offered = 1;
    gi.media_word = "Disc";
    gi.renderer_labels = kRenderers;
    gi.renderer_count = 2;
    gi.host_shortcuts_offered = 1;
    gi.host_shortcut_labels = kShortcuts;
    gi.host_shortcut_count = 2;
    gi.assist_tools_offered = 1;
    gi.credits_text = "Made by the Kestrovan developers.";
    gi.fast_forward_min = 2;
    gi.fast_forward_max = 8;
    return gi;
}

struct Window {
    DudedoLauncherCGameInfo info = game_info();
    DudedoLauncherCSettings settings{};
    std::unique_ptr<LauncherModel> m{new LauncherModel};
    LauncherPlatform p{};
    LauncherTheme theme = launcher_theme_for_system("psx");
    bool ok = false;
    Window()
    {
        launcher_model_init(m.get(), &settings, &info, nullptr);
        setenv("LNG_FORCE_USABLE_BOUNDS", "1920x1040", 1);
        ok = launcher_platform_open(&p, "bench", 1100, 880) != 0;
    }
    ~Window() { launcher_platform_close(&p); }
    double thread_cpu = 0;
    // CPU seconds of one launcher run of n frames.
    double run(int frames)
    {
        setenv("LNG_SMOKE_FRAMES", std::to_string(frames).c_str(), 1);
        m->exit_action = 0;
        const double c0 = cpu_seconds(), t0 = cpu_seconds(RUSAGE_THREAD);
        launcher_backend_run(&p, m.get(), &theme);
        thread_cpu = cpu_seconds(RUSAGE_THREAD) - t0;
        return cpu_seconds() - c0;
    }
};

// CPU time of one frame of a page: a run of 121 frames less a run of one
// (the context, textures and fonts both runs pay), over 120.
void BM_FrameCpuPerView(benchmark::State& state)
{
    Window w;
    if (!w.ok) {
        state.SkipWithError("no launcher window");
        return;
    }
    w.m->view = (uint32_t)state.range(0);
    double per_frame = 0, main_per_frame = 0;
    for (auto _ : state) {
        const double one = w.run(1);
        const double one_main = w.thread_cpu;
        const double many = w.run(121);
        per_frame = (many - one) / 120.0;
        main_per_frame = (w.thread_cpu - one_main) / 120.0;
    }
    state.counters["cpu_ms_per_frame"] = per_frame * 1000.0;
    state.counters["main_thread_ms_per_frame"] = main_per_frame * 1000.0;
    state.counters["goal_ms"] = 4.0;
}
BENCHMARK(BM_FrameCpuPerView)->DenseRange(0, 6)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The idle loop for 10 s of wall time (it waits for input up to 16 ms a
// frame): CPU time over wall time.
void BM_IdleCpuShare(benchmark::State& state)
{
    Window w;
    if (!w.ok) {
        state.SkipWithError("no launcher window");
        return;
    }
    double share = 0, wall = 0;
    for (auto _ : state) {
        const uint64_t t0 = platform_monotonic_ns();
        const double cpu = w.run(620);
        wall = (platform_monotonic_ns() - t0) / 1e9;
        share = cpu / wall;
    }
    state.counters["idle_cpu_percent"] = share * 100.0;
    state.counters["wall_s"] = wall;
    state.counters["goal_percent"] = 5.0;
}
BENCHMARK(BM_IdleCpuShare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The warm start: a whole launcher call of one frame (window, GL context,
// model, ImGui, textures, fonts, one frame and the teardown) in a process
// that ran it before, so an upper bound of the warm span.
void BM_WarmEnterToClose(benchmark::State& state)
{
    DudedoLauncherCGameInfo info = game_info();
    setenv("LNG_FORCE_USABLE_BOUNDS", "1920x1040", 1);
    setenv("LNG_SMOKE_FRAMES", "1", 1);
    double ms = 0;
    for (auto _ : state) {
        DudedoLauncherCSettings block{};
        char out[64];
        const uint64_t t0 = platform_monotonic_ns();
        dudedo_launcher_run_window("bench", &block, &info, nullptr, nullptr, out, sizeof out);
        ms = (platform_monotonic_ns() - t0) / 1e6;
    }
    state.counters["warm_enter_to_close_ms"] = ms;
    state.counters["goal_ms"] = 600.0;
}
BENCHMARK(BM_WarmEnterToClose)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

const char* const kColdChildFlag = "--cold-start-child";
std::string s_self;

// One fresh process of this program that enters the launcher once with its
// start-up marks on: the milliseconds from entering to the first swap (its
// "rui:first_swap" mark), the wall time from spawning it to its exit, and
// the CPU time it took.
bool cold_start(const std::string& program, const char* language, double* enter_to_swap_ms, double* process_ms,
                double* cpu_ms)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    setenv("LNG_BOOT_TIMING", "1", 1);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(kColdChildFlag),
                    const_cast<char*>(language), nullptr};
    const uint64_t t0 = platform_monotonic_ns();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    unsetenv("LNG_BOOT_TIMING");
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string err;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        err.append(buf, (size_t)n);
    close(fds[0]);
    if (rc != 0)
        return false;
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    *process_ms = (platform_monotonic_ns() - t0) / 1e6;
    *cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    // "[boot-timing] +  x ms  total  y ms  rui:first_swap"
    const size_t mark = err.find("rui:first_swap");
    const size_t line = err.rfind("[boot-timing]", mark);
    const size_t total = err.find("total", line);
    if (mark == std::string::npos || line == std::string::npos || total == std::string::npos || total > mark ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cold start child failed:\n%s\n", err.c_str());
        return false;
    }
    *enter_to_swap_ms = std::atof(err.c_str() + total + 5);
    return true;
}

// The figures of a benchmark's cold starts, one process per iteration,
// each list sorted.
struct ColdStarts {
    std::vector<double> swap_ms, process_ms, cpu_ms;
};

// One cold start of program per iteration; false, with the benchmark
// skipped, when a child fails.
bool run_cold_starts(benchmark::State& state, const std::string& program, const char* language, ColdStarts* runs)
{
    for (auto _ : state) {
        double swap = 0, process = 0, cpu = 0;
        if (!cold_start(program, language, &swap, &process, &cpu)) {
            state.SkipWithError("the cold start child failed");
            return false;
        }
        runs->swap_ms.push_back(swap);
        runs->process_ms.push_back(process);
        runs->cpu_ms.push_back(cpu);
    }
    for (std::vector<double>* v : {&runs->swap_ms, &runs->process_ms, &runs->cpu_ms})
        std::sort(v->begin(), v->end());
    return true;
}

double median(const std::vector<double>& sorted) { return sorted[sorted.size() / 2]; }

// The cold start: entering the launcher to its first swap in a fresh
// process (libraries, GL driver and fonts loaded for the first time); the
// median of five processes, and the slowest.
void BM_ColdEnterToFirstSwap(benchmark::State& state)
{
    ColdStarts runs;
    if (!run_cold_starts(state, s_self, "", &runs))
        return;
    state.counters["cold_enter_to_first_swap_ms"] = median(runs.swap_ms);
    state.counters["cold_slowest_ms"] = runs.swap_ms.back();
    state.counters["cold_process_spawn_to_exit_ms"] = median(runs.process_ms);
    state.counters["goal_ms"] = 600.0;
}
BENCHMARK(BM_ColdEnterToFirstSwap)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A kit in the scratch folder: this program linked beside an assets/
// folder with the kit's fonts (Debian's Lato and DejaVu Sans standing in
// for LatoLatin and Noto Sans Symbols 2; without the Japanese subset the
// launcher takes Noto Sans CJK) and its pictures (32-bit TGAs of the kit's
// sizes, or the same pictures as PNGs under the same names). Beside it,
// when given, a peer program that finds the same assets. Removed at exit.
struct Kit {
    std::string dir, program, peer;
    explicit Kit(bool png_pictures = false, const std::string& peer_source = "")
    {
        dir = kvtest::make_temp_dir("bench_kit");
        program = dir + "/launcher";
        link_program(s_self, program);
        if (!peer_source.empty()) {
            peer = dir + "/launcher_peer";
            link_program(peer_source, peer);
        }
        std::error_code ec;
        std::filesystem::create_directories(dir + "/assets/fonts", ec);
        std::filesystem::create_directories(dir + "/assets/img", ec);
        std::filesystem::copy_file("/usr/share/fonts/truetype/lato/Lato-Regular.ttf",
                                   dir + "/assets/fonts/LatoLatin-Regular.ttf", ec);
        std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                   dir + "/assets/fonts/NotoSansSymbols2-Regular.ttf", ec);
        for (const BenchKitPicture& p : kBenchKitPictures) {
            const std::vector<uint8_t> t = png_pictures ? bench_kit_png(p.w, p.h) : bench_kit_tga(p.w, p.h);
            pictures_ok = pictures_ok && !t.empty();
            std::ofstream(dir + "/assets/img/" + p.name, std::ios::binary)
                .write((const char*)t.data(), (std::streamsize)t.size());
        }
    }
    ~Kit() { kvtest::remove_tree(dir); }
    bool ready() const
    {
        return pictures_ok && std::filesystem::exists(program) && (peer.empty() || std::filesystem::exists(peer));
    }

private:
    static void link_program(const std::string& from, const std::string& to)
    {
        std::error_code ec;
        std::filesystem::create_hard_link(from, to, ec);
        if (ec)
            std::filesystem::copy_file(from, to, ec);
    }
    bool pictures_ok = true;
};

const char* const kKitLanguages[] = {"en", "ja", "ko", "zh-Hant"};

// The kit's cold start for a language's text: the median of nine
// processes, in wall time to the first swap and in the whole process's CPU
// time (which a loaded machine moves less).
void BM_ColdEnterToFirstSwapKit(benchmark::State& state)
{
    static Kit kit;
    if (!kit.ready()) {
        state.SkipWithError("no kit");
        return;
    }
    const char* language = kKitLanguages[state.range(0)];
    ColdStarts runs;
    if (!run_cold_starts(state, kit.program, language, &runs))
        return;
    state.SetLabel(language);
    state.counters["kit_cold_enter_to_first_swap_ms"] = median(runs.swap_ms);
    state.counters["kit_cold_process_cpu_ms"] = median(runs.cpu_ms);
    state.counters["goal_ms"] = 600.0;
}
BENCHMARK(BM_ColdEnterToFirstSwapKit)->DenseRange(0, 3)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KV_BENCH_UNCAPPED_PEER
// The cold start of the kit with its pictures as TGAs (as a kit holds them)
// and as PNGs, by this program and by its peer built without the picture
// decoder's cap (which holds each block to what the header allows and a
// PNG's inflated image data to exactly its rows): the two alternate, nine
// processes each, and the medians' ratio is the cap's price on the
// launcher's start.
struct CapFigures {
    double capped_ms = 0, uncapped_ms = 0, capped_cpu_ms = 0, uncapped_cpu_ms = 0;
};
CapFigures s_cap_figures[2];

void BM_KitColdStartDecodeCap(benchmark::State& state)
{
    const bool png = state.range(0) == 1;
    static Kit tga_kit(false, KV_BENCH_UNCAPPED_PEER), png_kit(true, KV_BENCH_UNCAPPED_PEER);
    const Kit& kit = png ? png_kit : tga_kit;
    if (!kit.ready()) {
        state.SkipWithError("no kit");
        return;
    }
    std::vector<double> capped, uncapped, capped_cpu, uncapped_cpu;
    for (auto _ : state) {
        double swap = 0, process = 0, cpu = 0;
        for (bool with_cap : {true, false}) {
            if (!cold_start(with_cap ? kit.program : kit.peer, "", &swap, &process, &cpu)) {
                state.SkipWithError("the cold start child failed");
                return;
            }
            (with_cap ? capped : uncapped).push_back(swap);
            (with_cap ? capped_cpu : uncapped_cpu).push_back(cpu);
        }
    }
    for (std::vector<double>* v : {&capped, &uncapped, &capped_cpu, &uncapped_cpu})
        std::sort(v->begin(), v->end());
    CapFigures& f = s_cap_figures[png ? 1 : 0];
    f = {median(capped), median(uncapped), median(capped_cpu), median(uncapped_cpu)};
    state.SetLabel(png ? "png pictures" : "tga pictures");
    state.counters["capped_enter_to_first_swap_ms"] = f.capped_ms;
    state.counters["uncapped_enter_to_first_swap_ms"] = f.uncapped_ms;
    state.counters["capped_over_uncapped"] = f.uncapped_ms > 0 ? f.capped_ms / f.uncapped_ms : 0;
    state.counters["capped_process_cpu_ms"] = f.capped_cpu_ms;
    state.counters["uncapped_process_cpu_ms"] = f.uncapped_cpu_ms;
}
BENCHMARK(BM_KitColdStartDecodeCap)->DenseRange(0, 1)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// The child's whole work: one launcher call of one frame, with the game
// offering a second language when one is given.
int cold_start_child(const char* language)
{
    DudedoLauncherCGameInfo info = game_info();
    setenv("LNG_FORCE_USABLE_BOUNDS", "1920x1040", 1);
    setenv("LNG_SMOKE_FRAMES", "1", 1);
    DudedoLauncherCSettings block{};
    if (language && *language)
        kvlaunch::choose_second_language(&info, &block, language);
    char out[64];
    dudedo_launcher_run_window("bench", &block, &info, nullptr, nullptr, out, sizeof out);
    return 0;
}

void BM_FontBuild(benchmark::State& state)
{
    Window w;
    if (!w.ok) {
        state.SkipWithError("no launcher window");
        return;
    }
    double ms = 0;
    for (auto _ : state) {
        w.run(1);
        ms = launcher_last_font_build_ns() / 1e6;
    }
    state.counters["font_build_ms"] = ms;
    state.counters["goal_ms"] = 300.0;
}
BENCHMARK(BM_FontBuild)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], kColdChildFlag) == 0)
        return cold_start_child(argc >= 3 ? argv[2] : "");
    s_self = bench_self_path();
    if (s_self.empty()) {
        std::fprintf(stderr, "bench_launcher_window: cannot find its own program\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    kvtest::XvfbServer server;
    const std::string why = server.start();
    if (!why.empty()) {
        std::fprintf(stderr, "bench_launcher_window: %s\n", why.c_str());
        return 1;
    }
    setenv("SDL_VIDEODRIVER", "x11", 1);
    // The launcher stores its binding files (input.ini, keybinds.ini) in
    // the working folder and beside the executable: scratch folders, also
    // for the cold-start children, which start in the same working folder.
    kvlaunch::WorkFolders folders;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#ifdef KV_BENCH_UNCAPPED_PEER
    for (int i = 0; i < 2; i++) {
        const CapFigures& f = s_cap_figures[i];
        if (f.capped_ms > 0 && f.uncapped_ms > 0 && f.capped_cpu_ms > 0 && f.uncapped_cpu_ms > 0)
            std::printf("kit cold start, %s pictures: with the picture decode cap %.1f ms, without %.1f ms: "
                        "%.3f (time ratio); process CPU %.1f ms against %.1f ms: %.3f\n",
                        i ? "PNG" : "TGA", f.capped_ms, f.uncapped_ms, f.capped_ms / f.uncapped_ms,
                        f.capped_cpu_ms, f.uncapped_cpu_ms, f.capped_cpu_ms / f.uncapped_cpu_ms);
    }
#endif
    return 0;
}
