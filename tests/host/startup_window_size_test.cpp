// The window size rule of the front end, with injected display bounds.
#include <gtest/gtest.h>

#include <cstdlib>

#include "captured_output.h"
#include "gpu/gpu.h"
#include "host/front_end.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "present_test_util.h"

namespace {

// One row of the size table: the width asked for (0 when there is none), the aspect as num:den,
// whether the display bounds are known, the usable width and height, and the window size expected
// from them.
struct SizeCase {
    const char* name;
    int32_t win_w, num, den, known, uw, uh;
    int32_t want_w, want_h;
};

TEST(StartupWindowSize, FollowsTheUsableBoundsAndAspect)
{
    // Fractions are dropped, and the height follows from the width already cut to a whole number.
    // In the first row 1040 * 4 / 3 gives a width of 1386, then 1386 * 3 / 4 gives 1039, one less
    // than the usable height.
    const SizeCase cases[] = {
        {"no width, 1920x1040 usable, 4:3", 0, 4, 3, 1, 1920, 1040, 1386, 1039},
        {"800 fits 1280x700", 800, 4, 3, 1, 1280, 700, 800, 600},
        {"500 is raised to 640", 500, 4, 3, 1, 1920, 1080, 640, 480},
        {"bounds unavailable, no width", 0, 4, 3, 0, 0, 0, 1280, 960},
        {"bounds unavailable, width kept", 1000, 4, 3, 0, 0, 0, 1000, 750},
        {"width wider than the display is narrowed", 3000, 4, 3, 1, 1600, 1200, 1600, 1200},
        {"height limits a 16:9 window", 1920, 16, 9, 1, 1920, 1000, 1777, 999},
        {"usable width but no height: width kept", 0, 4, 3, 1, 1600, 0, 1280, 960},
        {"no height narrows nothing", 3000, 4, 3, 1, 1600, 0, 3000, 2250},
        {"21:9 on a tall display", 0, 21, 9, 1, 1280, 1024, 1280, 548},
        {"unusable aspect counts as 4:3", 0, 0, 0, 0, 0, 0, 1280, 960},
    };
    for (const SizeCase& c : cases) {
        // No row expects -1, so an output left unwritten fails the comparison.
        int32_t w = -1, h = -1;
        front_end_window_size(c.win_w, c.num, c.den, c.known, c.uw, c.uh, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.name;
        EXPECT_EQ(h, c.want_h) << c.name;
    }
}

TEST(StartupWindowSize, WindowedWithoutAPlayersWidthIsMaximised)
{
    const kvh::ProgramFolder program; // the start writes input.ini and keybinds.ini beside the program
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const struct {
        const char* name;
        int32_t fullscreen;
        int32_t width;
        bool width_set;
        bool maximised;
    } cases[] = {
        {"windowed, no width", 0, 0, false, true},
        {"windowed, width the player set", 0, 800, true, false},
        {"fullscreen", 2, 0, false, false},
    };
    for (const auto& c : cases) {
        // The three starts share one process, so each round resets the settings, then sets its own
        // before gpu_init and front_end_start run.
        module_settings_reset();
        g_video_renderer = 0;
        g_fullscreen = c.fullscreen;
        g_video_win_w = c.width;
        g_video_win_w_explicit = c.width_set;
        gpu_init();
        kvtest::CapturedStdout captured_out;
        const int32_t rc = front_end_start("kestrovan", "Kestrovan test");
        (void)captured_out.text();
        ASSERT_EQ(rc, 0) << c.name;
        // The check is on whether maximising was asked for, not on the size the window ends up
        // with.
        EXPECT_EQ(platform_sdl_window_maximise_asked(sdl_window), c.maximised) << c.name;
        // Ends this round's front end, so the next round does not start on top of it.
        front_end_close_audio();
        front_end_release();
    }
    module_settings_reset();
}

} // namespace
