// The launcher's mod features page draws its whole list every frame
// (goal: one frame at most 1 ms with 500 features), a package installed
// from the installed-packages page into a store of 100 leaves the frames
// coming (goal: no frame past 100 ms while it is installed), and the
// netplay pages probe up to 32 UDP ports per search (goal: 32 probes of
// held ports at most 1 ms). Frames are headless ImGui frames over the
// tests' in-memory mod provider (the install: over the mods work's own
// provider) without a window system; the peers are an empty frame, the
// whole-store scan an install once made in the frame, and 32 sockets
// opened and closed without a bind.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "fake_mod_provider.h"
#include "headless_gui.h"
#include "imgui.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_ui.h"
#include "launcher/launcher_udp_port.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_start.h"
#include "zip_builder.h"

namespace {

// n features in packages of ten, spread over eight groups (one without a
// name), each with two options.
void fill(kvtest::FakeModProvider& fake, int n)
{
    static const char* const kGroups[] = {"", "Audio", "Camera", "Graphics", "HUD", "Text", "audio", "World"};
    for (int i = 0; i < n; i++) {
        if (i % 10 == 0) {
            char id[32], name[64];
            std::snprintf(id, sizeof id, "pkg%04d", i / 10);
            std::snprintf(name, sizeof name, "Package %d", i / 10);
            kvtest::FakeModPackage p;
            p.rec = kvtest::fake_mod_package(id, "1.0.0", name, "Someone");
            p.versions = {"1.0.0"};
            fake.packages.push_back(p);
        }
        char id[32], name[64];
        std::snprintf(id, sizeof id, "f%05d", i);
        std::snprintf(name, sizeof name, "Feature %d", (i * 7919) % n);
        kvtest::FakeModFeature f;
        f.rec = kvtest::fake_mod_feature(id, name, kGroups[i % 8]);
        std::snprintf(f.rec.description, sizeof f.rec.description, "Changes part %d of the game.", i);
        f.rec.enabled = i % 3 == 0;
        f.rec.hidden = i % 17 == 0;
        for (int o = 0; o < 2; o++) {
            kvtest::FakeModOption opt{kvtest::fake_mod_option(o ? "level" : "on", o ? "Level" : "On", o ? 2 : 0,
                                                              o ? "3" : "true"),
                                      {}};
            opt.rec.max = 10;
            f.options.push_back(opt);
        }
        fake.packages.back().features.push_back(f);
    }
}

// One ImGui frame around a drawing callback, without a window system or
// renderer and, unlike the tests' frames, without the text log (which would
// cost more than the page and turn list clipping off).
class Frames {
public:
    Frames() : ctx_(kvtest::headless_context(1200, 800)) {}
    ~Frames() { ImGui::DestroyContext(ctx_); }
    void frame(const std::function<void()>& draw)
    {
        ImGui::SetCurrentContext(ctx_);
        kvtest::plain_frame(draw, 1180, 780);
    }

private:
    ImGuiContext* ctx_;
};

struct Page {
    kvtest::FakeModProvider fake;
    std::unique_ptr<LauncherModel> model{new LauncherModel()};
    LauncherTheme theme = launcher_theme_for_system("psx");
    Frames gui;
    Page(int n, const char* search)
    {
        model->mod_provider = fake.table();
        fill(fake, n);
        std::snprintf(model->mod_search, sizeof model->mod_search, "%s", search);
    }
};

void BM_FeaturesFrame(benchmark::State& state)
{
    Page page((int)state.range(0), state.range(1) ? "feature 1" : "");
    const auto draw = [&] { draw_mod_features(page.model.get(), &page.theme); };
    page.gui.frame(draw);
    for (auto _ : state) {
        page.gui.frame(draw);
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    state.counters["features"] = (double)state.range(0);
}
BENCHMARK(BM_FeaturesFrame)
    ->ArgsProduct({{50, 500, 2000}, {0, 1}})
    ->ArgNames({"features", "search"})
    ->Unit(benchmark::kMicrosecond);

std::string install_manifest(const std::string& id)
{
    return "format_version = 5\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"Package " + id +
           "\"\nauthor = \"Ana Tovrand\"\n[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + std::string(64, 'd') +
           "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = false\n[[option]]\n"
           "feature = \"main\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\nmin = 0\nmax = 10\n"
           "default = 4\n";
}

double ms_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// One install of a small package into a store of 100, from the start the
// dialog's answer makes to the frame that lists it: every frame polls and
// draws the installed-packages page as the window's loop does. The
// counters are the longest of those frames and, beside it, one scan of
// the whole store (what each install once added to its frame).
void BM_InstallIntoStoreOf100(benchmark::State& state)
{
    const std::string root = bench_make_temp_dir("mod_install") + "/mods";
    for (int i = 0; i < 100; i++) {
        const std::string id = "pkg" + std::to_string(i);
        std::filesystem::create_directories(root + "/packages/" + id + "/1.0.0");
        std::ofstream(root + "/packages/" + id + "/1.0.0/manifest.toml") << install_manifest(id);
    }
    kvtest::ZipEntry entry;
    entry.name = "manifest.toml";
    entry.data = install_manifest("fresh");
    const std::string archive = root + "/../fresh.psxmod";
    std::ofstream(archive, std::ios::binary) << kvtest::build_zip({entry}).bytes;
    std::string error;
    if (!KestrovanV4::mod_runtime_initialize(root, "vales-cairn", 0x80010000, root + "/none.exe", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto scan_start = std::chrono::steady_clock::now();
    KestrovanV4::ModPackageManager whole(root);
    if (!whole.scan(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double whole_scan_ms = ms_since(scan_start);

    const DudedoLauncherCModProvider* mp = mod_runtime_launcher_provider();
    DudedoLauncherCGameInfo info;
    std::memset(&info, 0, sizeof info);
    info.console_name = "PlayStation";
    info.mod_provider = mp;
    std::unique_ptr<LauncherModel> m{new LauncherModel()};
    launcher_model_init(m.get(), nullptr, &info, nullptr);
    const LauncherTheme theme = launcher_theme_for_system("psx");
    Frames gui;
    const auto draw = [&] { draw_mod_packages(m.get(), &theme); };
    gui.frame(draw);
    double longest = 0.0;
    for (auto _ : state) {
        if (!mp->install_start(mp->user, archive.c_str())) {
            state.SkipWithError(mp->error(mp->user));
            break;
        }
        m->mod_installing = 1;
        while (m->mod_installing) {
            const auto t = std::chrono::steady_clock::now();
            mod_pages_poll_install(m.get());
            gui.frame(draw);
            longest = std::max(longest, ms_since(t));
        }
        state.PauseTiming();
        if (mp->package_count(mp->user) != 101 || !mp->remove(mp->user, "fresh", "1.0.0")) {
            state.SkipWithError("the package was not installed, or could not be removed again");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["longest_frame_ms"] = longest;
    state.counters["whole_scan_ms"] = whole_scan_ms;
}
BENCHMARK(BM_InstallIntoStoreOf100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The peer: the same headless frame with nothing drawn in it.
void BM_EmptyFrame(benchmark::State& state)
{
    Frames gui;
    for (auto _ : state) {
        gui.frame([] {});
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond);

// 32 ports held on 127.0.0.1 from a kernel-chosen base upward.
struct HeldPorts {
    std::vector<int> fds;
    int base = -1;
    HeldPorts()
    {
        for (int attempt = 0; attempt < 20 && base < 0; attempt++) {
            const int start = 20000 + attempt * 40;
            bool ok = true;
            for (int p = start; p < start + 32 && ok; p++) {
                const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons((uint16_t)p);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                if (fd >= 0)
                    fds.push_back(fd);
            }
            if (ok)
                base = start;
            else
                release();
        }
    }
    void release()
    {
        for (int fd : fds)
            ::close(fd);
        fds.clear();
    }
    ~HeldPorts() { release(); }
};

void BM_Probe32HeldPorts(benchmark::State& state)
{
    HeldPorts held;
    if (held.base < 0) {
        state.SkipWithError("no run of 32 ports could be held");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(launcher_udp_find_free_port(held.base, 32));
    if (launcher_udp_find_free_port(held.base, 32) != -1)
        state.SkipWithError("a held port was reported free");
}
BENCHMARK(BM_Probe32HeldPorts)->Unit(benchmark::kMicrosecond);

// The peer: 32 UDP sockets made and closed, no bind.
void BM_Socket32OpenClose(benchmark::State& state)
{
    for (auto _ : state)
        for (int i = 0; i < 32; i++) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd >= 0)
                ::close(fd);
        }
}
BENCHMARK(BM_Socket32OpenClose)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
