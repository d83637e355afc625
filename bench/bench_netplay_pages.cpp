// One headless frame of the netplay lobby page with 500 lobbies, and of the
// lobby room with 8 seats and the guest's mod list of 200 plan entries,
// from the tests' fake netplay provider (goal: at most 1 ms each). The peer
// is an empty headless frame, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "fake_netplay.h"
#include "headless_gui.h"
#include "imgui.h"
#include "launcher/launcher_netplay.h"

namespace {

struct Bed {
    kvtest::FakeNetplay np;
    DudedoLauncherCModProvider mods{};
    std::unique_ptr<LauncherModel> m{new LauncherModel};
    LauncherTheme th = launcher_theme_for_system("psx");
    kvtest::HeadlessGui gui{1280, 900};

    Bed()
    {
        np_pages_reset();
        DudedoLauncherCGameInfo info;
        std::memset(&info, 0, sizeof info);
        info.title = "Vale's Cairn";
        info.console_name = "PLAYSTATION";
        info.system_id = "psx";
        info.max_players = 8;
        info.media_word = "Disc";
        info.netplay_offered = 1;
        info.netplay = &np.table;
        DudedoLauncherCSettings settings;
        std::memset(&settings, 0, sizeof settings);
        std::snprintf(settings.player_name, sizeof settings.player_name, "Ada");
        launcher_model_init(m.get(), &settings, &info, nullptr);
        np.connected = 1;
        // Leave the pages' once-per-process file read behind.
        np.table.local_address_get = nullptr;
    }
    // The harness's frame logs every text it draws, which costs more than
    // the drawing: the timed frames are the same frame without the log.
    void frame(const std::function<void()>& draw)
    {
        if (!warm) {
            gui.frame(draw, 1200, 860);
            warm = true;
            return;
        }
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1200, 860));
        ImGui::Begin("headless", nullptr, ImGuiWindowFlags_NoSavedSettings);
        draw();
        ImGui::End();
        ImGui::Render();
    }
    bool warm = false;
};

void BM_EmptyFrame(benchmark::State& state)
{
    Bed b;
    for (auto _ : state)
        b.frame([] {});
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond);

void BM_LobbyPage(benchmark::State& state)
{
    Bed b;
    for (int i = 0; i < (int)state.range(0); i++) {
        char id[16], name[32];
        std::snprintf(id, sizeof id, "srv-%d", i);
        std::snprintf(name, sizeof name, "Lobby %d", i);
        b.np.lobbies.push_back(kvtest::fake_lobby(id, name, "Vale's Cairn", 1 + i % 4, 4, i % 3 == 0, 10 + i % 200,
                                                  i % 5 == 0));
    }
    const auto draw = [&] { draw_netplay(b.m.get(), &b.th); };
    for (int i = 0; i < 3; i++)
        b.frame(draw);
    for (auto _ : state)
        b.frame(draw);
}
BENCHMARK(BM_LobbyPage)->Arg(500)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_Room8Seats200Plan(benchmark::State& state)
{
    Bed b;
    b.np.in_lobby = 1;
    b.np.is_host = 0;
    b.np.max_players = 8;
    for (unsigned s = 0; s < 8; s++) {
        char name[16];
        std::snprintf(name, sizeof name, "Player %u", s + 1);
        b.np.members.push_back(kvtest::fake_member(s, name, s == 0, s == 3, 20 + (int)s * 7, s % 2));
    }
    for (int i = 0; i < 200; i++) {
        DudedoLauncherCNetplayModPlanEntry e;
        std::memset(&e, 0, sizeof e);
        std::snprintf(e.name, sizeof e.name, "Mod %d", i);
        std::snprintf(e.version, sizeof e.version, "1.%d", i);
        e.installed = i % 4 != 0;
        std::snprintf(e.reason, sizeof e.reason, "%s", e.installed ? "" : "not installed");
        b.np.plan.push_back(e);
    }
    b.np.mods_missing = 50;
    b.m->mod_provider = &b.mods;
    b.m->net_mods_open = 1;
    const auto draw = [&] { draw_netplay_room_modal(b.m.get(), &b.th); };
    for (int i = 0; i < 3; i++)
        b.frame(draw);
    for (auto _ : state)
        b.frame(draw);
}
BENCHMARK(BM_Room8Seats200Plan)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
