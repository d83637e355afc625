// Host frames presented through the OpenGL renderer on Mesa, in an X server
// the test starts itself: the direct VRAM path and the CPU route give the
// software presenter's pictures (its golden screenshots), the front end
// starts OpenGL with its bezel, and frame blending owns the pacing except
// while fast forward runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "captured_output.h"
#include "diagnostics/fntrace.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "host/front_end.h"
#include "host/frame_pacing.h"
#include "host/host_frame.h"
#include "host/host_time.h"
#include "host/mod_present.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"
#include "host/present_ring.h"
#include "host/present_sw.h"
#include "machine/latency_ring.h"
#include "overlays/host_osd.h"
#include "platform/sdl_core.h"
#include "golden_picture.h"
#include "png_writer.h"
#include "present_test_util.h"
#include "renderers/gpu_gl_renderer.h"
#include "test_files.h"
#include "test_window.h"
#include "xvfb_server.h"

namespace {

// The pointer exists only so that the registration runs during static initialization, before any
// test starts. GoogleTest owns the environment and deletes it.
testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

// The OpenGL renderer presenting in a hidden window of w x h pixels.
class GlWindow {
public:
    GlWindow(int w, int h)
    {
        // An empty string means the X server is up; otherwise it holds the reason. A constructor
        // cannot use the fatal ASSERT macros, so failures are recorded with EXPECT and each test
        // has to check ok() before it goes on.
        const std::string why = kvtest::XvfbEnvironment::ensure();
        EXPECT_EQ(why, "");
        std::string err;
        window_ = kvtest::open_test_window(true, w, h, &err);
        EXPECT_NE(window_, nullptr) << err;
        // The host frame code reaches its window through this global, so it is set before the
        // renderer starts and cleared again before the window is closed.
        sdl_window = window_;
        kvtest::CapturedStdout captured_out;
        gr_set_backend(GR_BACKEND_OPENGL);
        gpu_init();
        // Without a window the context is not attempted, and ok_ stays false.
        ok_ = window_ && gl_renderer_init_context(window_) == 1;
        (void)captured_out.text();
        EXPECT_TRUE(ok_);
        g_gl_active = ok_;
        // 1 selects the direct VRAM path. A test that wants the CPU route has to clear it after
        // constructing this object.
        g_gl_fbo_present = 1;
    }
    ~GlWindow()
    {
        // The renderer shuts down while its window still exists; only then does the backend go
        // back to software and the window close. The flags and the backend are process-wide, so a
        // later test would otherwise inherit them.
        gl_renderer_shutdown();
        g_gl_active = false;
        kvtest::CapturedStdout captured_out;
        gr_set_backend(GR_BACKEND_SOFTWARE);
        (void)captured_out.text();
        sdl_window = nullptr;
        if (window_)
            kvtest::close_test_window(window_);
    }
    bool ok() const { return ok_; }

private:
    SDL_Window* window_ = nullptr;
    bool ok_ = false;
};

// One golden picture and the setup that must reproduce it. The name is also the key under which
// expect_golden looks the picture up, so renaming a case breaks the match.
struct Case {
    const char* name;
    int win_w, win_h;
    int32_t num, den;
    kvh::Display display;
    int scene_w, scene_h;
};

std::vector<Case> golden_cases()
{
    kvh::Display d320, lines224, d24, shifted;
    lines224.y1 = 24;
    lines224.y2 = 248;
    // Bit 0x10 is the one golden_frames tests to recognize a 24-bit picture.
    d24.mode = 0x11;
    shifted = d24;
    shifted.y1 = 20;
    shifted.y2 = 260;
    // The window sizes force the bars: a 4:3 picture 480 high is 640 wide, which leaves 213 of 853
    // columns, and one 640 wide is 480 high, which leaves 120 of 600 rows.
    return {{"pillarbox_16x9", 853, 480, 16, 9, d320, 320, 240},
            {"letterbox_4x3_in_tall_window", 640, 600, 4, 3, d320, 320, 240},
            {"lines224_drawn_448_tall", 640, 480, 4, 3, lines224, 320, 224},
            {"depth24_trailing_margin", 640, 480, 4, 3, d24, 320, 240},
            {"depth24_y_offset_shift", 640, 480, 4, 3, shifted, 320, 240}};
}

// One host frame with a screenshot; the shot's path.
std::string frame_with_shot(const std::string& dir, const std::string& name)
{
    // The request only arms the shot; the next host frame takes it. The sequence number is read
    // before that frame, so a rise of exactly one proves that this frame wrote one picture. EXPECT
    // is used throughout because a function that returns a value cannot use ASSERT.
    EXPECT_EQ(present_shot_request((dir + "/" + name + ".png").c_str()), 1);
    const uint32_t seq = present_shot_seq();
    sdl_vblank_present();
    EXPECT_EQ(present_shot_seq(), seq + 1) << name;
    EXPECT_EQ(present_shot_ok(), 1u) << name;
    return dir + "/" + name + ".png";
}

// Runs each case in a window of its own, compares the screenshot with the golden picture and then
// checks which route the renderer reports. The route check matters because both routes should give
// the same picture, so the picture alone could not reveal a wrong one.
void golden_frames(bool direct)
{
    const std::string dir = kvtest::make_temp_dir("gl_golden");
    for (const Case& c : golden_cases()) {
        // A 224-line display shown straight from VRAM fills the 4:3 box at a
        // scale of 480/224; only the CPU route letterboxes it to whole pixels.
        if (direct && c.display.y2 - c.display.y1 < 240)
            continue;
        SCOPED_TRACE(std::string(direct ? "direct " : "CPU route ") + c.name);
        kvh::quiet_presentation();
        g_video_aspect_num = c.num;
        g_video_aspect_den = c.den;
        // The ratio is kept twice, in the globals and in the renderer, and both have to agree
        // before the frame is shown.
        gl_renderer_set_display_aspect(c.num, c.den);
        g_ws_engaged = false;
        GlWindow gl(c.win_w, c.win_h);
        ASSERT_TRUE(gl.ok());
        // Has to follow the GlWindow constructor, which sets the flag to 1.
        g_gl_fbo_present = direct ? 1 : 0;
        kvh::gpu_display(c.display);
        kvh::draw_test_scene(c.scene_w, c.scene_h);
        // A 24-bit picture is shown from the CPU VRAM, where a movie's
        // transfers put it; here it was drawn, so it is read back first.
        if (c.display.mode & 0x10)
            gl_renderer_sync_cpu();
        // The total before the frame is also the index of the next event: with 7 presents so far,
        // this frame's present is event 7.
        const uint64_t first = gl_renderer_pres_total();
        kvh::expect_golden(c.name, frame_with_shot(dir, std::string("gl_") + c.name));
        GlPresEvent e{};
        ASSERT_EQ(gl_renderer_pres_get(first, &e), 1);
        // A 24-bit picture takes the CPU path even when direct presentation is on, so only the
        // 15-bit cases of the direct run expect the VRAM path.
        EXPECT_EQ(e.path, direct && !(c.display.mode & 0x10) ? GL_PRES_VRAM : GL_PRES_CPU);
    }
    kvtest::remove_tree(dir);
    // The aspect outlives the window, so 4:3 is put back for the tests that follow.
    gl_renderer_set_display_aspect(4, 3);
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
}

} // namespace

TEST(FrameGl, DirectPresentsGiveTheSoftwarePresentersPictures) { golden_frames(true); }

TEST(FrameGl, CpuRouteGivesTheSoftwarePresentersPictures) { golden_frames(false); }

TEST(FrameGl, DisabledDisplayPresentsOneBlackFrame)
{
    kvh::quiet_presentation();
    GlWindow gl(320, 240);
    ASSERT_TRUE(gl.ok());
    kvh::Display d;
    d.enabled = false;
    kvh::gpu_display(d);
    // The scene is drawn although the display is off, so the black picture comes from the disabled
    // display and not from empty VRAM.
    kvh::draw_test_scene(320, 240);
    const std::string dir = kvtest::make_temp_dir("gl_blank");
    int w = 0, h = 0;
    const std::vector<uint32_t> px = kvtest::load_png_argb(frame_with_shot(dir, "blank"), &w, &h);
    ASSERT_EQ(px.size(), (size_t)320 * 240);
    for (uint32_t p : px)
        ASSERT_EQ(p, 0xFF000000u);
    // Taken after the first blank frame. The two frames below must leave it unchanged, which makes
    // total - 1 the index of that one blank present.
    const uint64_t total = gl_renderer_pres_total();
    sdl_vblank_present();
    sdl_vblank_present();
    EXPECT_EQ(gl_renderer_pres_total(), total) << "further blank frames present nothing";
    GlPresEvent e{};
    ASSERT_EQ(gl_renderer_pres_get(total - 1, &e), 1);
    EXPECT_EQ(e.path, GL_PRES_BLANK);
    kvtest::remove_tree(dir);
}

namespace {

uint64_t g_fake_us = 0;
// Each read moves time on by a microsecond, so a loop that polls the counter until a deadline
// still ends although no real time is involved.
uint64_t fake_counter() { return g_fake_us++; }
void fake_sleep(uint64_t us) { g_fake_us += us; }

// Only the last output of the diagnostics call is wanted; the others are passed as null. Tests
// compare this running count before and after a change of state.
uint64_t blended_presents()
{
    uint64_t n = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &n);
    return n;
}

} // namespace

TEST(FrameGl, BlendingOwnsThePacingButNotWhileFastForwardRuns)
{
    kvh::quiet_presentation();
    // One frame period is 16.683 ms, the source of the 16683 microseconds in the bound further
    // down.
    g_frame_period_ms = 1000.0 / 59.94;
    g_frame_interpolation = 1;
    GlWindow gl(320, 240);
    ASSERT_TRUE(gl.ok());
    g_fake_us = 5'000'000;
    platform_sdl_override_performance_counter(fake_counter, 1'000'000);
    host_time_override_sleep(fake_sleep);
    kvtest::CapturedStdout captured_out;
    // A 60 Hz display and 30 frames a second give two presents for each frame, so the three frames
    // below make six.
    gl_renderer_set_interpolation(1, 60.0, 0.0, 30.0, 0);
    (void)captured_out.text();
    kvh::gpu_display(kvh::Display());
    kvh::draw_test_scene(320, 240);
    // A gameplay frame: native 4:3 frames are never blended.
    g_ws_engaged = true;
    gpu_ws_test_set_present_native_43(0);
    gl_renderer_set_interpolation_suspended(0);
    // Cleared so that a nonzero deadline later on can only mean that the frame pacer has run.
    s_frame_pacer.next_deadline = 0;
    host_frame_test_set_turbo_held(0);

    for (int i = 0; i < 3; i++)
        sdl_vblank_present();
    EXPECT_EQ(blended_presents(), 6u) << "two blended presents per 30 frames/s frame at 60";
    EXPECT_EQ(s_frame_pacer.next_deadline, 0u) << "the presenter paced, not the frame pacer";

    // Fast forward (4x): blending is suspended, so the frames shown are not
    // held for a whole frame interval each; the frame pacer takes over.
    host_frame_test_set_turbo_held(1);
    // Fake time passes only through counter reads and fake sleeps, so the difference from here is
    // the time the eight frames waited, whatever the speed of the machine.
    const uint64_t t0 = g_fake_us;
    for (int i = 0; i < 8; i++)
        sdl_vblank_present();
    EXPECT_EQ(blended_presents(), 6u);
    int32_t suspended = 0;
    gl_renderer_interpolation_diag(nullptr, &suspended, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(suspended, 1);
    // Eight frames in real time would be 133464 microseconds. The bound is half of that, 66732,
    // and a speed of 4x needs about 33366, which leaves room for the ticks added by counter reads.
    EXPECT_LT(g_fake_us - t0, 8u * 16683u / 2u) << "eight frames in well under half their real time";
    EXPECT_NE(s_frame_pacer.next_deadline, 0u);

    // Released: the next shown frame blends again.
    host_frame_test_set_turbo_held(0);
    // Two frames are run and only a rise above 6 is required, because not every frame need be
    // shown right after the release.
    sdl_vblank_present();
    sdl_vblank_present();
    EXPECT_GT(blended_presents(), 6u);

    // The overrides are process-wide: -1 ends the forced Turbo and 4:3 states, and the null
    // functions below end the fake clock and sleep.
    host_frame_test_set_turbo_held(-1);
    gpu_ws_test_set_present_native_43(-1);
    kvtest::CapturedStdout captured_out2;
    gl_renderer_set_interpolation(0, 60.0, 0.0, 0.0, 0);
    (void)captured_out2.text();
    platform_sdl_override_performance_counter(nullptr, 0);
    host_time_override_sleep(nullptr);
    g_frame_interpolation = 0;
}

TEST(FrameGl, LatencyStampsAroundPacingAndTheSwap)
{
    kvh::quiet_presentation();
    GlWindow gl(320, 240);
    ASSERT_TRUE(gl.ok());
    kvh::gpu_display(kvh::Display());
    kvh::draw_test_scene(320, 240);
    gl_renderer_invalidate_present();
    sdl_vblank_present();
    kvh::LatencyStamps st;
    // The helper can fail fatally inside, which would leave only the helper; the wrapper makes
    // this test stop as well, before it compares values that were never filled in.
    ASSERT_NO_FATAL_FAILURE(st = kvh::newest_latency_stamps());
    const double input = st.input, paced = st.paced, begin = st.begin, end = st.end;
    const std::string& json = st.json;
    // The pad is sampled again after pacing (the input stamp moves up to
    // it); both come before the swap.
    EXPECT_NE(paced, -1.0) << "stamped";
    // Together with the two checks below this fixes the order paced, input, begin, end. Equal
    // stamps are allowed, since neighbouring steps may fall on the same clock value.
    EXPECT_GE(input, paced);
    EXPECT_GE(begin, input);
    EXPECT_GE(end, begin);
}

TEST(FrameGl, FrontEndStartsOpenGlWithTheBezel)
{
    const kvh::ProgramFolder program;
    ASSERT_EQ(kvtest::XvfbEnvironment::ensure(), "");
    // Set before the front end starts SDL: video has to go to the X server started for the tests,
    // and the dummy audio driver needs no sound device.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::string dir = kvtest::make_temp_dir("gl_front");
    // Eight opaque green pixels, four wide and two high, which is the 4x2 expected in the log line
    // below.
    const std::vector<uint32_t> art(4 * 2, 0xFF00FF00u);
    ASSERT_TRUE(png_write_argb((dir + "/bezel.png").c_str(), art.data(), 4, 2));
    // The reset comes first so that the values assigned below are the ones the front end starts
    // with.
    module_settings_reset();
    g_video_renderer = 1;
    g_video_win_w = 640;
    g_frame_interpolation = 0;
    g_bezel_path = dir + "/bezel.png";
    kvtest::CapturedStdout captured_out;
    gr_set_backend(GR_BACKEND_OPENGL);  // as boot selects it
    gpu_init();
    const int32_t rc = front_end_start("kestrovan", "Kestrovan test");
    const std::string out = captured_out.text();
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(g_gl_active) << out;
    EXPECT_EQ(gr_backend(), GR_BACKEND_OPENGL);
    EXPECT_EQ(gl_renderer_has_bezel(), 1) << out;
    EXPECT_NE(out.find("kestrovan: bezel artwork 4x2 from " + dir + "/bezel.png\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kestrovan: GL temporal frame blending disabled"), std::string::npos) << out;
    char json[256];
    latency_ring_summary_json(json, sizeof json, 1);
    EXPECT_NE(std::string(json).find("\"backend\":\"opengl\""), std::string::npos) << json;
    EXPECT_NE(sdl_pixel_buf, nullptr) << "the staging buffer for CPU-built frames";
    // As the exit path does: a device left open keeps later starts of this
    // process from opening audio.
    front_end_close_audio();
    front_end_release();
    EXPECT_FALSE(g_gl_active);

    // Artwork that cannot be read is reported and the run goes on.
    g_bezel_path = dir + "/missing.png";
    kvtest::CapturedStdout captured_out2;
    gr_set_backend(GR_BACKEND_OPENGL);
    ASSERT_EQ(front_end_start("kestrovan", "Kestrovan test"), 0);
    const std::string out2 = captured_out2.text();
    EXPECT_NE(out2.find("kestrovan: bezel artwork not loaded: " + dir + "/missing.png\n"), std::string::npos);
    // Also shows that the artwork of the first start did not survive its release.
    EXPECT_EQ(gl_renderer_has_bezel(), 0);
    front_end_close_audio();
    front_end_release();
    g_bezel_path.clear();
    kvtest::CapturedStdout captured_out3;
    gr_set_backend(GR_BACKEND_SOFTWARE);
    (void)captured_out3.text();
    module_settings_reset();
    kvtest::remove_tree(dir);
}

TEST(FrameGl, FpsReadoutNamesTheDisplayRateWhileBlending)
{
    kvh::quiet_presentation();
    GlWindow gl(320, 240);
    ASSERT_TRUE(gl.ok());
    g_fake_us = 5'000'000;
    platform_sdl_override_performance_counter(fake_counter, 1'000'000);
    host_time_override_sleep(fake_sleep);
    kvh::gpu_display(kvh::Display());
    kvh::draw_test_scene(320, 240);
    setenv("PSX_FPS_TELEMETRY", "1", 1);
    // -1 makes the next frame read the environment variable again; otherwise an answer cached by
    // an earlier test would stand.
    s_fps_telemetry_enabled = -1;
    SDL_SetWindowTitle(sdl_window, "Game");
    g_frame_interpolation = 1;
    g_host_refresh_hz = 120.0;
    // With blending on, a frame rate of 0 falls back to the host's 120 Hz and 90 is named as it
    // is. With blending off the display rate is left out, even though 90 is still set.
    const struct {
        int32_t interpolation, fps;
        const char* title_end;
        const char* status_end;
    } cases[] = {
        {1, 0, " | Display 120 fps]", " | Display 120 FPS"},
        {1, 90, " | Display 90 fps]", " | Display 90 FPS"},
        {0, 90, " fps]", " FPS"},
    };
    kvtest::CapturedStderr captured_err;
    sdl_vblank_present();  // marks
    for (const auto& c : cases) {
        g_frame_interpolation = c.interpolation;
        g_frame_interpolation_fps = c.fps;
        // Two seconds, well past the one second the readout waits for, so each case gets a newly
        // built title.
        g_fake_us += 2'000'000;
        sdl_vblank_present();
        const std::string title = SDL_GetWindowTitle(sdl_window);
        const std::string status = host_osd_status();
        EXPECT_EQ(title.rfind("Game  [Guest ", 0), 0u) << title;
        // An ends-with test: the last place where the text occurs has to lie exactly its own
        // length before the end.
        EXPECT_EQ(title.size() - title.rfind(c.title_end), std::string(c.title_end).size()) << title;
        EXPECT_EQ(status.size() - status.rfind(c.status_end), std::string(c.status_end).size()) << status;
        // Both sides are truth values, so the display rate must appear with blending on and must
        // be absent with it off.
        EXPECT_EQ(c.interpolation == 0, title.find("Display") == std::string::npos) << title;
    }
    (void)captured_err.text();
    // The variable and the cached switch are cleared together, so later tests in this process
    // start without the readout.
    unsetenv("PSX_FPS_TELEMETRY");
    s_fps_telemetry_enabled = -1;
    g_frame_interpolation = 0;
    g_frame_interpolation_fps = 0;
    g_host_refresh_hz = 0.0;
    platform_sdl_override_performance_counter(nullptr, 0);
    host_time_override_sleep(nullptr);
}
