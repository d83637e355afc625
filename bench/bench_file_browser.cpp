// The built-in file browser lists, filters and sorts its folder when the
// folder is entered (goal: at most 2 ms at 1,000 entries). The folder is on
// tmpfs; `ls -1 --group-directories-first` on the same folder, started and
// waited for, is the peer (its figure includes starting a process).
// Drawn, the launcher's frame with the browser open costs in a folder of
// 100,000 entries at most twice what it costs in an empty one (goal): the
// "ratio" counters, for the launcher's frame and for the browser alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "headless_gui.h"
#include "imgui.h"
#include "launcher/launcher_file_listing.h"
#include "launcher/launcher_ui.h"
#include "platform/process.h"
#include "tests/launcher/launcher_test_util.h"

namespace {

const char* const kPatterns[] = {"*.cue", "*.bin", "*.car"};

// A tmpfs folder of n entries: a tenth folders, the rest files of which
// half match the patterns.
std::string make_folder(int n)
{
    const std::string dir = bench_make_tmpfs_dir("browser");
    if (dir.empty())
        return std::string();
    for (int i = 0; i < n; i++) {
        char name[64];
        if (i % 10 == 0) {
            std::snprintf(name, sizeof name, "/Folder %05d", i);
            mkdir((dir + name).c_str(), 0755);
            continue;
        }
        static const char* const kExt[] = {".cue", ".BIN", ".txt", ".sav"};
        std::snprintf(name, sizeof name, "/Game %05d%s", (i * 7919) % n, kExt[i % 4]);
        const int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0)
            close(fd);
    }
    return dir;
}

void remove_folder(const std::string& dir)
{
    const char* const argv[] = {"/bin/rm", "-rf", dir.c_str(), nullptr};
    int32_t code = 0;
    platform_process_run(argv, &code);
}

void BM_BrowserListing(benchmark::State& state)
{
    const std::string dir = make_folder((int)state.range(0));
    const std::vector<std::string> patterns(kPatterns, kPatterns + 3);
    std::vector<FileListingEntry> entries;
    for (auto _ : state) {
        file_listing_read(dir.c_str(), patterns, false, entries);
        benchmark::DoNotOptimize(entries.data());
    }
    state.counters["shown"] = (double)entries.size();
    remove_folder(dir);
}
BENCHMARK(BM_BrowserListing)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Frames drawn with the browser showing a folder of n entries (each
// iteration one frame, its time), against the mean of frames drawn just
// before with the browser in an empty folder: counters empty_us, full_us
// and their ratio.
void frames_against_empty(benchmark::State& state, const std::function<void()>& draw, float w, float h)
{
    const std::string full = make_folder((int)state.range(0));
    const std::string empty = make_folder(0);
    using Clock = std::chrono::steady_clock;
    builtin_picker_set_folder(empty.c_str());
    kvtest::plain_frame(draw, w, h); // entering the folder reads it
    const int kEmptyFrames = 300;
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kEmptyFrames; i++)
        kvtest::plain_frame(draw, w, h);
    const double empty_s = std::chrono::duration<double>(Clock::now() - t0).count() / kEmptyFrames;
    builtin_picker_set_folder(full.c_str());
    kvtest::plain_frame(draw, w, h);
    double full_total = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const Clock::time_point f0 = Clock::now();
        kvtest::plain_frame(draw, w, h);
        const double s = std::chrono::duration<double>(Clock::now() - f0).count();
        state.SetIterationTime(s);
        full_total += s;
        frames++;
    }
    const double full_s = frames ? full_total / (double)frames : 0;
    state.counters["shown"] = builtin_picker_list_text(nullptr, 0);
    state.counters["empty_us"] = empty_s * 1e6;
    state.counters["full_us"] = full_s * 1e6;
    state.counters["ratio"] = empty_s > 0 ? full_s / empty_s : 0;
    remove_folder(full);
    remove_folder(empty);
}

// The browser's own contents alone: an empty folder draws no rows, a full
// one a list's height of them, so this ratio is the rows' own cost.
void BM_BrowserFrameAgainstEmpty(benchmark::State& state)
{
    ImGuiContext* ctx = kvtest::headless_context(900, 700);
    const LauncherTheme theme = launcher_theme_for_system("psx");
    open_builtin_file_picker(nullptr, BUILTIN_PICKER_GAME, nullptr, kPatterns, 3, nullptr, 0);
    frames_against_empty(state, [&] { draw_builtin_rom_picker_contents(nullptr, &theme, 0); }, 760, 680);
    builtin_picker_cancel();
    ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_BrowserFrameAgainstEmpty)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The launcher's whole frame as the player sees it while the browser is
// open over the game page (goal: within 2x of the same frame in an empty
// folder).
void BM_LauncherFrameWithBrowserAgainstEmpty(benchmark::State& state)
{
    ImGuiContext* ctx = kvtest::headless_context(1100, 880);
    const LauncherTheme theme = launcher_theme_for_system("psx");
    DudedoLauncherCGameInfo gi = kvlaunch::psx_info();
    DudedoLauncherCSettings settings = kvlaunch::zero_settings();
    std::unique_ptr<LauncherModel> m = kvlaunch::make_model();
    launcher_model_init(m.get(), &settings, &gi, nullptr);
    open_builtin_file_picker(m.get(), BUILTIN_PICKER_GAME, nullptr, kPatterns, 3, "PlayStation disc", 0);
    frames_against_empty(state, [&] { draw_ui(m.get(), &theme, 1100); }, 1100, 880);
    if (std::strcmp(g_shell_layout.open_dialog, "Select game file##builtin") != 0)
        state.SkipWithError("the browser was not drawn");
    builtin_picker_cancel();
    ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_LauncherFrameWithBrowserAgainstEmpty)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_LsPeer(benchmark::State& state)
{
    const std::string dir = make_folder((int)state.range(0));
    const int devnull = open("/dev/null", O_WRONLY);
    const char* const argv[] = {"/bin/ls", "-1", "--group-directories-first", dir.c_str(), nullptr};
    for (auto _ : state) {
        int64_t pid = 0;
        if (platform_process_start(argv, devnull, &pid) != 0) {
            state.SkipWithError("ls did not start");
            break;
        }
        int32_t code = 0;
        platform_process_wait(pid, &code);
    }
    close(devnull);
    remove_folder(dir);
}
BENCHMARK(BM_LsPeer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
