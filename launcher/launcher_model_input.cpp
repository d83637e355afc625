/*
 * Edits the input part of the launcher model: the device each player uses, pad modes, dead zones,
 * mouse and gyro options, and which button, shortcut, hotkey or camera slot is waiting for a new
 * binding. Choices go straight into the settings of the model passed in, and changing a source can
 * change the pad mode with it. Rebinding takes several calls: a begin function records the target
 * in the model's capture fields, then a captured key or pad code is written to a button or
 * shortcut target. Storing a code does not end the capture. Player numbers out of range are moved
 * to a valid slot, not refused.
 */
#include <cstring>

#include "launcher/launcher_model_internal.h"

static const char* const kButtonNames[12] = {"Up", "Down", "Left", "Right", "A",     "B",
                                             "X",  "Y",    "L",    "R",     "Start", "Select"};
// Indexed by hotkey number, the same 0 to 15 that launcher_model_begin_hk_capture accepts, so the
// order and the length must stay in step with it.
static const char* const kHotkeyNames[16] = {
    "Fullscreen",    "Reset",       "Pause",           "Pause (dimmed)",  "Fast-forward",       "Window bigger",
    "Window smaller", "Volume up",  "Volume down",     "FPS readout",     "Toggle renderer",    "Solar level up",
    "Solar level down", "Resume live solar", "Rewind", "Save states menu"};

static int32_t player_index(int32_t player) { return lm_clamp(player, 0, LAUNCHER_PLAYERS - 1); }

static bool has_pad_mode_table(const LauncherModel* m) { return m->profile && m->profile->pad_mode_count > 0; }

// Without a mode table in the profile, the pad mode follows the source: 1 (keyboard) forces mode 2
// and 2 (gamepad) forces mode 1, while source 0 leaves the mode alone. A profile with its own
// table is skipped, since its mode ids need not be 1 and 2.
void lm_apply_source_pad_mode(LauncherModel* m, int32_t p)
{
    if (!m->pad_modes || !m->pad_modes_selectable || has_pad_mode_table(m))
        return;
    if (m->settings.source[p] == 1)
        m->settings.pad_mode[p] = 2;
    else if (m->settings.source[p] == 2)
        m->settings.pad_mode[p] = 1;
}

void launcher_model_set_source(LauncherModel* m, int32_t player, int32_t kind, int32_t device_id, const char* name,
                               const char* guid)
{
    if (!m)
        return;
    const int32_t p = player_index(player);
    DudedoLauncherCSettings& s = m->settings;
    s.source[p] = kind < 0 ? 0 : (kind > 2 ? 2 : kind);
    if (kind == 2) {
        m->pad_device_id[p] = device_id;
        // "Gamepad" is also the text launcher_model_player_src_label treats as no real name, so
        // the two literals must stay equal.
        lm_copy_text(m->pad_name[p], sizeof m->pad_name[p], name ? name : "Gamepad");
        lm_copy_text(s.gamepad_guid[p], sizeof s.gamepad_guid[p], guid);
    } else {
        // The old pad's id, name and guid go together; a guid left behind would still identify a
        // pad for a player who no longer uses one.
        m->pad_device_id[p] = 0;
        m->pad_name[p][0] = '\0';
        s.gamepad_guid[p][0] = '\0';
    }
    lm_apply_source_pad_mode(m, p);
}

void launcher_model_cycle_player_src(LauncherModel* m, int32_t player)
{
    if (!m)
        return;
    const int32_t p = player_index(player);
    int32_t& src = m->settings.source[p];
    // Steps 0, 1, 2 and back to 0. The extra + 3 keeps a negative stored value in range: -5 gives
    // -4 % 3 = -1, then 2.
    src = ((src + 1) % 3 + 3) % 3;
    lm_apply_source_pad_mode(m, p);
}

void launcher_model_set_pad_mode(LauncherModel* m, int32_t player, int32_t mode)
{
    if (!m || !m->pad_modes || !m->pad_modes_selectable)
        return;
    const int32_t p = lm_clamp(player, 0, 1);
    if (has_pad_mode_table(m)) {
        // With a table, only an id listed in it is stored; an unknown mode leaves the setting as
        // it was.
        for (int32_t i = 0; i < m->profile->pad_mode_count; ++i)
            if (m->profile->pad_modes[i].id == mode)
                m->settings.pad_mode[p] = mode;
        return;
    }
    // The keyboard accepts mode 2 alone, matching what lm_apply_source_pad_mode sets for it. For
    // other sources the mode is clamped, so 0 becomes 1 and 5 becomes 2.
    if (m->settings.source[p] == 1) {
        if (mode == 2)
            m->settings.pad_mode[p] = 2;
        return;
    }
    m->settings.pad_mode[p] = lm_clamp(mode, 1, 2);
}

int32_t launcher_model_active_button_count(const LauncherModel* m, int32_t player)
{
    if (!m || !m->profile)
        return 12;
    const LauncherSystemProfile* p = m->profile;
    int32_t n = p->pad_button_count;
    if (p->pad_mode_count > 0) {
        const int32_t mode = m->settings.pad_mode[player <= 0 ? 0 : 1];
        // The profile's general count stands unless the player's current mode is in the table; if
        // an id were listed twice, the last entry would win.
        for (int32_t i = 0; i < p->pad_mode_count; ++i)
            if (p->pad_modes[i].id == mode)
                n = p->pad_modes[i].button_count;
    }
    return lm_clamp(n, 0, LAUNCHER_BUTTONS);
}

void launcher_model_deadzone_delta(LauncherModel* m, int32_t player, int32_t delta)
{
    if (!m)
        return;
    int32_t& d = m->settings.deadzone[player_index(player)];
    // The sum is clamped, so 95 with a delta of 10 stops at 100.
    d = lm_clamp(d + delta, 0, 100);
}

// The result is either a literal or a pointer into the model's own name or guid field, so a later
// source change can alter the text behind it.
const char* launcher_model_player_src_label(const LauncherModel* m, int32_t player)
{
    if (!m)
        return "None";
    const int32_t p = player_index(player);
    const int32_t src = m->settings.source[p];
    if (src <= 0)
        return "None";
    if (src == 1)
        return m->mouse_offered && m->settings.mouse_enabled && player <= 0 ? "Keyboard + Mouse" : "Keyboard";
    // A generic or empty name says nothing about the device, so the guid is preferred to it and
    // plain "Gamepad" comes last.
    if (m->pad_name[p][0] != '\0' && std::strcmp(m->pad_name[p], "Gamepad") != 0)
        return m->pad_name[p];
    if (m->settings.gamepad_guid[p][0] != '\0')
        return m->settings.gamepad_guid[p];
    return "Gamepad";
}

const char* launcher_button_name(int32_t i) { return i >= 0 && i < 12 ? kButtonNames[i] : "?"; }

const char* launcher_hotkey_name(int32_t i) { return i >= 0 && i < 16 ? kHotkeyNames[i] : "?"; }

/* --- Mouse and gyro --- */

void launcher_model_set_mouse_source(LauncherModel* m, int32_t enabled)
{
    if (!m || !m->mouse_offered)
        return;
    // Mouse input belongs to player 0 on the keyboard source, so the source is switched first;
    // this also drops that player's pad identity and applies the pad mode rule.
    launcher_model_set_source(m, 0, 1, 0, nullptr, nullptr);
    m->settings.mouse_enabled = enabled != 0;
}

static float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

void launcher_model_set_mouse_sensitivity(LauncherModel* m, float value)
{
    if (m)
        m->settings.mouse_sensitivity = clampf(value, 0.01f, 0.5f);
}

void launcher_model_toggle_mouse_invert_x(LauncherModel* m)
{
    if (m)
        m->settings.mouse_invert_x = !m->settings.mouse_invert_x;
}

void launcher_model_toggle_mouse_invert_y(LauncherModel* m)
{
    if (m)
        m->settings.mouse_invert_y = !m->settings.mouse_invert_y;
}

void launcher_model_set_mouse_bind(LauncherModel* m, int32_t button, int32_t value)
{
    // Every negative value is stored as -1, which leaves one form for readers to test.
    if (m && button >= 0 && button <= 2)
        m->settings.mouse_bind[button] = value < 0 ? -1 : value;
}

void launcher_model_set_gyro_sensitivity(LauncherModel* m, float value)
{
    if (m && m->gyro_offered)
        m->settings.gyro_sensitivity = clampf(value, 0.25f, 4.0f);
}

/* --- Capture --- */

static int32_t profile_button_limit(const LauncherModel* m)
{
    return m->profile ? lm_clamp(m->profile->pad_button_count, 0, LAUNCHER_BUTTONS) : 12;
}

// Arms a button capture and switches off the camera, shortcut and hotkey captures, so the next
// input has a single destination. It leaves the map-all fields alone, which lets
// launcher_model_map_all_advance call it between steps.
static void start_capture(LauncherModel* m, int32_t button, int32_t slot, bool pad)
{
    m->capture_active = 1;
    m->capture_target = button;
    m->capture_slot = slot;
    m->capture_is_pad = pad;
    m->capture_mouse_ok = 1;
    m->camera_capture = 0;
    m->shortcut_capture = 0;
    m->hotkey_capture = 0;
}

void launcher_model_begin_capture(LauncherModel* m, int32_t button)
{
    if (m && button >= 0 && button < profile_button_limit(m))
        start_capture(m, button, 0, false);
}

void launcher_model_begin_capture_slot(LauncherModel* m, int32_t button, int32_t slot)
{
    if (m && button >= 0 && button < profile_button_limit(m))
        start_capture(m, button, slot == 1 ? 1 : 0, false);
}

void launcher_model_begin_pad_capture(LauncherModel* m, int32_t button)
{
    if (!m)
        return;
    // A button outside the profile's range starts nothing new, but it turns a capture already
    // running into a pad capture with the same target.
    if (button >= 0 && button < profile_button_limit(m))
        start_capture(m, button, 0, true);
    else if (m->capture_active)
        m->capture_is_pad = 1;
}

static bool is_psx_profile(const LauncherModel* m) { return m->profile && std::strcmp(m->profile->id, "psx") == 0; }

void launcher_model_begin_map_all(LauncherModel* m)
{
    if (!m || !is_psx_profile(m))
        return;
    const int32_t p = player_index(m->selected_player);
    // Mapping all buttons needs a gamepad source with a known guid; otherwise nothing starts.
    if (m->settings.source[p] != 2 || m->settings.gamepad_guid[p][0] == '\0')
        return;
    m->map_all_active = 1;
    m->map_all_step = 0;
    m->wait_for_rest = 0;
    if (m->profile->pad_button_count > 0)
        start_capture(m, 0, 0, true);
}

void launcher_model_map_all_advance(LauncherModel* m)
{
    if (!m || !m->map_all_active)
        return;
    m->map_all_step++;
    // Steps run from 0 to 23. Advancing from 23 gives 24, which ends the run and clears the
    // capture before the bind order could be read at index 24.
    if (m->map_all_step > 23) {
        m->map_all_active = 0;
        m->wait_for_rest = 0;
        m->capture_active = 0;
        m->map_all_step = 0;
        m->capture_is_pad = 0;
        return;
    }
    m->wait_for_rest = 1;
    launcher_model_begin_pad_capture(m, kPsxGamepadBindOrder[m->map_all_step]);
}

void launcher_model_begin_assist_capture(LauncherModel* m, int32_t shortcut, int32_t pad)
{
    if (!m || m->host_shortcuts_offered != 1 || shortcut < 0 || shortcut >= m->host_shortcut_count)
        return;
    m->capture_active = 1;
    m->shortcut_capture = 1;
    m->hotkey_capture = 0;
    // Only the low byte of pad counts, so 0x100 selects a key capture and 1 a pad capture.
    m->capture_is_pad = (pad & 0xFF) != 0;
    m->capture_target = shortcut;
    m->capture_slot = 0;
}

/* Stores a captured code into the shortcut table or the selected player's
 * bindings; the capture stays active until the frame loop ends it. */
static void store_captured(LauncherModel* m, int32_t code, bool pad)
{
    // A code from the other device is dropped: a key pressed during a pad capture changes nothing.
    if (!m || !m->capture_active || (m->capture_is_pad != 0) != pad)
        return;
    const int32_t t = m->capture_target;
    if (m->shortcut_capture) {
        if (t >= 0 && t < m->host_shortcut_count)
            (pad ? m->settings.shortcut_pad : m->settings.shortcut_key)[t] = code;
        return;
    }
    const int32_t p = player_index(m->selected_player);
    // The limit is that of the player's current pad mode, so with 8 active buttons a code for
    // target 10 is ignored.
    if (t >= 0 && t < launcher_model_active_button_count(m, p))
        (pad ? m->settings.pad_bind : m->settings.key_bind)[p][t] = code;
}

void launcher_model_set_captured_key(LauncherModel* m, int32_t code) { store_captured(m, code, false); }

void launcher_model_set_captured_pad(LauncherModel* m, int32_t code) { store_captured(m, code, true); }

// Also abandons a map-all run, resetting its step. Hotkey and camera captures are untouched, as
// they have their own cancel functions.
void launcher_model_cancel_capture(LauncherModel* m)
{
    if (!m)
        return;
    m->capture_active = 0;
    m->shortcut_capture = 0;
    m->capture_is_pad = 0;
    m->map_all_active = 0;
    m->wait_for_rest = 0;
    m->map_all_step = 0;
}

void launcher_model_begin_hk_capture(LauncherModel* m, int32_t hotkey)
{
    if (!m || hotkey < 0 || hotkey > 15)
        return;
    // With capture_active at 0, store_captured ignores any code, so a key meant for the hotkey
    // cannot land in a button binding.
    m->capture_active = 0;
    m->camera_capture = 0;
    m->hotkey_capture = 1;
    m->hotkey_index = hotkey;
}

void launcher_model_cancel_hk_capture(LauncherModel* m)
{
    if (m)
        m->hotkey_capture = 0;
}

void launcher_model_begin_camera_capture(LauncherModel* m, int32_t slot)
{
    if (!m || slot < 0 || slot > 11)
        return;
    m->capture_active = 0;
    m->capture_is_pad = 0;
    m->hotkey_capture = 0;
    m->camera_capture = 1;
    m->camera_index = slot;
}

void launcher_model_cancel_camera_capture(LauncherModel* m)
{
    if (m)
        m->camera_capture = 0;
}

void launcher_model_reset_player_bindings(LauncherModel* m, int32_t player)
{
    if (!m || !m->host_shortcuts_offered || !m->can_restore_defaults)
        return;
    const int32_t p = player_index(player);
    // Copies the player's whole row, including buttons the current pad mode does not use.
    std::memcpy(m->settings.key_bind[p], m->defaults.key_bind[p], sizeof m->settings.key_bind[p]);
    std::memcpy(m->settings.pad_bind[p], m->defaults.pad_bind[p], sizeof m->settings.pad_bind[p]);
}

void launcher_model_reset_assist_bindings(LauncherModel* m)
{
    if (!m || !m->host_shortcuts_offered || !m->can_restore_defaults)
        return;
    std::memcpy(m->settings.shortcut_key, m->defaults.shortcut_key, sizeof m->settings.shortcut_key);
    std::memcpy(m->settings.shortcut_pad, m->defaults.shortcut_pad, sizeof m->settings.shortcut_pad);
}
