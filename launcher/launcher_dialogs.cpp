// The shell's modal questions. A dialog is shown in every frame in which
// its model flag is up, whoever raised it; the action that lowers the flag
// closes it.
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_page_parts.h"
#include "launcher/launcher_ui.h"

namespace {

ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
const char* tr(const char* s) { return launcher_i18n_text(s); }

// Opens (once) and begins the modal popup for a raised flag; false when it
// is not showing this frame.
bool begin_modal(const char* title, bool flag)
{
    // The flag was lowered elsewhere while the popup was still open. ImGui closes only the popup
    // being drawn, so it is begun once more just to be closed, and EndPopup is owed because the
    // begin succeeded.
    if (!flag) {
        if (ImGui::IsPopupOpen(title) && ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
        return false;
    }
    // The title doubles as ImGui's ID for the popup, so the same text must reach all three calls.
    // A popup that was closed while its flag is still up is opened again here.
    if (!ImGui::IsPopupOpen(title))
        ImGui::OpenPopup(title);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The pivot of 0.5 puts the dialog's middle on the viewport's middle: 640,360 for a 1280x720
    // viewport at 0,0. It is set only when the dialog appears, so the player can drag it
    // afterwards.
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    // After a false answer EndPopup must not be called, which is why callers call it only inside
    // the true branch.
    if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return false;
    std::snprintf(g_shell_layout.open_dialog, sizeof g_shell_layout.open_dialog, "%s", title);
    return true;
}

// ImGui takes the wrap position as an x inside the window, not a width, so the cursor's x is
// added: a cursor at 8 and a width of 420 wrap at 428.
void wrapped(float width, const char* text)
{
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
}

void colored(const LauncherColor& c, const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, v4(c));
    // The text goes through "%s" because messages and paths may hold percent signs that must not
    // be read as a format.
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

// The three buttons of both BIOS questions.
void bios_buttons(LauncherModel* m, void (*generate)(LauncherModel*), void (*use_openbios)(LauncherModel*),
                  void (*cancel)(LauncherModel*))
{
    // Either job is enough to offer the button, the one that reports progress or the plain one.
    const bool have_prepare = m->prepare_disc_progress || m->prepare_disc;
    const bool disc = m->rom_set && m->rom_path[0];
    const bool can = disc && have_prepare;
    // Begin and end of the disabled state run on every pass, with can deciding whether it has any
    // effect, so the pair stays balanced.
    ImGui::BeginDisabled(!can);
    if (ImGui::Button(tr("Generate & rebuild\xE2\x80\xA6"), ImVec2(200, 32)))
        generate(m);
    ImGui::EndDisabled();
    // This asks about the last item drawn, so it must stay directly after the Generate button. A
    // disabled item reports no hover without the flag. When both the job and the disc are missing,
    // the tooltip names the job, since choosing a disc would not help.
    if (!can && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", have_prepare ? tr("Select a disc image first")
                                             : tr("Generate is unavailable (project/SDK not found).\nLaunch from "
                                                  "TovRanD, or run the game from its source tree (src/current)."));
    ImGui::SameLine();
    if (pagepart::fit_button(tr("Use OpenBIOS"), 130, 32))
        use_openbios(m);
    ImGui::SameLine();
    if (ImGui::Button(tr("Cancel"), ImVec2(100, 32)))
        cancel(m);
}

// Puts two model calls behind the one-argument form that bios_buttons takes. The question is
// cancelled first, so that the cancel cannot undo what the path request sets in the model.
void switch_bios_use_openbios(LauncherModel* m)
{
    launcher_model_bios_confirm_cancel(m);
    launcher_model_request_bios_path(m, "");
}

// With no message it draws nothing, not even the gap, so the dialog keeps its height.
void bios_message(LauncherModel* m, const LauncherTheme* th)
{
    if (m->bios_message[0]) {
        ImGui::Dummy(ImVec2(1, 6));
        colored(th->warn, m->bios_message);
    }
}

} // namespace

// Call once per frame between ImGui's NewFrame and Render. The model flags are the only state
// behind these questions: a button calls into the model, and the flag it leaves decides whether
// the popup stays. The blocks are tested one after another, not as alternatives, so that each
// popup can also be closed when its flag falls.
void draw_shell_dialogs(LauncherModel* m, const LauncherTheme* th)
{
    if (!m || !th)
        return;
    draw_setup_wizard_modal(m, th);
    draw_builtin_picker_modal(m, th);
    draw_tpak_modal(m, th);

    if (begin_modal("Switch BIOS?", m->bios_confirm_open)) {
        wrapped(420, tr("This retail BIOS is not compiled into the current build yet. Generate & rebuild will emit "
                        "its BIOS C and rebuild the game binary with your current disc and toolchain. OpenBIOS "
                        "switches never need this \xE2\x80\x94 use Use OpenBIOS instead."));
        ImGui::Dummy(ImVec2(1, 8));
        // bios_pending_path is the choice being asked about, not yet the one in
        // settings.bios_path.
        if (m->bios_pending_path[0]) {
            ImGui::PushStyleColor(ImGuiCol_Text, v4(th->text_dim));
            ImGui::TextUnformatted(tr("Selected:"));
            ImGui::PopStyleColor();
            ImGui::TextWrapped("%s", m->bios_pending_path);
        } else {
            colored(th->text_dim, tr("Selected: OpenBIOS"));
        }
        bios_message(m, th);
        ImGui::Dummy(ImVec2(1, 12));
        bios_buttons(m, launcher_model_bios_confirm_accept, switch_bios_use_openbios,
                     launcher_model_bios_confirm_cancel);
        // The flag is read again after the buttons, so an answered question closes in this frame
        // and not through begin_modal in the next. If the action leaves the flag up, the dialog
        // stays and can show bios_message.
        if (!m->bios_confirm_open)
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }

    if (begin_modal("BIOS not ready to Play", m->bios_play_prompt_open)) {
        wrapped(440, tr("The selected retail BIOS is not compiled into this build. Generate & rebuild with it (same "
                        "disc and toolchain), switch to OpenBIOS to Play without rebuilding, or cancel and keep the "
                        "current selection."));
        ImGui::Dummy(ImVec2(1, 8));
        // This question is about the selection already in the settings, so it shows
        // settings.bios_path and not the pending path.
        if (m->settings.bios_path[0]) {
            ImGui::TextUnformatted(tr("Current selection:"));
            ImGui::TextWrapped("%s", m->settings.bios_path);
        } else {
            ImGui::TextUnformatted(tr("Current selection: OpenBIOS"));
        }
        bios_message(m, th);
        ImGui::Dummy(ImVec2(1, 12));
        // The same three buttons as above, but with the play prompt's own actions, which answer
        // bios_play_prompt_open.
        bios_buttons(m, launcher_model_bios_play_generate, launcher_model_bios_play_use_openbios,
                     launcher_model_bios_play_cancel);
        if (!m->bios_play_prompt_open)
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }

    if (begin_modal("Optimize FMV Playback?", m->pgo_confirm_open)) {
        wrapped(460, tr("This will rebuild an instrumented binary, run the intro FMV in PGO training mode (video "
                        "window open \xE2\x80\x94 do not close or interact with it), then rebuild the game with those "
                        "profiles. Existing generated C is reused; the setup wizard is not run."));
        ImGui::Dummy(ImVec2(1, 8));
        colored(th->warn, tr("Expect several minutes. Keep this launcher open until training finishes, then the "
                             "optimized binary relaunches."));
        ImGui::Dummy(ImVec2(1, 6));
        colored(th->text_dim, tr("Each peer may run this independently for rollback netplay. Digests must still match."));
        ImGui::Dummy(ImVec2(1, 12));
        if (ImGui::Button(tr("Start training"), ImVec2(160, 32)))
            launcher_model_pgo_confirm_accept(m);
        ImGui::SameLine();
        if (ImGui::Button(tr("Cancel"), ImVec2(100, 32)))
            launcher_model_pgo_confirm_cancel(m);
        // The flag, not the click, closes the question: if accepting leaves pgo_confirm_open up,
        // the dialog remains.
        if (!m->pgo_confirm_open)
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }

    if (begin_modal("Apply FMV Timing Opt?", m->fmv_timing_confirm_open)) {
        wrapped(460, tr("This regenerates game C from game.toml (including load_charge_batch for VLC leaves), then "
                        "rebuilds. It does not disable load-delay and does not run PGO training."));
        ImGui::Dummy(ImVec2(1, 8));
        colored(th->warn, tr("Expect a few minutes for generate + rebuild. The launcher will relaunch the new binary "
                             "when done."));
        ImGui::Dummy(ImVec2(1, 6));
        colored(th->text_dim, tr("Both peers need the same load_charge_batch setting for matching rollback digests."));
        ImGui::Dummy(ImVec2(1, 12));
        if (ImGui::Button(tr("Generate & rebuild"), ImVec2(180, 32)))
            launcher_model_fmv_timing_confirm_accept(m);
        ImGui::SameLine();
        if (ImGui::Button(tr("Cancel"), ImVec2(100, 32)))
            launcher_model_fmv_timing_confirm_cancel(m);
        // Same rule as the training question, with fmv_timing_confirm_open as the flag.
        if (!m->fmv_timing_confirm_open)
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }

    if (begin_modal("Skip the launcher on boot?", m->skip_confirm_open)) {
        // An auto-sized popup takes its width from its content, so wrapping at the window's edge
        // would give no steady width. A fixed limit of 30 font sizes does: 540 at a font size of
        // 18.
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30);
        // The choice lives in settings.toml, the one place the way back can be.
        ImGui::TextWrapped("%s", tr("The launcher will no longer appear - the game boots straight in. Run with "
                                    "\"--launcher\" or set \"skip_launcher = false\" under [launcher] in "
                                    "settings.toml to bring it back."));
        ImGui::PopTextWrapPos();
        ImGui::Spacing();
        // A height of 0 lets ImGui size the button from the font and padding.
        if (ImGui::Button(tr("Cancel"), ImVec2(120, 0))) {
            launcher_model_skip_cancel(m);
            // Closed on the click without reading the flag again. The rest of the popup is still
            // drawn in this frame, and EndPopup is still owed.
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (ImGui::Button(tr("Skip on Boot"), ImVec2(140, 0))) {
            launcher_model_skip_confirm(m);
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }

    // As in the skip question, both buttons close the popup at once. The model calls must
    // therefore lower restore_confirm_open, or begin_modal would open the question again in the
    // next frame.
    if (begin_modal("Restore default settings?", m->restore_confirm_open)) {
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30);
        ImGui::TextWrapped("%s", tr("This resets display, audio, controller, and launcher choices. Your selected ROM, "
                                    "SRAM, and save states are not changed."));
        ImGui::PopTextWrapPos();
        ImGui::Spacing();
        if (ImGui::Button(tr("Cancel"), ImVec2(120, 0))) {
            launcher_model_cancel_restore_defaults(m);
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (ImGui::Button(tr("Restore Defaults"), ImVec2(150, 0))) {
            launcher_model_restore_defaults(m);
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}
