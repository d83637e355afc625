// One frame of the launcher's interface: backdrop, header with the page
// buttons, the body page of the current view, footer and dialogs. Every
// click becomes a model action; the shell keeps no state of its own beyond
// two layout hints and the path buffer of its pickers.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_page_parts.h"
#include "launcher/launcher_pick_file.h"
#include "launcher/launcher_ui.h"
#include "platform/imgui_compat.h"
#include "platform/sdl_input.h"

// Set by draw_dashboard before it draws the game panel: 1 in the layout without save and tpak
// panels, where the left column takes the body's full height, and 0 in the other three. It keeps
// its value between frames, so a new layout branch has to set it too.
uint8_t g_game_fill_h = 0;
// Raised to 1 just around the save panel's draw in the layout for three or more players and put
// back to 0 right after, so the save panel of the other layouts sees 0.
uint8_t g_save_fill_h = 0;
char g_pick_buf[LAUNCHER_PATH_BYTES];
uint8_t g_mods_tab = 0;
// Zeroed at the start of draw_ui and filled in while the frame is drawn, so its contents are
// complete once draw_ui has returned.
LauncherShellLayout g_shell_layout;

namespace {

// The Browse button of draw_rom_patch passes the count 3 by hand; change both together.
const char* const kRomPatchPatterns[] = {"*.ips", "*.ips32", "*.bps"};

// The scale multiplies the colour's own alpha: a colour with alpha 0.5 and a scale of 0.1 gives
// 0.05.
ImVec4 v4(const LauncherColor& c, float alpha_scale = 1.0f) { return ImVec4(c.r, c.g, c.b, c.a * alpha_scale); }
// GetColorU32 also multiplies in the style's current alpha, so the packed colour belongs to the
// frame it was made in and needs a live ImGui context.
ImU32 u32(const LauncherColor& c, float alpha_scale = 1.0f) { return ImGui::GetColorU32(v4(c, alpha_scale)); }
const char* tr(const char* s) { return launcher_i18n_text(s); }

// The height is not part of this test, so a caller that divides by it checks it first, as
// draw_header does.
bool present(const LauncherTexture& t) { return t.id != 0 && t.width > 0; }

// Reads the window being filled at the moment, so it has to be called between a child's begin and
// its end. After the end it would give the parent's rectangle.
LauncherRect rect_of_last_window()
{
    const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
    return LauncherRect{p.x, p.y, s.x, s.y};
}

void colored_wrapped(const LauncherColor& c, const char* text)
{
    // The text goes through "%s" because TextWrapped takes a format; a percent sign in a credits
    // text or patch message would otherwise be read as a conversion.
    ImGui::PushStyleColor(ImGuiCol_Text, v4(c));
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

// The subtraction holds only for pointers into the launcher_panels_all array; a copy of a row
// would give a meaningless index. Null gives -1.
int panel_index(const LauncherPanel* p) { return p ? (int)(p - launcher_panels_all()) : -1; }

// Draws the panel at the cursor and measures it by how far the cursor moved, so the recorded
// height includes the item spacing after the last row. A null panel, the result for one the page
// does not have, is skipped, which lets the callers pass their lookups on unchecked.
void draw_panel(const LauncherPanel* p, LauncherModel* m, const LauncherTheme* theme)
{
    if (!p || !p->draw)
        return;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    p->draw(m, theme);
    const int i = panel_index(p);
    // 12 is the length of g_shell_layout.panel; a registry row past it is still drawn but leaves
    // no rectangle. The width is kept at 1 or more because a width of 0 stands for a panel that
    // was not drawn.
    if (i >= 0 && i < 12) {
        const ImVec2 end = ImGui::GetCursorScreenPos();
        g_shell_layout.panel[i] = LauncherRect{start.x, start.y, std::max(1.0f, ImGui::GetContentRegionAvail().x),
                                               end.y - start.y};
    }
}

void draw_backdrop(const LauncherTheme* th)
{
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float x0 = vp->Pos.x, y0 = vp->Pos.y, w = vp->Size.x, h = vp->Size.y;
    ImDrawList* bg = ImGui::GetBackgroundDrawList();
    const ImU32 top = u32(th->bg), mid = u32(th->bg_alt);
    // The corner colours run clockwise from the top left. The two bands meet at 42% of the height
    // in the same colour, so no seam shows: with a height of 1000 the turn lies at 420.
    bg->AddRectFilledMultiColor(ImVec2(x0, y0), ImVec2(x0 + w, y0 + 0.42f * h), top, top, mid, mid);
    bg->AddRectFilledMultiColor(ImVec2(x0, y0 + 0.42f * h), ImVec2(x0 + w, y0 + h), mid, mid, top, top);
    // The glow fades to the accent colour with alpha 0, not to another colour, so its hue stays
    // the same over the 90 pixels.
    const ImU32 glow = u32(th->accent, 0.1f), clear = u32(th->accent, 0.0f);
    bg->AddRectFilledMultiColor(ImVec2(x0, y0), ImVec2(x0 + w, y0 + 90), glow, glow, clear, clear);
    if (th->scanlines) {
        // The foreground list is drawn over the windows, so the lines cover pages and dialogs as
        // well. One line every 3 pixels makes 240 lines for a height of 720.
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        const ImU32 line = u32(th->scanline);
        for (float y = y0; y < y0 + h; y += 3)
            fg->AddLine(ImVec2(x0, y), ImVec2(x0 + w, y), line, 1.0f);
    }
}

void draw_header(LauncherModel* m, const LauncherTheme* th)
{
    const ImVec2 top = ImGui::GetCursorPos();
    const float u = top.y;
    const float line = ImGui::GetTextLineHeight();
    // The height of the title at 1.55 times the font, the spacing and one normal line below it;
    // the logo is centred against it. With a line of 16 and a spacing of 4 this is 44.8, so a logo
    // 32 high starts 6.4 below the top.
    const float block = ImGui::GetStyle().ItemSpacing.y + 1.55f * line + line;
    if (present(g_brand)) {
        const LauncherSystemProfile* prof = m->profile;
        float bw = 44, bh = 33;
        // A profile with its own brand image gets a box 32 high and as wide as the image needs, up
        // to 130; otherwise the box is 44 by 33. An image of 800 x 100 meets the limit of 130 and
        // is then scaled by 0.1625 to 130 x 16.25.
        if (prof && prof->brand_image && *prof->brand_image && g_brand.height > 0) {
            bh = 32;
            bw = std::min(130.0f, 32.0f * g_brand.width / g_brand.height);
        }
        float dw = bw, dh = bh;
        if (g_brand.height > 0) {
            const float s = std::min(bw / g_brand.width, bh / g_brand.height);
            dw = g_brand.width * s;
            dh = g_brand.height * s;
        }
        ImGui::SetCursorPosY(u + (block - dh) / 2);
        // A texture without a height cannot be scaled, so an empty box of the same size keeps the
        // title in its place.
        if (g_brand.height > 0)
            ImGui::Image((ImTextureID)(intptr_t)g_brand.id, ImVec2(dw, dh));
        else
            ImGui::Dummy(ImVec2(bw, bh));
        ImGui::SameLine(0, 12);
        // SameLine goes on at the logo's centred height; the title has to start at the top of the
        // header again.
        ImGui::SetCursorPosY(u);
    }
    ImGui::BeginGroup();
    ImGui::SetWindowFontScale(1.55f);
    ImGui::TextUnformatted(m->title ? m->title : "(null)");
    ImGui::SetWindowFontScale(1.0f);
    if (present(g_wordmark)) {
        ImGui::Dummy(ImVec2(1, 2));
        if (g_wordmark.height > 0) {
            // Fits the wordmark into 240 x 20 without distortion: 480 x 30 gives the factors 0.5
            // and 0.67, and the smaller one makes it 240 x 15.
            const float s = std::min(240.0f / g_wordmark.width, 20.0f / g_wordmark.height);
            ImGui::Image((ImTextureID)(intptr_t)g_wordmark.id, ImVec2(g_wordmark.width * s, g_wordmark.height * s));
        } else {
            ImGui::Dummy(ImVec2(240, 20));
        }
    } else if (m->console_name && *m->console_name) {
        ImGui::PushStyleColor(ImGuiCol_Text, v4(th->text_dim));
        ImGui::TextUnformatted(tr(m->console_name));
        ImGui::PopStyleColor();
    }
    ImGui::EndGroup();
    // The buttons below are placed by absolute position and move the cursor. This remembers the
    // place under the title block, where the divider goes on.
    const ImVec2 after = ImGui::GetCursorPos();

    // Page buttons, right-aligned on the header's line.
    const float r = ImGui::GetWindowContentRegionMax().x;
    const float y = u + 6;
    if (m->view == LAUNCHER_VIEW_DASHBOARD) {
        struct Btn {
            const char* label;
            uint32_t view;
        } btns[4];
        // Settings is there in every case and the other three depend on the model, so n runs from
        // 1 to 4. A further button needs a larger array.
        int n = 0;
        btns[n++] = {"Settings", LAUNCHER_VIEW_SETTINGS};
        if (m->mod_provider)
            btns[n++] = {"Mods", LAUNCHER_VIEW_MODS};
        if (m->assist_tools_offered)
            btns[n++] = {"Assist Tools", LAUNCHER_VIEW_ASSIST};
        if (m->credits_text && *m->credits_text)
            btns[n++] = {"Credits", LAUNCHER_VIEW_CREDITS};
        // The row's width is n buttons of 110 with gaps of 6: four buttons start 458 pixels left
        // of the edge. The step of 116 in the loop is one button and one gap, so the three numbers
        // change together.
        float x = r - (n * 110 + (n - 1) * 6);
        for (int i = 0; i < n; i++, x += 116) {
            ImGui::SetCursorPos(ImVec2(x, y));
            if (ImGui::Button(tr(btns[i].label), ImVec2(110, 34)))
                launcher_model_set_view(m, btns[i].view);
        }
    } else {
        ImGui::SetCursorPos(ImVec2(r - 110, y));
        if (ImGui::Button(tr("< Back"), ImVec2(110, 34)))
            launcher_model_set_view(m, LAUNCHER_VIEW_DASHBOARD);
        // The view is read again after the Back button, so a change made by that click already
        // counts here. The body is drawn later from the same field.
        if (m->view == LAUNCHER_VIEW_NETPLAY && m->netplay_available && m->netplay) {
            ImGui::SetCursorPos(ImVec2(r - 110 - 176, y));
            char label[96];
            // ImGui hides what follows the two hash signs, so the button shows the name alone.
            std::snprintf(label, sizeof label, "%s##np_player_name",
                          m->settings.player_name[0] ? m->settings.player_name : tr("Set player name"));
            if (ImGui::Button(label, ImVec2(170, 34))) {
                // The lobby's copy of the name is filled from the settings on each click, before
                // the dialog's flag is raised, so the dialog does not start with a name left there
                // earlier.
                np_copy_text(m->lobby_player_name, sizeof m->lobby_player_name, m->settings.player_name);
                m->name_dialog_open = 1;
            }
        }
    }

    // Divider with its glow.
    ImGui::SetCursorPos(after);
    ImGui::Dummy(ImVec2(1, 8));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float W = ImGui::GetContentRegionAvail().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilledMultiColor(p, ImVec2(p.x + W, p.y + 2), u32(th->caption, 0.9f), u32(th->caption, 0.15f),
                                u32(th->caption, 0.15f), u32(th->caption, 0.9f));
    // Three rectangles around the left half of the line, the largest and faintest first: k = 3
    // reaches 6 pixels out with a factor of 0.017, k = 1 reaches 2 pixels with 0.05. Where they
    // overlap they add up to a soft edge.
    for (int k = 3; k >= 1; k--)
        dl->AddRectFilled(ImVec2(p.x - 2 * k, p.y - 2 * k), ImVec2(p.x + W / 2 + 2 * k, p.y + 2 + 2 * k),
                          u32(th->caption, (4 - k) * 0.05f / 3), 2.0f * k);
    ImGui::Dummy(ImVec2(1, 12));
}

// The patch box and the mod provider are independent of each other: a game may offer one without
// the other, and without a provider the page ends after the patch box.
void draw_mods_page(LauncherModel* m, const LauncherTheme* th)
{
    if (m->rom_patch_offered) {
        draw_rom_patch(m, th);
        if (m->mod_provider)
            ImGui::Dummy(ImVec2(1, 8));
    }
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    if (!mp)
        return;
    // The features tab needs all five of these functions. A provider that lacks one of them gets
    // the package list alone, without the tab buttons.
    const bool features = mp->feature_count && mp->feature_get && mp->feature_option_get && mp->feature_enable &&
                          mp->feature_set_option;
    if (features) {
        if (ImGui::RadioButton(tr("Features"), g_mods_tab == 0))
            g_mods_tab = 0;
        ImGui::SameLine();
        if (ImGui::RadioButton(tr("Installed packages"), g_mods_tab == 1))
            g_mods_tab = 1;
        ImGui::Spacing();
        if (g_mods_tab == 0)
            draw_mod_features(m, th);
        else
            draw_mod_packages(m, th);
    } else {
        // The tab is shared state that outlives the page, so it is set to the list actually shown.
        g_mods_tab = 1;
        draw_mod_packages(m, th);
    }
}

void draw_assist_page(LauncherModel* m, const LauncherTheme* th)
{
    kv_imgui_begin_child_auto_y("assist_tools_page", -1, true, 0, 200);
    eyebrow_tracked(tr("ASSIST TOOLS / CHEATS"));
    // Checkbox works on a bool, while the setting is stored as a number; the result is written
    // back as 0 or 1 when the player clicks.
    bool on = m->settings.assist_tools_enabled != 0;
    if (ImGui::Checkbox(tr("Enable Assist Tools / Cheats"), &on))
        m->settings.assist_tools_enabled = on ? 1 : 0;
    ImGui::Dummy(ImVec2(1, 6));
    colored_wrapped(th->text_dim, tr(m->assist_tools_text && *m->assist_tools_text
                                         ? m->assist_tools_text
                                         : "This optional host mode enables game-specific convenience features. "
                                           "The game window should disclose when it is active."));
    // Equal limits leave nothing to choose, so the slider is left out. With limits of 2 and 8 it
    // runs from 2x to 8x, and the setting is written only when the slider reports a change.
    if (m->fast_forward_min < m->fast_forward_max) {
        ImGui::Dummy(ImVec2(1, 8));
        ImGui::PushStyleColor(ImGuiCol_Text, v4(th->caption));
        ImGui::TextUnformatted(tr("FAST-FORWARD SPEED"));
        ImGui::PopStyleColor();
        colored_wrapped(th->text_dim, tr("Target emulation speed while Fast-forward is held or latched."));
        ImGui::SetNextItemWidth(360);
        int v = m->settings.fast_forward_speed;
        if (ImGui::SliderInt("##assist_fast_forward_speed", &v, m->fast_forward_min, m->fast_forward_max, "%dx"))
            m->settings.fast_forward_speed = v;
    }
    // The shortcut table also serves games without assist tools; the headings and the reset
    // button's label then speak of host shortcuts.
    if (m->host_shortcuts_offered) {
        ImGui::Dummy(ImVec2(1, 8));
        if (m->host_shortcut_count > 0 && m->host_shortcut_labels) {
            ImGui::PushStyleColor(ImGuiCol_Text, v4(th->caption));
            ImGui::TextUnformatted(tr(m->assist_tools_offered ? "ASSIST CONTROLS" : "HOST SHORTCUTS"));
            ImGui::PopStyleColor();
            colored_wrapped(th->text_dim, tr(m->assist_tools_offered
                                                 ? "Global controls; they only operate while Assist Tools is enabled."
                                                 : "Press a controller button or chord."));
            // EndTable belongs inside this branch: ImGui wants it only after a BeginTable that
            // returned true, unlike EndChild.
            if (ImGui::BeginTable("assist_binds", 3, ImGuiTableFlags_RowBg)) {
                ImGui::TableSetupColumn(tr("Action"), ImGuiTableColumnFlags_WidthFixed, 150);
                ImGui::TableSetupColumn(tr("Keyboard"), ImGuiTableColumnFlags_WidthFixed, 180);
                ImGui::TableSetupColumn(tr("Controller"), ImGuiTableColumnFlags_WidthFixed, 180);
                ImGui::TableHeadersRow();
                // At most eight shortcuts are listed, whatever count the model gives.
                const int n = std::min(m->host_shortcut_count, 8);
                for (int i = 0; i < n; i++) {
                    // The ids "key" and "pad" repeat in each row; the row's index on the id stack
                    // keeps the buttons apart.
                    ImGui::PushID(i);
                    ImGui::TableNextRow();
                    ImGui::TableSetColumnIndex(0);
                    ImGui::AlignTextToFramePadding();
                    ImGui::TextUnformatted(tr(m->host_shortcut_labels[i] ? m->host_shortcut_labels[i] : ""));
                    ImGui::TableSetColumnIndex(1);
                    // A capture is described by one target and one pad flag, so at most one cell
                    // of the table shows the listening text. The shortcut_capture test keeps other
                    // captures with the same target number from lighting up a row here.
                    const bool key_cap =
                        m->capture_active && m->shortcut_capture && !m->capture_is_pad && m->capture_target == i;
                    const bool pad_cap =
                        m->capture_active && m->shortcut_capture && m->capture_is_pad && m->capture_target == i;
                    const char* key_label = "[ press a key... ]";
                    if (!key_cap) {
                        const int32_t k = m->settings.shortcut_key[i];
                        // Scancode 0 is SDL's unknown key, and SDL gives an empty name for codes
                        // it has no name for; both cases read as unbound.
                        const char* name = k >= 1 ? SDL_GetScancodeName(k) : nullptr;
                        key_label = name && *name ? name : "(unbound)";
                    }
                    // Key names are shown as they are ("Keypad #").
                    if (pagepart::literal_button(tr(key_label), "key", ImVec2(170, 0)))
                        launcher_model_begin_assist_capture(m, i, 0);
                    ImGui::TableSetColumnIndex(2);
                    char plabel[48];
                    if (pad_cap)
                        std::snprintf(plabel, sizeof plabel, "%s", "[ press a button... ]");
                    else
                        settings_pad_label(m->settings.shortcut_pad[i], plabel, sizeof plabel);
                    if (pagepart::literal_button(tr(plabel), "pad", ImVec2(170, 0)))
                        launcher_model_begin_assist_capture(m, i, 1);
                    ImGui::PopID();
                }
                ImGui::EndTable();
            }
            if (ImGui::Button(tr(m->assist_tools_offered ? "Reset Assist Controls" : "Reset Host Shortcuts")))
                launcher_model_reset_assist_bindings(m);
            if (m->capture_active && m->shortcut_capture) {
                ImGui::PushStyleColor(ImGuiCol_Text, v4(th->warn));
                ImGui::TextUnformatted(tr("Listening... (Esc cancels)"));
                ImGui::PopStyleColor();
            }
        }
    }
    kv_imgui_end_child_auto_y("assist_tools_page");
}

void draw_credits_page(LauncherModel* m, const LauncherTheme* th)
{
    kv_imgui_begin_child_auto_y("credits_page", -1, true, 0, 120);
    eyebrow_tracked(tr("CREDITS"));
    // The header offers the Credits button only when there is a text; the fallback covers a view
    // that was set some other way.
    colored_wrapped(th->text, tr(m->credits_text && *m->credits_text
                                     ? m->credits_text
                                     : "Credits have not been supplied for this title."));
    kv_imgui_end_child_auto_y("credits_page");
}

} // namespace

void draw_rom_patch(LauncherModel* m, const LauncherTheme* th)
{
    if (!m || !th)
        return;
    // A child that returns false is clipped or collapsed and its contents can be skipped, but
    // ImGui still needs the matching EndChild.
    if (!ImGui::BeginChild("##rom_patch", ImVec2(-1, 170), true)) {
        ImGui::EndChild();
        return;
    }
    eyebrow_tracked(tr("ROM PATCH"));
    bool on = m->settings.rom_patch_enabled != 0;
    // The checkbox's own result is dropped: the click goes to the model, and the next frame shows
    // what the setting has become.
    if (ImGui::Checkbox(tr("Enable ROM patch"), &on))
        launcher_model_toggle_rom_patch(m);
    ImGui::SameLine();
    const float line_start = ImGui::GetWindowContentRegionMin().x;
    // line_start cancels out, which leaves the right edge less 173: Browse with 95, the gap of 8
    // and Clear with 70. A changed button width has to be changed here too.
    ImGui::SetCursorPosX(line_start + ImGui::GetWindowContentRegionMax().x - line_start - 173);
    // The chosen path arrives through the function, possibly in a later frame when the built-in
    // browser is used. The lambda must stay without captures, since the request takes a plain
    // function pointer.
    if (ImGui::Button(tr("Browse..."), ImVec2(95, 28)))
        request_file_for(m, tr("Select ROM patch"), kRomPatchPatterns, 3, tr("ROM patches"), 0,
                         [](LauncherModel* model, const char* path, int32_t) {
                             launcher_model_set_rom_patch(model, path);
                         },
                         0);
    ImGui::SameLine(0, 8);
    const bool empty = m->settings.rom_patch_path[0] == '\0';
    ImGui::BeginDisabled(empty);
    if (ImGui::Button(tr("Clear"), ImVec2(70, 28)))
        launcher_model_clear_rom_patch(m);
    ImGui::EndDisabled();
    char shown[384];
    elide_left(empty ? tr("No patch selected") : m->settings.rom_patch_path, ImGui::GetContentRegionAvail().x, shown,
               sizeof shown);
    ImGui::PushStyleColor(ImGuiCol_Text, v4(th->text_dim));
    ImGui::TextUnformatted(shown);
    ImGui::PopStyleColor();
    // The hover test refers to the item drawn last, the shortened path, so it has to stay right
    // behind that text. The tooltip shows the path in full.
    if (!empty && ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", m->settings.rom_patch_path);
    if (m->rom_patch_hint && *m->rom_patch_hint)
        ImGui::TextWrapped("%s", tr(m->rom_patch_hint));
    if (m->patch_message[0])
        colored_wrapped(th->accent, tr(m->patch_message));
    ImGui::EndChild();
}

// Chooses one of four layouts: a single column in a window narrower than 820, else two columns
// with the game panel in a left one of 400 pixels. What goes beside and below it depends on
// whether there is a save panel, only a tpak panel, or neither.
void draw_dashboard(LauncherModel* m, const LauncherTheme* th, float window_width)
{
    if (!m || !m->profile || !m->profile->dashboard_panels)
        return;
    const char* const* list = m->profile->dashboard_panels;
    const LauncherPanel* game = find_composed(list, "game", m);
    const LauncherPanel* ctrl = find_composed(list, "controller", m);
    const LauncherPanel* save = find_composed(list, "save", m);
    const LauncherPanel* tpak = find_composed(list, "tpak", m);
    const LauncherPanel* ident = find_composed(list, "identity", m);
    const float gap = th->space_md;
    // The columns are transparent so the backdrop shows through. The colour also holds for
    // children the panels open, unless they push their own.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    if (window_width < 820) {
        g_game_fill_h = 0;
        draw_panel(game, m, th);
        ImGui::Spacing();
        draw_panel(ctrl, m, th);
        for (const LauncherPanel* p : {ident, save, tpak})
            if (p) {
                ImGui::Spacing();
                draw_panel(p, m, th);
            }
    } else if (save) {
        const float H = ImGui::GetContentRegionAvail().y;
        const int n = launcher_model_visible_player_count(m);
        g_game_fill_h = 0;
        kv_imgui_begin_child_auto_y("dash_l", 400, false, 0, 300);
        g_shell_layout.dash_l = rect_of_last_window();
        draw_panel(game, m, th);
        kv_imgui_end_child_auto_y("dash_l");
        ImGui::SameLine(0, gap);
        // With one or two players the right column grows with its contents. From three on it is
        // fixed to the height left in the body, and the controller panel gets a child that can
        // scroll by itself.
        if (n < 3) {
            kv_imgui_begin_child_auto_y("dash_r", 0, false, 0, 300);
            g_shell_layout.dash_r = rect_of_last_window();
            draw_panel(ctrl, m, th);
            if (ident) {
                ImGui::Dummy(ImVec2(1, gap));
                draw_panel(ident, m, th);
            }
            ImGui::Dummy(ImVec2(1, gap));
            draw_panel(save, m, th);
            kv_imgui_end_child_auto_y("dash_r");
        } else {
            ImGui::BeginChild("dash_r", ImVec2(0, std::max(H, 80.0f)), false, ImGuiWindowFlags_NoScrollbar);
            g_shell_layout.dash_r = rect_of_last_window();
            // Keeps 300 pixels and one gap for what follows: with 620 available and a gap of 12
            // the controllers get 308. It does not shrink below 100.
            ImGui::BeginChild("dash_ctrl", ImVec2(-1, std::max(100.0f, ImGui::GetContentRegionAvail().y - 300 - gap)));
            g_shell_layout.dash_ctrl = rect_of_last_window();
            draw_panel(ctrl, m, th);
            ImGui::EndChild();
            if (ident) {
                ImGui::Dummy(ImVec2(1, gap));
                draw_panel(ident, m, th);
            }
            ImGui::Dummy(ImVec2(1, gap));
            g_save_fill_h = 1;
            draw_panel(save, m, th);
            g_save_fill_h = 0;
            ImGui::EndChild();
        }
        // Both columns are closed by now, so this row starts below them and spans the full width.
        if (tpak) {
            ImGui::Dummy(ImVec2(1, gap));
            draw_panel(tpak, m, th);
        }
    } else if (tpak) {
        g_game_fill_h = 0;
        kv_imgui_begin_child_auto_y("dash_l", 400, false, 0, 300);
        g_shell_layout.dash_l = rect_of_last_window();
        draw_panel(game, m, th);
        kv_imgui_end_child_auto_y("dash_l");
        ImGui::SameLine(0, gap);
        kv_imgui_begin_child_auto_y("dash_r", 0, false, 0, 300);
        g_shell_layout.dash_r = rect_of_last_window();
        draw_panel(ctrl, m, th);
        if (ident) {
            ImGui::Dummy(ImVec2(1, gap));
            draw_panel(ident, m, th);
        }
        kv_imgui_end_child_auto_y("dash_r");
        ImGui::Dummy(ImVec2(1, gap));
        draw_panel(tpak, m, th);
    } else {
        // Nothing follows below the columns here, so both children take the rest of the body with
        // a height of 0, and the game panel is told to fill its column.
        g_game_fill_h = 1;
        ImGui::BeginChild("dash_l", ImVec2(400, 0));
        g_shell_layout.dash_l = rect_of_last_window();
        draw_panel(game, m, th);
        ImGui::EndChild();
        ImGui::SameLine(0, gap);
        ImGui::BeginChild("dash_r", ImVec2(0, 0));
        g_shell_layout.dash_r = rect_of_last_window();
        draw_panel(ctrl, m, th);
        if (ident) {
            ImGui::Dummy(ImVec2(1, gap));
            draw_panel(ident, m, th);
        }
        ImGui::EndChild();
    }
    ImGui::PopStyleColor();
}

// Video fills the left column and audio the right one, further panels of zone 1 are stacked under
// audio, and the hotkeys close the page over its full width. For the psx profile the hotkeys join
// the right-hand stack instead.
void draw_settings(LauncherModel* m, const LauncherTheme* th)
{
    if (!m || !m->profile)
        return;
    const char* const* list = m->profile->settings_panels;
    const float gap = th->space_md;
    const float half = (ImGui::GetContentRegionAvail().x - gap) / 2;
    const LauncherPanel* video = find_composed(list, "video", m);
    const LauncherPanel* audio = find_composed(list, "audio", m);
    const LauncherPanel* hotkeys = find_composed(list, "hotkeys", m);
    const bool psx = m->profile->id && !std::strcmp(m->profile->id, "psx");
    // With one of these options on offer the column grows with its rows; without them it is a
    // fixed child 240 high. A new video option needs its flag in this list, or a game offering
    // that option alone keeps the fixed height.
    const bool video_fit = m->window_size_offered || m->renderer_offered || m->supersampling_offered ||
                           m->antialiasing_offered || m->texture_filter_offered || m->screen_model_offered ||
                           m->fmv_filter_offered || m->frame_interpolation_offered || m->skip_fmv_offered ||
                           m->perspective_offered || m->rewind_offered || m->vsync_offered ||
                           m->shader_presets_offered || m->sharp_fractional_offered || m->affine_filter_offered ||
                           m->integer_scale_offered || m->hdpack_offered || m->display_layout_count > 0;
    const bool audio_fit = m->audio_options_offered || m->language_count > 0 || m->audio_device_count > 0;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    const ImVec2 s = ImGui::GetCursorScreenPos();
    if (video_fit)
        kv_imgui_begin_child_auto_y("set_l", half, false, 0, 240);
    else
        ImGui::BeginChild("set_l", ImVec2(half, 240));
    draw_panel(video, m, th);
    // Read before the child is closed, because afterwards the window calls describe the parent.
    // The same goes for the right column's values below.
    const float left_bottom = ImGui::GetWindowPos().y + ImGui::GetWindowSize().y;
    if (video_fit)
        kv_imgui_end_child_auto_y("set_l");
    else
        ImGui::EndChild();
    ImGui::SameLine(0, gap);
    if (audio_fit)
        kv_imgui_begin_child_auto_y("set_r", half, false, 0, 240);
    else
        ImGui::BeginChild("set_r", ImVec2(half, 240));
    draw_panel(audio, m, th);
    const float right_x = ImGui::GetWindowPos().x;
    float right_bottom = ImGui::GetWindowPos().y + ImGui::GetWindowSize().y;
    if (audio_fit)
        kv_imgui_end_child_auto_y("set_r");
    else
        ImGui::EndChild();
    bool stacked = false;
    // The list ends with a null pointer and may itself be null. Video and audio are skipped since
    // they are already drawn.
    for (const char* const* e = list; e && *e; e++) {
        if (!**e || !std::strcmp(*e, "video") || !std::strcmp(*e, "audio"))
            continue;
        const LauncherPanel* p = find_composed(list, *e, m);
        if (!p || !(p->zone == 1 || (psx && !std::strcmp(*e, "hotkeys"))))
            continue;
        // After two columns side by side ImGui's cursor lies below the taller one, so the place is
        // set by hand: a right column ending at 400 with a gap of 12 puts the next panel at 412.
        // right_bottom then moves down with each panel.
        ImGui::SetCursorScreenPos(ImVec2(right_x, right_bottom + gap));
        char id[64];
        // Children with the same id would share one window, so the panel's id becomes part of the
        // name, as in set_r_hotkeys.
        std::snprintf(id, sizeof id, "set_r_%s", *e);
        kv_imgui_begin_child_auto_y(id, half, false, 0, 120);
        draw_panel(p, m, th);
        right_bottom = ImGui::GetWindowPos().y + ImGui::GetWindowSize().y;
        kv_imgui_end_child_auto_y(id);
        stacked = true;
    }
    // Hand-placed panels leave the cursor in the right column. This takes it back to the left edge
    // below the longer side: 700 and 560 with a gap of 12 give 712.
    if (stacked)
        ImGui::SetCursorScreenPos(ImVec2(s.x, std::max(left_bottom, right_bottom) + gap));
    if (!psx && hotkeys)
        draw_panel(hotkeys, m, th);
    ImGui::PopStyleColor();
}

void draw_ui(LauncherModel* m, const LauncherTheme* theme, float window_width)
{
    if (!m || !theme)
        return;
    // Must come before the first panel, so a rectangle left over from another page does not pass
    // for one drawn in this frame.
    std::memset(&g_shell_layout, 0, sizeof g_shell_layout);
    draw_backdrop(theme);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Position and size are set anew each frame, so the window follows the viewport when it is
    // resized.
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
    ImGui::Begin("##launcher", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus);
    // Begin has already used the background colour, so it can be popped here and does not reach
    // dialogs opened later. The body's colour below works the same way.
    ImGui::PopStyleColor();
    draw_header(m, theme);
    ImGui::Dummy(ImVec2(1, 12));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    // Leaves 92 pixels below the body for the footer: with 700 available the body gets 608. In a
    // very low window it stays at 80.
    ImGui::BeginChild("body", ImVec2(-1, std::max(80.0f, ImGui::GetContentRegionAvail().y - 92)));
    ImGui::PopStyleColor();
    switch (m->view) {
    case LAUNCHER_VIEW_DASHBOARD:
        draw_dashboard(m, theme, window_width);
        break;
    case LAUNCHER_VIEW_SETTINGS:
        draw_settings(m, theme);
        break;
    case LAUNCHER_VIEW_CONTROLLER:
        if (m->profile && m->profile->controller_panels)
            draw_panel(find_composed(m->profile->controller_panels, "controller_config", m), m, theme);
        break;
    case LAUNCHER_VIEW_NETPLAY:
        // Empty unless the game information hands over a netplay provider.
        draw_netplay(m, theme);
        break;
    case LAUNCHER_VIEW_MODS:
        draw_mods_page(m, theme);
        break;
    case LAUNCHER_VIEW_ASSIST:
        draw_assist_page(m, theme);
        break;
    case LAUNCHER_VIEW_CREDITS:
        draw_credits_page(m, theme);
        break;
    // An unknown view leaves the body empty, and the header still shows its Back button, as it
    // does for every view but the dashboard.
    default:
        break;
    }
    ImGui::EndChild();
    draw_footer(m, theme);
    // Called after the body is closed and for every view, so a dialog does not depend on the page
    // that opened it.
    draw_shell_dialogs(m, theme);
    draw_netplay_shell_dialogs(m, theme);
    ImGui::End();
}
