// The controller pages: one panel per visible player (picture, pad mode,
// input source, Configure, status) and the configuration view of one
// player (source and gamepad profile, deadzone, mouse, motion, camera
// bindings, the binding table with its capture states, the light gun and
// the host shortcuts). The views only start captures through the model;
// the frame loop records the input and ends them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "input/launcher_binds.h"
#include "launcher/launcher_page_parts.h"
#include "launcher/launcher_ui.h"
#include "platform/imgui_compat.h"
#include "platform/sdl_core.h"
#include "platform/sdl_input.h"
#include "platform/utf8.h"

using pagepart::text_in;
using pagepart::row_start;
using pagepart::theme_or_default;

namespace {

// Turns the model's state into controller widgets and each kind of click into a model or binding
// call, with player indices clamped to 0 to 7 first. Model functions take that zero-based index,
// while the launcher_binds functions called with a player number get p + 1.
// draw_source_selectables is shared by the player panels and the configuration view, so both offer
// the same devices. A binding button starts a capture in the model, and the capture fields read
// back from there decide which button is highlighted on later draws. Sections read the settings
// again after the source section, so a new source affects them in the same frame.
constexpr float kItemGap = 8;

const char* tr(const char* s) { return launcher_i18n_text(s); }
ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
ImU32 u32(const LauncherColor& c) { return ImGui::GetColorU32(v4(c)); }

// The text goes through "%s" because TextWrapped takes a format; a percent sign in a translation
// would otherwise be read as a placeholder.
void colored_wrapped(const LauncherColor& c, const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, v4(c));
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

// A missing profile or id counts as not psx, so callers then take the general path without testing
// for null themselves.
bool is_psx(const LauncherModel* m) { return m->profile && m->profile->id && !std::strcmp(m->profile->id, "psx"); }

// The result indexes the per-player arrays of the settings: -1 becomes 0 and 9 becomes 7.
int clamp_player(int32_t p) { return p < 0 ? 0 : (p > 7 ? 7 : p); }

// A button drawn on the accent background while it waits for input.
bool capture_button(const LauncherTheme* th, const char* caption, bool listening, ImVec2 size)
{
    // The flag is passed by value, so the three pushes here and the pop of three below agree even
    // though the caller starts a capture as soon as the click is returned.
    if (listening) {
        ImGui::PushStyleColor(ImGuiCol_Button, v4(th->accent));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(th->accent));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(th->accent));
    }
    const bool clicked = ImGui::Button(caption, size);
    if (listening)
        ImGui::PopStyleColor(3);
    return clicked;
}

// Codes of zero or less are unbound, and so is a code for which SDL has no name, as SDL then
// returns an empty text. The result is never null or empty as long as the translation is not.
const char* scancode_text(int32_t code)
{
    if (code <= 0)
        return tr("(unbound)");
    const char* name = SDL_GetScancodeName((SDL_Scancode)code);
    return name && *name ? name : tr("(unbound)");
}

// Returns a pointer into g_pads for the first open pad with this GUID, or null. An empty GUID
// never matches, so a player without a stored pad cannot pick up a pad that reports none. The
// second bound keeps the loop within eight entries whatever the count says.
const LauncherPadInfo* open_pad_by_guid(const char* guid)
{
    for (int i = 0; i < g_pad_count && i < 8; i++)
        if (guid[0] && !std::strcmp(g_pads[i].guid, guid))
            return &g_pads[i];
    return nullptr;
}

// One line of the source list, with its own copies of the texts so that it can merge stored pads
// and open ones. An instance_id of 0 is used for a pad that is not open.
struct PadCandidate {
    char guid[40];
    char name[64];
    int32_t instance_id;
    bool connected;
};

// Returns the new count, which the caller must store back. A full list, a missing GUID and a GUID
// already listed leave it unchanged, so the first entry for a pad wins and the order of the calls
// decides which name is shown.
int add_candidate(PadCandidate* list, int n, const char* guid, const char* name, int32_t id, bool connected)
{
    if (n >= 32 || !guid || !guid[0])
        return n;
    for (int i = 0; i < n; i++)
        if (!std::strcmp(list[i].guid, guid))
            return n;
    PadCandidate& c = list[n];
    std::snprintf(c.guid, sizeof c.guid, "%s", guid);
    // "Gamepad" is treated as no name at all: it and an empty name are both replaced by
    // "Controller".
    platform_utf8_copy(c.name, sizeof c.name, name && *name && std::strcmp(name, "Gamepad") ? name : "Controller");
    // What SDL or the binding file names the pad.
    launcher_font_note_text(c.name);
    c.instance_id = id;
    c.connected = connected;
    return n + 1;
}

// The local player's seat: the launch configuration's slot when netplay is
// configured; else the lobby member named as this player (the stored
// netplay name, or the provider's), at its seat or, without one, its place
// in the list; 0 otherwise.
int netplay_local_seat(const LauncherModel* m)
{
    const DudedoLauncherCNetplayCallbacks* cb = m->netplay;
    // Seats count from zero, and 0 is also the answer whenever nothing better is known; the panel
    // title adds 1.
    if (!cb)
        return 0;
    if (cb->launch_config) {
        NetplayConfig cfg;
        // Zeroed first, so that fields the callback leaves alone read as not enabled.
        std::memset(&cfg, 0, sizeof cfg);
        if (cb->launch_config(cb->user, &cfg) && cfg.enabled && cfg.slot >= 0)
            return cfg.slot;
    }
    if (!cb->member_count || !cb->member_get)
        return 0;
    // The stored name has priority. The provider is asked only when it is empty and the callback
    // exists; without a name the member list cannot be searched.
    const char* name = m->settings.player_name[0] ? m->settings.player_name
                       : cb->player_name             ? cb->player_name(cb->user)
                                                     : nullptr;
    if (!name || !name[0])
        return 0;
    const int32_t count = cb->member_count(cb->user);
    for (int32_t i = 0; i < count; ++i) {
        DudedoLauncherCNetplayMember mem;
        std::memset(&mem, 0, sizeof mem);
        if (!cb->member_get(cb->user, i, &mem))
            continue;
        // Ends the name by force before strcmp, since the provider filled the buffer and may have
        // used all of it.
        mem.name[sizeof mem.name - 1] = '\0';
        if (std::strcmp(mem.name, name) == 0)
            return (int32_t)mem.seat < 0 ? i : (int)mem.seat;
    }
    return 0;
}

} // namespace

/* ---- Controller page ---------------------------------------------------- */

void draw_source_selectables(LauncherModel* m, int32_t player)
{
    if (!m)
        return;
    const int p = clamp_player(player);
    const bool psx = is_psx(m);
    // Source numbers are 0 or less for none, 1 for keyboard and 2 for gamepad. This copy is taken
    // before the entries are drawn, so a click on one does not change which of the later ones
    // appears selected in this frame.
    const int32_t src = m->settings.source[p];
    if (ImGui::Selectable(tr("None"), src <= 0)) {
        launcher_model_set_source(m, p, 0, 0, nullptr, nullptr);
        if (psx)
            launcher_binds_refresh(m);
    }
    // Both keyboard entries stand for source 1 and differ only in mouse_enabled. They are limited
    // to the first player and go through the mouse setter; other players get the single keyboard
    // entry below.
    if (p == 0 && m->mouse_offered) {
        if (ImGui::Selectable(tr("Keyboard + Mouse"), src == 1 && m->settings.mouse_enabled))
            launcher_model_set_mouse_source(m, 1);
        if (ImGui::Selectable(tr("Keyboard"), src == 1 && !m->settings.mouse_enabled))
            launcher_model_set_mouse_source(m, 0);
    } else if (ImGui::Selectable(tr("Keyboard"), src == 1)) {
        launcher_model_set_source(m, p, 1, 0, nullptr, nullptr);
        if (psx)
            launcher_binds_refresh(m);
    }

    PadCandidate list[32];
    int n = 0;
    // Candidates are gathered in three steps: pads known to the binding store, the player's
    // assigned pad, then the open pads. Because add_candidate ignores repeated GUIDs, an open pad
    // that is already known keeps the entry made here, including a name the user gave it.
    if (psx) {
        const int known = launcher_binds_psx_known_count();
        for (int k = 0; k < known && n < 32; k++) {
            char guid[40] = "", name[64] = "";
            if (!launcher_binds_psx_known_at(k, guid, sizeof guid, name, sizeof name) || !guid[0])
                continue;
            const LauncherPadInfo* open = open_pad_by_guid(guid);
            // For an open pad the name reported now replaces the stored one, unless the user chose
            // that name or the report is just "Gamepad".
            if (open && !launcher_binds_psx_name_is_custom(guid) && std::strcmp(open->name, "Gamepad"))
                std::snprintf(name, sizeof name, "%s", open->name);
            n = add_candidate(list, n, guid, name, open ? (int32_t)open->instance_id : 0, open != nullptr);
        }
        // Keeps the assigned pad in the list even when it is neither known nor connected;
        // otherwise the current choice would vanish from its own combo.
        if (src == 2 && m->settings.gamepad_guid[p][0]) {
            const LauncherPadInfo* open = open_pad_by_guid(m->settings.gamepad_guid[p]);
            n = add_candidate(list, n, m->settings.gamepad_guid[p], m->pad_name[p],
                              open ? (int32_t)open->instance_id : 0, open != nullptr);
        }
    }
    // For other profiles this is the only source of entries, so they list connected pads only. For
    // psx it adds the open pads not known so far.
    for (int i = 0; i < g_pad_count && i < 8; i++)
        n = add_candidate(list, n, g_pads[i].guid, g_pads[i].name, (int32_t)g_pads[i].instance_id, true);

    if (n == 0) {
        ImGui::BeginDisabled();
        ImGui::Selectable(tr("(no gamepad connected)"), false);
        ImGui::EndDisabled();
        return;
    }
    // Only visible players can hold a pad against this one; a pad left assigned to a hidden player
    // remains selectable.
    const int visible = std::clamp((int)launcher_model_visible_player_count(m), 1, 8);
    for (int i = 0; i < n; i++) {
        const PadCandidate& c = list[i];
        char label[128];
        if (c.connected)
            std::snprintf(label, sizeof label, "%s", c.name);
        else
            std::snprintf(label, sizeof label, "%s %s", c.name, tr("(disconnected)"));
        // A pad is taken when another visible player has source 2 with the same GUID. The source
        // test matters because a GUID may still be stored for a player who has moved to the
        // keyboard.
        bool taken = false;
        for (int q = 0; q < visible; q++)
            taken = taken || (q != p && m->settings.source[q] == 2 && !std::strcmp(m->settings.gamepad_guid[q], c.guid));
        const bool selected = src == 2 && !std::strcmp(m->settings.gamepad_guid[p], c.guid);
        // Two pads may carry the same name, and the label alone would give both lines the same
        // ImGui id.
        ImGui::PushID(i);
        ImGui::BeginDisabled(taken);
        if (ImGui::Selectable(label, selected) && !taken) {
            // The source is stored before the profile is applied, because the profile call gets
            // only the model and the player and has to find the chosen pad there. The refresh
            // comes last, after both changes.
            launcher_model_set_source(m, p, 2, c.instance_id, c.name, c.guid);
            if (psx) {
                launcher_binds_apply_psx_pad_profile(m, p);
                launcher_binds_refresh(m);
            }
        }
        ImGui::EndDisabled();
        ImGui::PopID();
    }
}

void draw_player_panel(LauncherModel* m, const LauncherTheme* theme, int32_t player, float width)
{
    const LauncherTheme* th = theme_or_default(theme);
    if (!m)
        return;
    const int p = clamp_player(player);
    char title[64];
    // Under netplay the first local player is titled with the seat in the session: seat 2 gives
    // "PLAYER 3 / NETPLAY". Other players keep their local number.
    if (p == 0 && m->netplay_available && m->netplay)
        std::snprintf(title, sizeof title, "%s %d / %s", tr("PLAYER"), netplay_local_seat(m) + 1, tr("NETPLAY"));
    else
        std::snprintf(title, sizeof title, "%s %d", tr("PLAYER"), p + 1);
    char child[16];
    std::snprintf(child, sizeof child, "player%d", p);
    if (kv_imgui_begin_child_auto_y(child, width, true, 0, 260)) {
        ImGui::PushID(p);
        eyebrow_tracked(title);
        const LauncherSystemProfile* prof = m->profile;
        const bool has_list = prof && prof->pad_modes && prof->pad_mode_count > 0;
        // There are two mode entries in use: index 0 for the first player and index 1 for all the
        // others. Players 2 to 8 therefore show the same mode.
        const int32_t mode = m->settings.pad_mode[p == 0 ? 0 : 1];
        const int32_t src = m->settings.source[p];
        // The analog picture is the default. A profile without its own pad images gets the general
        // one; mode 2 shows the digital pad, as does a keyboard player when the profile has no
        // mode list.
        LauncherTexture pic = g_pad_analog;
        if (!prof || !prof->pad_image)
            pic = g_pad;
        else if (mode == 2 || (src == 1 && !has_list))
            pic = g_pad_digital;
        image_fit_centered(pic, 120, 78, ImGui::GetContentRegionAvail().x);
        ImGui::Dummy(ImVec2(1, 6));

        if (m->pad_modes && m->pad_modes_selectable) {
            // Used when the profile brings no list. The ids 1 and 2 are the values stored as pad
            // mode, so they must agree with the test for mode 2 in the picture choice.
            LauncherPadModeEntry fallback[2] = {{1, "Analog", 0}, {2, "D-Pad", 0}};
            const LauncherPadModeEntry* modes = has_list ? prof->pad_modes : fallback;
            const int count = has_list ? std::min(prof->pad_mode_count, 8) : 2;
            // Buttons share the width with 4 pixels between them: two modes in 300 pixels get (300
            // - 4) / 2 = 148 each.
            const float bw = (ImGui::GetContentRegionAvail().x - (count - 1) * 4) / count;
            for (int k = 0; k < count; k++) {
                if (k)
                    ImGui::SameLine(0, 4);
                ImGui::PushID(k);
                const bool current = modes[k].id == mode;
                // With the fallback modes, a keyboard player cannot choose analog. A profile with
                // its own list is not restricted here.
                const bool locked = !has_list && src == 1 && modes[k].id == 1;
                if (locked) {
                    ImGui::PushStyleColor(ImGuiCol_Button, v4(th->control));
                    ImGui::PushStyleColor(ImGuiCol_Text, v4(th->text_dim));
                } else if (current) {
                    ImGui::PushStyleColor(ImGuiCol_Button, v4(th->accent));
                    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(th->accent));
                    ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(th->accent));
                    ImGui::PushStyleColor(ImGuiCol_Text, v4(th->text_on_accent));
                } else {
                    ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(th->accent));
                    ImGui::PushStyleColor(ImGuiCol_Text, v4(th->text));
                }
                ImGui::BeginDisabled(locked);
                if (ImGui::Button(tr(modes[k].label ? modes[k].label : "?"), ImVec2(bw, 28)))
                    launcher_model_set_pad_mode(m, p, modes[k].id);
                ImGui::EndDisabled();
                // The number popped must match the branch taken above: two colours for locked,
                // four for current, two otherwise. Locked is tested first in both places, so a
                // mode that is locked and current counts as locked.
                ImGui::PopStyleColor(locked ? 2 : (current ? 4 : 2));
                ImGui::PopID();
            }
            ImGui::Dummy(ImVec2(1, 6));
        }

        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
        char preview[128];
        // This label is read before the combo is drawn, so a source picked in the open list
        // appears in the closed combo on the next draw.
        std::snprintf(preview, sizeof preview, "%s", tr(launcher_model_player_src_label(m, p)));
        if (ImGui::BeginCombo("##src", preview)) {
            draw_source_selectables(m, p);
            ImGui::EndCombo();
        }
        ImGui::Dummy(ImVec2(1, 4));
        const float half = (ImGui::GetContentRegionAvail().x - kItemGap) / 2;
        if (ImGui::Button(tr("Configure"), ImVec2(half, 32)))
            launcher_model_open_config(m, p);
        ImGui::SameLine(0, kItemGap);
        // Reads the source again instead of using src, because the combo above may just have
        // changed it.
        const bool none = m->settings.source[p] <= 0;
        // The status follows from the source number alone: anything above zero, the keyboard
        // included, reads as "connected".
        const char* status = tr(none ? "not assigned" : "connected");
        const LauncherColor& c = none ? th->text_dim : th->ok;
        const float tw = ImGui::CalcTextSize(status).x;
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // Circle of 10, gap of 8 and the text. In a half of 150 with 72 pixels of text the total
        // is 90, so the group starts 30 from the left; a text that is too long starts at the edge.
        const float total = 10 + 8 + tw;
        const float x = at.x + std::max(0.0f, (half - total) / 2);
        // Half of the button height of 32, so circle and text line up with the middle of
        // "Configure".
        const float cy = at.y + 16;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        if (none)
            dl->AddCircle(ImVec2(x + 5, cy), 5, u32(c), 0, 1.5f);
        else
            dl->AddCircleFilled(ImVec2(x + 5, cy), 5, u32(c));
        // Beside a framed button the line's text sits lower by the frame
        // padding; the status is centred on the button instead.
        const float base = ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset;
        ImGui::SetCursorScreenPos(ImVec2(x + 18, cy - ImGui::GetTextLineHeight() / 2 - base));
        text_in(c, status);
        // Puts the layout back below the button after the free positioning. The empty item then
        // makes ImGui count this position in the panel's size.
        ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 32));
        ImGui::Dummy(ImVec2(half, 0));
        ImGui::PopID();
    }
    kv_imgui_end_child_auto_y(child);
}

void panel_controller_draw(LauncherModel* m, const LauncherTheme* theme)
{
    // With a locked device there is nothing to choose, so the whole panel is left out.
    if (!m || m->device_locked)
        return;
    const LauncherTheme* th = theme_or_default(theme);
    const int n = std::clamp((int)launcher_model_visible_player_count(m), 1, 8);
    const float gap = th->space_md;
    const float W = ImGui::GetContentRegionAvail().x;
    // Counts how many columns of at least 300 fit, adding one gap because the last column needs
    // none. For 1000 pixels and a gap of 16, 1016 / 316 gives 3.
    int k = (int)std::floor((gap + W) / (300 + gap));
    const int cols = std::clamp(k, 1, n);
    // The width is shared among the columns really used: three columns in 1000 with a gap of 16
    // get (1000 - 32) / 3, about 322, and two players get 492 each. When not even one column of
    // 300 fits, a single panel takes the full width.
    float w = k <= 0 ? W : (W - (std::min(k, n) - 1) * gap) / std::min(k, n);
    if (w < 1)
        w = W;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    for (int i = 0; i < n; i++) {
        if (i >= 1) {
            // Stays on the same line within a row; a multiple of cols starts a new one, so with
            // three columns the fourth panel opens the second row.
            if (i % cols)
                ImGui::SameLine(0, gap);
            else
                ImGui::Dummy(ImVec2(1, gap));
        }
        char id[16];
        std::snprintf(id, sizeof id, "pc%d", i);
        kv_imgui_begin_child_auto_y(id, w, false, 0, 280);
        draw_player_panel(m, th, i, w);
        kv_imgui_end_child_auto_y(id);
    }
    ImGui::PopStyleColor();
}

/* ---- Configuration view ------------------------------------------------- */

namespace {

// The popup state is shared by all players, which works because the view configures one player at
// a time and the buffer is filled again on each opening.
char s_rename_buf[64];
bool s_rename_open;
// Time in seconds, on the clock of now_seconds, until which the saved message is shown. The
// starting 0 keeps it hidden.
double s_profile_saved_until;

const char* const kMouseRows[3] = {"Left click", "Right click", "Middle click"};
// The index into this table is also the index into kPadDefaults, camera_names and the camera
// capture. A new action has to be added at the same place in both tables; an entry left out of
// either would be a null pointer.
const char* const kActionLabels[LAUNCHER_CAMERA_BINDS] = {
    "Look up",  "Look down", "Look left",       "Look right",     "Roll left",  "Roll right",
    "Zoom in",  "Zoom out",  "Sprites smaller", "Sprites larger", "Reset view", "Toggle Voxel 3D"};
const char* const kPadDefaults[LAUNCHER_CAMERA_BINDS] = {
    "Right stick up", "Right stick down", "Right stick left", "Right stick right", "-", "-", "-", "-", "-", "-",
    "-", "-"};

double now_seconds() { return (double)SDL_GetTicksNS() / 1e9; }

bool begin_section(const char* id) { return kv_imgui_begin_child_auto_y(id, 0, true, 0, 200); }
// Called with the same id whatever begin_section returned, which is why the sections keep it
// outside their condition.
void end_section(const char* id) { kv_imgui_end_child_auto_y(id); }

// Never returns null: a missing profile, an index out of range or a button without a name gives
// "?". Callers can thus measure and print the result directly.
const char* button_name(const LauncherModel* m, int b)
{
    const LauncherSystemProfile* prof = m->profile;
    if (prof && prof->pad_buttons && b >= 0 && b < prof->pad_button_count && prof->pad_buttons[b].name)
        return prof->pad_buttons[b].name;
    return "?";
}

// Needs both the gamepad source and a GUID, since the GUID identifies the pad whose bindings are
// shown and saved.
bool player_has_pad(const LauncherModel* m, int p)
{
    return m->settings.source[p] == 2 && m->settings.gamepad_guid[p][0] != '\0';
}

// The view sets wait-for-release when a pad capture starts while the
// player's pad is still held.
void mark_wait_for_release(LauncherModel* m, int p)
{
    // Must run after the capture has been started, as it does nothing without an active one. It
    // only ever sets the flag; without it, a button still held from before would be taken as the
    // new binding at once.
    if (m->capture_active && !launcher_input_gamepad_at_rest((uint32_t)m->pad_device_id[p]))
        m->wait_for_rest = 1;
}

void source_section(LauncherModel* m, const LauncherTheme* th, int p)
{
    // The source combo comes first because the rest depends on it: the pad test below already sees
    // a choice made in this frame.
    if (!begin_section("cfg_src")) {
        end_section("cfg_src");
        return;
    }
    char title[64];
    std::snprintf(title, sizeof title, "%s %d", tr("CONTROLLER - PLAYER"), p + 1);
    text_in(th->caption, title);
    ImGui::Spacing();
    row_start(th, "Input source");
    ImGui::SetNextItemWidth(200);
    char preview[128];
    std::snprintf(preview, sizeof preview, "%s", tr(launcher_model_player_src_label(m, p)));
    if (ImGui::BeginCombo("##csrc", preview)) {
        draw_source_selectables(m, p);
        ImGui::EndCombo();
    }
    if (is_psx(m)) {
        // One value for the whole row, so that BeginDisabled and both buttons agree.
        const bool pad = player_has_pad(m, p);
        ImGui::SameLine();
        ImGui::BeginDisabled(!pad);
        if (ImGui::Button(tr("Rename Gamepad"))) {
            std::snprintf(s_rename_buf, sizeof s_rename_buf, "%s", m->pad_name[p]);
            s_rename_open = true;
            // The popup is opened at the same id level as BeginPopupModal below, outside any
            // pushed id, so both calls mean the same popup. The flag has to be true by then,
            // because it is passed to the modal as its open state.
            ImGui::OpenPopup("Rename Gamepad");
        }
        ImGui::SameLine();
        // Places the 130-pixel button against the right edge: a content edge at 600 puts it at
        // 470. In a narrow window the target would lie left of the cursor, and the button then
        // simply follows the previous one.
        const float x = ImGui::GetWindowContentRegionMax().x - 130;
        if (x > ImGui::GetCursorPosX())
            ImGui::SetCursorPosX(x);
        // The binding functions called here count players from 1, unlike the model functions,
        // hence p + 1.
        if (ImGui::Button(tr("Delete Gamepad"), ImVec2(130, 0)))
            launcher_binds_delete_psx_gamepad(m, p + 1);
        ImGui::EndDisabled();

        const ImGuiViewport* vp = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Appearing,
                                ImVec2(0.5f, 0.5f));
        // Drawn outside the disabled block, so the dialog remains usable if the pad is
        // disconnected or the buttons are greyed out meanwhile.
        if (ImGui::BeginPopupModal("Rename Gamepad", &s_rename_open, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::TextUnformatted(tr("Display name for this gamepad:"));
            ImGui::SetNextItemWidth(320);
            const bool enter = ImGui::InputText("##rename_pad", s_rename_buf, sizeof s_rename_buf,
                                                ImGuiInputTextFlags_EnterReturnsTrue);
            ImGui::Spacing();
            if (ImGui::Button(tr("Cancel"), ImVec2(120, 0))) {
                s_rename_open = false;
                ImGui::CloseCurrentPopup();
            }
            ImGui::SameLine();
            // Taken before the button so that the begin and end of the disabled block match. It is
            // tested again below because Enter in the field bypasses the greyed-out button.
            const bool empty = s_rename_buf[0] == '\0';
            ImGui::BeginDisabled(empty);
            const bool ok = ImGui::Button(tr("OK"), ImVec2(120, 0));
            ImGui::EndDisabled();
            if ((ok || enter) && !empty) {
                launcher_binds_rename_psx_gamepad(m, p + 1, s_rename_buf);
                s_rename_open = false;
                ImGui::CloseCurrentPopup();
            }
            ImGui::EndPopup();
        }
    }
    row_start(th, "Deadzone");
    // The stepper reports a change through step and leaves the shown value alone; 0 means no
    // click, so the model is called only for a real change.
    int32_t step = 0;
    stepper("dz", m->settings.deadzone[p], &step);
    if (step)
        launcher_model_deadzone_delta(m, p, step);
    end_section("cfg_src");
}

void mouse_section(LauncherModel* m, const LauncherTheme* th)
{
    if (begin_section("cfg_mouse")) {
        eyebrow_tracked(tr("MOUSE"));
        row_start(th, "Sensitivity");
        ImGui::SetNextItemWidth(200);
        // The slider works on a copy, and the setter is the only way the value reaches the model.
        float sens = m->settings.mouse_sensitivity;
        if (ImGui::SliderFloat("##msens", &sens, 0.01f, 0.5f, "%.2f"))
            launcher_model_set_mouse_sensitivity(m, sens);
        // The checkboxes flip these copies only. The model is changed by a toggle call, which
        // therefore must happen once per reported click and not on each draw.
        bool ix = m->settings.mouse_invert_x != 0, iy = m->settings.mouse_invert_y != 0;
        if (ImGui::Checkbox(tr("Invert X"), &ix))
            launcher_model_toggle_mouse_invert_x(m);
        if (ImGui::Checkbox(tr("Invert Y"), &iy))
            launcher_model_toggle_mouse_invert_y(m);
        // Without a profile there are no buttons, so the rows offer just "None".
        const int count = m->profile ? m->profile->pad_button_count : 0;
        for (int i = 0; i < 3; i++) {
            ImGui::PushID(i);
            row_start(th, kMouseRows[i]);
            const int32_t bound = m->settings.mouse_bind[i];
            ImGui::SetNextItemWidth(200);
            // A stored index the profile does not have is shown as "None" but not overwritten; the
            // user has to pick an entry to change it.
            const char* preview = bound < 0 || bound >= count ? tr("None") : tr(button_name(m, bound));
            if (ImGui::BeginCombo("##mbtn", preview)) {
                if (ImGui::Selectable(tr("None"), bound < 0))
                    launcher_model_set_mouse_bind(m, i, -1);
                for (int j = 0; j < count; j++) {
                    ImGui::PushID(j);
                    if (ImGui::Selectable(tr(button_name(m, j)), bound == j))
                        launcher_model_set_mouse_bind(m, i, j);
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
            ImGui::PopID();
        }
    }
    end_section("cfg_mouse");
}

} // namespace

/* The motion section's values for player 1: the matched pad (or null), the
 * sensor rate and the clamped output. */
float launcher_gyro_output(const LauncherModel* m, const LauncherPadInfo** pad_out, float* rate_out)
{
    const LauncherPadInfo* pad = nullptr;
    // With a null model this block is skipped, pad stays null and the model is not read further
    // down either, so the function answers 0.
    if (m && m->settings.source[0] == 2 && g_pad_count > 0) {
        const int32_t id = m->pad_device_id[0];
        const char* guid = m->settings.gamepad_guid[0];
        for (int i = 0; i < g_pad_count && i < 8 && !pad; i++) {
            const LauncherPadInfo& e = g_pads[i];
            // Matches by instance id or by GUID, and the first open pad that fits either wins. An
            // id of 0 and empty GUIDs are left out, as they would match pads that have nothing to
            // do with the player.
            if ((id != 0 && (int32_t)e.instance_id == id) || (guid[0] && e.guid[0] && !std::strcmp(e.guid, guid)))
                pad = &e;
        }
    }
    float rate = 0, out = 0;
    // A pad without a valid sensor is still returned, with rate and output at 0, so the caller can
    // tell it apart from having no pad.
    if (pad && pad->gyro_valid) {
        rate = pad->gyro;
        // The sign is reversed: at sensitivity 1, a rate of 1 gives -128 and a rate of 12 reaches
        // the limit of -1536. At sensitivity 2 the limit is already met at a rate of 6.
        out = std::clamp(-128.0f * rate * m->settings.gyro_sensitivity, -1536.0f, 1536.0f);
    }
    if (pad_out)
        *pad_out = pad;
    if (rate_out)
        *rate_out = rate;
    return out;
}

namespace {

void motion_section(LauncherModel* m, const LauncherTheme* th)
{
    if (begin_section("cfg_motion")) {
        eyebrow_tracked(tr("MOTION"));
        row_start(th, "Gyro sensitivity");
        ImGui::SetNextItemWidth(200);
        float sens = m->settings.gyro_sensitivity;
        if (ImGui::SliderFloat("##gyrosens", &sens, 0.25f, 4.0f, "%.2fx"))
            launcher_model_set_gyro_sensitivity(m, sens);
        const LauncherPadInfo* pad = nullptr;
        float rate = 0;
        const float out = launcher_gyro_output(m, &pad, &rate);
        // Three cases: a working sensor shows the pad's name, a pad without one says so, and no
        // matching pad gives the last text.
        const char* message = pad ? (pad->gyro_valid ? pad->name : tr("Selected controller has no gyro sensor"))
                                  : tr("No gyro controller detected");
        ImGui::Spacing();
        ImGui::TextUnformatted(message);
        const float w = std::min(ImGui::GetContentRegionAvail().x, 360.0f), h = 26;
        const ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + w, a.y + h);
        // Reserves the space of the meter in the layout, since the draw list calls below do not.
        // The width is held at 1 or more for ImGui.
        ImGui::InvisibleButton("##gyro_meter", ImVec2(w > 1 ? w : 1, h));
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const float r = th->radius_sm;
        dl->AddRectFilled(a, b, u32(th->control), r);
        dl->AddRect(a, b, u32(th->border), r, 0, 1);
        const float cx = a.x + w / 2;
        // Marks at fractions of the width from the centre: in a meter of 360, 0.2 lies 72 pixels
        // and 0.4 lies 144 pixels out. The centre mark is thicker and darker or lighter by its own
        // colour.
        for (const float f : {-0.4f, -0.2f, 0.0f, 0.2f, 0.4f}) {
            const float x = cx + f * w;
            const bool centre = f == 0.0f;
            dl->AddLine(ImVec2(x, a.y + 7), ImVec2(x, b.y - 7), u32(centre ? th->text_dim : th->border),
                        centre ? 2.0f : 1.0f);
        }
        // Maps the output range onto the full meter: 768 of 1536 in a width of 360 is 90 pixels
        // right of the centre, and the limits touch the edges. The clamp in launcher_gyro_output
        // keeps the needle inside.
        const float nx = cx + w * (out / 1536.0f) / 2;
        if (out != 0)
            dl->AddRectFilled(ImVec2(std::min(cx, nx), a.y + 9), ImVec2(std::max(cx, nx), b.y - 9), u32(th->accent),
                              3);
        dl->AddLine(ImVec2(nx, a.y + 3), ImVec2(nx, b.y - 3), u32(pad && pad->gyro_valid ? th->ok : th->warn), 3);
        ImGui::Text("Output %+.0f / 1536   Sensor %+.2f rad/s", out, rate);
        colored_wrapped(th->text_dim, tr("A compatible controller motion sensor is used automatically. Mouse drag "
                                         "remains available as a fallback."));
    }
    end_section("cfg_motion");
}

bool camera_feature_enabled(const LauncherModel* m)
{
    // The provider and both callbacks are optional; lacking any of them means no camera section.
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    if (!mp || !mp->feature_count || !mp->feature_get)
        return false;
    const int n = mp->feature_count(mp->user);
    for (int i = 0; i < n; i++) {
        // The record is static and reused between calls, so it is cleared before each query and
        // nothing of the previous feature can remain in it.
        static DudedoLauncherCModFeature f;
        std::memset(&f, 0, sizeof f);
        if (mp->feature_get(mp->user, i, &f) && f.enabled && f.camera_input)
            return true;
    }
    return false;
}

void camera_section(LauncherModel* m, const LauncherTheme* th)
{
    if (begin_section("cfg_camera")) {
        // Runs on each draw before the table, which prints the names kept in the model.
        launcher_binds_refresh_camera(m);
        eyebrow_tracked(tr("3D CAMERA"));
        colored_wrapped(th->text_dim, tr("Active while the enabled Voxel mod is running. Right-stick look is the "
                                         "gamepad default; keyboard actions use the numpad."));
        ImGui::Spacing();
        if (ImGui::BeginTable("camera_binds", 3,
                              ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg)) {
            ImGui::TableSetupColumn(tr("Action"), ImGuiTableColumnFlags_WidthStretch, 1.2f);
            ImGui::TableSetupColumn(tr("Keyboard"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
            ImGui::TableSetupColumn(tr("Gamepad default"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
            ImGui::TableHeadersRow();
            for (int j = 0; j < LAUNCHER_CAMERA_BINDS; j++) {
                // Many rows can have the same caption, such as "(unbound)", so the row number is
                // what keeps the button ids apart.
                ImGui::PushID(j);
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                ImGui::AlignTextToFramePadding();
                ImGui::TextUnformatted(tr(kActionLabels[j]));
                ImGui::TableSetColumnIndex(1);
                // The camera has its own capture flag and index, separate from the button
                // captures, so the two kinds do not light up each other's rows.
                const bool listening = m->camera_capture && m->camera_index == j;
                const char* caption = listening ? tr("[ press a key... ]") : m->camera_names[j];
                if (capture_button(th, caption[0] ? caption : tr("(unbound)"), listening, ImVec2(-1, 0)))
                    launcher_model_begin_camera_capture(m, j);
                ImGui::TableSetColumnIndex(2);
                text_in(th->text_dim, tr(kPadDefaults[j]));
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        ImGui::Spacing();
        if (ImGui::Button(tr("Reset Camera Bindings")))
            launcher_binds_reset_camera(m);
        if (m->camera_capture)
            text_in(th->warn, tr("Listening... (Esc cancels)"));
    }
    end_section("cfg_camera");
}

void psx_binding_section(LauncherModel* m, const LauncherTheme* th, int p)
{
    if (begin_section("cfg_binds")) {
        char title[64];
        std::snprintf(title, sizeof title, "%s %d", tr("GAMEPAD BINDINGS - PLAYER"), p + 1);
        text_in(th->caption, title);
        ImGui::Spacing();
        // Bindings belong to a gamepad here, so without one there is nothing to edit and the
        // section shows only a hint.
        if (!player_has_pad(m, p)) {
            text_in(th->text_dim, tr("Select a gamepad as Input source to configure bindings."));
        } else {
            float widest = 0;
            for (int b = 0; b < 24; b++)
                widest = std::max(widest, ImGui::CalcTextSize(tr(button_name(m, b))).x);
            // All labels get the width of the longest one plus 20, but at least 90, so the buttons
            // line up in the three columns. The column is then 140 for the button, L for the label
            // and 16 for spacing: 246 at the minimum.
            const float L = std::max(90.0f, widest + 20);
            if (ImGui::BeginTable("psx_pad_binds", 3, ImGuiTableFlags_SizingFixedFit)) {
                for (int c = 0; c < 3; c++)
                    ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, 140 + L + 16);
                for (int r = 0; r < 8; r++) {
                    ImGui::TableNextRow();
                    for (int c = 0; c < 3; c++) {
                        ImGui::TableSetColumnIndex(c);
                        // The order table is read by columns while ImGui fills the table by rows:
                        // column 1, row 2 takes entry 8 + 2 = 10. The value b, not the position,
                        // is the button index used for names, capture and id.
                        const int b = kPsxGamepadBindOrder[8 * c + r];
                        ImGui::PushID(b);
                        const float x0 = ImGui::GetCursorPosX();
                        ImGui::AlignTextToFramePadding();
                        text_in(th->text_dim, tr(button_name(m, b)));
                        ImGui::SameLine();
                        ImGui::SetCursorPosX(x0 + L);
                        // Shortcut captures use the same target field, so they have to be
                        // excluded; otherwise capturing shortcut 0 would also highlight button 0.
                        const bool listening = m->capture_active && m->capture_is_pad && !m->shortcut_capture &&
                                               m->capture_target == b;
                        const char* caption = listening ? tr(m->wait_for_rest ? "[ release button... ]"
                                                                              : "[ press a button... ]")
                                                        : (m->pad_names[p][b][0] ? m->pad_names[p][b] : tr("(unbound)"));
                        if (capture_button(th, caption, listening, ImVec2(140, 0))) {
                            // A single capture ends a running Map All and drops an old wait state.
                            // Both are cleared before the capture starts, and the wait is then set
                            // anew if the pad is still held.
                            m->map_all_active = 0;
                            m->wait_for_rest = 0;
                            launcher_model_begin_pad_capture(m, b);
                            mark_wait_for_release(m, p);
                        }
                        ImGui::PopID();
                    }
                }
                ImGui::EndTable();
            }
            ImGui::Spacing();
            if (ImGui::Button(tr("Map All Bindings"))) {
                // Started first, as the release check only acts on an active capture.
                launcher_model_begin_map_all(m);
                mark_wait_for_release(m, p);
            }
            ImGui::SameLine();
            if (ImGui::Button(tr("Reset to Defaults")))
                launcher_binds_reset_player(m, p + 1);
            ImGui::SameLine();
            const float x = ImGui::GetWindowContentRegionMax().x - 120;
            if (x > ImGui::GetCursorPosX())
                ImGui::SetCursorPosX(x);
            if (ImGui::Button(tr("Save Profile"), ImVec2(120, 0))) {
                launcher_binds_save_psx_gamepad(m, p + 1);
                // The message stays for 2.5 seconds from the click; clicking again extends it.
                s_profile_saved_until = now_seconds() + 2.5;
            }
            // Shown for pad button captures only; shortcut captures print their own line in the
            // shortcut section.
            if (m->capture_active && m->capture_is_pad && !m->shortcut_capture) {
                const char* suffix = m->map_all_active ? " \xE2\x80\x94 Map All" : "";
                char line[160];
                if (m->wait_for_rest)
                    std::snprintf(line, sizeof line, tr("Release Button (Esc cancels)%s"), suffix);
                else
                    std::snprintf(line, sizeof line, tr("Map an input to %s (Esc cancels)%s"),
                                  m->capture_target > 23 ? "?" : tr(button_name(m, m->capture_target)), suffix);
                text_in(th->warn, line);
            }
            if (now_seconds() < s_profile_saved_until)
                text_in(th->caption, tr("Input Profile Saved!"));
        }
    }
    end_section("cfg_binds");
}

void other_binding_section(LauncherModel* m, const LauncherTheme* th, int p)
{
    if (begin_section("cfg_binds")) {
        // Only the value 1 selects the assist mode, in which bindings are read from the settings
        // as codes. Otherwise the names prepared in the model are shown.
        const bool assist = m->host_shortcuts_offered == 1;
        const int profile_slots = m->profile ? m->profile->slot_layout : 1;
        // Assist mode has one key per button. Otherwise the profile decides, limited to four: a
        // layout of 3 gives 3, of 6 gives 4, and 0 or 1 gives one slot.
        const int slots = assist ? 1 : (profile_slots >= 2 ? std::min(profile_slots, 4) : 1);
        // Done on each draw, but only for layouts with several slots; single-slot layouts use the
        // names already in the model.
        if (!assist && slots >= 2)
            launcher_binds_refresh(m);
        // No console profile of this launcher asks for a pad column of its
        // own; the model-held bindings of assist mode have one.
        const bool pad_col = assist;
        const bool wants_pad = launcher_binds_wants_pad_capture(m, p + 1) != 0;
        char title[64];
        if (pad_col)
            std::snprintf(title, sizeof title, "%s %d", tr("INPUT BINDINGS - PLAYER"), p + 1);
        else if (wants_pad)
            std::snprintf(title, sizeof title, "%s", tr("CONTROLLER BINDINGS"));
        else
            std::snprintf(title, sizeof title, "%s %d", tr("KEYBOARD BINDINGS - PLAYER"), p + 1);
        text_in(th->caption, title);
        ImGui::Spacing();
        // The count depends on the player and may be zero, in which case the table is left out.
        const int n = launcher_model_active_button_count(m, p);
        float widest = 0;
        for (int j = 0; j < n; j++)
            widest = std::max(widest, ImGui::CalcTextSize(tr(button_name(m, j))).x);
        const float H = std::max(70.0f, widest + 20);
        // A cell is the label width H, a button of 160 and 10 spare. With a key and a pad button
        // the two of 118 and the gap of 6 take 242, and H + 258 leaves 16.
        float bw = 160, cw = H + 170;
        if (pad_col || slots > 1) {
            bw = 118;
            cw = H + 258;
        } else if (n <= 0) {
            bw = 160;
            cw = 240;
        }
        // As many cells as fit, from 1 to 4: 900 pixels with cells of 240 give 3. The lower limit
        // keeps a narrow window usable and the column count valid for ImGui.
        const int cols = std::clamp((int)std::floor(ImGui::GetContentRegionAvail().x / cw), 1, 4);
        if (n > 0 && ImGui::BeginTable("binds", cols, ImGuiTableFlags_SizingFixedFit)) {
            for (int c = 0; c < cols; c++)
                ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, cw);
            for (int j = 0; j < n; j++) {
                ImGui::TableNextColumn();
                ImGui::PushID(j);
                const float x0 = ImGui::GetCursorPosX();
                ImGui::AlignTextToFramePadding();
                text_in(th->text_dim, tr(button_name(m, j)));
                ImGui::SameLine();
                ImGui::SetCursorPosX(x0 + H);
                // A key capture and a pad capture for the same button differ only in
                // capture_is_pad, so both flags are needed to highlight the right one of the pair.
                const bool key_listen = m->capture_active && !m->capture_is_pad && !m->shortcut_capture &&
                                        m->capture_target == j;
                if (slots == 1) {
                    const char* text = assist ? scancode_text(m->settings.key_bind[p][j])
                                              : (m->key_names[p][j][0] ? m->key_names[p][j] : tr("(unbound)"));
                    if (capture_button(th, key_listen && m->capture_slot == 0 ? tr("[ press a key... ]") : text,
                                       key_listen && m->capture_slot == 0, ImVec2(bw, 0)))
                        launcher_model_begin_capture(m, j);
                    if (pad_col) {
                        ImGui::SameLine(0, 6);
                        // Key and pad button can both read "(unbound)"; the extra id keeps them
                        // distinct within the row.
                        ImGui::PushID("pad");
                        const bool pad_listen = m->capture_active && m->capture_is_pad && !m->shortcut_capture &&
                                                m->capture_target == j;
                        char label[48];
                        if (assist)
                            settings_pad_label(m->settings.pad_bind[p][j], label, sizeof label);
                        else
                            std::snprintf(label, sizeof label, "%s",
                                          m->pad_names[p][j][0] ? m->pad_names[p][j] : tr("(unbound)"));
                        if (capture_button(th, pad_listen ? tr("[ press a button... ]") : label, pad_listen,
                                           ImVec2(bw, 0)))
                            launcher_model_begin_pad_capture(m, j);
                        ImGui::PopID();
                    }
                } else {
                    for (int k = 0; k < slots; k++) {
                        if (k)
                            ImGui::SameLine(0, 6);
                        ImGui::PushID(k);
                        // Here the slot number decides, not the kind of input, since a slot may
                        // accept a key or a pad button when wants_pad is set.
                        const bool listen = m->capture_active && !m->shortcut_capture && m->capture_target == j &&
                                            m->capture_slot == k;
                        const char* text = k == 0 ? m->key_names[p][j] : m->key_alt_names[p][j];
                        const char* caption = listen ? tr(wants_pad ? "[ press a key / pad... ]" : "[ press a key... ]")
                                                     : (text[0] ? text : tr("(unbound)"));
                        if (capture_button(th, caption, listen, ImVec2(bw, 0)))
                            launcher_model_begin_capture_slot(m, j, k);
                        ImGui::PopID();
                    }
                }
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        ImGui::Spacing();
        if (ImGui::Button(tr("Reset to Defaults"))) {
            // The two resets work on different stores and count differently: the model function
            // takes p, the binding function p + 1.
            if (assist)
                launcher_model_reset_player_bindings(m, p);
            else
                launcher_binds_reset_player(m, p + 1);
        }
        // Also covers camera and hotkey captures, which may be running while this section is
        // visible.
        if (m->capture_active || m->camera_capture || m->hotkey_capture)
            text_in(th->warn, tr("Listening... (Esc cancels)"));
    }
    end_section("cfg_binds");
}

void zapper_section(LauncherModel* m, const LauncherTheme* th)
{
    if (begin_section("cfg_zapper")) {
        text_in(th->accent, tr("ZAPPER (LIGHT GUN)"));
        ImGui::Spacing();
        text_in(th->text_dim, tr("The mouse is the Zapper: move to aim, left-click to fire."));
        ImGui::Dummy(ImVec2(1, 4));
        // As with the mouse settings, the boxes change local copies and the model is flipped by
        // the toggle calls.
        bool mouse = m->zapper_mouse != 0, cross = m->zapper_crosshair != 0;
        if (ImGui::Checkbox(tr("Mouse acts as the Zapper"), &mouse))
            launcher_model_toggle_zapper_mouse(m);
        if (ImGui::Checkbox(tr("Show crosshair (hides the OS cursor)"), &cross))
            launcher_model_toggle_zapper_crosshair(m);
    }
    end_section("cfg_zapper");
}

void shortcut_section(LauncherModel* m, const LauncherTheme* th)
{
    if (begin_section("cfg_assist_binds")) {
        // Decides more than the title: with the tools each shortcut has a key button and a pad
        // button, without them only a wider pad button.
        const bool tools = m->assist_tools_offered != 0;
        text_in(th->caption, tr(tools ? "ASSIST SHORTCUTS" : "HOST SHORTCUTS"));
        ImGui::SameLine();
        text_in(th->text_dim, tr(tools ? "(global; requires Assist Tools)" : "(button chords supported)"));
        // At most two shortcuts are shown, whatever the model reports. A missing label array skips
        // the table, and a single missing label becomes "?".
        const int count = std::min(2, (int)m->host_shortcut_count);
        if (count > 0 && m->host_shortcut_labels &&
            ImGui::BeginTable("controller_assist_binds", 2, ImGuiTableFlags_SizingStretchSame)) {
            for (int i = 0; i < count; i++) {
                ImGui::TableNextColumn();
                ImGui::PushID(i);
                ImGui::AlignTextToFramePadding();
                const char* name = m->host_shortcut_labels[i];
                ImGui::TextUnformatted(tr(name ? name : "?"));
                // shortcut_capture tells a shortcut index from a button index, as both are kept in
                // capture_target.
                const bool here = m->capture_active && m->shortcut_capture && m->capture_target == i;
                if (tools) {
                    ImGui::SameLine(0, 8);
                    const bool listen = here && !m->capture_is_pad;
                    // The last argument of the capture call chooses the input: 0 for a key here, 1
                    // for the pad button below.
                    if (capture_button(th, listen ? tr("[ key... ]") : scancode_text(m->settings.shortcut_key[i]),
                                       listen, ImVec2(105, 0)))
                        launcher_model_begin_assist_capture(m, i, 0);
                    ImGui::SameLine(0, 5);
                } else {
                    ImGui::SameLine(0, 8);
                }
                const bool listen = here && m->capture_is_pad;
                char label[48];
                settings_pad_label(m->settings.shortcut_pad[i], label, sizeof label);
                ImGui::PushID("pad");
                if (capture_button(th, listen ? tr("[ button... ]") : label, listen, ImVec2(tools ? 135.0f : 170.0f, 0)))
                    launcher_model_begin_assist_capture(m, i, 1);
                ImGui::PopID();
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        if (m->capture_active && m->shortcut_capture)
            text_in(th->warn, tr("Listening... (Esc cancels)"));
    }
    end_section("cfg_assist_binds");
}

} // namespace

void draw_controller_config_view(LauncherModel* m, const LauncherTheme* theme)
{
    const LauncherTheme* th = theme_or_default(theme);
    if (!m)
        return;
    // The selection is clamped once, and the sections get this index, so none of them has to check
    // it again.
    const int p = clamp_player(m->selected_player);
    const bool psx = is_psx(m);
    // Fills in the pad names only when a pad is assigned but its name is missing. This comes
    // before the source section, which shows the name and copies it into the rename field.
    if (psx && m->settings.source[p] == 2 && m->settings.gamepad_guid[p][0] && !m->pad_name[p][0])
        launcher_binds_hydrate_psx_pad_names(m);
    source_section(m, th, p);
    // The player index is used as the slot number. The tile itself refuses slots above 3.
    if (p < m->tpak_ports) {
        if (begin_section("cfg_tpak"))
            draw_tpak_tile(m, th, p);
        end_section("cfg_tpak");
    }
    // Reads the source after its section was drawn, so the mouse section appears or disappears in
    // the frame of the choice.
    if (m->mouse_offered && m->settings.source[p] == 1)
        mouse_section(m, th);
    if (m->gyro_offered && p == 0)
        motion_section(m, th);
    if (p == 0 && camera_feature_enabled(m))
        camera_section(m, th);
    // Leaves out everything that follows, not only the binding table: the light gun and the
    // shortcuts are skipped as well.
    if (m->binding_page_option)
        return;
    if (psx)
        psx_binding_section(m, th, p);
    else
        other_binding_section(m, th, p);
    if (m->zapper_offered)
        zapper_section(m, th);
    if (m->host_shortcuts_offered == 1)
        shortcut_section(m, th);
}

void panel_controller_config_draw(LauncherModel* m, const LauncherTheme* theme) { draw_controller_config_view(m, theme); }
