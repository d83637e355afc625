// The netplay frame glue against a scripted facade on fake ticks: the
// link, admission and load stalls, the waiting lines, Escape and the way a
// session ends, the desync line, held presents at the frame period, the
// local-viewport aspect, and both branches of the software GPU switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "captured_output.h"
#include "diagnostics/crash_trace.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/netplay_glue.h"
#include "host/present_cadence.h"
#include "host/present_sw.h"
#include "host/start_options.h"
#include "machine/latency_ring.h"
#include "machine/scheduler.h"
#include "platform/sdl_render.h"
#include "present_test_util.h"
#include "renderers/gpu_gl_renderer.h"
#include "test_files.h"
#include "test_window.h"
#include "xvfb_server.h"

namespace {

// Runs the glue's admission barrier against a table of stubs that read and change one global
// script, so a test sets a few script fields, runs the barrier and compares printed text, counters
// and clock. Fake time moves when the delay or wait stub is called or a test advances it, so
// limits of many seconds end quickly and can be checked to the millisecond. The fixture puts
// script, glue and global flags back around each test, because they outlive it. The later tests
// leave the barrier alone and check presentation.
testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

// What the scripted library answers; every pass of the barrier waits 100
// fake milliseconds in wait_recv.
struct Script {
    uint32_t now = 5000;
    bool running = false;
    bool load_barrier = false;
    int32_t admit_after = -1; // passes until admission, -1 never
    int32_t desync_passes = 0;
    // Counts calls of poll_admit, not turns of the barrier's loop: a turn that reports a desync
    // does not get that far.
    int32_t passes = 0;
    int32_t shutdowns = 0, soft_exits = 0, staged = 0;
    bool active = true;
};
Script g_s;

uint32_t s_ticks(void) { return g_s.now; }
void s_delay(uint32_t ms) { g_s.now += ms; }
int32_t s_active(void) { return g_s.active; }
int32_t s_running(void) { return g_s.running; }
void s_nothing(void) {}
int32_t s_zero(void) { return 0; }
int32_t s_disconnected(uint32_t) { return 0; }
uint32_t s_liveness(void) { return 5000; }
int32_t s_load(void) { return g_s.load_barrier; }
void s_wait_info(char* buf, size_t size, int32_t* frame, int32_t* lead)
{
    std::snprintf(buf, size, "%s", "peer");
    *frame = 77;
    *lead = -2;
}
// The three values are written even when the answer is 0, so the caller has to go by the return
// value. Each call uses up one of desync_passes, so 3 gives three desync answers and then none.
int32_t s_desync(uint32_t* frame, uint32_t* local, uint32_t* remote)
{
    *frame = 12;
    *local = 0xFFEF;
    *remote = 0xFFFF;
    if (g_s.desync_passes > 0) {
        g_s.desync_passes--;
        return 1;
    }
    return 0;
}
int32_t s_needs_sample(void) { return 1; }
void s_stage(int32_t, const NetplayPadSample* p)
{
    EXPECT_EQ(p->valid, 1);
    g_s.staged++;
}
int32_t s_poll_admit(void)
{
    g_s.passes++;
    // With admit_after at 5 the first five polls refuse and the sixth admits, which makes five
    // waits.
    return g_s.admit_after >= 0 && g_s.passes > g_s.admit_after;
}
// The asked-for timeout is ignored: fixed steps of 100 make limits such as 20000 and 90000 fall
// exactly on a pass.
void s_wait_recv(uint32_t) { g_s.now += 100; }
void s_shutdown(void) { g_s.shutdowns++; }
void s_soft_exit(void) { g_s.soft_exits++; }

// The entries go by position, so a member added to or moved in NetplayGlueFacade needs the same
// change here. Many stubs share a signature, and the compiler accepts two of those swapped.
const NetplayGlueFacade kScripted = {
    s_ticks,      s_delay,   s_active,       s_running,     s_nothing, s_nothing, s_disconnected,
    s_liveness,   s_zero,    s_load,         s_wait_info,   s_desync,  s_needs_sample,
    s_zero,       s_zero,    s_zero,         s_zero,        s_zero,    s_stage,   s_poll_admit,
    s_nothing,    s_nothing, s_wait_recv,    s_shutdown,    s_soft_exit,
};

class NetplayGlue : public testing::Test {
protected:
    // Also called by hand in the middle of a test to begin a second run, so it must not rely on a
    // TearDown before it.
    void SetUp() override
    {
        g_s = Script{};
        // Earlier tests may leave the GPU in PAL or at another scale.
        gpu_init();
        present_cadence_reset_for_boot();
        netplay_glue_reset();
        netplay_glue_set_facade(&kScripted);
        g_netplay_from_lobby = 0;
        g_headless = 1;
        psx_clear_return_to_lobby();
    }
    void TearDown() override
    {
        netplay_glue_set_facade(nullptr);
        netplay_glue_reset();
        g_netplay_from_lobby = 0;
        g_headless = 0;
        psx_clear_return_to_lobby();
        unsetenv("PSX_NETPLAY_TIMING");
    }
    // Runs the barrier; its standard output and error.
    void admit(std::string* out, std::string* err, int32_t injected = -1)
    {
        kvtest::CapturedStdout captured_out;
        kvtest::CapturedStderr captured_err;
        netplay_barrier_admit(injected);
        *out = captured_out.text();
        *err = captured_err.text();
    }
};

} // namespace

// Neither running nor admitted, the barrier goes round until the link limit: 900 waits of 100 ms
// make the 90000 checked below.
TEST_F(NetplayGlue, NinetySecondsOfLinkingEndTheGameWithTheLinkStall)
{
    g_netplay_from_lobby = 1;
    std::string out, err;
    const uint32_t t0 = g_s.now;
    admit(&out, &err);
    EXPECT_EQ(g_s.now - t0, 90000u);
    EXPECT_NE(err.find("kestrovan: netplay link stall timeout sim=77 stall=peer lead=-2 \xE2\x80\x94 returning to "
                       "lobby\n"),
              std::string::npos)
        << err;
    EXPECT_NE(out.find("kestrovan: netplay ended (netplay_link_stall) \xE2\x80\x94 returning to lobby\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(psx_return_to_lobby_requested(), 1);
    EXPECT_EQ(g_s.shutdowns, 1);
    EXPECT_EQ(g_s.soft_exits, 0);
    // A waiting line every 2 s, not more often: at 2, 4, ... 88 s.
    EXPECT_EQ(kvtest::count_of(err, "kestrovan: netplay admit waiting"), 44u) << err;
    EXPECT_NE(err.find("kestrovan: netplay admit waiting sim=77 stall=peer lead=-2 (2000ms, linking)\n"),
              std::string::npos);
    EXPECT_GT(g_s.staged, 0);
}

TEST_F(NetplayGlue, TwentySecondsWaitingWhileRunningEndTheGameWithTheAdmitStall)
{
    g_s.running = true;
    std::string out, err;
    const uint32_t t0 = g_s.now;
    admit(&out, &err);
    EXPECT_EQ(g_s.now - t0, 20000u);
    EXPECT_NE(err.find("kestrovan: netplay admit stall timeout sim=77"), std::string::npos) << err;
    // Waiting lines come at 2, 4, ... 18 s; at 20 s the timeout line takes the place of a tenth.
    EXPECT_EQ(kvtest::count_of(err, "kestrovan: netplay admit waiting"), 9u) << err;
    EXPECT_NE(err.find("(2000ms)\n"), std::string::npos) << "no linking suffix while running";
    // Not from the lobby: the process would end.
    EXPECT_EQ(g_s.soft_exits, 1);
    EXPECT_EQ(psx_return_to_lobby_requested(), 0);
    EXPECT_EQ(out.find("returning to lobby"), std::string::npos) << out;

    // The state barrier has its own limit and line.
    SetUp();
    // SetUp has also put running back to false, so load_barrier picks this line and not the admit
    // stall tested above.
    g_s.load_barrier = true;
    admit(&out, &err);
    EXPECT_NE(err.find("kestrovan: netplay state barrier timeout"), std::string::npos) << err;
}

// Three desync passes of 16 ms and five waits of 100 ms make 548 ms; the sixth poll admits. The
// line stands once in the output although the desync was reported three times.
TEST_F(NetplayGlue, AdmissionReturnsAndTheDesyncLineIsPrintedOnce)
{
    g_s.admit_after = 5;
    g_s.desync_passes = 3;
    std::string out, err;
    const uint32_t t0 = g_s.now;
    admit(&out, &err);
    EXPECT_EQ(kvtest::count_of(out, "kestrovan: netplay INPUT desync tick=12 local=0000ffef remote=0000ffff "
                                    "\xE2\x80\x94 stalled\n"),
              1u)
        << out;
    EXPECT_EQ(g_s.now - t0, 3u * 16u + 5u * 100u) << "16 ms per desync pass, the wait per other pass";
    EXPECT_EQ(g_s.shutdowns, 0);
    // The next admission prints it again.
    g_s.passes = 0;
    // The first run left passes at 6, past admit_after, so without the return to 0 the second run
    // would be admitted at its first poll. The text compared is that of the second run alone: a
    // count of 1 shows that the printed-once mark does not last from one admission to the next.
    g_s.desync_passes = 1;
    admit(&out, &err);
    EXPECT_EQ(kvtest::count_of(out, "INPUT desync"), 1u);
}

TEST_F(NetplayGlue, EscapeEndsTheGameAndReturnsToTheLobbyWhenStartedThere)
{
    kvh::sdl_start(320, 240, "dummy");
    g_headless = 0;
    for (int lobby = 0; lobby <= 1; lobby++) {
        SCOPED_TRACE(lobby);
        g_s = Script{};
        g_s.running = true;
        g_netplay_from_lobby = lobby;
        psx_clear_return_to_lobby();
        SDL_Event e{};
        e.type = SDL_EVENT_KEY_DOWN;
        e.key.key = SDLK_ESCAPE;
        e.key.down = true;
        // The key waits in SDL's queue before the barrier starts, so an early pass finds it and no
        // stall limit is reached.
        ASSERT_TRUE(SDL_PushEvent(&e));
        std::string out, err;
        admit(&out, &err);
        EXPECT_EQ(g_s.shutdowns, 1);
        EXPECT_LT(g_s.now, 6000u) << "ended at once";
        EXPECT_EQ(g_s.soft_exits, lobby ? 0 : 1);
        EXPECT_EQ(psx_return_to_lobby_requested(), lobby);
        EXPECT_EQ(out.find("kestrovan: netplay ended (netplay_barrier_escape) \xE2\x80\x94 returning to lobby\n") !=
                      std::string::npos,
                  lobby == 1)
            << out;
    }
    g_headless = 1;
    kvh::sdl_stop();
}

// The gap follows the frame period but is held between 8 and 33 ms: 50.0 gives 33, 5.0 gives 8,
// and 16.7 gives 17 on a clock of whole milliseconds.
TEST_F(NetplayGlue, HeldPresentsRepeatAtTheFramePeriodWithinEightTo33Ms)
{
    setenv("PSX_NETPLAY_TIMING", "1", 1);
    kvh::sdl_start(320, 240, "dummy");
    ASSERT_EQ(ensure_sw_sdl_present(), 0);
    std::vector<uint32_t> frame(320 * 240, 0xFF336699u);
    // A picture has to be presented once before it can be held; without a valid hold the ticks
    // below would have nothing to repeat.
    present_sw_image(frame.data(), 320, 240, 240, false, false);
    ASSERT_TRUE(s_sw_hold_valid);
    const double saved = g_frame_period_ms;
    struct Case {
        double period;
        int32_t gap;
    };
    for (const Case c : {Case{50.0, 33}, Case{5.0, 8}, Case{16.7, 17}}) {
        SCOPED_TRACE(c.period);
        // Gaps measured at the previous period must be gone, since every gap read back is compared
        // with this case's value.
        netplay_glue_reset();
        g_frame_period_ms = c.period;
        // One tick per fake millisecond: 200 of them hold about six presents at 33 ms and about 25
        // at 8 ms, so there are more than 3 gaps and 128 places are enough.
        for (int i = 0; i < 200; i++, g_s.now++)
            netplay_hold_last_present_tick();
        int32_t gaps[128];
        const int32_t n = netplay_present_gaps(gaps, 128);
        ASSERT_GT(n, 3);
        for (int32_t i = 0; i < n; i++)
            ASSERT_EQ(gaps[i], c.gap) << i;
    }
    g_frame_period_ms = saved;
    kvh::sdl_stop();
}

TEST_F(NetplayGlue, LocalViewportAspects)
{
    module_settings_reset();
    g_netplay_local_viewport = 1;
    struct Case {
        int32_t aspect;
        int32_t num, den;
        bool adaptive;
        const char* line;
    };
    const Case cases[] = {
        {1, 16, 9, false, "kestrovan: mod selected fixed display aspect 16:9\n"},
        {2, 21, 9, false, "kestrovan: mod selected fixed display aspect 21:9\n"},
        {3, 16, 9, true, "kestrovan: mod selected adaptive display aspect (initial 16:9, range 4:3 through 21:9)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aspect);
        g_netplay_local_viewport_aspect = c.aspect;
        // Each case starts from 4:3, which none of them expects, so the checked aspect must come
        // from the call and not from the case before.
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
        g_ws_adaptive_view = false;
        kvtest::CapturedStdout captured_out;
        apply_netplay_local_viewport_aspect(1);
        const std::string out = captured_out.text();
        EXPECT_EQ(g_video_aspect_num, c.num);
        EXPECT_EQ(g_video_aspect_den, c.den);
        EXPECT_EQ(g_ws_adaptive_view, c.adaptive);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    // Not asked for: the local viewport goes off and the aspect stays.
    apply_netplay_local_viewport_aspect(0);
    EXPECT_EQ(g_video_aspect_num, 16);
    module_settings_reset();
}

TEST_F(NetplayGlue, SoftwareGpuSwitchWithoutOpenGl)
{
    // No window: the software present path cannot be made; the switch
    // says so and stays open for the next call.
    kvtest::CapturedStderr captured_err;
    kvtest::CapturedStdout captured_out;
    psx_frontend_netplay_force_sw_gpu();
    std::string err = captured_err.text();
    (void)captured_out.text();
    EXPECT_NE(err.find("kestrovan: netplay SW GPU forced but present path failed (expect black/empty window "
                       "\xE2\x80\x94 will retry)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(netplay_presentation_locked(), 0);

    kvh::sdl_start(320, 240, "dummy");
    // A scale of 3 is asked for, so the 1 checked below has to come from the switch.
    g_video_scale = 3;
    kvtest::CapturedStderr captured_err2;
    kvtest::CapturedStdout captured_out2;
    psx_frontend_netplay_force_sw_gpu();
    err = captured_err2.text();
    (void)captured_out2.text();
    EXPECT_NE(err.find("kestrovan: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n"), std::string::npos)
        << err;
    EXPECT_EQ(netplay_presentation_locked(), 1);
    EXPECT_EQ(gr_backend(), GR_BACKEND_SOFTWARE);
    EXPECT_EQ(gr_scale(), 1);
    char json[256];
    latency_ring_summary_json(json, sizeof json, 1);
    EXPECT_NE(std::string(json).find("\"backend\":\"software\""), std::string::npos) << json;
    // A second request only keeps the scale at 1.
    gr_set_scale(2);
    psx_frontend_netplay_force_sw_gpu();
    EXPECT_EQ(gr_scale(), 1);
    kvh::sdl_stop();
    module_settings_reset();
}

TEST_F(NetplayGlue, SoftwareGpuSwitchWithOpenGlPresentsTheDualRaster)
{
    ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
    std::string why;
    SDL_Window* win = kvtest::open_test_window(true, 320, 240, &why);
    ASSERT_NE(win, nullptr) << why;
    sdl_window = win;
    kvtest::CapturedStdout captured_out;
    gr_set_backend(GR_BACKEND_OPENGL);
    gpu_init();
    if (gl_renderer_init_context(win) != 1) {
        // FAIL leaves the test at once, so the window is closed and sdl_window cleared before it.
        const std::string out = captured_out.text();
        sdl_window = nullptr;
        kvtest::close_test_window(win);
        FAIL() << "no OpenGL context: " << out;
    }
    g_gl_active = true;
    g_gl_fbo_present = 0;
    g_video_scale = 3;
    kvtest::CapturedStderr captured_err;
    psx_frontend_netplay_force_sw_gpu();
    const std::string err = captured_err.text();
    (void)captured_out.text();
    EXPECT_NE(err.find("kestrovan: netplay dual-raster (SW@1x CPU-auth + OpenGL@3x present; no FBO readback)\n"),
              std::string::npos)
        << err;
    // Unlike the branch without OpenGL, the backend stays as it was: the software raster runs at
    // 1x beside it and the picture keeps the 3x of g_video_scale.
    EXPECT_EQ(gr_backend(), GR_BACKEND_OPENGL);
    EXPECT_EQ(gl_renderer_cpu_auth_dual(), 1);
    EXPECT_EQ(g_gl_fbo_present, 1);
    EXPECT_EQ(netplay_presentation_locked(), 1);
    // The renderer goes before its window, whose OpenGL context it uses. The dual mode and the
    // backend are globals and would otherwise stay set for later tests.
    gl_renderer_shutdown();
    g_gl_active = false;
    kvtest::CapturedStdout captured_out2;
    gl_renderer_set_cpu_auth_dual(0);
    gr_set_backend(GR_BACKEND_SOFTWARE);
    (void)captured_out2.text();
    sdl_window = nullptr;
    kvtest::close_test_window(win);
    module_settings_reset();
}
