// The settings page's actions and labels at their limits, as one table; a
// null model and features the game does not offer change nothing.
#include <gtest/gtest.h>

#include <string>

#include "captured_output.h"
#include "launcher_test_util.h"

namespace {

using kvlaunch::make_model;
using kvlaunch::psx_info;

using Setup = void (*)(LauncherModel*);
using Action = void (*)(LauncherModel*);
using Field = int32_t (*)(const LauncherModel*);
using Label = const char* (*)(const LauncherModel*);

// One row of the table. setup puts the model into a starting state, action is the call under test,
// and field reads the number to compare with want. Rows are filled by position, so a new member
// belongs at the end or every row has to be changed. The functions are plain pointers, so the
// lambdas used for them must not capture anything.
struct ActionCase {
    const char* name;
    Setup setup;
    Action action; // may be null: only the label is checked
    Field field;
    // Checked only when the row has an action. Label-only rows carry 0 here whatever the field
    // holds: "size label 16:9" sets a width of 1280 and still has 0.
    int32_t want;
    Label label; // may be null
    const char* want_label;
};

// GoogleTest prints a row through this operator when a test fails; without it the message would
// show the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const ActionCase& c) { return os << c.name; }

// Builds a new model for every row, so a value set by one row cannot reach the next. Init gets
// null settings, so whatever a row does not set itself has the model's starting value.
class LauncherSettingsAction : public ::testing::TestWithParam<ActionCase> {
protected:
    void SetUp() override
    {
        gi_ = psx_info();
        m_ = make_model();
        launcher_model_init(m_.get(), nullptr, &gi_, nullptr);
    }
    DudedoLauncherCGameInfo gi_;
    std::unique_ptr<LauncherModel> m_;
};

// Runs a row in one of two ways. Without an action, only the label of the prepared state is
// compared, and the test ends there. With an action, the field is compared after the call, and so
// is the label if the row has one, which shows that number and text agree. A row with neither
// action nor label would call a null pointer.
TEST_P(LauncherSettingsAction, StepsToThePartsValue)
{
    const ActionCase& c = GetParam();
    c.setup(m_.get());
    // Labels read the value before the action unless the case has one.
    if (c.label && !c.action) {
        EXPECT_STREQ(c.label(m_.get()), c.want_label);
        return;
    }
    c.action(m_.get());
    EXPECT_EQ(c.field(m_.get()), c.want);
    if (c.label) {
        EXPECT_STREQ(c.label(m_.get()), c.want_label);
    }
}

// Makes a function that reads one setting as int32_t, so that fields of different integer types
// fit the same column. The argument is pasted after "settings.", so an array element such as
// deadzone[1] works too.
#define S(field) [](const LauncherModel* m) { return (int32_t)m->settings.field; }
// Makes a set-up function from one or more statements. Semicolons may stand inside the argument,
// as in the rows that set width and aspect together, but a bare comma would split it into two
// macro arguments.
#define SET(expr) [](LauncherModel* m) { expr; }

// Many rows start from a value outside the list of choices. Width 1000 goes up to 1280, while 100
// fps goes to 90. Depth 75 reads as 50 and steps to 100; interval 20 reads as 15 and steps to 30.
// Size labels derive the height from the aspect: 1280 * 9 / 16 is 720, and 1280 * 9 / 21 is
// 548.57, cut to 548. The first two deadzone rows set element 0 and read element 1, so one step
// must write both.
INSTANTIATE_TEST_SUITE_P(
    Table, LauncherSettingsAction,
    ::testing::Values(
        ActionCase{"scale 5 to 6", SET(m->settings.window_scale = 5), launcher_model_cycle_scale, S(window_scale), 6,
                   launcher_model_scale_label, "6x"},
        ActionCase{"scale 6 to 1", SET(m->settings.window_scale = 6), launcher_model_cycle_scale, S(window_scale), 1,
                   launcher_model_scale_label, "1x"},
        ActionCase{"scale -4 to 1", SET(m->settings.window_scale = -4), launcher_model_cycle_scale, S(window_scale), 1,
                   nullptr, nullptr},
        ActionCase{"width 1000 to 1280", SET(m->settings.window_width = 1000), launcher_model_cycle_window_size,
                   S(window_width), 1280, launcher_model_window_size_label, "1280 \xC3\x97 960"},
        ActionCase{"width 1920 to 960", SET(m->settings.window_width = 1920), launcher_model_cycle_window_size,
                   S(window_width), 960, nullptr, nullptr},
        ActionCase{"width unset to 960", SET(m->settings.window_width = 0), launcher_model_cycle_window_size,
                   S(window_width), 960, nullptr, nullptr},
        ActionCase{"size label unset", SET(m->settings.window_width = 0), nullptr, S(window_width), 0,
                   launcher_model_window_size_label, "maximised"},
        ActionCase{"size label 16:9", SET(m->settings.window_width = 1280; m->settings.aspect_index = 1), nullptr,
                   S(window_width), 0, launcher_model_window_size_label, "1280 \xC3\x97 720"},
        ActionCase{"size label 21:9", SET(m->settings.window_width = 1280; m->settings.aspect_index = 2), nullptr,
                   S(window_width), 0, launcher_model_window_size_label, "1280 \xC3\x97 548"},
        ActionCase{"aa 3 label", SET(m->settings.antialiasing = 3), nullptr, S(antialiasing), 0,
                   launcher_model_aa_label, "On"},
        ActionCase{"aa 3 cycles to 0", SET(m->settings.antialiasing = 3), launcher_model_cycle_aa, S(antialiasing), 0,
                   launcher_model_aa_label, "Off"},
        ActionCase{"aa 4 to 8", SET(m->settings.antialiasing = 4), launcher_model_cycle_aa, S(antialiasing), 8,
                   launcher_model_aa_label, "8x"},
        ActionCase{"ss 0 to 2", SET(m->settings.supersampling = 0), launcher_model_cycle_supersampling,
                   S(supersampling), 2, launcher_model_supersampling_label, "2x"},
        ActionCase{"ss 7 label", SET(m->settings.supersampling = 7), nullptr, S(supersampling), 0,
                   launcher_model_supersampling_label, "4x"},
        ActionCase{"ss 7 to 1", SET(m->settings.supersampling = 7), launcher_model_cycle_supersampling,
                   S(supersampling), 1, launcher_model_supersampling_label, "1x"},
        ActionCase{"fps 100 to 90", SET(m->settings.frame_interpolation_fps = 100), launcher_model_cycle_interp_fps,
                   S(frame_interpolation_fps), 90, launcher_model_interp_fps_label, "90 fps"},
        ActionCase{"fps 240 to 0", SET(m->settings.frame_interpolation_fps = 240), launcher_model_cycle_interp_fps,
                   S(frame_interpolation_fps), 0, launcher_model_interp_fps_label, "Display refresh"},
        ActionCase{"depth 75 label", SET(m->settings.rewind_depth = 75), nullptr, S(rewind_depth), 0,
                   launcher_model_rewind_depth_label, "50"},
        ActionCase{"depth 75 to 100", SET(m->settings.rewind_depth = 75), launcher_model_cycle_rewind_depth,
                   S(rewind_depth), 100, launcher_model_rewind_depth_label, "100"},
        ActionCase{"depth 200 to 50", SET(m->settings.rewind_depth = 200), launcher_model_cycle_rewind_depth,
                   S(rewind_depth), 50, nullptr, nullptr},
        ActionCase{"interval 30 to 1", SET(m->settings.rewind_interval = 30), launcher_model_cycle_rewind_interval,
                   S(rewind_interval), 1, launcher_model_rewind_interval_label, "1"},
        ActionCase{"interval 20 label", SET(m->settings.rewind_interval = 20), nullptr, S(rewind_interval), 0,
                   launcher_model_rewind_interval_label, "15"},
        ActionCase{"interval 20 to 30", SET(m->settings.rewind_interval = 20), launcher_model_cycle_rewind_interval,
                   S(rewind_interval), 30, nullptr, nullptr},
        ActionCase{"deadzone 47 to 50", SET(m->settings.deadzone[0] = 47), launcher_model_cycle_deadzone_pct,
                   S(deadzone[1]), 50, launcher_model_deadzone_pct_label, "50%"},
        ActionCase{"deadzone 50 to 0", SET(m->settings.deadzone[0] = 50), launcher_model_cycle_deadzone_pct,
                   S(deadzone[1]), 0, launcher_model_deadzone_pct_label, "0%"},
        ActionCase{"deadzone -3 to 5", SET(m->settings.deadzone[0] = -3), launcher_model_cycle_deadzone_pct,
                   S(deadzone[0]), 5, nullptr, nullptr},
        ActionCase{"freq 48000 to 32040", SET(m->settings.audio_frequency = 48000), launcher_model_cycle_freq,
                   S(audio_frequency), 32040, launcher_model_freq_label, "32040 Hz"},
        ActionCase{"freq 11025 to 32000", SET(m->settings.audio_frequency = 11025), launcher_model_cycle_freq,
                   S(audio_frequency), 32000, nullptr, nullptr},
        ActionCase{"fmv 4 to 1", SET(m->settings.fmv_filter = 4), launcher_model_cycle_fmv_filter, S(fmv_filter), 1,
                   launcher_model_fmv_filter_label, "Nearest"},
        ActionCase{"fmv 9 to 1", SET(m->settings.fmv_filter = 9), launcher_model_cycle_fmv_filter, S(fmv_filter), 1,
                   nullptr, nullptr},
        ActionCase{"vsync 3 to 1", SET(m->settings.vsync = 3), launcher_model_cycle_vsync, S(vsync), 1,
                   launcher_model_vsync_label, "On"},
        ActionCase{"vsync 0 to 2", SET(m->settings.vsync = 0), launcher_model_cycle_vsync, S(vsync), 2,
                   launcher_model_vsync_label, "Off"},
        ActionCase{"fullscreen 7 to 0", SET(m->settings.fullscreen = 7), launcher_model_cycle_fullscreen,
                   S(fullscreen), 0, launcher_model_fullscreen_label, "Off"},
        ActionCase{"fullscreen 1 to 2", SET(m->settings.fullscreen = 1), launcher_model_cycle_fullscreen,
                   S(fullscreen), 2, launcher_model_fullscreen_label, "Exclusive"},
        ActionCase{"fullscreen toggle 2 to 0", SET(m->settings.fullscreen = 2), launcher_model_toggle_fullscreen,
                   S(fullscreen), 0, nullptr, nullptr},
        ActionCase{"renderer labels 1 to 0", SET(m->settings.renderer = 1), launcher_model_toggle_renderer,
                   S(renderer), 0, launcher_model_renderer_label, "Software"},
        ActionCase{"renderer without labels 5", SET(m->renderer_labels = nullptr; m->renderer_count = 0;
                                                     m->settings.renderer = 5),
                   nullptr, S(renderer), 0, launcher_model_renderer_label, "OpenGL"},
        ActionCase{"renderer without labels 5 to 0", SET(m->renderer_labels = nullptr; m->renderer_count = 0;
                                                           m->settings.renderer = 5),
                   launcher_model_toggle_renderer, S(renderer), 0, launcher_model_renderer_label, "Software"},
        ActionCase{"screen kind 3 to 0", SET(m->settings.screen_kind = 3), launcher_model_cycle_screen_kind,
                   S(screen_kind), 0, launcher_model_screen_kind_label, "Raw"},
        ActionCase{"screen kind -2 to 1", SET(m->settings.screen_kind = -2), launcher_model_cycle_screen_kind,
                   S(screen_kind), 1, launcher_model_screen_kind_label, "CRT"},
        ActionCase{"texture filter", SET(m->settings.texture_filtering = 0), launcher_model_toggle_texture_filter,
                   S(texture_filtering), 1, launcher_model_texture_filter_label, "Bilinear"},
        ActionCase{"volume +30 at 90", SET(m->settings.volume = 90),
                   [](LauncherModel* m) { launcher_model_volume_delta(m, 30); }, S(volume), 100, nullptr, nullptr},
        ActionCase{"volume -30 at 10", SET(m->settings.volume = 10),
                   [](LauncherModel* m) { launcher_model_volume_delta(m, -30); }, S(volume), 0, nullptr, nullptr},
        ActionCase{"geometry inert at 1x", SET(m->settings.supersampling = 1),
                   launcher_model_toggle_geometry_correction,
                   [](const LauncherModel* m) { return launcher_model_geometry_correction_inert(m); }, 1, nullptr,
                   nullptr},
        ActionCase{"skip launcher asks first", SET(m->settings.skip_launcher = 0), launcher_model_request_skip_toggle,
                   [](const LauncherModel* m) { return (int32_t)(m->skip_confirm_open * 10 + m->settings.skip_launcher); },
                   10, nullptr, nullptr},
        ActionCase{"skip launcher off at once", SET(m->settings.skip_launcher = 1),
                   launcher_model_request_skip_toggle, S(skip_launcher), 0, nullptr, nullptr},
        ActionCase{"skip confirm", SET(m->skip_confirm_open = 1), launcher_model_skip_confirm,
                   [](const LauncherModel* m) { return (int32_t)(m->skip_confirm_open * 10 + m->settings.skip_launcher); },
                   1, nullptr, nullptr},
        // Features this game does not offer.
        ActionCase{"widescreen not offered", SET(m->settings.widescreen = 0), launcher_model_toggle_widescreen,
                   S(widescreen), 0, nullptr, nullptr},
        ActionCase{"integer scale not offered", SET(m->settings.integer_scale = 0),
                   launcher_model_toggle_integer_scale, S(integer_scale), 0, nullptr, nullptr},
        ActionCase{"scaling filter not offered", SET(m->settings.linear_filter = 0),
                   launcher_model_cycle_scaling_filter, S(linear_filter), 0, launcher_model_scaling_filter_label,
                   "Nearest"},
        ActionCase{"ws cells not offered", SET(m->settings.ws_cells = 3),
                   [](LauncherModel* m) { EXPECT_EQ(launcher_model_ws_cells_delta(m, 1), 0); }, S(ws_cells), 3,
                   nullptr, nullptr},
        ActionCase{"shader path not offered", SET(m->settings.renderer = 0),
                   [](LauncherModel* m) { launcher_model_set_shader_path(m, "/crt.glslp"); }, S(renderer), 0,
                   nullptr, nullptr},
        ActionCase{"language without languages", SET(m->settings.language_index = 0), launcher_model_cycle_language,
                   S(language_index), 0, launcher_model_language_label, ""}),
    [](const ::testing::TestParamInfo<ActionCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a test name and needs each
        // name to be unique, so every other character becomes an underscore: "scale 5 to 6" gives
        // scale_5_to_6. Row names that differ only in signs would collide. "volume +30 at 90" and
        // "volume -30 at 10" both start volume__30_at_ and stay apart only through their last
        // number.
        std::string n;
        // The cast matters because isalnum is undefined for a negative char.
        for (const char* p = info.param.name; *p; ++p)
            n += std::isalnum((unsigned char)*p) ? *p : '_';
        return n;
    });

#undef S
#undef SET

// The calls pass if they return without touching the null pointer. The labels must still give text
// that can be drawn, and it is not always the first choice in a list: vsync reads "On", the film
// filter "Bicubic", the rewind depth "50" and the interval "15".
TEST(LauncherSettingsActions, NullModelChangesNothingAndNullSafeLabels)
{
    launcher_model_cycle_scale(nullptr);
    launcher_model_cycle_view_mode(nullptr);
    launcher_model_cycle_rewind_depth(nullptr);
    launcher_model_volume_delta(nullptr, 5);
    launcher_model_request_skip_toggle(nullptr);
    EXPECT_STREQ(launcher_model_view_mode_label(nullptr), "Native");
    EXPECT_STREQ(launcher_model_scaling_filter_label(nullptr), "Nearest");
    EXPECT_STREQ(launcher_model_display_layout_label(nullptr), "Default");
    EXPECT_STREQ(launcher_model_fmv_filter_label(nullptr), "Bicubic");
    EXPECT_STREQ(launcher_model_vsync_label(nullptr), "On");
    EXPECT_STREQ(launcher_model_rewind_depth_label(nullptr), "50");
    EXPECT_STREQ(launcher_model_rewind_interval_label(nullptr), "15");
}

// The other consoles' offers: widescreen cells, the sharp filter, shader
// presets, view modes with and without aspect data.
TEST(LauncherSettingsActions, OfferedFeaturesOfOtherProfiles)
{
    DudedoLauncherCGameInfo gi;
    // Zeroing the whole record first leaves every pointer null and every offer off, so only the
    // four fields set below can switch a feature on.
    std::memset(&gi, 0, sizeof gi);
    gi.console_name = "SEGA GENESIS";
    gi.sharp_fractional_offered = 1;
    gi.shader_presets_offered = 1;
    gi.adaptive_view_offered = 1;
    auto m = make_model();
    launcher_model_init(m.get(), nullptr, &gi, nullptr);
    m->settings.ws_cells = 0;
    // One step up from 0 lands on 9 rather than 1, and 40 more stops at 16 instead of reaching 49.
    // The return value is the new count, not the size of the step.
    EXPECT_EQ(launcher_model_ws_cells_delta(m.get(), 1), 9);
    EXPECT_STREQ(launcher_model_ws_cells_label(m.get()), "9 cells");
    EXPECT_EQ(launcher_model_ws_cells_delta(m.get(), 40), 16);

    // Two steps lead from "Nearest" through "Linear" to "Sharp fractional"; the third choice is
    // there because the record offers it.
    launcher_model_cycle_scaling_filter(m.get());
    EXPECT_STREQ(launcher_model_scaling_filter_label(m.get()), "Linear");
    launcher_model_cycle_scaling_filter(m.get());
    EXPECT_STREQ(launcher_model_scaling_filter_label(m.get()), "Sharp fractional");
    launcher_model_toggle_filter(m.get()); // linear on clears sharp
    EXPECT_EQ(m->settings.sharp_fractional, 0);

    // A path the field cannot hold is refused with the reason, never cut
    // into the name of another file.
    const std::string kept = "/presets/" + std::string(200, 'k') + "/" + std::string(100, 'k') + ".glslp";
    launcher_model_set_shader_path(m.get(), kept.c_str());
    // The kept path has 9 + 200 + 1 + 100 + 6 = 316 bytes, which fits within the 511 the setting
    // can hold.
    EXPECT_EQ(std::string(m->settings.shader_path), kept);
    // Setting a preset also moves renderer to 1 and video_mode to 2. In the table, where presets
    // are not offered, the same call leaves renderer at 0.
    EXPECT_EQ(m->settings.renderer, 1);
    EXPECT_EQ(m->settings.video_mode, 2);
    // The length is 9 + 200 + 1 + 200 + 1 + 200 + 6 = 617 bytes. No single name in it is longer
    // than 206, so it is the total that exceeds 511 and not one name that the system could not
    // open.
    const std::string long_path =
        "/presets/" + std::string(200, 'p') + "/" + std::string(200, 'p') + "/" + std::string(200, 'p') + ".glslp";
    // Must be in place before the call, as the refusal is written while the path is being set.
    kvtest::CapturedStderr captured_err;
    launcher_model_set_shader_path(m.get(), long_path.c_str());
    EXPECT_EQ(captured_err.text(),
              "kestrovan: shader preset " + long_path +
                  " refused: its name is too long for this setting (at most 511 bytes)\n");
    // A refusal leaves the earlier preset in force, neither emptied nor partly overwritten.
    EXPECT_EQ(std::string(m->settings.shader_path), kept);
    launcher_model_clear_shader_path(m.get());
    EXPECT_STREQ(m->settings.shader_path, "");

    // Only adaptive view offered: Native and Adaptive alternate.
    EXPECT_STREQ(launcher_model_view_mode_label(m.get()), "Native");
    // With no aspect choice to step through, the cycle has just these two states, and the second
    // call returns to the first.
    launcher_model_cycle_view_mode(m.get());
    EXPECT_STREQ(launcher_model_view_mode_label(m.get()), "Adaptive");
    launcher_model_cycle_view_mode(m.get());
    EXPECT_STREQ(launcher_model_view_mode_label(m.get()), "Native");

    // An aspect mask offering 21:9 only.
    m->aspect_mask = 4;
    m->settings.aspect_index = 0;
    // Bit n of the mask stands for aspect index n, so 4 offers index 2 alone. The step from 0
    // passes over index 1, and the next one wraps back to 0, which can be reached although its own
    // bit is not set.
    launcher_model_cycle_aspect(m.get());
    EXPECT_EQ(m->settings.aspect_index, 2);
    EXPECT_STREQ(launcher_model_aspect_label(m.get()), "21:9 (Ultrawide)");
    launcher_model_cycle_aspect(m.get());
    EXPECT_EQ(m->settings.aspect_index, 0);
    // The view mode runs through the offered aspects first and then adaptive view. With this mask
    // the order is index 0, index 2, adaptive, and back to index 0 with adaptive off, so the last
    // step has to reset both fields.
    launcher_model_cycle_view_mode(m.get()); // 0 -> 2
    EXPECT_EQ(m->settings.aspect_index, 2);
    launcher_model_cycle_view_mode(m.get()); // past 2: adaptive
    EXPECT_EQ(m->settings.adaptive_view, 1);
    launcher_model_cycle_view_mode(m.get());
    EXPECT_EQ(m->settings.adaptive_view, 0);
    EXPECT_EQ(m->settings.aspect_index, 0);
    // Index 1 has no bit in the mask, and index 3 lies past the last aspect used here; both must
    // report 0.
    EXPECT_EQ(launcher_model_aspect_offered(m.get(), 1), 0);
    EXPECT_EQ(launcher_model_aspect_offered(m.get(), 3), 0);
}

} // namespace
