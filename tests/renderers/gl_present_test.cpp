// The OpenGL presenter on Mesa in the test's own X server: where the picture
// lands in the window, present skipping by the tile map, the held frame,
// screenshots, overlays, the bezel and the CPU-image path. Pictures are read
// back through present screenshots.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "captured_output.h"
#include "gl_test_util.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"
#include "host/present_ring.h"
#include "overlays/host_osd.h"
#include "states/psx_savestate_menu.h"
#include "test_files.h"
#include "case_names.h"

using namespace kvtest;

namespace {

// Read-back pixels are ARGB, while GP0 command colours have red in the low byte, so 0x0000F8 in a
// command comes back as kRed.
constexpr uint32_t kRed = 0xFFF80000u, kBlue = 0xFF0000F8u, kBlack = 0xFF000000u;

// A blue 320 x 240 field with a red 16 x 16 box at (64, 48).
void draw_scene()
{
    // Size words hold the height in the upper half and the width in the lower: 0x00F0 is 240 and
    // 0x0140 is 320.
    gp0_words({0x02000000u | 0xF80000u, xy(0, 0), 0x00F00140u});
    gp0_words({0x60000000u | 0x0000F8u, xy(64, 48), 0x00100010u});
}

// Swaps since the previous take: reading the probe also restarts its counts, so each check covers
// only the presents made after the one before it.
uint64_t swaps()
{
    uint64_t s = 0;
    gl_renderer_present_probe_take(nullptr, &s, nullptr, nullptr);
    return s;
}

// The total is one past the newest index. At least one present must have been recorded, or the
// subtraction wraps around.
GlPresEvent last_event()
{
    GlPresEvent e{};
    EXPECT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &e), 1);
    return e;
}

// Opens a window of the size a test asks for, with 4:3 display aspect, and undoes the overlays,
// blending and bezel afterwards so that they do not reach the next test.
class GlPresent : public GlTest {
protected:
    void open(int w, int h)
    {
        ASSERT_NO_FATAL_FAILURE(start(1, w, h));
        // With vsync owning the cadence no present is skipped, which would spoil the skip counts.
        g_video_vsync = 0;
        gl_renderer_set_display_aspect(4, 3);
        // Starts the counts at zero, whatever start itself presented.
        gl_renderer_present_probe_reset();
    }
    void TearDown() override
    {
        host_osd_init();
        psx_savestate_menu_init();
        gl_renderer_set_interpolation(0, 60.0, 0.0, 0.0, 0);
        gl_renderer_set_bezel(nullptr, 0, 0);
        GlTest::TearDown();
    }
    void present(int x = 0, int y = 0, int w = 320, int h = 240) { gl_renderer_present_vram(x, y, w, h, 0, 0); }
};

// A window size and the rectangle the picture must take in it. In 1920 x 1080 the height limits:
// 1080 * 4 / 3 = 1440 columns, leaving (1920 - 1440) / 2 = 240 on each side. In 1000 x 1000 the
// width limits, giving 750 rows and 125 above and below.
struct ViewportCase {
    int win_w, win_h;
    int x, y, w, h;
};

void PrintTo(const ViewportCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class GlPresentViewport : public GlPresent, public testing::WithParamInterface<ViewportCase> {};

} // namespace

TEST_P(GlPresentViewport, FourByThreePictureLetterboxedInTheWindow)
{
    const ViewportCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(c.win_w, c.win_h));
    draw_scene();
    int w = 0, h = 0;
    const std::vector<uint32_t> px = present_shot([&] { present(); }, &w, &h);
    ASSERT_EQ(w, c.win_w);
    ASSERT_EQ(h, c.win_h);
    // The recorded event gives the viewport the presenter used; the pixel checks below then show
    // that the picture really landed there.
    const GlPresEvent e = last_event();
    EXPECT_EQ(e.path, GL_PRES_VRAM);
    EXPECT_EQ(e.vx, c.x);
    EXPECT_EQ(e.vy, c.y);
    EXPECT_EQ(e.vw, c.w);
    EXPECT_EQ(e.vh, c.h);
    auto at = [&](int x, int y) { return px[(size_t)y * (size_t)w + (size_t)x]; };
    EXPECT_EQ(at(c.x, c.y), kBlue) << "top-left of the picture";
    EXPECT_EQ(at(c.x + c.w - 1, c.y + c.h - 1), kBlue) << "bottom-right of the picture";
    // Each window has borders on one axis only, and without this test the read at x - 1 would
    // leave the row.
    if (c.x > 0) {
        EXPECT_EQ(at(c.x - 1, c.y), kBlack) << "left border";
    }
    if (c.y > 0) {
        EXPECT_EQ(at(c.x, c.y - 1), kBlack) << "top border";
    }
    // The red box at (64, 48) of the 320 x 240 picture.
    EXPECT_EQ(at(c.x + 64 * c.w / 320 + 1, c.y + 48 * c.h / 240 + 1), kRed);
}

INSTANTIATE_TEST_SUITE_P(Windows, GlPresentViewport,
                         testing::Values(ViewportCase{1920, 1080, 240, 0, 1440, 1080},
                                         ViewportCase{1000, 1000, 0, 125, 1000, 750}), kvtest::CaseName());

TEST_F(GlPresent, UnchangedRectangleSwapsOnceAndDrawingInsideSwapsAgain)
{
    ASSERT_NO_FATAL_FAILURE(open(320, 240));
    draw_scene();
    present();
    present();
    uint64_t skips = 0, swapped = 0;
    gl_renderer_present_probe_take(&skips, &swapped, nullptr, nullptr);
    // The first present swaps and the second, with nothing changed, is counted as a skip.
    EXPECT_EQ(swapped, 1u);
    EXPECT_EQ(skips, 1u);
    // A pixel drawn inside the shown rectangle makes the next present swap.
    gp0_words({0x68000000u | 0x00F800u, xy(200, 200)});
    present();
    EXPECT_EQ(swaps(), 1u);
    // One drawn outside it does not.
    gp0_words({0x68000000u | 0x00F800u, xy(600, 300)});
    present();
    EXPECT_EQ(swaps(), 0u);
    // Another rectangle or another path always presents.
    present(0, 0, 320, 224);
    // Fewer rows make it a different rectangle, though nothing was drawn.
    EXPECT_EQ(swaps(), 1u);
    gl_renderer_present_blank();
    present(0, 0, 320, 224);
    // The blank present swaps, and so does the one after it: its rectangle is the same as before,
    // but the last present took another path.
    EXPECT_EQ(swaps(), 2u);
    // After an invalidation the next eight presents swap.
    gl_renderer_invalidate_present();
    // One present more than the forced ones: the ninth must be skipped again, and the count of
    // forced presents left must be down to 0.
    for (int i = 0; i < 9; i++)
        present();
    uint64_t s9 = 0;
    int32_t forced = -1;
    gl_renderer_present_probe_take(&skips, &s9, nullptr, &forced);
    EXPECT_EQ(s9, 8u);
    EXPECT_EQ(skips, 1u);
    EXPECT_EQ(forced, 0);
}

TEST_F(GlPresent, NeverSkippedWhileAnOverlayVsyncOrBlendingOwnsThePresent)
{
    ASSERT_NO_FATAL_FAILURE(open(320, 240));
    draw_scene();
    present();
    present();
    // Shows that an unchanged scene is being skipped at this point, so the extra swaps below come
    // from the overlay alone.
    ASSERT_EQ(swaps(), 1u);
    // An overlay shown, and once more after it has gone.
    host_osd_set_status("Guest");
    present();
    present();
    host_osd_set_status(nullptr);
    present();
    present();
    // Two presents with the status shown and one to wipe it from the window make three; the fourth
    // is skipped again.
    EXPECT_EQ(swaps(), 3u);
    // An open menu.
    psx_savestate_menu_set_state(1, 0);
    present();
    present();
    psx_savestate_menu_set_state(0, 0);
    EXPECT_EQ(swaps(), 2u);
    // Vsync owning the cadence.
    g_video_vsync = 1;
    g_frame_interpolation = 0;
    // The guest's frame period is set to match the host's 59.94 Hz refresh, with blending off; the
    // assertion confirms that vsync then owns the cadence.
    g_frame_period_ms = 1000.0 / 59.94;
    g_host_refresh_hz = 59.94;
    ASSERT_TRUE(present_vsync_owns_cadence());
    present();
    present();
    EXPECT_EQ(swaps(), 2u);
    g_video_vsync = 0;
    g_host_refresh_hz = 0.0;
    present();
    // The same rectangle was shown last, so skipping resumes as soon as vsync gives up the
    // cadence.
    EXPECT_EQ(swaps(), 0u);
    // Blending owning the cadence presents blended frames every time.
    kvtest::CapturedStdout captured_out;
    // Configuring prints a line to standard output, which the capture keeps out of the test log.
    gl_renderer_set_interpolation(1, 120.0, 0.0, 60.0, 0);
    (void)captured_out.text();
    ASSERT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
    uint64_t before = 0, after = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &before);
    present();
    present();
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &after);
    // Counts blended presents instead of swaps. Only a lower bound is checked, since one guest
    // frame may be shown several times.
    EXPECT_GE(after - before, 2u) << "each present ran its blended presents";
}

TEST_F(GlPresent, HeldWindowCopyLetterboxesIntoAnotherAspect)
{
    ASSERT_NO_FATAL_FAILURE(open(320, 240));
    draw_scene();
    present();
    // The window changes shape with no new present of VRAM, so the hold has to fit its copy of the
    // old window into the new one: 320 x 240 in 400 x 240 leaves 40 columns on each side.
    SDL_SetWindowSize(window_, 400, 240);
    int w = 0, h = 0;
    const std::vector<uint32_t> px = present_shot([] { EXPECT_EQ(gl_renderer_present_hold_last(), 1); }, &w, &h);
    ASSERT_EQ(w, 400);
    ASSERT_EQ(h, 240);
    auto at = [&](int x, int y) { return px[(size_t)y * (size_t)w + (size_t)x]; };
    EXPECT_EQ(at(39, 120), kBlack) << "pillarbox";
    EXPECT_EQ(at(40, 120), kBlue);
    EXPECT_EQ(at(359, 120), kBlue);
    EXPECT_EQ(at(360, 120), kBlack);
    // The box starts at 40 + 64 = 104 and row 48; the sample is one pixel inside its corner. A
    // copy stretched to 400 columns would move it.
    EXPECT_EQ(at(40 + 65, 49), kRed) << "not distorted";
}

TEST_F(GlPresent, ScreenshotIsWrittenOrReportedAsFailed)
{
    ASSERT_NO_FATAL_FAILURE(open(320, 240));
    draw_scene();
    int w = 0, h = 0;
    const std::vector<uint32_t> px = present_shot([&] { present(); }, &w, &h);
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 240);
    // Column 66, row 50 is inside the red box. With the rows upside down this would be scene row
    // 189, which is blue.
    EXPECT_EQ(px[(size_t)50 * 320 + 66], kRed) << "rows top to bottom";
    EXPECT_EQ(px[0], kBlue);

    // A folder standing where the picture goes, and a folder that cannot
    // exist: both are reported as not written.
    const std::string dir = make_temp_dir("gl_shot_fail");
    ASSERT_EQ(mkdir((dir + "/taken.png").c_str(), 0755), 0);
    // A plain file used as a parent folder makes the second path impossible to create.
    const std::string file = dir + "/plain";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    for (const std::string& path : {dir + "/taken.png", file + "/below/x.png"}) {
        const uint32_t seq = present_shot_seq();
        ASSERT_EQ(present_shot_request(path.c_str()), 1);
        // The scene has not changed since the last present, so without this the present could be
        // skipped.
        gl_renderer_invalidate_present();
        present();
        // The sequence number advances on failure too; only the ok flag tells the outcome.
        EXPECT_EQ(present_shot_seq(), seq + 1) << path;
        EXPECT_EQ(present_shot_ok(), 0u) << path;
    }
    remove_tree(dir);
}

// The on-screen display's own images, placed as the software presenter
// places them: scale 2 and a 16-pixel margin in 1080 rows.
TEST_F(GlPresent, OverlaysAtScaleTwoWithASixteenPixelMarginIn1080Rows)
{
    // This window is exactly 4:3, so the picture fills it and the overlays lie over the scene, not
    // over borders.
    ASSERT_NO_FATAL_FAILURE(open(1440, 1080));
    draw_scene();
    host_osd_push("Saved slot 3", 100000);
    host_osd_show_volume(40, 100000);
    HostOsdLayer l[4];
    ASSERT_EQ(host_osd_layers(1440, 1080, l), 2);
    // Layers are looked up by their identifier, not by the order of the two that were returned.
    const HostOsdLayer text = l[HOST_OSD_LAYER_TEXT], bar = l[HOST_OSD_LAYER_VOLUME];
    ASSERT_TRUE(text.pixels && bar.pixels);
    EXPECT_EQ(text.x, 16.0f);
    EXPECT_EQ(text.w, 2.0f * (float)text.width);
    EXPECT_EQ(bar.x + bar.w, 1440.0f - 16.0f);
    // The images are copied before the present, so the comparison does not depend on what the
    // display's own buffers hold afterwards.
    const std::vector<uint32_t> text_px(text.pixels, text.pixels + (size_t)text.width * (size_t)text.height);
    const std::vector<uint32_t> bar_px(bar.pixels, bar.pixels + (size_t)bar.width * (size_t)bar.height);
    int w = 0, h = 0;
    const std::vector<uint32_t> px = present_shot([&] { present(); }, &w, &h);
    ASSERT_EQ(h, 1080);
    // Every opaque pixel of each image lands in its 2 x 2 cell.
    auto check = [&](const HostOsdLayer& layer, const std::vector<uint32_t>& img) {
        int opaque = 0, differing = 0;
        for (int y = 0; y < layer.height; y++)
            for (int x = 0; x < layer.width; x++) {
                const uint32_t p = img[(size_t)y * (size_t)layer.width + (size_t)x];
                // Pixels that are not fully opaque mix with the scene under them, so only alpha
                // 0xFF can be compared exactly.
                if (p >> 24 != 0xFFu)
                    continue;
                opaque++;
                // The low bit of d picks the column and the high bit the row of the 2 x 2 cell.
                // With the layer at x = 16, image column 3 covers window columns 22 and 23.
                for (int d = 0; d < 4; d++) {
                    const int sx = (int)layer.x + 2 * x + (d & 1), sy = (int)layer.y + 2 * y + (d >> 1);
                    differing += px[(size_t)sy * (size_t)w + (size_t)sx] != p;
                }
            }
        EXPECT_GT(opaque, 0);
        // Together with the check that opaque pixels exist, this keeps an empty image from
        // passing.
        EXPECT_EQ(differing, 0);
    };
    check(text, text_px);
    check(bar, bar_px);
    EXPECT_EQ(px[(size_t)540 * (size_t)w + 720], kBlue) << "the picture between them";
}

// An open menu covers the whole window with its image and nothing under it.
TEST_F(GlPresent, TheMenuCoversTheWindowOverTheTextAndTheBar)
{
    ASSERT_NO_FATAL_FAILURE(open(640, 480));
    draw_scene();
    host_osd_push("Saved slot 1", 100000);
    host_osd_show_volume(30, 100000);
    psx_savestate_menu_set_state(1, 0);
    void* menu = nullptr;
    int32_t mw = 0, mh = 0;
    // The menu's image has the window's size, so it can be compared pixel for pixel without
    // scaling.
    ASSERT_TRUE(psx_savestate_menu_overlay_image(&menu, &mw, &mh));
    ASSERT_EQ(mw, 640);
    ASSERT_EQ(mh, 480);
    const std::vector<uint32_t> image((const uint32_t*)menu, (const uint32_t*)menu + (size_t)mw * (size_t)mh);
    int w = 0, h = 0;
    const std::vector<uint32_t> px = present_shot([&] { present(); }, &w, &h);
    // Equal sizes are required first, because the loop reads both arrays with one index.
    ASSERT_EQ(px.size(), image.size());
    int differing = 0;
    for (size_t i = 0; i < px.size(); i++)
        differing += px[i] != (image[i] | 0xFF000000u);
    EXPECT_EQ(differing, 0);
}

TEST_F(GlPresent, BezelOnlyWhereBordersShowOnTheVramPath)
{
    // A 4:3 picture in 400 x 240 leaves borders of 40 columns, where column 10 lies; column 200 is
    // inside the picture.
    ASSERT_NO_FATAL_FAILURE(open(400, 240));
    draw_scene();
    // Four opaque green pixels, four bytes each.
    const uint8_t green[16] = {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
    EXPECT_EQ(gl_renderer_set_bezel(green, 2, 2), 1);
    EXPECT_EQ(gl_renderer_has_bezel(), 1);
    int w = 0, h = 0;
    std::vector<uint32_t> px = present_shot([&] { present(); }, &w, &h);
    ASSERT_EQ(w, 400);
    EXPECT_EQ(px[(size_t)120 * 400 + 10], 0xFF00FF00u) << "bezel in the border";
    EXPECT_EQ(px[(size_t)120 * 400 + 200], kBlue) << "the picture over it";
    // The CPU-image path draws no bezel.
    std::vector<uint32_t> image(320 * 240, 0xFF0000F8u);
    px = present_shot([&] { gl_renderer_present(image.data(), 320, 240, 0, 0, 0); }, &w, &h);
    EXPECT_EQ(px[(size_t)120 * 400 + 10], kBlack);
    EXPECT_EQ(px[(size_t)120 * 400 + 200], kBlue);
    // No pixels remove it.
    EXPECT_EQ(gl_renderer_set_bezel(nullptr, 0, 0), 1);
    EXPECT_EQ(gl_renderer_has_bezel(), 0);
}

TEST_F(GlPresent, CpuImageRowsActiveWidthAndFilters)
{
    ASSERT_NO_FATAL_FAILURE(open(640, 480));
    // 160 rows take two thirds of the height; a 224-line movie keeps its
    // share of 240 lines rather than being stretched.
    std::vector<uint32_t> image(320 * 240, 0xFFF80000u);
    // The height follows from 240 lines filling the window: 160 / 240 * 480 = 320 rows, centred at
    // (480 - 320) / 2 = 80. The buffer has 240 rows, of which only the first 160 are passed.
    gl_renderer_present(image.data(), 320, 160, 0, 1, 0);
    GlPresEvent e = last_event();
    EXPECT_EQ(e.path, GL_PRES_CPU);
    EXPECT_EQ(e.vh, 320);
    EXPECT_EQ(e.vy, 80);
    gl_renderer_present(image.data(), 320, 224, 0, 1, 0);
    e = last_event();
    // 224 / 240 * 480 = 448 rows, with (480 - 448) / 2 = 16 above them.
    EXPECT_EQ(e.vh, 448);
    EXPECT_EQ(e.vy, 16);
    // The last argument limits the active width: 160 of 320 columns take half of the 640 window
    // columns, while the height stays full.
    gl_renderer_present(image.data(), 320, 240, 0, 1, 160);
    e = last_event();
    EXPECT_EQ(e.vw, 320) << "the left half only";
    EXPECT_EQ(e.vh, 480);

    // Two columns, black and white: with smoothing on, filter mode 0 stays
    // nearest; mode 1 blends across the middle.
    const uint32_t two[2] = {0xFF000000u, 0xFFFFFFFFu};
    int w = 0, h = 0;
    gl_renderer_set_fmv_filter(0);
    // Each source column covers 320 window columns, so the edge lies between 319 and 320. Nearest
    // sampling keeps both neighbours pure, which the two checks require.
    std::vector<uint32_t> px = present_shot([&] { gl_renderer_present(two, 2, 1, 1, 1, 0); }, &w, &h);
    EXPECT_EQ(px[(size_t)240 * 640 + 319], kBlack);
    EXPECT_EQ(px[(size_t)240 * 640 + 320], 0xFFFFFFFFu);
    gl_renderer_set_fmv_filter(1);
    px = present_shot([&] { gl_renderer_present(two, 2, 1, 1, 1, 0); }, &w, &h);
    const uint32_t mid = px[(size_t)240 * 640 + 320] & 0xFFu;
    // The bounds are wide because only a mixture of black and white has to be shown, not its exact
    // share.
    EXPECT_GT(mid, 16u);
    EXPECT_LT(mid, 240u);
    gl_renderer_set_fmv_filter(9);  // ignored
    // The fixture's teardown does not reset the filter, so the test puts mode 0 back itself.
    gl_renderer_set_fmv_filter(0);
}
