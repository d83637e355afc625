// Small routines shared by the readers of game.toml and settings.toml, and
// the in-place editor of game.toml's [controller] table.
#ifndef KESTROVAN_CONFIG_CONFIG_SHARED_H
#define KESTROVAN_CONFIG_CONFIG_SHARED_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace KestrovanV4 {

enum class PadMode : int32_t {
    Analog = 1,
    Digital = 2,
};

// Hexadecimal text (optional sign and 0x/0X prefix, then hex digits only) to
// u32. Throws std::runtime_error naming the label when the text is not a
// complete hexadecimal number or does not fit 32 bits.
uint32_t parse_hex(std::string_view text, std::string_view label);

// The directory against which game.toml's relative paths resolve: the
// nearest of the file's directory and its seven closest ancestors that holds
// .gitignore, .git or CMakeLists.txt, else the file's own directory.
std::filesystem::path find_project_root(const std::filesystem::path& file);

// Executable file name without a trailing .bin/.exe (any case).
std::string derive_out_stem(std::string_view exe_name);

// game.toml spelling: throws std::runtime_error for "hybrid".
PadMode pad_mode_from_string(std::string_view text, PadMode fallback);
// settings.toml spelling: "hybrid" reads as analog.
PadMode pad_mode_from_settings_string(std::string_view text, PadMode fallback);
const char* pad_mode_to_string(PadMode mode);

// "W:H" between 4:3 and 32:9, both terms 1..99. Outputs written on success only.
bool parse_aspect_ratio(std::string_view text, int32_t& width, int32_t& height);

// Sets `key = true|false` in the [controller] table of a game.toml, keeping
// every other line. Returns true only when the file was replaced by a text
// that still parses as TOML; on any failure the old file stays untouched.
bool upsert_game_toml_controller_bool(const std::filesystem::path& path, std::string_view key, bool value);

// True when the text reads as a game.toml: a valid TOML document that the
// checks before the TOML library accept.
bool toml_text_parses(const std::string& text);

} // namespace KestrovanV4

#endif
