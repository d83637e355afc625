// Presentation settings that mods set, the bezel artwork's confinement and
// limits, and the frame hooks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "captured_output.h"
#include "host/mod_present.h"
#include "host/module_settings.h"
#include "host/png_write.h"
#include "host/present_cadence.h"
#include "test_files.h"

namespace {

// An ASSERT that fails in this void helper records the failure and returns from the helper alone;
// the calling test carries on without the file.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // An empty vector's data() may be null, so the write is skipped; fopen has already left a
    // zero-length file, which is what empty.png needs.
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Byte i of the picture holds i modulo 256, so the first pixel is 0, 1, 2 and the second 3, 4, 5.
// The load check in OnlyPngWithinSizeAndDimensionLimits depends on this ramp; change both
// together.
void write_png(const std::string& path, uint32_t w, uint32_t h)
{
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    for (size_t i = 0; i < rgb.size(); i++)
        rgb[i] = (uint8_t)i;
    ASSERT_EQ(png_write_rgb_path(path.c_str(), rgb.data(), w, h), 1);
}

// Hooks take no arguments and return nothing, so they report through this shared list: hook_a adds
// 1 and hook_b adds 2. A test must clear it before it counts calls.
std::vector<int> s_hook_calls;
void hook_a() { s_hook_calls.push_back(1); }
void hook_b() { s_hook_calls.push_back(2); }

} // namespace

// The accepted ratios run from 4:3 through 32:9, both ends included. 5:4 is 1.25, under 1.33, and
// 33:9 is 3.67, over 3.56, so each falls just outside; a zero numerator is refused as well.
TEST(ModPresent, FixedDisplayAspectRange)
{
    const struct {
        uint32_t num, den;
        int32_t ok;
    } cases[] = {{4, 3, 1}, {16, 9, 1}, {21, 9, 1}, {32, 9, 1}, {5, 4, 0}, {33, 9, 0}, {100, 9, 0}, {0, 3, 0}};
    for (const auto& c : cases) {
        // Each row starts from 4:3 with the adaptive view on, so a refused call must leave both
        // untouched while an accepted one must store the ratio and switch the adaptive view off.
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
        g_ws_adaptive_view = true;
        EXPECT_EQ(psx_mod_set_fixed_display_aspect(c.num, c.den), c.ok) << c.num << ":" << c.den;
        EXPECT_EQ(g_video_aspect_num, c.ok ? (int32_t)c.num : 4);
        EXPECT_EQ(g_ws_adaptive_view, !c.ok);
    }
    // Capturing starts after the loop, so that the exact comparison sees just the line printed by
    // the adaptive setter.
    kvtest::CapturedStdout captured_out;
    psx_mod_set_adaptive_display_aspect(21, 9);
    EXPECT_EQ(captured_out.text(),
              "kestrovan: mod selected adaptive display aspect (initial 4:3, range 4:3 through 21:9)\n");
    EXPECT_TRUE(g_ws_adaptive_view);
    EXPECT_EQ(g_ws_adaptive_max_num, 21);
}

// Zero and 60 through 1000 are accepted. Of the accepted rates tried, only 60 keeps vsync at 1; 0,
// 120 and 1000 clear it. A refused rate changes neither vsync nor the native-rate flag.
TEST(ModPresent, NativeVblankRate)
{
    const struct {
        uint32_t rate;
        int32_t ok;
        int32_t vsync_after;
    } cases[] = {{0, 1, 0}, {60, 1, 1}, {120, 1, 0}, {1000, 1, 0}, {59, 0, 1}, {1001, 0, 1}};
    for (const auto& c : cases) {
        g_video_vsync = 1;
        g_mod_native_vblank_rate = false;
        EXPECT_EQ(psx_mod_set_native_vblank_rate(c.rate), c.ok) << c.rate;
        EXPECT_EQ(g_video_vsync, c.vsync_after) << c.rate;
        EXPECT_EQ(g_mod_native_vblank_rate, c.ok != 0);
    }
    // The period is 1000 divided by the rate in milliseconds, about 8.33 for 120. Rate 0 must not
    // reach that division: it gives a period of exactly 0.0.
    psx_mod_set_native_vblank_rate(120);
    EXPECT_DOUBLE_EQ(g_frame_period_ms, 1000.0 / 120.0);
    psx_mod_set_native_vblank_rate(0);
    EXPECT_EQ(g_frame_period_ms, 0.0);
}

TEST(ModPresent, InterpolationFmvDiscSpeedAndControllers)
{
    EXPECT_EQ(psx_mod_set_frame_interpolation(59), 0);
    // Nothing here sets the value beforehand, so this relies on interpolation still being off when
    // the test begins, as well as on the refused 59 leaving it alone.
    EXPECT_EQ(g_frame_interpolation, 0);
    EXPECT_EQ(psx_mod_set_frame_interpolation(0), 1);
    EXPECT_EQ(g_frame_interpolation, 1);
    // Accepting interpolation must leave renderer 1 selected, the same value the settings code
    // falls back to when it reports using OpenGL.
    EXPECT_EQ(g_video_renderer, 1);
    EXPECT_EQ(psx_mod_set_frame_interpolation_blend(2), 0);
    EXPECT_EQ(psx_mod_set_frame_interpolation_blend(1), 1);
    EXPECT_EQ(g_frame_interpolation_blend, 1);
    EXPECT_EQ(psx_mod_set_auto_skip_fmv(2), 0);
    EXPECT_EQ(psx_mod_set_auto_skip_fmv(1), 1);
    EXPECT_EQ(g_auto_skip_fmv, 1);

    // Zero for both arguments is refused, as are a first argument over 1024 and a second over 256.
    // A zero divisor is fine once an instant rate comes with it.
    EXPECT_EQ(psx_mod_set_disc_speed(0, 0), 0);
    EXPECT_EQ(psx_mod_set_disc_speed(1025, 0), 0);
    EXPECT_EQ(psx_mod_set_disc_speed(0, 257), 0);
    EXPECT_EQ(psx_mod_set_disc_speed(0, 256), 1);
    EXPECT_EQ(g_mod_disc_speed_divisor, 0);
    EXPECT_EQ(g_mod_disc_instant_rate, 256);
    EXPECT_EQ(psx_mod_set_disc_speed(8, 99), 1);
    // With a non-zero divisor the instant rate is not kept: the 99 is dropped and -1 replaces the
    // 256 stored by the call before.
    EXPECT_EQ(g_mod_disc_instant_rate, -1);

    // The two limits are checked separately: 1025 fails on the first argument, 61 on the second,
    // and 60 is the highest second value accepted.
    EXPECT_EQ(psx_mod_set_load_acceleration(1025, 0), 0);
    EXPECT_EQ(psx_mod_set_load_acceleration(8, 61), 0);
    EXPECT_EQ(psx_mod_set_load_acceleration(0, 60), 1);

    // The first refusal comes from the first argument being 1, the second from mode 3; the pair 0
    // and 2 then passes and is stored.
    EXPECT_EQ(psx_mod_set_controller_mode_override(1, 1), 0);
    EXPECT_EQ(psx_mod_set_controller_mode_override(0, 3), 0);
    EXPECT_EQ(psx_mod_set_controller_mode_override(0, 2), 1);
    EXPECT_EQ(g_mod_controller_mode_override, 2);
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(0, nullptr, 1, 0), 0);
}

TEST(ModPresent, FrameHooksRunInRegistrationOrder)
{
    // Registered hooks outlive a single test, so both the registry and the call log are emptied
    // before anything is counted.
    mod_clear_frame_hooks_for_tests();
    s_hook_calls.clear();
    mod_register_frame_hook(hook_b);
    // A null hook must be dropped without taking a place or being called, while the same function
    // registered five times runs five times. That leaves six calls: one 2, then five 1s.
    mod_register_frame_hook(nullptr);
    for (int i = 0; i < 5; i++)
        mod_register_frame_hook(hook_a);
    mod_run_frame_hooks();
    EXPECT_EQ(s_hook_calls, (std::vector<int>{2, 1, 1, 1, 1, 1}));
}

TEST(ModBezel, AcceptedOnlyInsideThePackageFolder)
{
    const std::string root = kvtest::make_temp_dir("bezel");
    const std::string pkg = root + "/mods/widescreen";
    const std::string other = root + "/elsewhere";
    ASSERT_EQ(system(("mkdir -p " + pkg + "/art " + other).c_str()), 0);
    write_png(pkg + "/art/bezel.png", 16, 9);
    write_png(other + "/secret.png", 4, 4);
    write_png(root + "/mods/widescreen-evil.png", 4, 4);
    // The link lies inside the package but its target does not, so the decision has to rest on the
    // resolved path and not on the spelling.
    ASSERT_EQ(symlink((other + "/secret.png").c_str(), (pkg + "/art/link.png").c_str()), 0);

    // This must come before the package folder is set: a relative path has nothing to be resolved
    // against until then and is refused.
    EXPECT_EQ(psx_mod_set_bezel_artwork("art/bezel.png"), 0) << "no package folder known";
    mod_present_set_package_dir(pkg.c_str());
    const struct {
        std::string path;
        int32_t ok;
    } cases[] = {
        {"art/bezel.png", 1},
        {pkg + "/art/bezel.png", 1},
        {"art/../art/bezel.png", 1},
        {"../../elsewhere/secret.png", 0},
        {other + "/secret.png", 0},
        {"art/link.png", 0},                 // a link leading out
        {"../widescreen-evil.png", 0},       // a sibling sharing the prefix
        {"art/missing.png", 0},
        {"art", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        // Emptied for each row, so a refused path that still got stored, or one left from an
        // earlier row, shows up in the check below.
        g_bezel_path.clear();
        EXPECT_EQ(psx_mod_set_bezel_artwork(c.path.c_str()), c.ok) << c.path;
        if (c.ok) {
            char real[4096];
            // The three accepted spellings, relative, absolute and with "..", must all be stored
            // as this one canonical path. Resolving it here also allows for links in the temporary
            // folder's own path.
            ASSERT_NE(realpath((pkg + "/art/bezel.png").c_str(), real), nullptr);
            EXPECT_EQ(g_bezel_path, std::string(real));
        } else {
            EXPECT_EQ(g_bezel_path, "");
        }
    }
    // The package folder is shared by the whole process; null clears it so that later tests do not
    // inherit a folder about to be deleted.
    mod_present_set_package_dir(nullptr);
    kvtest::remove_tree(root);
}

// The artwork the player chose is taken from wherever it lies, still only
// as a regular PNG file within the limits.
TEST(ModBezel, ChosenArtworkIsAcceptedOutsideAnyPackage)
{
    const std::string root = kvtest::make_temp_dir("bezel_chosen");
    // A directory whose name ends in .png shows that the extension is not enough: the target must
    // be a regular file.
    ASSERT_EQ(system(("mkdir -p " + root + "/pictures/folder.png").c_str()), 0);
    write_png(root + "/pictures/bezel.png", 16, 9);
    // One pixel over the width limit and one pixel high, so the dimension is what gets it refused
    // while the file stays small.
    write_png(root + "/pictures/wide.png", BEZEL_MAX_DIMENSION + 1, 1);
    mod_present_set_package_dir(nullptr);
    const struct {
        std::string path;
        int32_t ok;
    } cases[] = {
        {root + "/pictures/bezel.png", 1},
        {root + "/pictures/../pictures/bezel.png", 1},
        {root + "/pictures/folder.png", 0},
        {root + "/pictures/wide.png", 0},
        {root + "/pictures/missing.png", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        g_bezel_path.clear();
        EXPECT_EQ(mod_present_set_chosen_bezel_artwork(c.path.c_str()), c.ok) << c.path;
        if (c.ok) {
            char real[4096];
            ASSERT_NE(realpath((root + "/pictures/bezel.png").c_str(), real), nullptr);
            EXPECT_EQ(g_bezel_path, std::string(real));
        }
    }
    // A plugin's own path from the same place is still refused.
    EXPECT_EQ(psx_mod_set_bezel_artwork((root + "/pictures/bezel.png").c_str()), 0);
    g_bezel_path.clear();
    kvtest::remove_tree(root);
}

// Artwork in a long folder is taken by its whole name; past what the
// system opens it is refused with the reason.
TEST(ModBezel, ArtworkInALongFolderIsTakenWhole)
{
    const std::string root = kvtest::make_temp_dir("bezel_long");
    const std::string folder = kvtest::long_folder_path(root, 1100);
    // An empty result is taken as a failure to build the folder, and the test stops before writing
    // anything.
    ASSERT_FALSE(folder.empty());
    write_png(folder + "/bezel.png", 16, 9);
    mod_present_set_package_dir(folder.c_str());
    g_bezel_path.clear();
    EXPECT_EQ(psx_mod_set_bezel_artwork("bezel.png"), 1);
    EXPECT_EQ(g_bezel_path, folder + "/bezel.png");
    g_bezel_path.clear();
    EXPECT_EQ(mod_present_set_chosen_bezel_artwork((folder + "/bezel.png").c_str()), 1);
    EXPECT_EQ(g_bezel_path, folder + "/bezel.png");
    std::string past;
    // Each round adds 201 characters, so the loop ends after 21 rounds at 4221, beyond Linux's
    // 4096-byte path limit. Single names stay at 200, below the usual 255, so the total length is
    // what fails.
    while (past.size() < 4200)
        past += "/" + std::string(200, 'p');
    g_bezel_path.clear();
    kvtest::CapturedStderr captured_err;
    // Dropping the leading slash makes the path relative, so it goes through the package folder
    // like any path a mod gives.
    EXPECT_EQ(psx_mod_set_bezel_artwork((past.substr(1) + "/bezel.png").c_str()), 0);
    EXPECT_NE(captured_err.text().find("(path too long)"), std::string::npos);
    EXPECT_EQ(g_bezel_path, "");
    mod_present_set_package_dir(nullptr);
    kvtest::remove_tree(root);
}

TEST(ModBezel, OnlyPngWithinSizeAndDimensionLimits)
{
    const std::string pkg = kvtest::make_temp_dir("bezel_limits");
    mod_present_set_package_dir(pkg.c_str());
    write_png(pkg + "/ok.png", 32, 18);
    write_png(pkg + "/wide.png", BEZEL_MAX_DIMENSION + 1, 1);
    write_png(pkg + "/tall.png", 1, BEZEL_MAX_DIMENSION + 1);
    // Real PNG data under another extension, the reverse of fake.png below: name and content must
    // both be PNG.
    write_png(pkg + "/notpng.jpg", 2, 2);
    write_bytes(pkg + "/fake.png", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                                    0, 0, 0, 0, 0, 0});
    write_bytes(pkg + "/empty.png", {});
    {
        // A header announcing a small picture, padded past the size limit.
        std::vector<uint8_t> big(BEZEL_MAX_FILE_BYTES + 1, 0);
        FILE* f = fopen((pkg + "/ok.png").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // A PNG's signature and IHDR chunk take the first 33 bytes, so 64 bytes carry the whole 32
        // by 18 header. Only the total size is then left to refuse.
        ASSERT_EQ(fread(big.data(), 1, 64, f), 64u);
        fclose(f);
        write_bytes(pkg + "/huge.png", big);
    }
    const struct {
        const char* name;
        int32_t ok;
    } cases[] = {{"ok.png", 1},       {"wide.png", 0}, {"tall.png", 0},  {"notpng.jpg", 0},
                 {"fake.png", 0},     {"empty.png", 0}, {"huge.png", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(psx_mod_set_bezel_artwork(c.name), c.ok) << c.name;

    uint8_t* px = nullptr;
    int32_t w = 0, h = 0;
    // Set once more after the refused rows, so that g_bezel_path certainly names ok.png for the
    // load.
    ASSERT_EQ(psx_mod_set_bezel_artwork("ok.png"), 1);
    ASSERT_EQ(bezel_artwork_load(g_bezel_path.c_str(), &px, &w, &h), 1);
    ASSERT_EQ(w, 32);
    ASSERT_EQ(h, 18);
    // The loader widens RGB to four bytes a pixel, so the ramp 0, 1, 2, 3, 4, 5 becomes 0, 1, 2,
    // 255, 3, 4, 5, 255.
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[4], 3) << "second pixel's red byte";
    EXPECT_EQ(px[7], 255) << "opaque";
    // The pixel buffer belongs to the caller and is released with free, not delete.
    free(px);
    // The loader applies the limits itself, whatever the setter decided earlier. The test does not
    // reset px after freeing it, so the null check below holds only if a failed load clears the
    // pointer.
    EXPECT_EQ(bezel_artwork_load((pkg + "/huge.png").c_str(), &px, &w, &h), 0);
    EXPECT_EQ(bezel_artwork_load((pkg + "/wide.png").c_str(), &px, &w, &h), 0);
    EXPECT_EQ(px, nullptr);
    mod_present_set_package_dir(nullptr);
    kvtest::remove_tree(pkg);
}
