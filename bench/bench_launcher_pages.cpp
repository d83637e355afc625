// The launcher's settings and controller pages. The display page rescans
// assets/shaders on every frame it draws the shader row (goal: at most
// 1 ms at 500 files); `find assets/shaders -type f` over the same tmpfs
// tree, started and waited for, is the peer (its figure includes starting
// a process). One headless frame of the settings view and of the
// controller configuration view (goal: at most 0.5 ms of CPU each).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bench_support.h"
#include "headless_gui.h"
#include "imgui.h"
#include "launcher/launcher_ui.h"
#include "platform/process.h"
#include "tests/launcher/launcher_test_util.h"

namespace {

// A tmpfs tree of n files below assets/shaders: a few folders, a hidden
// library folder, presets and other files.
std::string make_tree(int n)
{
    const std::string root = bench_make_tmpfs_dir("shaders");
    if (root.empty())
        return std::string();
    const std::string shaders = root + "/assets/shaders";
    mkdir((root + "/assets").c_str(), 0755);
    mkdir(shaders.c_str(), 0755);
    static const char* const kDirs[] = {"", "/crt", "/handheld", "/_lib", "/ntsc"};
    for (const char* d : kDirs)
        mkdir((shaders + d).c_str(), 0755);
    static const char* const kExt[] = {".glslp", ".glsl", ".GLSL", ".txt", ".png"};
    for (int i = 0; i < n; i++) {
        char name[96];
        std::snprintf(name, sizeof name, "%s/preset-%04d_%s%s", kDirs[i % 5], (i * 7919) % n, "soft",
                      kExt[i % 5]);
        const int fd = open((shaders + name).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0)
            close(fd);
    }
    return root;
}

void remove_tree(const std::string& dir)
{
    const char* const argv[] = {"/bin/rm", "-rf", dir.c_str(), nullptr};
    int32_t code = 0;
    platform_process_run(argv, &code);
}

// Runs the body with the tree as the working folder.
struct InTree {
    explicit InTree(int n) : root(make_tree(n))
    {
        if (!getcwd(old, sizeof old) || root.empty() || chdir(root.c_str()) != 0)
            ok = false;
    }
    ~InTree()
    {
        if (chdir(old) != 0)
            std::perror("chdir");
        remove_tree(root);
    }
    std::string root;
    char old[4096];
    bool ok = true;
};

void BM_ShaderPresetScan(benchmark::State& state)
{
    InTree tree((int)state.range(0));
    if (!tree.ok) {
        state.SkipWithError("no tmpfs tree");
        return;
    }
    for (auto _ : state) {
        refresh_shader_presets();
        benchmark::DoNotOptimize(shader_preset_count());
    }
    state.counters["presets"] = shader_preset_count();
}
BENCHMARK(BM_ShaderPresetScan)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FindPeer(benchmark::State& state)
{
    InTree tree((int)state.range(0));
    if (!tree.ok) {
        state.SkipWithError("no tmpfs tree");
        return;
    }
    const int devnull = open("/dev/null", O_WRONLY);
    const char* const argv[] = {"/usr/bin/find", "assets/shaders", "-type", "f", nullptr};
    for (auto _ : state) {
        int64_t pid = 0;
        if (platform_process_start(argv, devnull, &pid) != 0) {
            state.SkipWithError("find did not start");
            break;
        }
        int32_t code = 0;
        platform_process_wait(pid, &code);
    }
    close(devnull);
}
BENCHMARK(BM_FindPeer)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

/* ---- Headless frames ---- */

struct Gui {
    Gui() : ctx(kvtest::headless_context(1100, 880)) {}
    ~Gui() { ImGui::DestroyContext(ctx); }
    void frame(const std::function<void()>& draw) { kvtest::plain_frame(draw, 1100, 880); }
    ImGuiContext* ctx;
};

std::unique_ptr<LauncherModel> psx_model(DudedoLauncherCSettings& settings, DudedoLauncherCGameInfo& gi)
{
    gi = kvlaunch::psx_info();
    gi.max_players = 4;
    gi.bios_selectable = 1;
    settings = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
    launcher_model_init(m.get(), &settings, &gi, nullptr);
    return m;
}

// Frames of one page of the model with the PlayStation theme; the first,
// which lays the page out, is not timed.
void time_page_frames(benchmark::State& state, LauncherModel* m, void (*page)(LauncherModel*, const LauncherTheme*))
{
    const LauncherTheme th = launcher_theme_for_system("psx");
    Gui gui;
    const auto draw = [&] { page(m, &th); };
    gui.frame(draw);
    for (auto _ : state)
        gui.frame(draw);
    // What one frame draws, to see the page was there.
    state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}

void BM_SettingsViewFrame(benchmark::State& state)
{
    DudedoLauncherCSettings settings;
    DudedoLauncherCGameInfo gi;
    auto m = psx_model(settings, gi);
    time_page_frames(state, m.get(), draw_settings);
}
BENCHMARK(BM_SettingsViewFrame)->Unit(benchmark::kMicrosecond);

void BM_ConfigViewFrame(benchmark::State& state)
{
    DudedoLauncherCSettings settings;
    DudedoLauncherCGameInfo gi;
    auto m = psx_model(settings, gi);
    m->settings.source[0] = 2;
    std::snprintf(m->settings.gamepad_guid[0], sizeof m->settings.gamepad_guid[0], "%s", "030000005e040000");
    std::snprintf(m->pad_name[0], sizeof m->pad_name[0], "%s", "Bench Pad");
    for (int b = 0; b < 24; b++)
        std::snprintf(m->pad_names[0][b], sizeof m->pad_names[0][b], "button %d", b);
    time_page_frames(state, m.get(), draw_controller_config_view);
}
BENCHMARK(BM_ConfigViewFrame)->Unit(benchmark::kMicrosecond);

// Keeps each run's real and CPU time per iteration for the lines at the end.
class TimeReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> real_us, cpu_us;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0)
                continue;
            real_us[r.benchmark_name()] = r.real_accumulated_time / (double)r.iterations * 1e6;
            cpu_us[r.benchmark_name()] = r.cpu_accumulated_time / (double)r.iterations * 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double get(const std::map<std::string, double>& t, const std::string& name) const
    {
        auto it = t.find(name);
        return it == t.end() ? 0 : it->second;
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    TimeReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    for (const char* n : {"50", "500"}) {
        const double scan = rep.get(rep.real_us, std::string("BM_ShaderPresetScan/") + n + "/real_time");
        const double find = rep.get(rep.real_us, std::string("BM_FindPeer/") + n + "/real_time");
        if (scan > 0)
            std::printf("shader preset scan, %s files: %.1f us (goal at 500: <= 1000 us); find: %.1f us; "
                        "find / scan = %.2f\n",
                        n, scan, find, find / scan);
    }
    const double settings = rep.get(rep.cpu_us, "BM_SettingsViewFrame");
    const double config = rep.get(rep.cpu_us, "BM_ConfigViewFrame");
    if (settings > 0 || config > 0)
        std::printf("headless frame CPU: settings view %.1f us, configuration view %.1f us (goal <= 500 us each)\n",
                    settings, config);
    benchmark::Shutdown();
    return 0;
}
