// The player's own choices (settings.toml beside the executable): they
// override game.toml and are overridden by the command line. Read
// tolerantly (a bad key is dropped on its own; only a file that is not TOML
// at all is reported), written whole in a fixed hand-editable layout.
#ifndef KESTROVAN_CONFIG_USER_SETTINGS_H
#define KESTROVAN_CONFIG_USER_SETTINGS_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "config/config_shared.h"
#include "platform/judgment.h"

namespace KestrovanV4 {

// Every value has a has-value flag; only flagged values are applied or
// written. Defaults are the values held while the flag is clear.
struct UserSettings {
    bool parse_error = false;  // the file exists but its bytes are not a settings document

    bool has_renderer = false;
    int32_t renderer = 1;  // 0 software, 1 opengl, 2 vulkan
    bool has_supersampling = false;
    int32_t supersampling = 1;
    bool has_window_width = false;
    int32_t window_width = 1280;
    bool has_antialiasing = false;
    bool antialiasing = true;
    bool has_texture_filtering = false;
    int32_t texture_filtering = 0;  // 0 nearest, 1 bilinear
    bool has_fmv_filter = false;
    int32_t fmv_filter = 0;  // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    bool has_geometry_correction = false;
    bool geometry_correction = false;
    bool has_perspective_texturing = false;
    bool perspective_texturing = false;
    bool has_crt_filter = false;
    int32_t crt_filter = 0;  // 0 raw, 1 crt, 2 composite, 3 trinitron
    bool has_auto_skip_fmv = false;
    bool auto_skip_fmv = false;
    bool has_turbo_loads = false;  // read so start-up can warn; never written
    bool turbo_loads = false;
    bool has_fast_boot = false;
    bool fast_boot = false;
    bool has_bios_hle = false;
    bool bios_hle = false;
    bool has_fullscreen = false;
    int32_t fullscreen = 0;  // 0..2
    bool has_low_latency_input = false;
    bool low_latency_input = true;
    bool has_vsync = false;
    int32_t vsync = 1;  // 1 on, 0 off, -1 adaptive
    bool has_frame_interpolation = false;
    bool frame_interpolation = false;
    bool has_frame_interpolation_fps = false;
    int32_t frame_interpolation_fps = 0;
    bool has_skip_launcher = false;
    bool skip_launcher = false;
    bool has_player_name = false;
    std::string player_name;
    bool has_lobby_url = false;
    std::string lobby_url;
    bool has_aspect_ratio = false;
    int32_t aspect_w = 4;
    int32_t aspect_h = 3;
    bool has_adaptive_view = false;
    bool adaptive_view = false;
    bool has_rewind = false;
    bool rewind = false;
    bool has_rewind_depth = false;
    int32_t rewind_depth = 50;
    bool has_rewind_interval = false;
    int32_t rewind_interval = 15;
    bool has_rewind_pad = false;
    uint32_t rewind_pad = 1272;
    bool has_save_state_menu_pad = false;
    uint32_t save_state_menu_pad = 2040;
    bool has_volume = false;
    int32_t volume = 100;
    bool has_spu_hq = false;
    bool spu_hq = false;
    bool has_frequency = false;
    uint32_t frequency = 44100;
    bool has_bios_path = false;
    std::filesystem::path bios_path;
    bool has_disc_path = false;
    std::filesystem::path disc_path;
    bool has_disc_selected = false;
    int32_t disc_selected = 1;
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_card1 = false;
    std::filesystem::path card1;
    bool has_card2 = false;
    std::filesystem::path card2;
    bool has_enable1 = false;
    bool enable1 = true;
    bool has_enable2 = false;
    bool enable2 = true;
    std::array<bool, 5> has_player_device{};
    std::array<std::string, 5> player_device{"keyboard", "none", "none", "none", "none"};
    std::array<bool, 5> has_player_pad_mode{};
    std::array<PadMode, 5> player_pad_mode{PadMode::Analog, PadMode::Analog, PadMode::Analog, PadMode::Analog,
                                           PadMode::Analog};
    std::array<bool, 5> has_player_deadzone{};
    std::array<uint32_t, 5> player_deadzone{3277, 3277, 3277, 3277, 3277};
    bool has_deadzone = false;
    uint32_t deadzone = 3277;
    bool has_multitap = false;
    bool multitap = true;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool has_language = false;
    std::string language = "en";
    bool has_timing_mode = false;
    std::string timing_mode = "stock";
    bool has_timing_extra_early = false;
    int32_t timing_extra_early = 0;
    bool has_timing_extra_late = false;
    int32_t timing_extra_late = 0;

    // The file exists but could not be read: the file itself (permissions,
    // not a regular file, too large, an I/O error) or the TOML reader (it
    // could not be started, ended without a reply or with one that does not
    // decode, or was ended for the machine's sake). Nothing is known of what
    // it holds: it must not be moved aside or saved over.
    bool read_error = false;
    // Why the file did not parse (parse_error), naming the file: the TOML
    // library's message, or the byte where the text stops being UTF-8. For
    // read_error, why it could not be read, naming the file.
    std::string parse_message;
    // For read_error, the cause alone, without the file's name.
    std::string read_cause;
};

// Never throws; problems are reported through parse_error / read_error.
UserSettings load_user_settings(const std::filesystem::path& path);

// What a reading found of the file, for what may be done to it: sound (read
// whole, or not there), bad by its own bytes (parse_error, the warrant to
// move it aside), or not judged (read_error, with its cause).
Judgment user_settings_judgment(const UserSettings& settings);

// Writes the whole file through a temporary file renamed over the target.
// Refuses (false, file untouched) when the existing file could not be read
// or is not valid TOML, so a broken file that was not moved aside is never
// lost. True when the new file is in place; otherwise why (when given) says
// what stood in the way.
bool save_user_settings(const std::filesystem::path& path, const UserSettings& settings,
                        std::string* why = nullptr);

// Moves a settings file found bad by its own bytes aside as "<name>.bad",
// replacing an older .bad copy in one step (never deleting it first). The
// warrant comes from user_settings_judgment of a reading of that file. True
// with *out_bad set (when given) on success; false leaves the file where
// it is.
bool settings_move_aside(const std::filesystem::path& path, const Warrant& warrant,
                         std::filesystem::path* out_bad);

// Lays every flagged value of over onto base (player by player for the
// controller arrays); values over does not flag keep base's. A save that
// changes some settings starts from the file's record, so hand-edited keys
// survive it.
void user_settings_overlay(UserSettings& base, const UserSettings& over);

// The text save_user_settings writes (exposed for the writer's tests).
std::string user_settings_text(const UserSettings& settings);

} // namespace KestrovanV4

#endif
