// The launcher model and its checksums: building the model from the
// settings block and game information (no ROM hashing), every label of the
// settings page once as a frame draws them, and the launcher's CRC-32 and
// SHA-1 on the same 64 MiB beside zlib's crc32 and the sha1sum tool; the
// CPU time of one headless main-view frame (Dear ImGui with its font atlas
// and no renderer: the dashboard with a verified disc and both memory
// cards, goal <= 0.5 ms) beside ImGui's own demo window in the same
// context.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <time.h>
#include <zlib.h>

#include "imgui.h"

#include "bench_support.h"
#include "fake_disc_check.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_ui.h"
#include "launcher/ostrelui_hash.h"
#include "tests/launcher/launcher_test_util.h"

namespace {

constexpr size_t kBytes = 64u << 20;
// Stays empty until main fills it with kBytes of noise. The same bytes go into g_file, so the
// in-process checksums and the sha1sum tool work on equal input.
std::vector<uint8_t> g_data;
std::string g_file;

// Static storage, because psx_info stores a pointer to this array in the record it returns.
// language_count there must match the array's length.
const char* const kLanguages[3] = {"English", "Japanese", "French"};

// The runtime's PlayStation record with eight players, all three renderers
// and three languages.
DudedoLauncherCGameInfo psx_info()
{
    DudedoLauncherCGameInfo gi = kvlaunch::psx_info();
    gi.max_players = 8;
    gi.renderer_count = 3;
    gi.languages = kLanguages;
    gi.language_count = 3;
    return gi;
}

// Returns a value-initialised model that the caller owns and must delete. A failed allocation ends
// the process, so callers need no null test.
LauncherModel* new_model()
{
    LauncherModel* m = new (std::nothrow) LauncherModel();
    if (!m)
        std::abort();
    return m;
}

// One model is initialised again on each iteration, so its allocation and release stay outside the
// timing. The null last argument means no disc path is given.
void BM_ModelInit(benchmark::State& state)
{
    const DudedoLauncherCGameInfo gi = psx_info();
    DudedoLauncherCSettings s;
    std::memset(&s, 0, sizeof s);
    s.window_width = 1280;
    s.supersampling = 2;
    s.rewind_depth = 100;
    s.rewind_interval = 8;
    s.deadzone[0] = 17;
    LauncherModel* m = new_model();
    for (auto _ : state) {
        launcher_model_init(m, &s, &gi, nullptr);
        benchmark::DoNotOptimize(m->settings.deadzone[1]);
    }
    delete m;
}

void BM_SettingsLabels(benchmark::State& state)
{
    const DudedoLauncherCGameInfo gi = psx_info();
    LauncherModel* m = new_model();
    launcher_model_init(m, nullptr, &gi, nullptr);
    // Set after launcher_model_init, which was given no settings block, so that these values are
    // the ones the labels see.
    m->settings.window_width = 1600;
    m->settings.frame_interpolation_fps = 144;
    for (auto _ : state) {
        // Summing the lengths reads each label to its end and gives DoNotOptimize one value that
        // depends on them all, so no call can be dropped.
        size_t n = 0;
        n += std::strlen(launcher_model_scale_label(m));
        n += std::strlen(launcher_model_scaling_filter_label(m));
        n += std::strlen(launcher_model_view_mode_label(m));
        n += std::strlen(launcher_model_aspect_label(m));
        n += std::strlen(launcher_model_display_layout_label(m));
        n += std::strlen(launcher_model_ws_cells_label(m));
        n += std::strlen(launcher_model_window_size_label(m));
        n += std::strlen(launcher_model_renderer_label(m));
        n += std::strlen(launcher_model_supersampling_label(m));
        n += std::strlen(launcher_model_aa_label(m));
        n += std::strlen(launcher_model_texture_filter_label(m));
        n += std::strlen(launcher_model_fmv_filter_label(m));
        n += std::strlen(launcher_model_screen_kind_label(m));
        n += std::strlen(launcher_model_interp_fps_label(m));
        n += std::strlen(launcher_model_vsync_label(m));
        n += std::strlen(launcher_model_fullscreen_label(m));
        n += std::strlen(launcher_model_freq_label(m));
        n += std::strlen(launcher_model_language_label(m));
        n += std::strlen(launcher_model_rewind_depth_label(m));
        n += std::strlen(launcher_model_rewind_interval_label(m));
        n += std::strlen(launcher_model_deadzone_pct_label(m));
        // Eight matches the max_players that psx_info puts into the record.
        for (int p = 0; p < 8; ++p)
            n += std::strlen(launcher_model_player_src_label(m, p));
        n += (size_t)launcher_model_geometry_correction_inert(m);
        benchmark::DoNotOptimize(n);
    }
    delete m;
}

void BM_Crc32_Launcher(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ostrelui_crc32_compute(g_data.data(), kBytes));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

void BM_Crc32_Zlib(benchmark::State& state)
{
    // crc32_z takes a size_t length; the initial value 0 starts a fresh checksum, so the result is
    // comparable with the launcher's one-shot call.
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_z(0, g_data.data(), kBytes));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

void BM_Sha1_Launcher(benchmark::State& state)
{
    uint8_t d[20];
    for (auto _ : state) {
        ostrelui_sha1_compute(g_data.data(), kBytes, d);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

// The tool gets the file's path and not the buffer; kBytes must equal the file's size for the
// reported rate to be right.
void BM_Sha1_Sha1sum(benchmark::State& state) { bench_time_tool(state, "sha1sum", g_file, (int64_t)kBytes); }

// Counts CPU time of the calling thread only, so waiting and other threads do not add to a frame's
// cost. 2 s and 500000000 ns give 2.5.
double thread_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// An ImGui context of the launcher's window size with the shell's font
// size and spacing, and the game's model with a chosen, verified disc.
struct HeadlessLauncher {
    ImGuiContext* ctx = nullptr;
    // Kept as a member because g_th points at it from the constructor until the destructor.
    LauncherTheme theme = launcher_theme_for_system("psx");
    DudedoLauncherCGameInfo info = psx_info();
    LauncherModel* m = new_model();
    std::string disc;
    HeadlessLauncher()
    {
        ctx = ImGui::CreateContext();
        ImGui::SetCurrentContext(ctx);
        ImGuiIO& io = ImGui::GetIO();
        // Without an ini file ImGui neither loads nor saves window state, so an earlier run cannot
        // change the layout being measured.
        io.IniFilename = nullptr;
        // No platform backend supplies the size and time step, so both are set by hand. The width
        // matches the 1100 passed to draw_ui.
        io.DisplaySize = ImVec2(1100, 880);
        io.DeltaTime = 1.0f / 60.0f;
        ImFontConfig def;
        def.SizePixels = theme.font_size;
        io.Fonts->AddFontDefault(&def);
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        // Called for its side effect: it builds the font atlas, which a renderer backend would
        // otherwise have done before the first NewFrame. The pixels belong to the atlas and go
        // unused.
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        ImGuiStyle& style = ImGui::GetStyle();
        style.WindowPadding = ImVec2(theme.space_lg, theme.space_lg);
        style.FramePadding = style.ItemSpacing = ImVec2(theme.space_md, theme.space_sm);
        style.ChildBorderSize = style.FrameBorderSize = 1;
        g_th = &theme;
        std::string name = bench_temp_template("disc");
        char* path = name.data();
        const int fd = mkstemp(path);
        // mkstemp writes the final name into the buffer. If it fails, disc stays empty, the model
        // gets a null path and the main-view benchmark skips itself.
        if (fd >= 0) {
            (void)!write(fd, "FILE \"track.bin\" BINARY\n", 25);
            close(fd);
            disc = path;
        }
        // Both fields are changed before launcher_model_init receives the record. Two players
        // replace the eight that psx_info sets.
        info.max_players = 2;
        info.disc_verify = kvtest::disc_check_verified;
        launcher_model_init(m, nullptr, &info, disc.empty() ? nullptr : disc.c_str());
    }
    // g_th is cleared before the theme it points to goes away, and the context is destroyed last.
    ~HeadlessLauncher()
    {
        g_th = nullptr;
        delete m;
        if (!disc.empty())
            unlink(disc.c_str());
        ImGui::DestroyContext(ctx);
    }
};

// One main-view frame: the shell with its header, dashboard (game panel
// with the verdict block, controllers, both memory cards) and footer.
void BM_HeadlessMainViewFrame(benchmark::State& state)
{
    HeadlessLauncher l;
    if (!l.m->rom_set) {
        state.SkipWithError("no disc file");
        return;
    }
    for (int i = 0; i < 3; i++) { // child heights settle over the first frames
        ImGui::NewFrame();
        draw_ui(l.m, &l.theme, 1100);
        ImGui::Render();
    }
    // Read after the settling frames, so they are not charged to the average.
    const double t0 = thread_cpu_seconds();
    for (auto _ : state) {
        ImGui::NewFrame();
        draw_ui(l.m, &l.theme, 1100);
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    // CPU seconds per frame: 2 s over 4000 iterations is 0.0005, reported as 0.5 ms.
    const double per = (thread_cpu_seconds() - t0) / (double)state.iterations();
    state.counters["cpu_ms_per_frame"] = per * 1000.0;
    state.counters["goal_ms"] = 0.5;
    // The draw data stays valid until the next NewFrame, so this is the vertex count of the last
    // frame.
    state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}

// The peer: ImGui's own demo window (its default sections) in the same
// kind of context.
void BM_HeadlessImguiDemoFrame(benchmark::State& state)
{
    // Used here for its ImGui context, font and style alone. The launcher's model is not drawn, so
    // a missing disc file does not matter.
    HeadlessLauncher l;
    for (auto _ : state) {
        ImGui::NewFrame();
        ImGui::ShowDemoWindow();
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}

BENCHMARK(BM_ModelInit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsLabels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeadlessMainViewFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeadlessImguiDemoFrame)->Unit(benchmark::kMicrosecond);
// The four checksum benchmarks all use wall time because sha1sum runs in a child process, whose
// work this process's CPU time would miss.
BENCHMARK(BM_Crc32_Launcher)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Crc32_Zlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha1_Launcher)->Unit(benchmark::kMillisecond)->UseRealTime();
// The child's time is wall time only; it also reads the file from the page cache.
BENCHMARK(BM_Sha1_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

bool write_file()
{
    std::string name = bench_temp_template("launcher");
    char* path = name.data();
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    g_file = path;
    size_t off = 0;
    // write may accept less than asked: if it takes 40 MiB, the next call starts there and asks
    // for the other 24. Zero or an error counts as failure.
    while (off < kBytes) {
        const ssize_t n = write(fd, g_data.data() + off, kBytes - off);
        if (n <= 0) {
            close(fd);
            return false;
        }
        off += (size_t)n;
    }
    // A delayed write error can surface at close, so its result decides success too.
    return close(fd) == 0;
}

// The first 40 characters sha1sum prints for the file.
std::string sha1sum_of_file()
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    const bool ok = bench_run_tool("sha1sum", g_file, fds[1]);
    // The parent's write end must be closed before the read; otherwise a tool that printed nothing
    // would leave read waiting for ever. One short line fits in the pipe without a reader.
    close(fds[1]);
    char buf[128] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    // A failed run or short output gives an empty string, which can never equal a 40-digit hash
    // and which main reports as "not run".
    return ok && n >= 40 ? std::string(buf, 40) : std::string();
}

} // namespace

// Prepares the shared data, then compares both launcher checksums with their references before
// timing anything, so a wrong result stops the program instead of yielding a speed.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_data.resize(kBytes);
    bench_fill_noise(g_data);
    // crc32_z returns an unsigned long, which may be 64 bits wide, hence the cast.
    if (ostrelui_crc32_compute(g_data.data(), kBytes) != (uint32_t)crc32_z(0, g_data.data(), kBytes)) {
        std::fprintf(stderr, "launcher crc32 disagrees with zlib\n");
        return 1;
    }
    if (!write_file()) {
        std::fprintf(stderr, "cannot write the temporary file\n");
        return 1;
    }
    uint8_t d[20];
    // Two hex digits for each of the 20 digest bytes, plus the terminator.
    char ours[41];
    ostrelui_sha1_compute(g_data.data(), kBytes, d);
    ostrelui_sha1_hex(d, ours);
    const std::string theirs = sha1sum_of_file();
    if (theirs != ours) {
        std::fprintf(stderr, "launcher sha1 disagrees with sha1sum (%s)\n", theirs.empty() ? "not run" : theirs.c_str());
        unlink(g_file.c_str());
        return 1;
    }
    // When output goes to a pipe or file, the tabular option alone leaves out the colour codes.
    BenchRateReporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                           : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    // Removed only now, since BM_Sha1_Sha1sum reads the file during the runs.
    unlink(g_file.c_str());
    // A ratio needs both rates above zero, which also keeps zero out of the divisor. 3000 against
    // 1500 MB/s prints 2.00: the launcher is twice as fast.
    const double crc = rep.mb_per_s("BM_Crc32_Launcher"), zlib = rep.mb_per_s("BM_Crc32_Zlib");
    const double sha = rep.mb_per_s("BM_Sha1_Launcher"), tool = rep.mb_per_s("BM_Sha1_Sha1sum");
    if (crc > 0 && zlib > 0)
        std::printf("crc32 (64 MiB): launcher %.0f MB/s, zlib %.0f MB/s, ratio %.2f\n", crc, zlib, crc / zlib);
    if (sha > 0 && tool > 0)
        std::printf("sha1 (64 MiB): launcher %.0f MB/s, sha1sum %.0f MB/s, ratio %.2f\n", sha, tool, sha / tool);
    return 0;
}
