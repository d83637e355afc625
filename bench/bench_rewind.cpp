// Rewind and the ImGui settings menu on the headless fake game, with RAM,
// VRAM and sound RAM filled the way a game fills them.
//   capture cost per host frame, averaged, at interval 15: goal <= 0.1 ms
//   the same at the FMV interval 4:                        goal <= 0.4 ms
//   the worst single frame of either:                       goal <= 2 ms
//   rewind load (apply and resync):                         goal <= 5 ms
//   ring memory at depth 50 and 200:                        printed (MiB)
//   browser panel redraw:                                   goal <= 1 ms
//   one ImGui menu frame (CPU):                             goal <= 0.5 ms
// Peer in the same run: a plain copy of one snapshot's bytes
// (BM_SnapshotCopyPeer), what a capture can never beat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <imgui.h>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "fake_game.h"
#include "gpu/gpu.h"
#include "input/host_keymap.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "overlays/host_osd.h"
#include "states/boot_state.h"
#include "states/dudedo_runtime_ui.h"
#include "states/psx_rewind.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kResume = 0x80010080u; // the game's vblank wait check point

CPUState g_cpu;
bool g_ready = false;

bool machine()
{
    if (g_ready)
        return true;
    if (fake_game_start_filled(&g_cpu) != 0)
        return false;
    host_osd_init();
    host_keymap_load(nullptr);
    g_ready = true;
    return true;
}

void start_rewind(int interval, int depth)
{
    psx_rewind_init();
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(interval);
    psx_rewind_set_depth(depth);
    psx_rewind_configure(memory_get_bios_checksum(), kEntry);
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One host frame of the game untimed, then rewind's share of the frame
// timed: the frame count and the safe point that captures when due. The
// ring is full first (the steady state of a session; filling it touches
// fresh pages once per entry, which BM_RingMemory times).
void BM_CapturePerFrame(benchmark::State& state)
{
    if (!machine()) {
        state.SkipWithError("fake game did not start");
        return;
    }
    start_rewind((int)state.range(0), 50);
    while (rbe_snap_ring_count(psx_rewind_ring()) < psx_rewind_depth()) {
        fake_game_run_frames(&g_cpu, 1);
        psx_rewind_note_frame();
        g_cpu.pc = kResume;
        psx_rewind_poll(&g_cpu, kResume);
    }
    double total = 0.0, worst = 0.0;
    int64_t frames = 0;
    for (auto _ : state) {
        fake_game_run_frames(&g_cpu, 1);
        const auto t0 = std::chrono::steady_clock::now();
        psx_rewind_note_frame();
        g_cpu.pc = kResume;
        psx_rewind_poll(&g_cpu, kResume);
        const double ms = ms_since(t0);
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        worst = std::max(worst, ms);
        frames++;
    }
    state.counters["avg_ms"] = total / (double)(frames ? frames : 1);
    state.counters["worst_ms"] = worst;
    state.counters["interval"] = (double)psx_rewind_interval();
    psx_rewind_init();
}
BENCHMARK(BM_CapturePerFrame)->Arg(15)->Arg(4)->UseManualTime()->Iterations(600)->Unit(benchmark::kMillisecond);

void BM_SnapshotCopyPeer(benchmark::State& state)
{
    if (!machine()) {
        state.SkipWithError("fake game did not start");
        return;
    }
    uint8_t* snap = nullptr;
    uint64_t size = 0;
    boot_state_save_buffer_raw(&g_cpu, memory_get_bios_checksum(), kEntry, &snap, &size);
    std::vector<uint8_t> dst(size);
    for (auto _ : state) {
        std::memcpy(dst.data(), snap, size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = (double)size;
    std::free(snap);
}
BENCHMARK(BM_SnapshotCopyPeer)->Unit(benchmark::kMillisecond);

// What a rewind load does at its safe point before it redispatches: the
// all-or-nothing apply of the ring's raw snapshot and the resyncs.
void BM_RewindLoad(benchmark::State& state)
{
    if (!machine()) {
        state.SkipWithError("fake game did not start");
        return;
    }
    start_rewind(1, 50);
    fake_game_run_frames(&g_cpu, 1);
    psx_rewind_note_frame();
    g_cpu.pc = kResume;
    psx_rewind_poll(&g_cpu, kResume);
    uint64_t size = 0;
    const uint8_t* snap = rbe_snap_ring_peek(psx_rewind_ring(), psx_rewind_frame(), &size);
    if (!snap) {
        state.SkipWithError("no capture");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        fake_game_run_frames(&g_cpu, 1); // the machine moves on first
        state.ResumeTiming();
        if (!boot_state_load_buffer(snap, size, memory_get_bios_checksum(), kEntry, &g_cpu))
            state.SkipWithError("load refused");
        psx_cycles_resync_after_restore(&g_cpu);
        interrupts_resync_after_restore();
        cdrom_accelerate_after_savestate();
    }
    psx_rewind_init();
}
BENCHMARK(BM_RewindLoad)->Unit(benchmark::kMillisecond);

// Filling a ring (fresh pages for every entry) and what it then holds:
// snapshot bytes plus thumbnails, against the 5 MiB per entry a ring keeps
// when every entry holds its whole write buffer.
void BM_RingMemory(benchmark::State& state)
{
    if (!machine()) {
        state.SkipWithError("fake game did not start");
        return;
    }
    const int depth = (int)state.range(0);
    for (auto _ : state) {
        start_rewind(1, depth);
        for (int i = 0; i < depth; i++) {
            psx_rewind_note_frame();
            psx_rewind_poll(&g_cpu, kResume);
        }
    }
    const double snap = (double)rbe_snap_ring_bytes(psx_rewind_ring());
    const double thumbs = (double)psx_rewind_depth() * sizeof(RewindThumb);
    state.counters["entries"] = (double)rbe_snap_ring_count(psx_rewind_ring());
    state.counters["ring_MiB"] = (snap + thumbs) / (1024.0 * 1024.0);
    state.counters["unshrunk_MiB"] = (psx_rewind_depth() * 5242880.0 + thumbs) / (1024.0 * 1024.0);
    psx_rewind_init();
}
BENCHMARK(BM_RingMemory)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

// The panel rebuilt after every selection step, with 50 thumbnails.
void BM_PanelRedraw(benchmark::State& state)
{
    if (!machine()) {
        state.SkipWithError("fake game did not start");
        return;
    }
    start_rewind(1, 50);
    for (int i = 0; i < 50; i++) {
        fake_game_run_frames(&g_cpu, 1);
        psx_rewind_note_frame();
        psx_rewind_poll(&g_cpu, kResume);
    }
    psx_rewind_toggle();
    psx_rewind_present_tick(1000);
    psx_rewind_present_tick(1200);
    int dir = -1;
    for (auto _ : state) {
        if (psx_rewind_selection() == 0)
            dir = 1;
        else if (psx_rewind_selection() == 49)
            dir = -1;
        psx_rewind_move(dir);
        void* px = nullptr;
        int32_t w = 0, h = 0;
        psx_rewind_overlay_image(&px, &w, &h);
        benchmark::DoNotOptimize(px);
    }
    psx_rewind_init();
}
BENCHMARK(BM_PanelRedraw)->Unit(benchmark::kMicrosecond);

// ---- the ImGui menu ----

int get_value(void*, const DudedoRuntimeUiItem* item, int* out)
{
    *out = item->kind == DUDEDO_RUNTIME_UI_RANGE ? item->min : 0;
    return 1;
}
int set_value(void*, const DudedoRuntimeUiItem*, int) { return 1; }

void BM_ImguiMenuFrame(benchmark::State& state)
{
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = state.range(0) ? ImVec2(1920, 1080) : ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* px = nullptr;
    int tw = 0, th = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &tw, &th);
    DudedoRuntimeUiStandardDesc d;
    std::memset(&d, 0, sizeof d);
    d.title = "Runtime settings";
    d.get_value = get_value;
    d.set_value = set_value;
    d.feature_bits = 0x1FFFF;
    d.system_id = "PS1";
    d.layout_flags = (uint32_t)state.range(0);
    DudedoRuntimeUi* ui = dudedo_runtime_ui_create_standard(&d);
    dudedo_runtime_ui_open(ui);
    dudedo_runtime_ui_enter_section(ui, 1); // Graphics: the most rows
    io.MousePos = ImVec2(700, 300);
    for (auto _ : state) {
        ImGui::NewFrame();
        dudedo_runtime_ui_render_imgui(ui);
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData());
    }
    state.counters["vertices"] = (double)ImGui::GetDrawData()->TotalVtxCount;
    dudedo_runtime_ui_destroy(ui);
    ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_ImguiMenuFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
