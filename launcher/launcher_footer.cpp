// The strip under every page: a rule, the page's left item and PLAY, where
// a launcher run normally ends.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "imgui.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_ui.h"
#include "platform/imgui_compat.h"

namespace {

ImVec4 v4(const LauncherColor& c, float alpha_scale = 1.0f) { return ImVec4(c.r, c.g, c.b, c.a * alpha_scale); }
ImU32 u32(const LauncherColor& c, float alpha_scale = 1.0f) { return ImGui::GetColorU32(v4(c, alpha_scale)); }
const char* tr(const char* s) { return launcher_i18n_text(s); }

// Tells why PLAY is greyed out. The cases are tested in order, so the first that holds names the
// next thing to do and the later ones stay unsaid.
void play_tooltip(const LauncherModel* m)
{
    const char* word = m->media_word ? m->media_word : "ROM";
    char text[160];
    if (m->bios_selectable && !m->bios_ok) {
        std::snprintf(text, sizeof text, "%s", tr("Select a valid BIOS first (or Use OpenBIOS when this build allows it)."));
    } else if (m->rom_set && m->disc_check_pending) {
        std::snprintf(text, sizeof text, "%s", tr("Wait for the disc check to finish"));
    } else if (m->rom_set && std::strcmp(m->rom_size_text, "--") != 0 && m->profile && m->profile->disc_system &&
               (m->disc_check.verdict == 0 || m->disc_check.verdict == 3)) {
        // The translated text serves as the format here, so each translation must keep exactly one
        // %s for the word.
        std::snprintf(text, sizeof text, tr("Select a verified %s first"), word);
    } else if (m->rom_set && std::strcmp(m->rom_size_text, "--") != 0 && m->job_busy) {
        std::snprintf(text, sizeof text, "%s", tr("Wait for the current setup job to finish"));
    } else {
        // Also reached with a ROM set whose size text is "--", since the two branches above
        // require another size text.
        std::snprintf(text, sizeof text, tr("Select a valid %s first"), word);
    }
    ImGui::SetTooltip("%s", text);
}

// A PLAY that cannot start the game says why where it was pressed and on
// standard error (one line), not only on the mods page.
void refuse_play(LauncherModel* m, const char* why)
{
    // mod_error and the line on standard error take the reason whole; play_refusal is a fixed
    // buffer and cuts a longer one.
    m->mod_error = why;
    std::snprintf(m->play_refusal, sizeof m->play_refusal, "%s", why);
    std::string line = why;
    // Each newline becomes "; ", so "a\nb" prints as "a; b". The replacement holds no newline, so
    // searching again from the same place still moves forward.
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at))
        line.replace(at, 1, "; ");
    std::fprintf(stderr, "kestrovan: cannot start: %s\n", line.c_str());
}

// The outcome is left in the model: an exit action, which ends the frame loop, a refusal for the
// note, the BIOS prompt or a change to the mods page.
void press_play(LauncherModel* m)
{
    // Cleared first, so the reason of an earlier press does not outlive a press that takes another
    // path.
    m->play_refusal[0] = '\0';
    if (launcher_model_bios_blocks_play(m)) {
        launcher_model_bios_play_prompt(m);
        return;
    }
    if (launcher_model_prepare_rom_patch(m) == 1) {
        const DudedoLauncherCModProvider* mp = m->mod_provider;
        if (mp && mp->commit) {
            // The path is asked for only after the patch step has returned 1, and the exit action
            // is set only once the commit succeeds, so a refused commit keeps the launcher open.
            if (mp->commit(mp->user, launcher_model_effective_rom_path(m))) {
                m->exit_action = LAUNCHER_EXIT_PLAY;
            } else {
                const char* why = mp->error ? mp->error(mp->user) : nullptr;
                refuse_play(m, why && *why ? why : tr("The mod operation failed."));
            }
        } else {
            m->exit_action = LAUNCHER_EXIT_PLAY;
        }
    } else if (m->rom_patch_offered && m->settings.rom_patch_enabled) {
        launcher_model_set_view(m, LAUNCHER_VIEW_MODS);
    }
}

// The reason, in the row between the page's left item and PLAY. It is read
// whole: a note longer than the row's two lines grows upward over the
// page, on the page's own background, as far as the window reaches.
void draw_play_refusal(const LauncherModel* m, const LauncherTheme* th, float left, float right, float Y)
{
    // Reset on each call, before the early return, so the layout reports no note when none is
    // drawn.
    g_shell_layout.play_note[0] = '\0';
    g_shell_layout.play_note_box = LauncherRect{0, 0, 0, 0};
    g_shell_layout.play_note_height = 0;
    if (!m->play_refusal[0] || right - left < 40)
        return;
    // The reason is spliced in by hand, so percent signs in it are plain text and its length is
    // not bounded. A translation without %s gets the reason at its end.
    std::string text = tr("Cannot start: %s");
    const size_t slot = text.find("%s");
    if (slot != std::string::npos)
        text.replace(slot, 2, m->play_refusal);
    else
        text += m->play_refusal;
    std::snprintf(g_shell_layout.play_note, sizeof g_shell_layout.play_note, "%s", text.c_str());
    const float w = right - left;
    const float h = ImGui::CalcTextSize(text.c_str(), nullptr, false, w).y;
    const float top_limit = ImGui::GetWindowPos().y + ImGui::GetStyle().WindowPadding.y;
    // The bottom edge stays at Y + 46 and only the top moves. With Y 600 and top_limit 20, a
    // height of 30 gives top 600 and a box of 46; 100 gives top 546 and a box of 100; 700 would
    // give -54, is held at 20, and the box of 626 cuts off the text's end.
    const float top = std::max(std::min(Y, Y + 46 - h), std::min(Y, top_limit));
    const float box_h = Y + 46 - top;
    const bool grown = box_h > 46;
    ImGui::SetCursorScreenPos(ImVec2(left, top));
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                             ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs;
    // A child made after the page's own is drawn over them.
    if (grown)
        ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(th->bg));
    else
        flags |= ImGuiWindowFlags_NoBackground;
    if (ImGui::BeginChild("##play_refusal", ImVec2(w, box_h), false, flags)) {
        // Centres a short note, 8 down for a height of 30 in 46. A note as tall as the box or
        // taller starts at the top, so its first lines are the ones kept.
        if (h < box_h)
            ImGui::SetCursorPosY((box_h - h) / 2);
        ImGui::PushStyleColor(ImGuiCol_Text, v4(th->warn));
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(text.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
    }
    // ImGui requires EndChild whatever BeginChild returned, so it stays outside the if.
    ImGui::EndChild();
    if (grown)
        ImGui::PopStyleColor();
    g_shell_layout.play_note_box = LauncherRect{left, top, w, box_h};
    g_shell_layout.play_note_height = h;
}

} // namespace

// Starts at the cursor's place and lays out a row 46 high. A press is handled before the note is
// drawn, so a refusal shows in the same frame.
void draw_footer(LauncherModel* m, const LauncherTheme* th)
{
    if (!m || !th)
        return;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float W = ImGui::GetContentRegionAvail().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 left = u32(th->border, 0.2f), right = u32(th->caption, 0.7f);
    // The corners go clockwise from the upper left, so this order fades the rule from left to
    // right.
    dl->AddRectFilledMultiColor(p, ImVec2(p.x + W, p.y + 1.5f), left, right, right, left);
    const float Y = p.y + 1.5f + 22.25f;
    const float x0 = p.x;

    if (m->view == LAUNCHER_VIEW_DASHBOARD) {
        ImGui::SetCursorScreenPos(ImVec2(x0, Y + (46 - ImGui::GetFrameHeight()) / 2));
        // The checkbox edits a local copy; the setting itself changes only through the model's
        // request.
        bool skip = m->settings.skip_launcher != 0;
        if (ImGui::Checkbox(tr("Skip launcher on boot"), &skip))
            launcher_model_request_skip_toggle(m);
    } else if (m->view == LAUNCHER_VIEW_SETTINGS) {
        if (launcher_model_can_restore_defaults(m) == 1) {
            ImGui::SetCursorScreenPos(ImVec2(x0, Y + 6));
            if (ImGui::Button(tr("Restore Defaults"), ImVec2(150, 34)))
                launcher_model_request_restore_defaults(m);
        }
    }

    // The netplay items appear only with a netplay provider; on the
    // netplay page its actions stand where PLAY stands elsewhere.
    if (draw_netplay_footer_actions(m, th, x0, W, Y)) {
        g_shell_layout.play = LauncherRect{0, 0, 0, 0};
        g_shell_layout.play_enabled = false;
        return;
    }
    // This applies to the next item submitted, so it must come before the PLAY button.
    if (kv_imgui_pad_face_right_pressed() || kv_imgui_pad_start_pressed() || kv_imgui_backspace_pressed())
        ImGui::SetKeyboardFocusHere();
    // A BIOS that blocks the launch still leaves PLAY enabled, because the press then opens the
    // BIOS prompt.
    const bool enabled = launcher_model_can_launch(m) || launcher_model_bios_blocks_play(m);
    const ImVec2 pos(x0 + W - 210, Y);
    ImGui::SetCursorScreenPos(pos);
    ImGui::BeginDisabled(!enabled);
    // This item only takes the input; the visible button is painted over its rectangle below.
    const bool pressed = ImGui::InvisibleButton("##play", ImVec2(210, 46));
    ImGui::EndDisabled();
    // A disabled item normally reports no hover; the flag lets the tooltip explain a greyed-out
    // PLAY.
    const bool hovered_any = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    const bool hovered = enabled && hovered_any;
    const bool focused = ImGui::IsItemFocused();
    const ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    const float r = th->radius_sm;
    const float g = hovered ? 0.16f : 0.1f;
    // The glow goes from the widest, faintest layer inward: without hover, k = 6 reaches 12 pixels
    // out at alpha 0.1 / 6, and k = 1 reaches 2 pixels at 0.1.
    for (int k = 6; k >= 1; k--)
        dl->AddRectFilled(ImVec2(mn.x - 2 * k, mn.y - 2 * k), ImVec2(mx.x + 2 * k, mx.y + 2 * k),
                          u32(th->accent, (7 - k) * g / 6), r + 2 * k);
    dl->AddRectFilled(mn, mx, u32(th->accent_dim), r);
    dl->PushClipRect(mn, mx, true);
    dl->AddRectFilledMultiColor(mn, mx, u32(th->accent), u32(th->accent), u32(th->accent_dim), u32(th->accent_dim));
    dl->PopClipRect();
    dl->AddRect(mn, mx, u32(th->accent, hovered ? 0.9f : 0.5f), r, 0, 1.0f);
    if (focused)
        dl->AddRect(ImVec2(mn.x - 2, mn.y - 2), ImVec2(mx.x + 2, mx.y + 2), u32(th->nav_cursor), r + 2, 0,
                    th->focus_ring_width);
    const char* label = tr("PLAY");
    const float t = ImGui::CalcTextSize(label).x;
    // The 21 is the triangle's 11 and a gap of 10. A label 39 wide makes 60 in all, so it starts
    // 75 from the button's left edge.
    const float lx = pos.x + (210 - (t + 21)) / 2, cy = pos.y + 23;
    dl->AddTriangleFilled(ImVec2(lx, cy - 6.05f), ImVec2(lx, cy + 6.05f), ImVec2(lx + 11, cy), u32(th->text_on_accent));
    dl->AddText(ImVec2(lx + 21, cy - ImGui::GetTextLineHeight() / 2), u32(th->text_on_accent), label);
    g_shell_layout.play = LauncherRect{mn.x, mn.y, mx.x - mn.x, mx.y - mn.y};
    g_shell_layout.play_enabled = enabled;
    if (!enabled && hovered_any) {
        play_tooltip(m);
        // A disabled button never reports a press, so the click is read from the mouse itself.
        if (m->setup_host && ImGui::IsMouseClicked(0))
            m->wizard_open = 1;
    }
    if (enabled && pressed)
        press_play(m);
    // Acts only when the window appears, so it does not pull the focus back to PLAY on later
    // frames.
    ImGui::SetItemDefaultFocus();
    // Clear of the page's left item: the skip checkbox or Restore Defaults.
    const float left_item = m->view == LAUNCHER_VIEW_DASHBOARD  ? ImGui::GetFrameHeight() + 8 +
                                                                     ImGui::CalcTextSize(tr("Skip launcher on boot")).x
                            : m->view == LAUNCHER_VIEW_SETTINGS ? 150
                                                                : 0;
    const bool netplay_button = m->netplay_available && m->view < LAUNCHER_VIEW_NETPLAY;
    // With x0 0 and W 1000 the note ends at 766, or at 584 when the netplay button takes its 182
    // beside PLAY.
    draw_play_refusal(m, th, x0 + (left_item > 0 ? left_item + 24 : 0),
                      (netplay_button ? x0 + W - 210 - 182 : pos.x) - 24, Y);
}
