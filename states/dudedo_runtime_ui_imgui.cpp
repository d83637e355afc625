// The settings menu drawn with Dear ImGui, for hosts that already run an
// ImGui frame. It keeps nothing between frames and changes the model only
// through its operations (and the highlight fields the keyboard path moves
// too), so mouse and keyboard reach the same results.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <imgui.h>

#include "launcher/launcher_theme.h"
#include "platform/imgui_compat.h"
#include "states/dudedo_runtime_ui.h"
#include "states/dudedo_runtime_ui_theme.h"

namespace {

// Height of a setting row at unit 1, before the description line is added. fill_theme stores it in
// the theme, and draw_items scales it by unit and raises it when the font needs more room.
constexpr float kRowHeight = 34.0f;

void rgba(float out[4], uint32_t rgb, float alpha = 1.0f)
{
    out[0] = (float)(rgb >> 16 & 0xFFu) / 255.0f;
    out[1] = (float)(rgb >> 8 & 0xFFu) / 255.0f;
    out[2] = (float)(rgb & 0xFFu) / 255.0f;
    out[3] = alpha;
}

// A theme in the launcher's form from the menu's palette.
void fill_theme(LauncherTheme* t, const char* system_id)
{
    // The lookup falls back to a default palette for a null or unmatched id, so the pointer can be
    // dereferenced without a check.
    const DudedoRuntimeUiPalette& p = *dudedo_runtime_ui_palette(system_id);
    rgba(t->title, p.text);
    rgba(t->text, p.text);
    rgba(t->text_dim, p.dim);
    rgba(t->accent, p.accent);
    rgba(t->value_highlight, p.accent);
    rgba(t->window_bg, p.panel, 0.97f);
    rgba(t->frame_bg, p.line);
    rgba(t->button, p.line);
    rgba(t->button_hovered, p.highlight);
    rgba(t->button_active, p.accent, 0.85f);
    rgba(t->selection, p.highlight);
    rgba(t->selection_hovered, p.line);
    rgba(t->separator, p.line);
    // The metrics are stored unscaled. draw_items multiplies them by unit itself, so scaling them
    // here too would apply the factor twice.
    t->row_spacing_x = 12.0f;
    t->row_spacing_y = 6.0f;
    t->row_height = kRowHeight;
}

// alpha_scale fades a theme colour without touching its red, green and blue; disabled labels use
// it with 0.65.
ImVec4 v4(const float c[4], float alpha_scale = 1.0f) { return ImVec4(c[0], c[1], c[2], c[3] * alpha_scale); }
ImU32 u32(const float c[4], float alpha_scale = 1.0f) { return ImGui::ColorConvertFloat4ToU32(v4(c, alpha_scale)); }

// Fills out with the text for the right side of a row. Actions and texts are settled first because
// they are not read through the integer lookup that the other kinds share; when that lookup fails
// the row says so instead of showing a number.
void value_text(const DudedoRuntimeUi* ui, const DudedoRuntimeUiItem* item, char* out, size_t size)
{
    if (item->kind == DUDEDO_RUNTIME_UI_ACTION) {
        std::snprintf(out, size, "OPEN");
        return;
    }
    if (item->kind == DUDEDO_RUNTIME_UI_TEXT) {
        char text[128];
        dudedo_runtime_ui_current_text(ui, item, text, sizeof text);
        std::snprintf(out, size, "%s", text[0] ? text : "(not set)");
        return;
    }
    int v = 0;
    if (!dudedo_runtime_ui_current_value(ui, item, &v)) {
        std::snprintf(out, size, "Unavailable");
        return;
    }
    if (item->kind == DUDEDO_RUNTIME_UI_TOGGLE) {
        std::snprintf(out, size, "%s", v ? "On" : "Off");
    } else if (item->kind == DUDEDO_RUNTIME_UI_CHOICE) {
        const char* label = nullptr;
        // With a value table, the label is found by comparing values, not by position: for values
        // 1, 2, 4 a current value of 4 picks the third label. The search ends at the first match
        // that has a label.
        if (item->choices && item->choice_values) {
            for (size_t i = 0; i < item->choice_count && !label; i++)
                if (item->choice_values[i] == v)
                    label = item->choices[i];
        } else if (item->choices) {
            // Without a table the choices are consecutive from min, so min 1 and value 3 give
            // index 2. The subtraction is done in 64 bits so that extreme ints cannot overflow,
            // and both ends are checked before the array is read.
            const int64_t i = (int64_t)v - item->min;
            if (i >= 0 && (uint64_t)i < item->choice_count)
                label = item->choices[i];
        }
        std::snprintf(out, size, "%s", label ? label : "Unavailable");
    } else if (item->key && std::strcmp(item->key, "input.gyro_sensitivity") == 0) {
        // This setting is held in hundredths: 150 is shown as 1.50x.
        std::snprintf(out, size, "%.2fx", v / 100.0);
    } else {
        std::snprintf(out, size, "%d", v);
    }
}

// Both fields are needed: draw_items shows an item as highlighted only while in_section is set, so
// a mouse that goes straight to the item pane also has to enter the section.
void highlight_item(DudedoRuntimeUi* ui, size_t n)
{
    ui->item_index = n;
    ui->in_section = 1;
}

// Lays out each item of the current section as one wide selectable, then paints label, description
// and value over it through the draw list and places real widgets only for ranges and for a text
// being edited. The model is changed from inside the loop, so strings and flags read at the top of
// a row show a click's result from the next frame on.
void draw_items(DudedoRuntimeUi* ui, const LauncherTheme& th, bool large, float unit)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    const size_t sec = ui->section_index;
    const size_t n = dudedo_runtime_ui_section_item_count(ui, sec);
    const float line_h = ImGui::GetTextLineHeight();
    // The row grows with the font: at unit 1 a line of 13 keeps the height at 34, while a line of
    // 26 needs 26 + 12 = 38.
    const float base_h = std::max(th.row_height * unit, line_h + 2.0f * th.row_spacing_y * unit);
    const float pad_x = th.row_spacing_x * unit;
    const float button_w = ImGui::GetFrameHeight() * (large ? 1.4f : 1.2f);
    for (size_t i = 0; i < n; i++) {
        const DudedoRuntimeUiItem* item = dudedo_runtime_ui_section_item(ui, sec, i);
        if (!item)
            continue;
        // Every row uses the same widget labels ("##setting", "-", "+"), so the index on the ID
        // stack is what keeps their ImGui IDs apart.
        ImGui::PushID((int)i);
        char value[160];
        value_text(ui, item, value, sizeof value);
        const bool enabled = dudedo_runtime_ui_item_enabled(ui, item) != 0;
        const bool highlighted = ui->in_section && ui->item_index == i;
        const bool has_desc = item->description && item->description[0];
        // Only the row's full height includes the description. base_h stays the height of the
        // first line, and label, value and buttons are centred in that.
        const float row_h = base_h + (has_desc ? line_h + th.row_spacing_y * unit * 0.5f : 0.0f);
        const bool is_range = item->kind == DUDEDO_RUNTIME_UI_RANGE;

        // The selectable's own rectangle reaches half the item spacing past
        // the row on every side; the row itself starts at the cursor.
        const ImVec2 row = ImGui::GetCursorScreenPos();
        // The selectable covers the whole row and is submitted first; without this flag it would
        // keep the mouse from the buttons and the text field laid over it.
        ImGuiSelectableFlags flags = ImGuiSelectableFlags_AllowItemOverlap;
        if (!enabled)
            flags |= ImGuiSelectableFlags_Disabled;
        // A width of zero stretches the row over the remaining space. A click on a range only
        // highlights it, since its two buttons carry the direction; the other kinds act at once.
        if (ImGui::Selectable("##setting", highlighted, flags, ImVec2(0.0f, row_h))) {
            highlight_item(ui, i);
            if (!is_range)
                dudedo_runtime_ui_adjust_current(ui, +1, 1, 0);
        }
        // Hover moves the highlight, but not during text editing: the field is drawn only on the
        // highlighted row, so passing over another row would make it vanish.
        if (enabled && ImGui::IsItemHovered() && !ui->text_editing)
            highlight_item(ui, i);
        // One item spacing is taken off the measured width to get back to the row proper: a
        // rectangle 408 wide with a spacing of 8 gives a row of 400.
        const ImVec2 r0 = row, r1 = ImVec2(row.x + ImGui::GetItemRectSize().x - style.ItemSpacing.x, row.y + row_h);
        ImDrawList* dl = ImGui::GetWindowDrawList();

        const float text_y = r0.y + (base_h - line_h) * 0.5f;
        // Text added to the draw list neither moves the cursor nor becomes an item, and a "##" in
        // a label is drawn as it stands.
        dl->AddText(ImVec2(r0.x + pad_x, text_y), enabled ? u32(th.text) : u32(th.text_dim, 0.65f),
                    item->label ? item->label : "");
        if (has_desc)
            dl->AddText(ImVec2(r0.x + pad_x, text_y + line_h + th.row_spacing_y * unit * 0.5f), u32(th.text_dim),
                        item->description);

        // Space kept free on a range row so that its value ends left of the buttons: with buttons
        // of 20, a spacing of 8 and padding of 12 that is 40 + 8 + 12 = 60.
        const float buttons_w = is_range ? 2.0f * button_w + style.ItemSpacing.x + pad_x : 0.0f;
        const float value_right = r1.x - pad_x - buttons_w;
        const bool editing = item->kind == DUDEDO_RUNTIME_UI_TEXT && ui->text_editing && highlighted;
        if (editing) {
            // The field takes 45% of the row, but at least 120 units, and ends where the value
            // text would have ended.
            const float field_w = std::max(120.0f * unit, (r1.x - r0.x) * 0.45f);
            ImGui::SetCursorScreenPos(ImVec2(value_right - field_w, r0.y + (base_h - ImGui::GetFrameHeight()) * 0.5f));
            ImGui::SetNextItemWidth(field_w);
            // Focus is requested only while no widget is active. That puts the caret in the field
            // when editing begins and leaves an active widget its focus afterwards.
            if (!ImGui::IsAnyItemActive())
                ImGui::SetKeyboardFocusHere();
            // The field edits the model's own buffer in place, and with EnterReturnsTrue the call
            // reports true on Enter alone. This test has to come before the deactivation test
            // below, because Enter also deactivates the field and would otherwise count as a
            // cancel.
            if (ImGui::InputText("##edit", ui->text_buffer, sizeof ui->text_buffer,
                                 ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll)) {
                dudedo_runtime_ui_commit_text(ui, item, ui->text_buffer);
                ui->text_editing = 0;
            } else if (ImGui::IsItemDeactivated() || kv_imgui::key_pressed(ImGuiKey_Escape)) {
                ui->text_editing = 0; // Escape or focus gone: nothing is committed
            }
        } else {
            const float w = ImGui::CalcTextSize(value).x;
            dl->AddText(ImVec2(value_right - w, text_y),
                        highlighted && enabled ? u32(th.value_highlight) : u32(th.text_dim), value);
        }
        if (is_range) {
            // Dims both buttons and blocks their clicks when the item is disabled; the selectable
            // has its own flag for that.
            ImGui::BeginDisabled(!enabled);
            // Starts far enough left that two buttons and the spacing SameLine puts between them
            // end exactly at the row's right padding.
            ImGui::SetCursorScreenPos(
                ImVec2(r1.x - pad_x - 2.0f * button_w - style.ItemSpacing.x, r0.y + (base_h - ImGui::GetFrameHeight()) * 0.5f));
            if (ImGui::Button("-", ImVec2(button_w, 0.0f))) {
                // The adjust call takes no item and works from the highlight held in ui, so the
                // highlight must be on this row first.
                highlight_item(ui, i);
                dudedo_runtime_ui_adjust_current(ui, -1, 1, 0);
            }
            ImGui::SameLine();
            if (ImGui::Button("+", ImVec2(button_w, 0.0f))) {
                highlight_item(ui, i);
                dudedo_runtime_ui_adjust_current(ui, +1, 1, 0);
            }
            ImGui::EndDisabled();
        }
        // The buttons and the text field left the cursor wherever they ended. The next row starts
        // from this row's saved origin instead, so rows stay evenly spaced whatever was drawn in
        // them.
        ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + row_h + style.ItemSpacing.y));
        ImGui::PopID();
    }
    // An empty item at the final position, so that the child window's content size takes in the
    // cursor move after the last row.
    ImGui::Dummy(ImVec2(0.0f, 0.0f));
}

// The section list; entering_click: a click enters the section (one pane)
// rather than only highlighting it.
void draw_sections(DudedoRuntimeUi* ui, bool entering_click, float row_h)
{
    for (size_t s = 0; s < ui->section_count; s++) {
        // Keeps the IDs apart even when two sections have the same name.
        ImGui::PushID((int)s);
        const bool selected = ui->section_index == s;
        const bool clicked = ImGui::Selectable(ui->sections[s], selected, 0, ImVec2(0.0f, row_h));
        if (clicked && entering_click) {
            // In one pane the list is replaced by the section's items, so a click has to go
            // through the model's enter operation; hover alone only moves the highlight.
            dudedo_runtime_ui_enter_section(ui, s);
        } else if ((clicked || (ImGui::IsItemHovered() && !ui->text_editing)) && ui->section_index != s) {
            // The old item index belonged to another section, so it restarts at 0. The test for a
            // changed section keeps the item highlight when the mouse merely rests on the current
            // entry.
            ui->section_index = s;
            ui->item_index = 0;
        }
        ImGui::PopID();
    }
}

// The file browser in place of the sections: a click opens a folder or
// chooses a file, as accept does on the highlighted row.
void draw_browser(DudedoRuntimeUi* ui, float row_h, float body_h)
{
    // EndChild is called outside the if: ImGui wants it after BeginChild whatever that returned.
    if (ImGui::BeginChild("##browser", ImVec2(0.0f, body_h), false)) {
        if (ImGui::Button("Up"))
            dudedo_runtime_ui_browse_up(ui);
        ImGui::SameLine();
        // Only remembered here; closing now would leave the folder, error and row calls below
        // asking a closed browser.
        const bool cancel = ImGui::Button("Cancel");
        ImGui::SameLine();
        ImGui::TextDisabled("%s", dudedo_runtime_ui_browse_folder(ui));
        const char* error = dudedo_runtime_ui_browse_error(ui);
        // The text goes through "%s", so a percent sign in a message or a path is not read as a
        // format.
        if (error[0])
            ImGui::TextColored(ImVec4(1.0f, 0.72f, 0.3f, 1.0f), "%s", error);
        // SIZE_MAX stands for no click, since 0 is a valid row.
        size_t clicked = SIZE_MAX;
        if (ImGui::BeginChild("##browser_rows", ImVec2(0.0f, 0.0f), true)) {
            const size_t n = dudedo_runtime_ui_browse_row_count(ui);
            // Read once before the loop, so a hover that moves the highlight shows from the next
            // frame and two rows are never drawn as selected together.
            const size_t hl = dudedo_runtime_ui_browse_highlight(ui);
            const float line_h = ImGui::GetTextLineHeight();
            const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
            for (size_t i = 0; i < n; i++) {
                ImGui::PushID((int)i);
                // The name drawn apart from the row's label: a "##" in a
                // file name would end the label's visible text there.
                const ImVec2 at = ImGui::GetCursorScreenPos();
                if (ImGui::Selectable("##row", hl == i, 0, ImVec2(0.0f, row_h)))
                    clicked = i;
                ImGui::GetWindowDrawList()->AddText(ImVec2(at.x, at.y + (row_h - line_h) * 0.5f), text,
                                                    dudedo_runtime_ui_browse_row(ui, i));
                // Still refers to the selectable, because draw list text is not an item. Scrolling
                // sits in the else branch so that the list does not jump under the mouse.
                if (ImGui::IsItemHovered())
                    dudedo_runtime_ui_browse_set_highlight(ui, i);
                else if (hl == i && !ImGui::IsItemVisible())
                    ImGui::SetScrollHereY(); // the keyboard moved past the edge
                ImGui::PopID();
            }
        }
        ImGui::EndChild();
        // After the rows: either may close the browser, a chosen file the
        // whole menu.
        if (cancel)
            dudedo_runtime_ui_browse_close(ui);
        else if (clicked != SIZE_MAX)
            dudedo_runtime_ui_browse_choose(ui, clicked);
    }
    ImGui::EndChild();
}

} // namespace

// Draws one frame of the menu inside the host's ImGui frame and applies its clicks as it goes.
// Size and scale are worked out first, then style is pushed, then header, body and footer are laid
// out in a fixed window. The body is the file browser, or two panes, or one pane that switches
// between sections and items. It returns without drawing when ui is null or closed, or when there
// is no ImGui context.
extern "C" void dudedo_runtime_ui_render_imgui(DudedoRuntimeUi* ui)
{
    if (!ui || !ui->open || !ImGui::GetCurrentContext())
        return;
    const ImVec2 ds = ImGui::GetIO().DisplaySize;
    // Written as negations so that a NaN size is turned away as well as zero and negative ones.
    if (!(ds.x > 0.0f) || !(ds.y > 0.0f))
        return;
    LauncherTheme th;
    fill_theme(&th, ui->system_id);
    const bool large = (ui->layout_flags & 1u) != 0;

    // The background list is painted behind all ImGui windows, so this dims the host's picture and
    // not the menu.
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0.0f, 0.0f), ds, IM_COL32(0, 0, 0, 150));

    const float shorter = std::min(ds.x, ds.y);
    float unit = 1.0f;
    ImVec2 pos, size;
    if (large) {
        // The touch size is 8.5% of the shorter side, held between 92 and 124, over a base of 44.
        // A shorter side of 1440 gives 122.4 / 44, about 2.78; 1080 gives 91.8, raised to 92,
        // about 2.09.
        unit = std::clamp(0.085f * shorter, 92.0f, 124.0f) / 44.0f;
        const float margin = std::max(20.0f, 0.025f * shorter);
        pos = ImVec2(margin, margin);
        size = ImVec2(std::max(1.0f, ds.x - 2.0f * margin), std::max(1.0f, ds.y - 2.0f * margin));
    } else {
        // At most 780 by 680 with 24 free on each side: a 1280 by 720 display gives 780 by 672 at
        // (250, 24). The floor of 1 keeps the size positive on tiny displays.
        size = ImVec2(std::max(1.0f, std::min(ds.x - 48.0f, 780.0f)), std::max(1.0f, std::min(ds.y - 48.0f, 680.0f)));
        pos = ImVec2((ds.x - size.x) * 0.5f, (ds.y - size.y) * 0.5f);
    }

    // Paddings and roundings grow with unit. The four variables pushed here are popped by count at
    // the end, so a new push needs that number raised too.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24.0f * unit, 24.0f * unit));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f * unit, 8.0f * unit));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 6.0f * unit);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.0f * unit);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, v4(th.window_bg));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(th.window_bg));
    ImGui::PushStyleColor(ImGuiCol_Border, v4(th.separator));
    ImGui::PushStyleColor(ImGuiCol_Separator, v4(th.separator));
    ImGui::PushStyleColor(ImGuiCol_Text, v4(th.text));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, v4(th.text_dim));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, v4(th.frame_bg));
    ImGui::PushStyleColor(ImGuiCol_Button, v4(th.button));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(th.button_hovered));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(th.button_active));
    ImGui::PushStyleColor(ImGuiCol_Header, v4(th.selection));
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, v4(th.selection_hovered));
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, v4(th.selection));
    // Must equal the number of PushStyleColor calls above, or the pop at the end leaves the host's
    // style stack unbalanced.
    constexpr int kColours = 13;

    // Set on every frame, so the window follows a display that is resized while the menu is open.
    ImGui::SetNextWindowPos(pos, ImGuiCond_Always);
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    const ImGuiWindowFlags wflags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoScrollbar |
                                    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("##dudedo_runtime_ui", nullptr, wflags)) {
        if (large) {
            // From the font's own size: the window keeps last frame's scale.
            const float want = std::clamp(0.036f * shorter, 34.0f, 48.0f);
            const float base = ImGui::GetFont()->FontSize * ImGui::GetIO().FontGlobalScale;
            // The factor is the wanted pixel height over the font's real height: a shorter side of
            // 1080 wants 38.9, which for a font of 13 is about 2.99. It never goes below 1, so a
            // larger font is not shrunk.
            ImGui::SetWindowFontScale(std::clamp(want / base, 1.0f, 4.0f));
        }
        const ImGuiStyle& style = ImGui::GetStyle();
        // Taken once, so body and footer of this frame describe the same screen even if a click in
        // between closes the browser.
        const bool browsing = dudedo_runtime_ui_browsing(ui) != 0;
        ImGui::TextColored(v4(th.title), "%s",
                           browsing ? dudedo_runtime_ui_browse_title(ui) : ui->title ? ui->title : "Settings");
        if (ui->subtitle && ui->subtitle[0]) {
            ImGui::SameLine();
            const float w = ImGui::CalcTextSize(ui->subtitle).x;
            // Right-aligned, but never left of where SameLine put the cursor, so a long subtitle
            // does not run over the title.
            ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
            ImGui::TextDisabled("%s", ui->subtitle);
        }
        ImGui::Separator();

        const float footer_h = ImGui::GetFrameHeight() + 2.0f * style.ItemSpacing.y + 1.0f;
        // Leaves room for the separator and the button row. The floor of 1 matters because ImGui
        // reads a child height of zero or less as "use the remaining space".
        const float body_h = std::max(1.0f, ImGui::GetContentRegionAvail().y - footer_h);
        const float section_h = std::max(th.row_height * unit * 0.8f, ImGui::GetTextLineHeight() + 8.0f * unit);
        // The bounds check covers an empty section list, which then shows an empty heading.
        const char* section_name = ui->section_index < ui->section_count ? ui->sections[ui->section_index] : "";
        if (browsing) {
            draw_browser(ui, section_h, body_h);
        } else if (!large || size.x >= 900.0f) {
            // The section column is fixed at 190 in the normal layout. In the large one it is a
            // fifth of the window between 280 and 520, so 1600 gives 320 and 1000 gives 280.
            const float left_w = large ? std::clamp(0.2f * size.x, 280.0f, 520.0f) : 190.0f;
            if (ImGui::BeginChild("##sections", ImVec2(left_w, body_h), true))
                draw_sections(ui, false, section_h);
            ImGui::EndChild();
            ImGui::SameLine();
            if (ImGui::BeginChild("##items", ImVec2(0.0f, body_h), true)) {
                ImGui::TextUnformatted(section_name);
                ImGui::Separator();
                draw_items(ui, th, large, unit);
            }
            ImGui::EndChild();
        } else {
            if (ImGui::BeginChild("##content", ImVec2(0.0f, body_h), false)) {
                if (ui->in_section) {
                    if (ImGui::SmallButton("< Back"))
                        dudedo_runtime_ui_leave_section(ui);
                    ImGui::SameLine();
                    ImGui::TextUnformatted(section_name);
                    ImGui::Separator();
                    // Asked again because the Back button just above may have left the section;
                    // its items are then not drawn any more this frame.
                    if (ui->in_section)
                        draw_items(ui, th, large, unit);
                } else {
                    draw_sections(ui, true, section_h);
                }
            }
            ImGui::EndChild();
        }

        ImGui::Separator();
        if (browsing) {
            ImGui::TextDisabled("%s  Open    %s  Close browser    Left  Parent folder",
                                ui->accept_label ? ui->accept_label : "Select",
                                ui->back_label ? ui->back_label : "Back");
        } else if (large) {
            ImGui::TextDisabled("Tap a section or setting");
        } else {
            ImGui::TextDisabled("%s  Select    %s  Back    D-pad / Arrows  Navigate",
                                ui->accept_label ? ui->accept_label : "Select",
                                ui->back_label ? ui->back_label : "Back");
        }
        if (ui->status_frames > 0) {
            ImGui::SameLine();
            ImGui::TextColored(v4(th.title), "%s", ui->status_text);
            // The message's lifetime is counted in drawn frames, not in time: a count of 60 lasts
            // for 60 calls that reach this point.
            ui->status_frames--;
        }
        // Wide enough for the caption with its padding, and at least 320 in the large layout as a
        // touch target.
        const float resume_w = std::max(large ? 320.0f : 0.0f,
                                        ImGui::CalcTextSize("Resume").x + 2.0f * style.FramePadding.x + 24.0f * unit);
        ImGui::SameLine();
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - resume_w));
        if (ImGui::Button("Resume", ImVec2(resume_w, 0.0f)))
            dudedo_runtime_ui_close(ui);
    }
    // End and the pops below run whatever Begin returned, so the host gets its window and style
    // stacks back as they were.
    ImGui::End();
    ImGui::PopStyleColor(kColours);
    ImGui::PopStyleVar(4);
}
