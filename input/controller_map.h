// Host player records and gamepad controller maps: which host device drives
// the emulated pad, and which gamepad buttons and axes press each of the 24
// PS1 inputs. The maps come from input.ini beside the executable (written
// with commented defaults when it is missing); the launcher rewrites that
// file when the player rebinds a gamepad.
#ifndef KESTROVAN_INPUT_CONTROLLER_MAP_H
#define KESTROVAN_INPUT_CONTROLLER_MAP_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

typedef struct SDL_Gamepad SDL_Gamepad;

// PlayerInput::source
enum { PSX_SOURCE_NONE = 0, PSX_SOURCE_KEYBOARD = 1, PSX_SOURCE_GAMEPAD = 2 };
// PadMode
enum { PSX_PAD_ANALOG = 1, PSX_PAD_DIGITAL = 2 };
// PsxButtonSource::kind
enum { PSX_BUTTON_SOURCE_BUTTON = 1, PSX_BUTTON_SOURCE_AXIS_POS = 2, PSX_BUTTON_SOURCE_AXIS_NEG = 3 };

constexpr int PSX_INPUT_COUNT = 24;
// The first stick entry (ls_up); entries before it are buttons.
constexpr int PSX_INPUT_FIRST_STICK = 16;
enum {
    PSX_INPUT_LS_UP = 16,
    PSX_INPUT_LS_DOWN,
    PSX_INPUT_LS_LEFT,
    PSX_INPUT_LS_RIGHT,
    PSX_INPUT_RS_UP,
    PSX_INPUT_RS_DOWN,
    PSX_INPUT_RS_LEFT,
    PSX_INPUT_RS_RIGHT
};

// One host player's input state.
struct PlayerInput {
    int32_t source;        // PSX_SOURCE_*
    char guid[40];         // wanted pad's GUID string; empty: any pad
    int32_t mode;          // PSX_PAD_ANALOG or PSX_PAD_DIGITAL
    int32_t deadzone;      // raw axis units; below 1: controller_deadzone
    SDL_Gamepad* gamepad;  // the open pad, or null
    int32_t joystick_id;   // its instance id, -1 when none
    uint8_t rumble_small, rumble_large;
    uint8_t rumble_valid;
    uint8_t rumble_error_logged;
};

constexpr int PSX_HOST_PLAYERS = 1;
extern PlayerInput g_players[PSX_HOST_PLAYERS];
// The record of a host player index, or null when this build keeps none
// (such a player counts as one whose source is none).
PlayerInput* host_player(int32_t index);

struct PsxButtonSource {
    int32_t kind;   // PSX_BUTTON_SOURCE_*
    int32_t index;  // gamepad button 0..25, or axis 0..5
    bool operator==(const PsxButtonSource&) const = default;
};

struct PsxButtonMap {
    uint16_t mask;        // pad-word bits cleared when a source is active
    const char* name;     // the key in input.ini
    std::vector<PsxButtonSource> sources;
    uint16_t dpad_mask;   // d-pad bits also cleared in digital mode
};

using PsxControllerMap = std::array<PsxButtonMap, PSX_INPUT_COUNT>;

extern PsxControllerMap controller_map;
extern std::unordered_map<std::string, PsxControllerMap> controller_maps_by_guid;
extern int32_t controller_deadzone;
extern int32_t controller_anti_deadzone;

// The default source text of each entry, in map order ("dpup" ... "rightx+").
extern const char* const k_controller_default_sources[PSX_INPUT_COUNT];
// The text written as input.ini when the file is missing.
extern const char k_input_ini_default_text[];

// Rebuilds the maps and the global dead zone from input.ini in the
// executable's folder (creating the file with the defaults when it is
// missing), then reads the keyboard bindings (psx_keybinds_init).
void load_input_config(const char* argv0);
// Resets the maps to the built-in defaults and applies an input.ini text.
void input_config_apply_text(std::string_view text);

std::vector<PsxButtonSource> parse_source_list(std::string_view text);
// Replaces the sources of the controller_map entry of that name; an unknown
// name changes nothing.
void apply_sources_to_map(const char* name, std::string_view text);
// The map for the player's GUID, else controller_map.
const PsxControllerMap& controller_map_for(const PlayerInput& player);
// The map for a pad's GUID string, else controller_map.
const PsxControllerMap& controller_map_for_guid(const char* guid);
// Index of the entry of that name, -1 when none.
int controller_map_index(std::string_view name);

// Stops host player 0's motors when they run, closes its pad, clears its
// pad, joystick id and rumble bytes.
void close_player(void);

namespace KestrovanV4 {
// The launcher's device text to a source kind: empty or "none" 0,
// "keyboard" 1, anything else 2 (trimmed, case-insensitive).
int32_t launcher_source_from_device(std::string_view text);
// Whether the text names a kind of pad ("auto", "gamepad", "controller")
// rather than one pad by its GUID (trimmed, case-insensitive).
bool device_text_names_pad_kind(std::string_view text);
} // namespace KestrovanV4

#endif
