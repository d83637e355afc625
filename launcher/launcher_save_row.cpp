// The password and battery-save rows of cartridge games, shown on the saves
// page and under the game panel. The password being edited stays across
// frames (and pages) until saved or cancelled.
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "platform/fs.h"
#include "launcher/launcher_page_parts.h"
#include "launcher/launcher_pick_file.h"
#include "launcher/launcher_ui.h"
#include "platform/utf8.h"

using pagepart::text_in;

namespace {

const char* const kSramPatterns[2] = {"*.srm", "*.sav"};

// There is one editor for all places that draw the row, so an edit begun on one page shows on the
// other. s_pw_buf holds the working copy and matters only while this flag is set.
bool s_pw_editing = false;
char s_pw_buf[128];

const char* tr(const char* s) { return launcher_i18n_text(s); }
bool has_text(const char* s) { return s && s[0]; }

// The battery save is there when it can be opened.
bool save_file_present(const char* path)
{
    if (!has_text(path))
        return false;
    FILE* f = platform_fopen_regular_file(path, 0, nullptr);
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

// Splits on '/' only: "saves/game.srm" gives "game.srm", and a path without a slash comes back
// whole. The result points into path, which must not be null.
const char* file_name_of(const char* path)
{
    const char* name = path;
    for (const char* c = path; *c; c++)
        if (*c == '/')
            name = c + 1;
    return name;
}

// Draws either the editor or the stored password with an Edit button. The model is changed only
// through launcher_model_password_commit when Save is pressed; Cancel just drops the flag, and the
// next Edit refills the buffer from the model.
void password_row(LauncherModel* m, const LauncherTheme* th)
{
    const ImGuiStyle& st = ImGui::GetStyle();
    const float item_gap = st.ItemSpacing.x;
    const char* label = has_text(m->password_text_label)   ? m->password_text_label
                        : has_text(m->password_save_label) ? m->password_save_label
                                                           : tr("Password");
    ImGui::AlignTextToFramePadding();
    text_in(th->text_dim, label);
    ImGui::SameLine(0, th->space_lg);
    if (s_pw_editing) {
        // Leaves room for two 84-wide buttons and the gap before each. With 400 available and a
        // gap of 8 the field gets 400 - 168 - 16 = 216; in a narrow panel it stops shrinking at
        // 80.
        float w = ImGui::GetContentRegionAvail().x - 168 - 2 * item_gap;
        ImGui::SetNextItemWidth(w > 80 ? w : 80);
        ImGui::InputText("##pwedit", s_pw_buf, sizeof s_pw_buf);
        ImGui::SameLine();
        if (ImGui::Button(tr("Save"), ImVec2(84, 30))) {
            launcher_model_password_commit(m, s_pw_buf);
            s_pw_editing = false;
        }
        ImGui::SameLine();
        if (ImGui::Button(tr("Cancel"), ImVec2(84, 30)))
            s_pw_editing = false;
        return;
    }
    if (m->password_text[0])
        ImGui::TextUnformatted(m->password_text);
    else
        text_in(th->text_dim, tr("(Not set)"));
    ImGui::SameLine();
    // Aligns the button to the right edge, but never moves the cursor left, so a long password
    // pushes the button along instead of being covered by it.
    const float right = ImGui::GetWindowContentRegionMax().x - 84;
    if (right > ImGui::GetCursorPosX())
        ImGui::SetCursorPosX(right);
    if (ImGui::Button(tr("Edit"), ImVec2(84, 30))) {
        std::snprintf(s_pw_buf, sizeof s_pw_buf, "%s", m->password_text);
        s_pw_editing = true;
    }
}

void battery_row(LauncherModel* m, const LauncherTheme* th)
{
    const ImGuiStyle& st = ImGui::GetStyle();
    const float item_gap = st.ItemSpacing.x;
    ImGui::AlignTextToFramePadding();
    text_in(th->text_dim, tr("Save"));
    ImGui::SameLine();
    const float x0 = ImGui::GetCursorPosX();
    // Starts the file name 76 in from the content edge so that rows line up, or straight after the
    // label if a translation is wider than that.
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMin().x + 76 > x0 ? ImGui::GetWindowContentRegionMin().x + 76
                                                                       : x0);
    // Tested anew on each draw, so a save that appears or goes away shows without any notice to
    // this row.
    const bool present = save_file_present(m->save_ram_path);
    if (!present) {
        text_in(th->text_dim, tr("no save yet"));
    } else {
        const char* name = file_name_of(m->save_ram_path);
        // Width left for the name once Import, Clear, the gap between them and a margin are taken
        // off.
        const float room = ImGui::GetContentRegionAvail().x - 168 - item_gap - th->space_md;
        const int len = (int)std::strlen(name);
        char shown[256];
        std::snprintf(shown, sizeof shown, "%s", name);
        if (room > 0 && ImGui::CalcTextSize(name).x > room) {
            // Shortest cut from the end that fits, with an ellipsis.
            int keep = len;
            // Drops one byte at a time and skips cuts that would split a UTF-8 character.
            // "game.srm" is tried as "game.sr" and then "game.s", each with the ellipsis, and the
            // first that fits is the longest that can. If none fits, the last and shortest attempt
            // is shown.
            while (keep > 0) {
                --keep;
                if (platform_utf8_cut(name, (size_t)len, (size_t)keep) != (size_t)keep)
                    continue;  // inside a character
                std::snprintf(shown, sizeof shown, "%.*s\xE2\x80\xA6", keep, name);
                if (ImGui::CalcTextSize(shown).x <= room)
                    break;
            }
        }
        ImGui::TextUnformatted(shown);
    }
    ImGui::SameLine();
    const float right = ImGui::GetWindowContentRegionMax().x - 168 - item_gap;
    if (right > ImGui::GetCursorPosX())
        ImGui::SetCursorPosX(right);
    // The import happens in the callback once a path is there, not in this draw. The lambda
    // captures nothing and receives the model as an argument.
    if (ImGui::Button(tr("Import"), ImVec2(84, 30)))
        request_file_for(m, "Import SRAM save", kSramPatterns, 2, "Battery save (.srm .sav)", 0,
                         [](LauncherModel* model, const char* path, int32_t) { launcher_model_import_sram(model, path); },
                         0);
    ImGui::SameLine();
    // Uses the presence found earlier in this draw, so Clear can't be pressed without a save.
    // EndDisabled must run in either case to balance this call.
    ImGui::BeginDisabled(!present);
    if (ImGui::Button(tr("Clear"), ImVec2(84, 30)))
        launcher_model_clear_sram(m);
    ImGui::EndDisabled();
}

} // namespace

// Without a theme argument the shared g_th is used, and if that is null too nothing is drawn.
// Either password path brings up the password row, a battery path brings up the battery row, and
// the spacer appears only between the two.
void draw_save_row(LauncherModel* m, const LauncherTheme* theme)
{
    if (!theme)
        theme = g_th;
    if (!m || !theme)
        return;
    const bool battery = has_text(m->save_ram_path);
    if (has_text(m->password_text_path) || has_text(m->password_save_path)) {
        password_row(m, theme);
        if (!battery)
            return;
        ImGui::Dummy(ImVec2(1, 4));
    }
    if (battery)
        battery_row(m, theme);
}
