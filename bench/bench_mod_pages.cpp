// The launcher's mod features page draws its whole list every frame
// (goal: one frame at most 1 ms with 500 features), and the netplay pages
// probe up to 32 UDP ports per search (goal: 32 probes of held ports at
// most 1 ms). Frames are headless ImGui frames over the tests' in-memory
// mod provider without a window system; the peers are an empty frame and 32 sockets opened and
// closed without a bind.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "fake_mod_provider.h"
#include "headless_gui.h"
#include "imgui.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_ui.h"
#include "launcher/launcher_udp_port.h"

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
    std::unique_ptr<LauncherModel> model{new LauncherModel};
    LauncherTheme theme = launcher_theme_for_system("psx");
    Frames gui;
    Page(int n, const char* search)
    {
        std::memset(model.get(), 0, sizeof *model);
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
