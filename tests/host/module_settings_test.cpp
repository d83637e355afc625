// The copies of game.toml and settings.toml records into the module
// settings, the mod-owned clamps and the environment that may re-enable
// what they switched off, with the exact standard-output lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "captured_output.h"
#include "config/game_config.h"
#include "config/user_settings.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "machine/idle_skip.h"

using namespace KestrovanV4;

namespace {

// Returns what the copy printed, so a test can check messages and settings from one call. Results
// land in the global settings and in w, which the caller may hand on to the next stage.
std::string copy_game(const GameConfig& c, StartupWork& w)
{
    kvtest::CapturedStdout captured_out;
    module_settings_apply_game_config(c, w);
    return captured_out.text();
}

// The BIOS path and its flag are throwaway locals, since no test here looks at them. disc_arg
// stands for --disc having been given on the command line.
std::string copy_settings(const UserSettings& s, StartupWork& w, bool disc_arg = false)
{
    std::string bios = "bios/SCPH1001.BIN";
    bool given = false;
    kvtest::CapturedStdout captured_out;
    module_settings_apply_user_settings(s, w, false, &bios, &given, disc_arg);
    return captured_out.text();
}

// Runs the clamp stage alone; tests call it after copy_settings when they need values for it to
// clamp.
std::string mod_overrides(StartupWork& w)
{
    kvtest::CapturedStdout captured_out;
    module_settings_apply_mod_overrides(w);
    return captured_out.text();
}

// Lines that are not about the keys a test looks at.
std::string without(const std::string& out, const char* prefix)
{
    std::string kept;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // The newline stays with its line, so the kept lines join up unchanged. A last line
        // without one runs to the end of the text, and end is always past start, so the loop
        // finishes.
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string line = out.substr(start, end - start);
        // rfind with position 0 can match only at the start of the line, so a prefix found further
        // along does not remove it.
        if (line.rfind(prefix, 0) != 0)
            kept += line;
        start = end;
    }
    return kept;
}

// The game copy also reports idle skip and the overlay floor, whatever the turbo keys say.
// Removing those lines lets the deprecation text be compared exactly, including the case where it
// must be empty.
std::string deprecation_only(const std::string& out)
{
    return without(without(out, "kestrovan: idle_skip"), "kestrovan: overlay_region_floor");
}

// The settings are the process's: every test starts from their start-up
// values and leaves them so for the presentation tests that follow.
class ModuleSettings : public ::testing::Test {
protected:
    void SetUp() override { module_settings_reset(); }
    void TearDown() override { module_settings_reset(); }
};

// The rows sit on both sides of each boundary: codes 0 to 26, 100 to 111 and those tried from 1001
// up are kept, while 27, 99, 112 and 1000 fall back. The fallback is 1272 for rewind and 2040 for
// the menu.
TEST_F(ModuleSettings, PadHotkeyCodes)
{
    const struct {
        uint32_t code;
        int32_t rewind, menu;
    } cases[] = {
        {50, 1272, 2040},        {0, 0, 0},           {1, 1, 1},         {26, 26, 26},
        {27, 1272, 2040},        {99, 1272, 2040},    {100, 100, 100},   {111, 111, 111},
        {112, 1272, 2040},       {1000, 1272, 2040},  {1001, 1001, 1001}, {1300, 1300, 1300},
        {0xFFFFFFFFu, 1272, 2040},  // a negative number in the file
    };
    for (const auto& c : cases) {
        module_settings_reset();
        UserSettings s;
        s.has_rewind_pad = s.has_save_state_menu_pad = true;
        // Both hotkeys get the same code, which shows that they share one rule and differ only in
        // their fallback.
        s.rewind_pad = s.save_state_menu_pad = c.code;
        StartupWork w;
        copy_settings(s, w);
        EXPECT_EQ(g_hotkey_pad_rewind, c.rewind) << c.code;
        EXPECT_EQ(g_hotkey_pad_save_state_menu, c.menu) << c.code;
    }
}

TEST_F(ModuleSettings, VulkanOnlyWhenTheGameOffersIt)
{
    UserSettings s;
    s.has_renderer = true;
    s.renderer = 2;
    StartupWork w;
    EXPECT_EQ(copy_settings(s, w), "kestrovan: settings requested Vulkan, but this game does not offer Vulkan in the "
                                   "launcher; using OpenGL.\n");
    EXPECT_EQ(g_video_renderer, 1);

    // The same settings are copied again with only the offer changed, so the message and the
    // fallback to 1 must both depend on that flag.
    w.offer_vulkan = true;
    EXPECT_EQ(copy_settings(s, w), "");
    EXPECT_EQ(g_video_renderer, 2);

    // Renderer 0 is passed through as it is; only a request for 2 depends on the offer.
    s.renderer = 0;
    copy_settings(s, w);
    EXPECT_EQ(g_video_renderer, 0);
}

TEST_F(ModuleSettings, SettingsApplyOnlyFlaggedValues)
{
    UserSettings s;  // nothing flagged: defaults differ from the load-time values
    s.window_width = 1280;
    s.rewind_depth = 7;
    StartupWork w;
    EXPECT_EQ(copy_settings(s, w), "");
    EXPECT_EQ(g_video_win_w, 0);
    EXPECT_FALSE(g_video_win_w_explicit);
    // 50 is the start-up depth; the unflagged 7 must not replace it until has_rewind_depth is set
    // further down.
    EXPECT_EQ(g_rewind_depth, 50);
    EXPECT_EQ(g_offline_pad_count, 1);

    // A flagged width of zero does not count as a chosen one, so the explicit marker stays false
    // until 1600 arrives.
    s.has_window_width = true;
    s.window_width = 0;
    copy_settings(s, w);
    EXPECT_FALSE(g_video_win_w_explicit);
    s.window_width = 1600;
    s.has_rewind_depth = true;
    s.has_turbo_loads = true;
    s.turbo_loads = true;
    EXPECT_EQ(copy_settings(s, w),
              "kestrovan: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast "
              "Loading (host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
    EXPECT_EQ(g_video_win_w, 1600);
    EXPECT_TRUE(g_video_win_w_explicit);
    EXPECT_EQ(g_rewind_depth, 7);
}

TEST_F(ModuleSettings, ModOwnedClampsAndTheirMessages)
{
    UserSettings s;
    s.has_aspect_ratio = true;
    s.aspect_w = 16;
    s.aspect_h = 9;
    s.has_frame_interpolation = true;
    s.frame_interpolation = true;
    s.has_auto_skip_fmv = true;
    s.auto_skip_fmv = true;
    StartupWork w;
    copy_settings(s, w);
    // Set directly because the settings copy ignores turbo_loads, so no settings value could
    // switch it on for the clamp to find.
    g_turbo_loads_enabled = 1;
    // The whole text is compared, so the order counts too: FMV skipping, turbo loads,
    // interpolation, then the aspect with its old and new values.
    EXPECT_EQ(mod_overrides(w),
              "kestrovan: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n"
              "kestrovan: Turbo loads is mod-owned on PSX; ignoring the legacy value\n"
              "kestrovan: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n"
              "kestrovan: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3\n");
    EXPECT_EQ(g_video_aspect_num, 4);
    EXPECT_EQ(g_video_aspect_den, 3);
    EXPECT_EQ(g_auto_skip_fmv, 0);
    EXPECT_EQ(g_turbo_loads_enabled, 0);
    EXPECT_EQ(g_frame_interpolation, 0);
    // A message is printed only when a value really has to change, so a second pass over the
    // clamped settings is silent.
    EXPECT_EQ(mod_overrides(w), "");  // nothing left to clamp
}

TEST_F(ModuleSettings, EnvironmentReEnablesWhatTheClampSwitchedOff)
{
    UserSettings s;
    s.has_frame_interpolation = true;
    s.frame_interpolation = true;
    StartupWork w;
    copy_settings(s, w);
    EXPECT_NE(mod_overrides(w).find("Frame interpolation is mod-owned"), std::string::npos);
    // The environment is applied after the clamp, and that order is what lets it win; applied
    // earlier, its value would be switched off again with the rest.
    setenv("PSX_FRAME_INTERPOLATION", "1", 1);
    module_settings_apply_env_overrides();
    EXPECT_EQ(g_frame_interpolation, 1);
}

TEST_F(ModuleSettings, EnvironmentOverrides)
{
    const struct {
        const char* fps;
        int32_t expect;
    } fps_cases[] = {{"60", 77}, {"89", 77}, {"90", 90}, {"120", 120}, {"0", 0}};
    for (const auto& c : fps_cases) {
        // 77 marks an ignored value: it lies below the accepted 90, so no accepted row can produce
        // it. 60 and 89 leave it in place, while 0 and anything tried from 90 up replace it.
        g_frame_interpolation_fps = 77;
        setenv("PSX_FRAME_INTERPOLATION_FPS", c.fps, 1);
        module_settings_apply_env_overrides();
        EXPECT_EQ(g_frame_interpolation_fps, c.expect) << c.fps;
    }
    // Vsync keeps its sign, so -1 arrives as -1, whereas the smoothing switch is reduced to on or
    // off and turns 2 into 1.
    setenv("PSX_VSYNC", "-1", 1);
    setenv("PSX_LOW_LATENCY_INPUT", "0", 1);
    setenv("PSX_SMOOTH_60FPS", "2", 1);
    module_settings_apply_env_overrides();
    EXPECT_EQ(g_video_vsync, -1);
    EXPECT_EQ(g_low_latency_input, 0);
    EXPECT_EQ(g_smooth_60fps, 1);

    setenv("PSX_GEOMETRY_CORRECTION", "0", 1);
    setenv("PSX_PGXP_CPU_MODE", "yes", 1);
    // Both start at 1 so that the two outcomes can be told apart: the variable set to "0" must
    // clear the first, and the missing one must leave the second alone.
    g_video_geometry_correction = 1;
    g_video_perspective_texturing = 1;
    // The renderer variables are read by a function of their own;
    // module_settings_apply_env_overrides is not what applies them here.
    module_settings_apply_renderer_env();
    EXPECT_EQ(g_video_geometry_correction, 0);
    EXPECT_EQ(g_video_perspective_texturing, 1);  // unset: unchanged
    EXPECT_EQ(g_video_pgxp_cpu_mode, 1);
}

TEST_F(ModuleSettings, LockedDigitalModeForcesDigitalPads)
{
    StartupWork w;
    // With the lock on, the game's pad mode 2 replaces the player's 1 and digital pads are forced.
    // Mode 2 is what PadMode::Digital becomes in StartupWork, and 1 is Analog.
    w.lock_mode = true;
    w.game_pad_mode = 2;
    w.p1_pad_mode = 1;
    mod_overrides(w);
    EXPECT_EQ(w.p1_pad_mode, 2);
    EXPECT_EQ(g_force_digital_pads, 1);

    StartupWork unlocked;
    unlocked.game_pad_mode = 2;
    unlocked.p1_pad_mode = 1;
    mod_overrides(unlocked);
    EXPECT_EQ(unlocked.p1_pad_mode, 1);
    // No reset happens between the two calls, so the flag raised by the locked case must be
    // written back to 0 and not merely left alone.
    EXPECT_EQ(g_force_digital_pads, 0);
}

TEST_F(ModuleSettings, DeprecatedGameKeys)
{
    const struct {
        bool turbo, offer;
        const char* keys;
    } cases[] = {{true, false, "turbo_loads"},
                 {false, true, "offer_turbo_loads"},
                 {true, true, "turbo_loads / offer_turbo_loads"},
                 {false, false, nullptr}};
    for (const auto& c : cases) {
        GameConfig g;
        // Only the presence of a key is set, not its value: a key that merely appears in game.toml
        // is enough for the warning.
        g.runtime.has_turbo_loads = c.turbo;
        g.runtime.has_offer_turbo_loads = c.offer;
        StartupWork w;
        const std::string out = deprecation_only(copy_game(g, w));
        if (!c.keys) {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out, std::string("kestrovan: game.toml [runtime] ") + c.keys +
                           " is DEPRECATED and ignored; load acceleration is off unless the player enables the "
                           "\"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n");
        // The warned keys have no effect: turbo loads stay off even when both are present.
        EXPECT_EQ(g_turbo_loads_enabled, 0);
    }
}

TEST_F(ModuleSettings, IdleSkipFromGameAndEnvironment)
{
    const struct {
        bool game;
        const char* env;
        int32_t expect;
        const char* line;
    } cases[] = {
        {true, nullptr, 1, "kestrovan: idle_skip enabled\n"},
        {false, nullptr, 0, "kestrovan: idle_skip disabled\n"},
        {false, "1", 1, "kestrovan: idle_skip enabled (environment override)\n"},
        {true, "yes", 0, "kestrovan: idle_skip disabled (environment override)\n"},
        {true, "", 0, "kestrovan: idle_skip disabled (environment override)\n"},
    };
    for (const auto& c : cases) {
        // A variable set for one row stays in the process, so rows without one must remove it.
        // Unset and empty differ: unset leaves the game's choice, while an empty string overrides
        // it and switches idle skip off.
        if (c.env)
            setenv("PSX_IDLE_SKIP", c.env, 1);
        else
            unsetenv("PSX_IDLE_SKIP");
        GameConfig g;
        g.runtime.idle_skip = c.game;
        StartupWork w;
        const std::string out = copy_game(g, w);
        EXPECT_EQ(g_idle_skip_enabled, c.expect);
        // Searched for and not compared whole, because the copy prints other lines too. The
        // newline in the expected text keeps "enabled" from matching the longer environment line.
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

TEST_F(ModuleSettings, TurboAudioSinkOptIn)
{
    GameConfig g;
    g.runtime.turbo_audio_sink = true;
    StartupWork w;
    EXPECT_NE(copy_game(g, w).find("kestrovan: turbo_audio_sink enabled (opt-in)\n"), std::string::npos);
    // One opt-in raises two values, the configured one and the one in effect, and both must follow
    // the game's key.
    EXPECT_EQ(g_turbo_audio_sink_config_enabled, 1);
    EXPECT_EQ(g_turbo_audio_sink_enabled, 1);
}

// Without an explicit floor, the end of the text is used with the high address bits dropped:
// 0x80018000 plus 0x50000 gives 0x68000. The game's own floor beats that and a valid environment
// value beats both; text_image_lo follows the load address throughout.
TEST_F(ModuleSettings, OverlayRegionFloor)
{
    const struct {
        uint32_t load, size;
        bool has_floor;
        uint32_t floor;
        const char* env;
        uint32_t expect_floor, expect_lo;
    } cases[] = {
        {0x80010000u, 0x50000u, false, 0, nullptr, 0x60000u, 0x10000u},
        {0x80018000u, 0x50000u, false, 0, nullptr, 0x68000u, 0x18000u},
        {0x80018000u, 0x50000u, true, 0x800A0000u, nullptr, 0xA0000u, 0x18000u},
        {0x80018000u, 0x50000u, true, 0x800A0000u, "0x80098000", 0x98000u, 0x18000u},
        {0x80018000u, 0x50000u, false, 0, "0x8000FFFF", 0x68000u, 0x18000u},  // below 64 KiB: ignored
        {0, 0, false, 0, nullptr, 0x98000u, 0x10000u},                         // no text: load-time floor
    };
    for (const auto& c : cases) {
        // Known values are planted before each row, because the row with no text expects them back
        // unchanged: floor 0x98000 and low end 0x10000.
        g_overlay_region_floor = 0x98000u;
        g_text_image_lo = 0x10000u;
        if (c.env)
            setenv("PSX_OVERLAY_REGION_FLOOR", c.env, 1);
        else
            unsetenv("PSX_OVERLAY_REGION_FLOOR");
        GameConfig g;
        g.load_address = c.load;
        g.text_size = c.size;
        g.runtime.has_overlay_region_floor = c.has_floor;
        g.runtime.overlay_region_floor = c.floor;
        StartupWork w;
        const std::string out = copy_game(g, w);
        EXPECT_EQ(g_overlay_region_floor, c.expect_floor) << std::hex << c.load;
        EXPECT_EQ(g_text_image_lo, c.expect_lo) << std::hex << c.load;
        char line[128];
        // The report is built from the expected numbers, so the printed line must agree with the
        // globals, with each value padded to five hex digits.
        snprintf(line, sizeof(line),
                 "kestrovan: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
                 c.expect_floor, c.expect_lo);
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
}

TEST_F(ModuleSettings, GameVideoAndViewportCopies)
{
    const struct {
        const char* viewport;
        const char* aspect;
        int32_t v, a;
    } views[] = {{"vertical_split", "16:9", 1, 1}, {"Vertical_split", "21:9", 0, 2},
                 {"", "adaptive", 0, 3},           {"none", "4:3", 0, 0}};
    // Names are matched with their case: "Vertical_split" gives 0 where "vertical_split" gives 1.
    // The aspect is read independently of the viewport, so 21:9 still gives 2 in that row.
    for (const auto& c : views) {
        GameConfig g;
        g.local_viewport = c.viewport;
        g.local_viewport_aspect = c.aspect;
        StartupWork w;
        copy_game(g, w);
        EXPECT_EQ(g_netplay_local_viewport, c.v) << c.viewport;
        EXPECT_EQ(g_netplay_local_viewport_aspect, c.a) << c.aspect;
    }

    GameConfig g;
    g.runtime.supersampling = 3;
    g.runtime.renderer = 0;
    g.runtime.crt_filter = 2;
    g.runtime.window_width = 0;
    g.runtime.fmv_skip_end_total = 0;
    g.runtime.fmv_skip_no_xa_hold = 9;
    // 1.25 has an exact binary form, so going from the double in the config to the float setting
    // loses nothing.
    g.runtime.pgxp_tolerance = 1.25;
    g.runtime.vsync = -1;
    g.sprite_anchor_addr = 0x800F0000u;
    g.hud_sprt_squash = true;
    g.native_wide = false;
    StartupWork w;
    copy_game(g, w);
    EXPECT_EQ(g_video_scale, 3);
    EXPECT_EQ(g_video_renderer, 0);
    EXPECT_EQ(g_video_screen, 2);
    EXPECT_EQ(g_video_win_w, 0);
    EXPECT_FALSE(g_video_win_w_explicit);
    EXPECT_EQ(g_fmv_skip_end_total, 3);  // zero keeps the load-time value
    EXPECT_EQ(g_fmv_skip_no_xa_hold, 9);
    EXPECT_FLOAT_EQ(g_video_pgxp_tolerance, 1.25f);
    EXPECT_EQ(g_video_vsync, -1);
    // The address has its top bit set, so it is compared as an unsigned 32-bit value.
    EXPECT_EQ((uint32_t)g_ws_anchor_addr, 0x800F0000u);
    EXPECT_TRUE(g_ws_hud_sprt);
    EXPECT_EQ(g_ws_native_wide, 0);
    EXPECT_EQ(g_offline_pad_count, 1);

    // The same config is copied again over the earlier result: non-zero values now replace the
    // zero width and the kept 3, and the width becomes explicit.
    g.runtime.window_width = 1920;
    g.runtime.fmv_skip_end_total = 5;
    copy_game(g, w);
    EXPECT_EQ(g_video_win_w, 1920);
    EXPECT_TRUE(g_video_win_w_explicit);
    EXPECT_EQ(g_fmv_skip_end_total, 5);
}

TEST_F(ModuleSettings, ForcedCpuPresentFromEnvironment)
{
    GameConfig g;
    StartupWork w;
    setenv("PSX_GL_FORCE_CPU_PRESENT", "0", 1);
    copy_game(g, w);
    // The setting is the inverse of the variable: forcing the CPU path with "1" turns
    // framebuffer-object presentation off, and "0" leaves it on.
    EXPECT_EQ(g_gl_fbo_present, 1);
    setenv("PSX_GL_FORCE_CPU_PRESENT", "1", 1);
    copy_game(g, w);
    EXPECT_EQ(g_gl_fbo_present, 0);
}

TEST_F(ModuleSettings, PadModeFromGameThenSettings)
{
    GameConfig g;
    g.runtime.has_pad_modes = true;
    g.runtime.p1_pad_mode = PadMode::Digital;
    g.runtime.has_p1_device = true;
    g.runtime.p1_device = "gamepad";
    StartupWork w;
    // The game must be copied first, since player settings are laid over the same StartupWork.
    // Digital is held there as 2 and Analog as 1.
    copy_game(g, w);
    EXPECT_EQ(w.p1_pad_mode, 2);
    EXPECT_EQ(w.controller_source, "gamepad");

    UserSettings s;  // no p1 mode: the game's stays
    copy_settings(s, w);
    EXPECT_EQ(w.p1_pad_mode, 2);
    // Index 0 is player one. With its flag set, the player's Analog replaces the game's Digital in
    // p1_pad_mode.
    s.has_player_pad_mode[0] = true;
    s.player_pad_mode[0] = PadMode::Analog;
    copy_settings(s, w);
    EXPECT_EQ(w.p1_pad_mode, 1);

    GameConfig plain;
    // A fresh StartupWork and a config without pad modes show the default, which is mode 1.
    StartupWork w2;
    copy_game(plain, w2);
    EXPECT_EQ(w2.p1_pad_mode, 1);
}

TEST_F(ModuleSettings, DiscChoiceOfATwoDiscGame)
{
    const struct {
        const char* name;
        const char* path;  // [disc] path, or null
        int32_t selected;  // [disc] selected, or -1 when absent
        bool disc_arg;     // --disc on the command line
        int32_t number;
        const char* expect_path;
    } cases[] = {
        {"selected is clamped", nullptr, 5, false, 2, "/games/x/Game Disc2.bin"},
        {"path elsewhere matches by stem", "/elsewhere/GAME DISC2.bin", -1, false, 2, "/elsewhere/GAME DISC2.bin"},
        {"path matching nothing", "/elsewhere/other.bin", -1, false, 1, "/elsewhere/other.bin"},
        {"selected keeps a same-stem path", "/elsewhere/game disc2.bin", 2, false, 2, "/elsewhere/game disc2.bin"},
        {"selected replaces another path", "/elsewhere/game disc2.bin", 1, false, 1, "/games/x/Game Disc1.bin"},
        {"--disc: clamp only, path is prefill", "/elsewhere/Game Disc2.bin", 0, true, 1,
         "/elsewhere/Game Disc2.bin"},
    };
    for (const auto& c : cases) {
        GameConfig game;
        // The test creates none of these files, so the choice cannot depend on the discs existing.
        // Disc numbers count from 1 in the order of this list.
        game.discs = {"/games/x/Game Disc1.bin", "/games/x/Game Disc2.bin"};
        StartupWork w;
        // The game's disc list has to be in w before the settings are copied, because a selected
        // number or a path is matched against it.
        copy_game(game, w);
        UserSettings s;
        if (c.path) {
            s.has_disc_path = true;
            s.disc_path = c.path;
        }
        // -1 stands for an absent key because 0 is a value under test: it is flagged as present
        // and clamped up to disc 1.
        if (c.selected >= 0) {
            s.has_disc_selected = true;
            s.disc_selected = c.selected;
        }
        copy_settings(s, w, c.disc_arg);
        // Number and path are checked together because either may decide. A path ending in "GAME
        // DISC2.bin" picks disc 2 regardless of case, but a selected 1 against a disc 2 path swaps
        // in the listed path of disc 1.
        EXPECT_EQ(w.disc_number, c.number) << c.name;
        EXPECT_EQ(w.disc_path, c.expect_path) << c.name;
    }
}

TEST_F(ModuleSettings, TextHelpers)
{
    EXPECT_EQ(trim_copy("  a b \t\n"), "a b");
    // Text made only of whitespace has no first character to keep and must come back empty.
    EXPECT_EQ(trim_copy(" \t "), "");
    // Only ASCII letters change. The two bytes C3 A9, one accented letter in UTF-8, pass through
    // untouched, while the plain x after them becomes X.
    EXPECT_EQ(uppercase_ascii("Disc-1.\xC3\xA9x"), "DISC-1.\xC3\xA9X");
}

} // namespace
