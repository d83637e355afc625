// The window size rule of the front end, with injected display bounds.
#include <gtest/gtest.h>

#include "host/front_end.h"

namespace {

struct SizeCase {
    const char* name;
    int32_t win_w, num, den, known, uw, uh;
    int32_t want_w, want_h;
};

TEST(StartupWindowSize, FollowsTheUsableBoundsAndAspect)
{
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
        int32_t w = -1, h = -1;
        front_end_window_size(c.win_w, c.num, c.den, c.known, c.uw, c.uh, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.name;
        EXPECT_EQ(h, c.want_h) << c.name;
    }
}

} // namespace
