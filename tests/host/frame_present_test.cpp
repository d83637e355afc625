// Host frames run windowed on SDL's dummy video driver with the real GPU
// and the software presenter: present kinds in the ring and screenshots of
// the presented window against golden pictures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "captured_output.h"
#include "diagnostics/fntrace.h"
#include "gpu/gpu.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"
#include "host/present_ring.h"
#include "host/present_sw.h"
#include "machine/latency_ring.h"
#include "platform/sanitizer.h"
#include "platform/sdl_render.h"
#include "present_test_util.h"
#include "test_files.h"

namespace {

std::vector<PresentRingEntry> ring_since(uint64_t first)
{
    std::vector<PresentRingEntry> out;
    PresentRingEntry e;
    for (uint64_t q = first; q < present_ring_total(); q++)
        if (present_ring_get(q, &e))
            out.push_back(e);
    return out;
}

// One frame presented with a screenshot request; returns the shot's path.
std::string present_with_shot(const std::string& dir, const std::string& name)
{
    EXPECT_EQ(present_shot_request((dir + "/" + name + ".png").c_str()), 1);
    const uint32_t seq = present_shot_seq();
    sdl_vblank_present();
    EXPECT_EQ(present_shot_seq(), seq + 1) << "the capture completed";
    EXPECT_EQ(present_shot_ok(), 1u);
    return dir + "/" + name + ".png";
}

struct GoldenCase {
    const char* name;
    int win_w, win_h;
    int32_t aspect_num, aspect_den;
    kvh::Display display;
    int scene_w, scene_h;
};

} // namespace

TEST(FramePresent, KindsAndWidthsAppearInThePresentRing)
{
    fntrace_set_game_range(0, 0); // the game has not started
    kvh::quiet_presentation();
    kvh::sdl_start(640, 480);
    kvh::Display d;
    d.enabled = false;
    kvh::gpu_display(d);
    g_ws_engaged = false;
    present_ring_publish(); // an entry an earlier test left unpublished
    const uint64_t first = present_ring_total();
    for (int i = 0; i < 3; i++)
        sdl_vblank_present();
    gpu_write_gp1(0x03000000u);  // display on; the game has not started
    kvh::draw_test_scene(320, 240);
    sdl_vblank_present();
    fntrace_mark_game_started(nullptr);  // engages the projection (4:3: canonical)
    sdl_vblank_present();
    sdl_vblank_present();
    const auto r = ring_since(first);
    ASSERT_EQ(r.size(), 6u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r[i].kind, PRESENT_KIND_BLANK);
        EXPECT_EQ(r[i].present_width, 0);
    }
    EXPECT_EQ(r[3].kind, PRESENT_KIND_NATIVE43);
    EXPECT_EQ(r[3].width, 320);
    EXPECT_EQ(r[3].height, 240);
    EXPECT_EQ(r[4].kind, PRESENT_KIND_CANONICAL);
    EXPECT_EQ(r[4].present_width, 320);
    EXPECT_TRUE(g_ws_engaged);
    EXPECT_EQ(r[5].frame - r[4].frame, 1u);
    EXPECT_EQ(s_frame_count, 6u);
    kvh::sdl_stop();
}

TEST(FramePresent, DisabledDisplayPresentsOneBlackFrame)
{
    kvh::quiet_presentation();
    kvh::sdl_start(640, 480);
    kvh::Display d;
    d.enabled = false;
    kvh::gpu_display(d);
    const std::string dir = kvtest::make_temp_dir("blank_shots");
    sdl_vblank_present();
    // A second blank frame presents nothing, so a screenshot waits.
    ASSERT_EQ(present_shot_request((dir + "/later.png").c_str()), 1);
    const uint32_t seq = present_shot_seq();
    for (int i = 0; i < 3; i++)
        sdl_vblank_present();
    EXPECT_EQ(present_shot_seq(), seq);
    gpu_write_gp1(0x03000000u);
    sdl_vblank_present();
    EXPECT_EQ(present_shot_seq(), seq + 1);
    kvtest::remove_tree(dir);
    kvh::sdl_stop();
}

TEST(FramePresent, ScreenshotsMatchGoldenGeometry)
{
    kvh::Display d320;
    kvh::Display lines224;
    lines224.y1 = 24;
    lines224.y2 = 248;
    kvh::Display d24;
    d24.mode = 0x11;  // 320 wide, 24-bit
    kvh::Display shifted = d24;
    shifted.y1 = 20;
    shifted.y2 = 260;  // centred 4 lines low: the picture moves down
    const GoldenCase cases[] = {
        {"pillarbox_16x9", 853, 480, 16, 9, d320, 320, 240},
        {"letterbox_4x3_in_tall_window", 640, 600, 4, 3, d320, 320, 240},
        {"lines224_drawn_448_tall", 640, 480, 4, 3, lines224, 320, 224},
        {"depth24_trailing_margin", 640, 480, 4, 3, d24, 320, 240},
        {"depth24_y_offset_shift", 640, 480, 4, 3, shifted, 320, 240},
    };
    const std::string dir = kvtest::make_temp_dir("golden_shots");
    // Both headless SDL video drivers give the same pictures. The offscreen
    // driver loads the system's EGL stack, whose threads the leak checker
    // of the sanitizer build cannot walk at exit; that build uses dummy.
#if KV_ADDRESS_SANITIZER
    const char* const drivers[] = {"dummy"};
#else
    const char* const drivers[] = {"dummy", "offscreen"};
#endif
    for (const char* driver : drivers) {
        for (const GoldenCase& c : cases) {
            SCOPED_TRACE(std::string(driver) + " " + c.name);
            kvh::quiet_presentation();
            g_video_aspect_num = c.aspect_num;
            g_video_aspect_den = c.aspect_den;
            g_ws_engaged = false;  // before the game starts every frame is native 4:3
            kvh::sdl_start(c.win_w, c.win_h, driver);
            kvh::gpu_display(c.display);
            kvh::draw_test_scene(c.scene_w, c.scene_h);
            kvh::expect_golden(c.name, present_with_shot(dir, c.name));
            kvh::sdl_stop();
        }
    }
    kvtest::remove_tree(dir);
}

TEST(FramePresent, ScreenshotReplacesTheFileWhole)
{
    kvh::quiet_presentation();
    kvh::sdl_start(640, 480);
    kvh::gpu_display(kvh::Display());
    kvh::draw_test_scene(320, 240);
    const std::string dir = kvtest::make_temp_dir("replaced_shot");
    const std::string path = dir + "/shot.png";
    const std::string keep = dir + "/kept";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("old", f);
    std::fclose(f);
    // A second name of the old file: only a write into that file (instead
    // of a new one renamed over it) changes what it shows.
    ASSERT_EQ(link(path.c_str(), keep.c_str()), 0);
    present_with_shot(dir, "shot");
    EXPECT_EQ(kvtest::read_file(keep), "old");
    const std::string png = kvtest::read_file(path);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"kept", "shot.png"})) << "no temporary file is left";
    kvtest::remove_tree(dir);
    kvh::sdl_stop();
}

TEST(FramePresent, SoftwarePresenterStampsTheSwapAndNamesAFailedStart)
{
    kvh::quiet_presentation();
    kvh::sdl_start(640, 480);
    kvh::gpu_display(kvh::Display());
    kvh::draw_test_scene(320, 240);
    sdl_vblank_present();
    kvh::LatencyStamps st;
    ASSERT_NO_FATAL_FAILURE(st = kvh::newest_latency_stamps());
    const double input = st.input, paced = st.paced, begin = st.begin, end = st.end;
    const std::string& json = st.json;
    EXPECT_NE(begin, -1.0) << json;
    EXPECT_GE(begin, paced);
    EXPECT_GE(end, begin);

    // A window that already has a renderer gets no second one: the
    // presenter says so in the start-up words and gives up.
    present_sw_shutdown();
    SDL_Renderer* other = SDL_CreateRenderer(sdl_window, nullptr);
    ASSERT_NE(other, nullptr) << SDL_GetError();
    kvtest::CapturedStderr captured_err;
    EXPECT_NE(ensure_sw_sdl_present(), 0);
    const std::string err = captured_err.text();
    EXPECT_EQ(err.rfind("SDL_CreateRenderer failed: ", 0), 0u) << err;
    EXPECT_EQ(err.find("netplay"), std::string::npos) << err;
    SDL_DestroyRenderer(other);
    kvh::sdl_stop();
}
