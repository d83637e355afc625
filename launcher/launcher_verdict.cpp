// The disc verdict block of the game panel and the setup wizard's disc
// step: one line saying whether the chosen image is this build's disc, the
// disc choice of a multi-disc game and the checklist of what the disc check
// found. It only shows the model's copy of the last check.
#include <cstdio>

#include "imgui.h"
#include "launcher/launcher_ui.h"

namespace {

// Turns the stored disc check into a headline and a table, redrawn from the model on each call.
// launcher_verdict_line picks text, icon and colour from the model alone; draw_verdict_block
// translates that text, centres it, then adds the disc combo and the rows built by label_cell and
// value_cells. Control goes back to the model in one place, when an entry of the combo is picked.
// Texts stay in English until tr looks them up at the moment of drawing or measuring.
ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
const char* tr(const char* s) { return launcher_i18n_text(s); }

// Stands in for a value when no disc is set or the check left that field empty.
const char* const kDash = "\xE2\x80\x94";

// Starts the table row, so it has to run before value_cells, which only moves on to columns 1 and
// 2 of the same row.
void label_cell(const LauncherTheme* th, const char* text)
{
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::PushStyleColor(ImGuiCol_Text, v4(th->text_dim));
    ImGui::TextUnformatted(tr(text));
    ImGui::PopStyleColor();
}

// The value is drawn as given, without translation, because it is usually data read from the disc.
// With show_mark off the third column stays empty.
void value_cells(const LauncherTheme* th, const char* value, bool show_mark, int ok)
{
    ImGui::TableSetColumnIndex(1);
    ImGui::TextUnformatted(value);
    ImGui::TableSetColumnIndex(2);
    if (show_mark)
        state_mark(ok, th);
}

} // namespace

// Accepts a null model or theme: kRed replaces a missing theme's colour. Each path sets a non-null
// icon pointer, which draw_verdict_block dereferences without a test.
LauncherVerdictLine launcher_verdict_line(const LauncherModel* m, const LauncherTheme* th)
{
    static const LauncherColor kRed = {0.945f, 0.322f, 0.322f, 1.0f};
    LauncherVerdictLine line;
    if (!m || !m->rom_set) {
        line = {"No disc selected", &g_verdict_none, th ? th->text_dim : kRed};
        return line;
    }
    // Tested before the verdict, so a result still stored from an earlier check is not announced
    // while a new one runs.
    if (m->disc_check_pending) {
        line = {"Checking disc…", &g_verdict_none, th ? th->text_dim : kRed};
        return line;
    }
    switch (m->disc_check.verdict) {
    case 1: line = {"Disc verified", &g_verdict_ok, th ? th->ok : kRed}; break;
    case 2: line = {"Disc verified (warnings)", &g_verdict_warn, th ? th->warn : kRed}; break;
    case 3: line = {"Disc verification failed", &g_verdict_bad, kRed}; break;
    default: line = {"Disc not recognized", &g_verdict_none, th ? th->warn : kRed}; break;
    }
    return line;
}

void draw_verdict_block(LauncherModel* m, const LauncherTheme* theme, float width)
{
    if (!m || !theme)
        return;
    const DudedoLauncherCDiscVerify& v = m->disc_check;
    const bool file = m->rom_set != 0;
    const LauncherVerdictLine line = launcher_verdict_line(m, theme);
    const char* text = tr(line.text);

    const float h = ImGui::GetTextLineHeight() * 1.35f;
    const LauncherTexture icon = *line.icon;
    // Keeps the icon's proportions at height h: a 64x32 icon at h = 20 becomes 40 wide. Without a
    // usable icon a square of h is assumed.
    const float w = icon.id && icon.height > 0 ? (float)icon.width / (float)icon.height * h : h;
    const float tw = ImGui::CalcTextSize(text).x;
    // Centres icon, 6 pixel gap and text as one group: width 300 with a 20 wide icon and 100 wide
    // text gives a shift of 87. A group wider than the panel starts at the current cursor instead.
    const float shift = (width - (w + 6 + tw)) * 0.5f;
    if (shift > 0)
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + shift);
    if (icon.id) {
        ImGui::Image((ImTextureID)(intptr_t)icon.id, ImVec2(w, h), ImVec2(0, 0), ImVec2(1, 1));
    } else if (file) {
        state_mark(v.verdict == 1, theme);
    } else {
        // An empty item keeps the icon's space, so the SameLine below has something to follow.
        ImGui::Dummy(ImVec2(w, h));
    }
    ImGui::SameLine(0, 6);
    ImGui::PushStyleColor(ImGuiCol_Text, v4(line.colour));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(1, 8));

    const int32_t count = launcher_model_disc_count(m);
    if (count > 1) {
        ImGui::PushStyleColor(ImGuiCol_Text, v4(theme->text_dim));
        ImGui::TextUnformatted(tr("Disc Selection"));
        ImGui::PopStyleColor();
        ImGui::Dummy(ImVec2(1, 4));
        const int32_t sel = launcher_model_disc_selected(m);
        // A negative selection means no disc is chosen, and the combo then shows an empty preview.
        const char* preview = sel >= 0 ? launcher_model_disc_label(m, sel) : "";
        ImGui::SetNextItemWidth(width);
        if (ImGui::BeginCombo("##disc_selection", preview ? preview : "")) {
            for (int32_t i = 0; i < count; i++) {
                const char* label = launcher_model_disc_label(m, i);
                // The index serves as ID, so two discs with the same label remain separate
                // entries.
                ImGui::PushID(i);
                if (ImGui::Selectable(label ? label : "", i == sel))
                    launcher_model_select_disc(m, i);
                if (i == sel)
                    ImGui::SetItemDefaultFocus();
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        ImGui::Dummy(ImVec2(1, 10));
    }

    const bool netplay = file && m->netplay_available;
    // The label column is as wide as its widest label (in the shown
    // language) plus a gap, so no label runs into its value.
    float label_w = 0;
    // Must hold each label passed to label_cell below, or a longer one would not be counted in the
    // column width.
    static const char* const kLabels[] = {"Serial", "Region", "ISO header", "Tracks"};
    for (const char* label : kLabels) {
        const float w = ImGui::CalcTextSize(tr(label)).x;
        label_w = w > label_w ? w : label_w;
    }
    if (ImGui::BeginTable("verdict_checklist", 3, ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, label_w + 12);
        ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("m", ImGuiTableColumnFlags_WidthFixed, 28);
        // A row is ticked only when it is what the game expects: another
        // game's serial is shown, with a cross.
        label_cell(theme, "Serial");
        value_cells(theme, file && v.serial[0] ? v.serial : kDash, file, v.serial_ok != 0);
        label_cell(theme, "Region");
        value_cells(theme, file && v.region[0] ? v.region : kDash, file, v.region_ok != 0);
        label_cell(theme, "ISO header");
        value_cells(theme, file ? (v.iso_header ? "OK" : "Mismatch") : kDash, file, v.iso_header != 0);
        // The track row matters only for netplay, and appears once the check has produced a track
        // count or a message. A count of 0 with a message shows the dash and the netplay mark.
        if (netplay && (v.track_count > 0 || v.message[0])) {
            char tracks[16];
            std::snprintf(tracks, sizeof tracks, "%d", v.track_count);
            label_cell(theme, "Tracks");
            value_cells(theme, v.track_count > 0 ? tracks : kDash, true, v.netplay_ok != 0);
        }
        ImGui::EndTable();
    }
    // The message is shown for a failed verdict, or when netplay is available but this disc does
    // not qualify. A verdict of 2 with netplay_ok set therefore shows no message here.
    if (file && v.message[0] && (v.verdict == 3 || (netplay && !v.netplay_ok))) {
        ImGui::Dummy(ImVec2(1, 4));
        ImGui::PushStyleColor(ImGuiCol_Text, v4(theme->warn));
        // The wrap position is an x coordinate in the window, not a width, hence the cursor
        // position added to it.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
        ImGui::TextUnformatted(v.message);
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
    }
}
