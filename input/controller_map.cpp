/*
 * Turns input.ini text into a list of gamepad sources for each PS1 input, and holds the host
 * player's record. Loading resets the shared map to the defaults and then applies the file line by
 * line, with each list resolved against a fixed name table first and SDL's own names last. A
 * per-pad section starts as a copy of the shared map at that moment, so only [mapping] lines above
 * it reach that pad. Lookups by GUID fall back to the shared map. The maps are plain globals
 * without a lock, so a reload must not overlap with code that reads them.
 */
#include "input/controller_map.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/runtime_paths.h"
#include "input/ini_text.h"
#include "input/psx_keybinds.h"
#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/sdl_input.h"

// Field order follows PlayerInput: no source, any pad, analog mode, a dead zone in raw axis units,
// no open pad, joystick id -1 and the four rumble bytes at zero.
PlayerInput g_players[PSX_HOST_PLAYERS] = {
    {PSX_SOURCE_NONE, "", PSX_PAD_ANALOG, 3277, nullptr, -1, 0, 0, 0, 0},
};

PlayerInput* host_player(int32_t index)
{
    return index >= 0 && index < PSX_HOST_PLAYERS ? &g_players[index] : nullptr;
}

// The order is a contract: the PSX_INPUT_* indices and k_controller_default_sources both rely on
// it. Source lists stay empty until a reset fills them. Stick entries have mask 0 and so clear no
// pad-word bits of their own; the left stick's dpad_mask repeats the matching direction, as ls_up
// and up share 0x0010.
PsxControllerMap controller_map = {{
    {0x0010, "up", {}, 0},
    {0x0040, "down", {}, 0},
    {0x0080, "left", {}, 0},
    {0x0020, "right", {}, 0},
    {0x4000, "cross", {}, 0},
    {0x2000, "circle", {}, 0},
    {0x8000, "square", {}, 0},
    {0x1000, "triangle", {}, 0},
    {0x0400, "l1", {}, 0},
    {0x0800, "r1", {}, 0},
    {0x0100, "l2", {}, 0},
    {0x0200, "r2", {}, 0},
    {0x0002, "l3", {}, 0},
    {0x0004, "r3", {}, 0},
    {0x0008, "start", {}, 0},
    {0x0001, "select", {}, 0},
    {0, "ls_up", {}, 0x0010},
    {0, "ls_down", {}, 0x0040},
    {0, "ls_left", {}, 0x0080},
    {0, "ls_right", {}, 0x0020},
    {0, "rs_up", {}, 0},
    {0, "rs_down", {}, 0},
    {0, "rs_left", {}, 0},
    {0, "rs_right", {}, 0},
}};

// Keys are the lower-cased text after "mapping." in a section header. Lookups compare exactly, so
// a GUID has to be passed in lower case.
std::unordered_map<std::string, PsxControllerMap> controller_maps_by_guid;
int32_t controller_deadzone = 3277;
int32_t controller_anti_deadzone = 0;

// Paired with controller_map by index, so both must be reordered together. Entry 16, for example,
// joins ls_up to "lefty-", since SDL's Y axes grow downwards.
const char* const k_controller_default_sources[PSX_INPUT_COUNT] = {
    "dpup",    "dpdown",   "dpleft",       "dpright",       "a",           "b",
    "x",       "y",        "leftshoulder", "rightshoulder", "lefttrigger", "righttrigger",
    "leftstick", "rightstick", "start",    "back",          "lefty-",      "lefty+",
    "leftx-",  "leftx+",   "righty-",      "righty+",       "rightx-",     "rightx+",
};

// When the file is missing, this text is written but the maps are filled from
// k_controller_default_sources. The [mapping] lines must agree with that table, or the next start,
// which parses the file, would give other bindings.
const char k_input_ini_default_text[] =
    "; Kestrovan input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
    "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n"
    "[mapping]\n"
    "up = dpup\n"
    "down = dpdown\n"
    "left = dpleft\n"
    "right = dpright\n"
    "cross = a\n"
    "circle = b\n"
    "square = x\n"
    "triangle = y\n"
    "l1 = leftshoulder\n"
    "r1 = rightshoulder\n"
    "l2 = lefttrigger\n"
    "r2 = righttrigger\n"
    "l3 = leftstick\n"
    "r3 = rightstick\n"
    "start = start\n"
    "select = back\n"
    "ls_up = lefty-\n"
    "ls_down = lefty+\n"
    "ls_left = leftx-\n"
    "ls_right = leftx+\n"
    "rs_up = righty-\n"
    "rs_down = righty+\n"
    "rs_left = rightx-\n"
    "rs_right = rightx+\n";

// The comparison is exact and the names are lower case, so text from a file has to be lower-cased
// before it gets here.
int controller_map_index(std::string_view name)
{
    for (int i = 0; i < PSX_INPUT_COUNT; i++)
        if (name == controller_map[i].name)
            return i;
    return -1;
}

// ---- source lists --------------------------------------------------------------

namespace {

struct NamedSource {
    const char* name;
    int32_t kind;
    // An SDL gamepad button number for the button kind, an SDL axis number for the two axis kinds.
    int32_t index;
};

// Names that always give the same source, whatever sign they carry.
const NamedSource k_fixed_names[] = {
    {"a", PSX_BUTTON_SOURCE_BUTTON, 0},
    {"b", PSX_BUTTON_SOURCE_BUTTON, 1},
    {"x", PSX_BUTTON_SOURCE_BUTTON, 2},
    {"y", PSX_BUTTON_SOURCE_BUTTON, 3},
    {"back", PSX_BUTTON_SOURCE_BUTTON, 4},
    {"view", PSX_BUTTON_SOURCE_BUTTON, 4},
    {"select", PSX_BUTTON_SOURCE_BUTTON, 4},
    {"guide", PSX_BUTTON_SOURCE_BUTTON, 5},
    {"start", PSX_BUTTON_SOURCE_BUTTON, 6},
    {"menu", PSX_BUTTON_SOURCE_BUTTON, 6},
    {"leftstick", PSX_BUTTON_SOURCE_BUTTON, 7},
    {"rightstick", PSX_BUTTON_SOURCE_BUTTON, 8},
    {"leftshoulder", PSX_BUTTON_SOURCE_BUTTON, 9},
    {"lb", PSX_BUTTON_SOURCE_BUTTON, 9},
    {"l1", PSX_BUTTON_SOURCE_BUTTON, 9},
    {"rightshoulder", PSX_BUTTON_SOURCE_BUTTON, 10},
    {"rb", PSX_BUTTON_SOURCE_BUTTON, 10},
    {"r1", PSX_BUTTON_SOURCE_BUTTON, 10},
    {"dpup", PSX_BUTTON_SOURCE_BUTTON, 11},
    {"dpadup", PSX_BUTTON_SOURCE_BUTTON, 11},
    {"dpdown", PSX_BUTTON_SOURCE_BUTTON, 12},
    {"dpaddown", PSX_BUTTON_SOURCE_BUTTON, 12},
    {"dpleft", PSX_BUTTON_SOURCE_BUTTON, 13},
    {"dpadleft", PSX_BUTTON_SOURCE_BUTTON, 13},
    {"dpright", PSX_BUTTON_SOURCE_BUTTON, 14},
    {"dpadright", PSX_BUTTON_SOURCE_BUTTON, 14},
    {"lsright", PSX_BUTTON_SOURCE_AXIS_POS, 0},
    {"lsleft", PSX_BUTTON_SOURCE_AXIS_NEG, 0},
    {"lsdown", PSX_BUTTON_SOURCE_AXIS_POS, 1},
    {"lsup", PSX_BUTTON_SOURCE_AXIS_NEG, 1},
    {"rsright", PSX_BUTTON_SOURCE_AXIS_POS, 2},
    {"rsleft", PSX_BUTTON_SOURCE_AXIS_NEG, 2},
    {"rsdown", PSX_BUTTON_SOURCE_AXIS_POS, 3},
    {"rsup", PSX_BUTTON_SOURCE_AXIS_NEG, 3},
};

// A trailing '+' or '-' counts as a sign only after one of these characters, so an item made of
// signs alone is left whole and matches no name.
bool sign_anchor(char c) { return ini_is_alnum(c) || c == '_'; }

// Resolves one trimmed, lower-cased item; false when it names nothing.
bool resolve_item(std::string item, PsxButtonSource* out)
{
    // 0 means no sign was written, which matters below: triggers accept that, sticks do not.
    int sign = 0;
    // The default file promises the Unicode minus (U+2212) as well as '-'.
    static const char k_minus[] = "\xE2\x88\x92";
    // The minus takes three bytes in UTF-8, so four is the shortest item with a name before it.
    // "lefty" plus this sign is 8 bytes; it is cut to 5 and sign becomes -1.
    if (item.size() >= 4 && item.compare(item.size() - 3, 3, k_minus) == 0 && sign_anchor(item[item.size() - 4])) {
        item.resize(item.size() - 3);
        sign = -1;
    } else if (item.size() >= 2 && (item.back() == '+' || item.back() == '-') && sign_anchor(item[item.size() - 2])) {
        sign = item.back() == '+' ? 1 : -1;
        item.pop_back();
    }
    const auto axis = [&](int32_t index, bool negative) {
        *out = {negative ? PSX_BUTTON_SOURCE_AXIS_NEG : PSX_BUTTON_SOURCE_AXIS_POS, index};
        return true;
    };
    // The sign has been removed by now and is not looked at here, so "a+" is simply button 0.
    for (const NamedSource& n : k_fixed_names)
        if (item == n.name) {
            *out = {n.kind, n.index};
            return true;
        }
    // A trigger rests at 0 and moves one way, so a missing sign means the positive half: "lt"
    // gives axis 4, positive.
    if (item == "lefttrigger" || item == "lt" || item == "l2")
        return axis(4, sign == -1);
    if (item == "righttrigger" || item == "rt" || item == "r2")
        return axis(5, sign == -1);
    static const char* const k_sticks[4] = {"leftx", "lefty", "rightx", "righty"};
    // The position in k_sticks is the SDL axis number. A stick name must say which half it means:
    // "lefty-" gives axis 1, negative, while a bare "lefty" is refused.
    for (int32_t i = 0; i < 4; i++)
        if (item == k_sticks[i])
            return sign != 0 && axis(i, sign < 0);
    // Reached by names the table lacks, such as SDL's names for extra buttons; SDL answers -1 for
    // a name it does not know.
    const int32_t button = SDL_GetGamepadButtonFromString(item.c_str());
    if (button >= 0) {
        *out = {PSX_BUTTON_SOURCE_BUTTON, button};
        return true;
    }
    const int32_t a = SDL_GetGamepadAxisFromString(item.c_str());
    if (a >= 0)
        return axis(a, sign == -1);
    return false;
}

} // namespace

std::vector<PsxButtonSource> parse_source_list(std::string_view text)
{
    std::vector<PsxButtonSource> out;
    size_t start = 0;
    // The bound includes text.size() so that an empty text or a trailing comma gives one last
    // empty item, which is skipped. For "a,b" start goes 0, 2, 4 and stops, as 4 is past the size
    // of 3.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos)
            comma = text.size();
        const std::string item = ascii_lower(ini_trim(text.substr(start, comma - start)));
        start = comma + 1;
        // These words add nothing but do not clear the list: "none" alone leaves the input without
        // a source, while "a,none" still gives button 0.
        if (item.empty() || item == "none" || item == "disabled")
            continue;
        PsxButtonSource s{};
        // An unknown name is dropped without a message and the rest of the list is kept: "a,foo,b"
        // gives buttons 0 and 1. Duplicates stay in the list.
        if (resolve_item(item, &s))
            out.push_back(s);
    }
    return out;
}

void apply_sources_to_map(const char* name, std::string_view text)
{
    const int i = name ? controller_map_index(name) : -1;
    if (i >= 0)
        controller_map[i].sources = parse_source_list(text);
}

// The reference may point into controller_maps_by_guid, where the next reset destroys the entries,
// so callers must not hold it across a reload.
const PsxControllerMap& controller_map_for_guid(const char* guid)
{
    if (guid && guid[0] && !controller_maps_by_guid.empty()) {
        auto it = controller_maps_by_guid.find(guid);
        if (it != controller_maps_by_guid.end())
            return it->second;
    }
    return controller_map;
}

const PsxControllerMap& controller_map_for(const PlayerInput& player) { return controller_map_for_guid(player.guid); }

// ---- input.ini ------------------------------------------------------------------

static void reset_to_defaults(void)
{
    for (PsxButtonMap& e : controller_map)
        e.sources.clear();
    // The defaults pass through the same parser as the file, so each table string has to be a
    // valid source list.
    for (int i = 0; i < PSX_INPUT_COUNT; i++)
        apply_sources_to_map(controller_map[i].name, k_controller_default_sources[i]);
    controller_maps_by_guid.clear();
}

// Applies the text in one pass, so the last line for a key wins and replaces the earlier list
// instead of adding to it. Keys before the first header, or in a section not handled here, have no
// effect.
void input_config_apply_text(std::string_view text)
{
    reset_to_defaults();
    std::string section;
    PsxControllerMap* per_guid = nullptr;
    // Only collected during the loop and acted on after it, because mapping lines further down
    // would fill the emptied lists again.
    bool enabled = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Unlike binds_scan_ini, a comment may start anywhere in the line: "up = dpup ; pad" is
        // read as "up = dpup". A value therefore cannot contain ';' or '#'.
        const size_t cut = line.find_first_of(";#");
        if (cut != std::string_view::npos)
            line = line.substr(0, cut);
        line = ini_trim(line);
        if (line.empty())
            continue;
        // A lone '[' or ']' fails one of the two tests, so the line has at least two characters
        // and size() - 2 cannot wrap.
        if (line.front() == '[' && line.back() == ']') {
            section = ascii_lower(ini_trim(line.substr(1, line.size() - 2)));
            per_guid = nullptr;
            // "mapping." is 8 characters long, so a header with nothing after the dot selects no
            // pad and its entries are ignored.
            if (section.rfind("mapping.", 0) == 0 && section.size() > 8) {
                const std::string guid = section.substr(8);
                auto it = controller_maps_by_guid.find(guid);
                // A repeated header for the same GUID goes on with the map it already has; only
                // the first one copies the shared map.
                if (it == controller_maps_by_guid.end())
                    it = controller_maps_by_guid.emplace(guid, controller_map).first;
                // The pointer survives later insertions, as an unordered_map does not move its
                // elements when it grows.
                per_guid = &it->second;
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string key = ascii_lower(ini_trim(line.substr(0, eq)));
        const std::string_view value = ini_trim(line.substr(eq + 1));
        if (section == "controller") {
            if (key == "enabled")
                ini_parse_flag(value, &enabled);
            else if (key == "deadzone")
                controller_deadzone = (int32_t)ini_parse_clamped(value, 0, 32767);
        } else if (section == "mapping") {
            const int i = controller_map_index(key);
            if (i >= 0)
                controller_map[i].sources = parse_source_list(value);
        } else if (per_guid) {
            const int i = controller_map_index(key);
            if (i >= 0)
                (*per_guid)[i].sources = parse_source_list(value);
        }
    }
    // Disabling empties the source lists but keeps names and masks, so lookups still work and find
    // nothing to press.
    if (!enabled) {
        for (PsxButtonMap& e : controller_map)
            e.sources.clear();
        for (auto& [guid, map] : controller_maps_by_guid)
            for (PsxButtonMap& e : map)
                e.sources.clear();
    }
}

// input.ini is a small hand-edited file; anything larger is not one.
static constexpr uint64_t k_input_ini_max_bytes = 1u << 20;

void load_input_config(const char* argv0)
{
    const std::filesystem::path path = exe_dir_from_argv(argv0) / "input.ini";
    const std::string p = path.string();
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        reset_to_defaults();
        // A folder we cannot write leaves the built-in map in force.
        platform_write_file_atomic(p.c_str(), k_input_ini_default_text, sizeof k_input_ini_default_text - 1);
        psx_keybinds_init(argv0);
        return;
    }
    uint64_t size = 0;
    uint8_t* data = platform_read_file_limited(p.c_str(), k_input_ini_max_bytes, &size, nullptr);
    if (data) {
        // Nothing kept from the parse points into the buffer, since GUIDs and sources are stored
        // as copies, so it can be freed at once.
        input_config_apply_text(std::string_view((const char*)data, size));
        std::free(data);
    } else {
        // Unreadable (or empty): the built-in map stays in force.
        reset_to_defaults();
    }
    // The keyboard bindings are read on both paths, whether or not input.ini could be used.
    psx_keybinds_init(argv0);
}

void close_player(void)
{
    PlayerInput& p = g_players[0];
    if (p.gamepad) {
        // The motors have to be stopped while the handle is still open.
        if (p.rumble_small || p.rumble_large)
            SDL_RumbleGamepad(p.gamepad, 0, 0, 0);
        SDL_CloseGamepad(p.gamepad);
    }
    // Clearing the handle makes a second call harmless. Source, GUID, mode and dead zone stay, so
    // the record still says which pad is wanted.
    p.gamepad = nullptr;
    p.joystick_id = -1;
    p.rumble_small = p.rumble_large = p.rumble_valid = p.rumble_error_logged = 0;
}

namespace KestrovanV4 {
int32_t launcher_source_from_device(std::string_view text)
{
    const std::string t = ascii_lower(ini_trim(text));
    if (t.empty() || t == "none")
        return 0;
    // The numbers equal the PSX_SOURCE_* values. Any other text, a GUID as well as a misspelt
    // word, counts as a gamepad.
    return t == "keyboard" ? 1 : 2;
}

bool device_text_names_pad_kind(std::string_view text)
{
    const std::string t = ascii_lower(ini_trim(text));
    return t == "auto" || t == "gamepad" || t == "controller";
}
} // namespace KestrovanV4
