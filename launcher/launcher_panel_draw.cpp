// The launcher panels as this build has them: each page's panel shows its
// caption and the one line of state the shell's layout needs; the full
// panels (display, audio, bindings, memory cards, mods) come with their own
// module. The pad labels are complete.
#include <cstdio>
#include <cstring>
#include <string>

#include "imgui.h"
#include "launcher/launcher_ui.h"
#include "platform/sdl_input.h"

namespace {

void caption_panel(const char* caption, const char* line)
{
    eyebrow_tracked(launcher_i18n_text(caption));
    if (line && *line) {
        if (g_th)
            ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(g_th->text_dim.r, g_th->text_dim.g, g_th->text_dim.b,
                                                        g_th->text_dim.a));
        ImGui::TextWrapped("%s", launcher_i18n_text(line));
        if (g_th)
            ImGui::PopStyleColor();
    }
}

} // namespace

void panel_game_draw(LauncherModel* m, const LauncherTheme* theme)
{
    caption_panel("GAME", m && m->rom_set ? m->rom_name : "No disc selected");
    const float w = ImGui::GetContentRegionAvail().x;
    image_fit_centered(g_boxart, w < 240 ? w : 240, 240, w);
    if (m && theme) {
        ImGui::Dummy(ImVec2(1, 8));
        draw_verdict_block(m, theme, w);
    }
    if (m) {
        const LauncherSystemProfile* prof = m->profile;
        const char* noun = prof && !prof->disc_system ? "ROM" : "Disc";
        char label[48], title[64];
        const int32_t sel = launcher_model_disc_selected(m);
        const int32_t number = launcher_model_disc_count(m) >= 2 ? launcher_model_disc_number(m, sel) : 0;
        if (number >= 1) {
            std::snprintf(label, sizeof label, "%s %s %d", launcher_i18n_text("Browse For"), launcher_i18n_text(noun),
                          number);
            std::snprintf(title, sizeof title, "Select %s %d", noun, number);
        } else {
            std::snprintf(label, sizeof label, "%s %s", launcher_i18n_text("Browse For"), launcher_i18n_text(noun));
            std::snprintf(title, sizeof title, "Select %s", noun);
        }
        ImGui::Dummy(ImVec2(1, 12));
        if (ImGui::Button(label, ImVec2(w, 34))) {
            const bool has = prof && prof->rom_patterns && prof->rom_pattern_count > 0;
            request_file_picker(m, BUILTIN_PICKER_GAME, title, has ? prof->rom_patterns : nullptr,
                                has ? prof->rom_pattern_count : 0, has ? prof->picker_label : nullptr, 0);
        }
    }
    if (g_game_fill_h) {
        const float rest = ImGui::GetContentRegionAvail().y;
        if (rest > 0)
            ImGui::Dummy(ImVec2(1, rest));
    }
}

void panel_controller_draw(LauncherModel* m, const LauncherTheme* theme)
{
    eyebrow_tracked(launcher_i18n_text("CONTROLLERS"));
    const int n = launcher_model_visible_player_count(m);
    for (int i = 0; i < n; i++)
        ImGui::Text("P%d  %s", i + 1, launcher_i18n_text(launcher_model_player_src_label(m, i)));
}

void panel_identity_draw(LauncherModel* m, const LauncherTheme* theme)
{
    caption_panel("IDENTITY", m ? m->settings.identity_name : "");
}

void panel_save_draw(LauncherModel* m, const LauncherTheme* theme)
{
    eyebrow_tracked(launcher_i18n_text("MEMORY CARDS"));
    for (int s = 0; m && s < 2; s++)
        ImGui::Text("%d  %s", s + 1, m->settings.memcard_path[s][0] ? m->settings.memcard_path[s] : "--");
    if (g_save_fill_h) {
        const float rest = ImGui::GetContentRegionAvail().y;
        if (rest > 0)
            ImGui::Dummy(ImVec2(1, rest));
    }
}

void panel_tpak_draw(LauncherModel* m, const LauncherTheme* theme) { caption_panel("TRANSFER PAK", nullptr); }
void panel_video_draw(LauncherModel* m, const LauncherTheme* theme)
{
    caption_panel("DISPLAY", launcher_model_renderer_label(m));
}
void panel_audio_draw(LauncherModel* m, const LauncherTheme* theme)
{
    caption_panel("AUDIO", launcher_model_freq_label(m));
}
void panel_input_draw(LauncherModel* m, const LauncherTheme* theme)
{
    caption_panel("MULTITAP", launcher_model_multitap_enabled(m) ? "On" : "Off");
}
void panel_system_draw(LauncherModel* m, const LauncherTheme* theme)
{
    caption_panel("SYSTEM", m && m->settings.bios_path[0] ? m->settings.bios_path : "OpenBIOS");
}
void panel_solar_draw(LauncherModel* m, const LauncherTheme* theme) { caption_panel("SOLAR SENSOR", nullptr); }
void panel_hotkeys_draw(LauncherModel* m, const LauncherTheme* theme) { caption_panel("HOTKEYS", nullptr); }
void panel_controller_config_draw(LauncherModel* m, const LauncherTheme* theme)
{
    char line[32];
    std::snprintf(line, sizeof line, "Player %d", m ? m->selected_player + 1 : 1);
    caption_panel("CONTROLLER", line);
}

void draw_mod_packages(LauncherModel* m, const LauncherTheme* theme)
{
    caption_panel("INSTALLED PACKAGES", m && m->mod_error[0] ? m->mod_error : nullptr);
}
void draw_mod_features(LauncherModel* m, const LauncherTheme* theme)
{
    caption_panel("FEATURES", m && m->mod_error[0] ? m->mod_error : nullptr);
}
void draw_setup_wizard_modal(LauncherModel* m, const LauncherTheme* theme) {}

const char* settings_pad_button_label(int32_t button)
{
    switch (button) {
    case SDL_GAMEPAD_BUTTON_BACK:
        return "select";
    case SDL_GAMEPAD_BUTTON_LEFT_STICK:
        return "l3";
    case SDL_GAMEPAD_BUTTON_RIGHT_STICK:
        return "r3";
    default:
        break;
    }
    const char* name = SDL_GetGamepadStringForButton(button);
    return name && *name ? name : "button";
}

void settings_pad_label(int32_t value, char* buf, size_t size)
{
    if (!buf || size == 0)
        return;
    if (value >= 1 && value <= 99) {
        std::snprintf(buf, size, "%s", settings_pad_button_label(value - 1));
    } else if (value >= 100 && value <= 999) {
        const char* name = SDL_GetGamepadStringForAxis(value / 2 - 50);
        std::snprintf(buf, size, "%s%s", name && *name ? name : "axis", (value & 1) ? "+" : "-");
    } else if (value >= 1000) {
        std::string s;
        const uint32_t mask = (uint32_t)(value - 1000);
        for (int b = 0; b < 32; b++)
            if (mask & (1u << b)) {
                if (!s.empty())
                    s += " + ";
                s += settings_pad_button_label(b);
            }
        std::snprintf(buf, size, "%s", s.empty() ? "(unbound)" : s.c_str());
    } else {
        std::snprintf(buf, size, "%s", "(unbound)");
    }
}
