// Every route a picture from outside takes into the program, each with a
// PNG that holds what its header declares and with PNGs whose image data
// inflates past it (a few kilobytes of file that would inflate to
// megabytes): the launcher's pictures (a kit's assets/img/boxart.tga), the
// game window's icon and a mod's bezel artwork, the last two through the
// front end's start in an X server of the test's own. A picture past its
// header is not loaded, in the route's own words.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "captured_output.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "host/front_end.h"
#include "host/host_frame.h"
#include "host/mod_present.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"
#include "host/psx_window_icon.h"
#include "launcher/launcher_ui.h"
#include "case_names.h"
#include "picture_samples.h"
#include "platform/sdl_video.h"
#include "present_test_util.h"
#include "renderers/gpu_gl_renderer.h"
#include "test_files.h"
#include "xvfb_server.h"

namespace {

testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new kvtest::XvfbEnvironment);

const kvtest::PngKind kRgba = {"rgba_8", 6, 8, false};
const kvtest::PngKind kInterlacedPalette = {"palette_4_interlaced", 3, 4, true};
const kvtest::PngKind kGrey16 = {"grey_16", 0, 16, false};

struct Picture {
    const char* name;
    kvtest::PngKind kind;
    long long surplus;  // zero bytes past the rows in the inflated data
    bool loads;
};

const Picture kPictures[] = {
    {"holding_its_rows", kRgba, 0, true},
    {"interlaced_palette_holding_its_rows", kInterlacedPalette, 0, true},
    {"one_byte_past_its_rows", kRgba, 1, false},
    {"16_mib_past_its_rows", kRgba, 16ll << 20, false},
    {"interlaced_palette_16_mib_past_its_rows", kInterlacedPalette, 16ll << 20, false},
    {"16_bit_grey_16_mib_past_its_rows", kGrey16, 16ll << 20, false},
};

// Every picture is 6 x 1, as the icon and the artwork reach the window.
const int kWidth = 6, kHeight = 1;

enum class Route { launcher_picture, game_icon, bezel };

struct Case {
    Route route;
    Picture picture;
};

void PrintTo(const Case& c, std::ostream* os)
{
    static const char* const kRoutes[] = {"launcher_picture", "game_icon", "bezel"};
    *os << kRoutes[(int)c.route] << "_" << c.picture.name;
}

std::vector<Case> all_cases()
{
    std::vector<Case> out;
    for (Route r : {Route::launcher_picture, Route::game_icon, Route::bezel})
        for (const Picture& p : kPictures)
            out.push_back({r, p});
    return out;
}

void write_file(const std::string& path, const kvtest::PictureBytes& bytes)
{
    std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

// What the front end's start shows: its standard output, and the icon the
// game window got (false when it kept the system's).
struct Started {
    std::string out;
    bool icon = false;
    int icon_w = 0, icon_h = 0;
    bool bezel = false;
};

// The front end's start with OpenGL, as a game with a mod's bezel starts
// (the program's folder is the icon's), then its release.
Started start_front_end(const std::string& program_dir)
{
    Started s;
    EXPECT_EQ(kvtest::XvfbEnvironment::ensure(), "");
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    psx_window_icon_override_exe_path((program_dir + "/kestrovan").c_str());
    g_video_win_w = 640;
    g_frame_interpolation = 0;
    kvtest::CapturedStdout captured_out;
    gr_set_backend(GR_BACKEND_OPENGL);
    gpu_init();
    const int32_t rc = front_end_start("kestrovan", "Kestrovan test");
    s.out = captured_out.text();
    EXPECT_EQ(rc, 0) << s.out;
    EXPECT_TRUE(g_gl_active) << s.out;
    uint8_t first[4];
    s.icon = platform_sdl_last_window_icon(sdl_window, &s.icon_w, &s.icon_h, first);
    s.bezel = gl_renderer_has_bezel() == 1;
    front_end_close_audio();
    front_end_release();
    kvtest::CapturedStdout captured_out2;
    gr_set_backend(GR_BACKEND_SOFTWARE);
    (void)captured_out2.text();
    psx_window_icon_override_exe_path(nullptr);
    return s;
}

class PictureRoute : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { dir = kvtest::make_temp_dir("picture_route"); }
    void TearDown() override
    {
        g_bezel_path.clear();
        mod_present_set_package_dir(nullptr);
        module_settings_reset();
        kvtest::remove_tree(dir);
    }
    std::string dir;
};

TEST_P(PictureRoute, LoadsOnlyWhatItsHeaderDeclares)
{
    const Case& c = GetParam();
    const kvtest::PictureBytes png = kvtest::png_of_kind(c.picture.kind, kWidth, kHeight, c.picture.surplus);
    ASSERT_FALSE(png.empty());
    ASSERT_LT(png.size(), 64u << 10) << "a picture of a few kilobytes on disk";
    const kvh::ProgramFolder program;
    switch (c.route) {
    case Route::launcher_picture: {
        // A kit's box art: the launcher's pictures are TGA or PNG whatever
        // their names; one that is not loaded is drawn as an empty box.
        ASSERT_EQ(mkdir((dir + "/assets").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/assets/img").c_str(), 0755), 0);
        const std::string path = dir + "/assets/img/boxart.tga";
        write_file(path, png);
        int w = 0, h = 0;
        unsigned char* px = launcher_image_load_rgba(path.c_str(), &w, &h);
        EXPECT_EQ(px != nullptr, c.picture.loads);
        if (px) {
            EXPECT_EQ(w, kWidth);
            EXPECT_EQ(h, kHeight);
        }
        launcher_image_free(px);
        break;
    }
    case Route::game_icon: {
        // An icon that is not loaded leaves the window the system's icon.
        ASSERT_EQ(mkdir((dir + "/assets").c_str(), 0755), 0);
        write_file(dir + "/assets/kestrovan.png", png);
        const Started s = start_front_end(dir);
        EXPECT_EQ(s.icon, c.picture.loads) << s.out;
        if (s.icon) {
            EXPECT_EQ(s.icon_w, kWidth);
            EXPECT_EQ(s.icon_h, kHeight);
        }
        break;
    }
    case Route::bezel: {
        // A mod sets the artwork from its package folder (only the header
        // is read then); the front end loads it before the first frame.
        ASSERT_EQ(mkdir((dir + "/mod").c_str(), 0755), 0);
        write_file(dir + "/mod/bezel.png", png);
        mod_present_set_package_dir((dir + "/mod").c_str());
        kvtest::CapturedStdout captured_out;
        const int32_t accepted = psx_mod_set_bezel_artwork("bezel.png");
        (void)captured_out.text();
        ASSERT_EQ(accepted, 1);
        const std::string path = g_bezel_path;
        const Started s = start_front_end(dir + "/program");
        EXPECT_EQ(s.bezel, c.picture.loads) << s.out;
        if (c.picture.loads)
            EXPECT_NE(s.out.find("kestrovan: bezel artwork 6x1 from " + path + "\n"), std::string::npos) << s.out;
        else
            EXPECT_NE(s.out.find("kestrovan: bezel artwork not loaded: " + path + "\n"), std::string::npos) << s.out;
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, PictureRoute, ::testing::ValuesIn(all_cases()), kvtest::CaseName());

} // namespace
