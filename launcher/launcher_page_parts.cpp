// The row pieces the settings, controller and console pages draw alike.
#include "launcher/launcher_page_parts.h"

#include <algorithm>
#include <cstring>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_pick_file.h"

namespace pagepart {

namespace {

constexpr float kLabelGap = 16;
constexpr float kItemGap = 8;

} // namespace

const LauncherTheme* theme_or_default(const LauncherTheme* th)
{
    static const LauncherTheme s_default = launcher_theme_for_system(nullptr);
    return th ? th : (g_th ? g_th : &s_default);
}

// The helpers below draw texts from outside (names, paths, labels the
// binding files hold): each goes to the font atlas, which is built again
// before the next frame when it lacks one of their characters.
void text_in(const LauncherColor& c, const char* text, const char* end)
{
    launcher_font_note_text_range(text, end);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(c.r, c.g, c.b, c.a));
    ImGui::TextUnformatted(text, end);
    ImGui::PopStyleColor();
}

void wrapped_in(const LauncherColor& c, const char* text)
{
    launcher_font_note_text(text);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(c.r, c.g, c.b, c.a));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

void row_label(const LauncherTheme* th, const char* label)
{
    ImGui::AlignTextToFramePadding();
    text_in(th->text_dim, launcher_i18n_text(label));
}

void row_start(const LauncherTheme* th, const char* label)
{
    row_label(th, label);
    ImGui::SameLine(0, kLabelGap);
}

bool fit_button(const char* label, float min_w, float h)
{
    const float text_w = ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
    return ImGui::Button(label, ImVec2(text_w > min_w ? text_w : min_w, h));
}

namespace {

// Draws text at pos clipped to clip, and logs it as ImGui's own text
// widgets do (a "##" in it is text).
void literal_text_at(const char* text, ImVec2 pos, const ImVec4& clip)
{
    const char* end = text + std::strlen(text);
    launcher_font_note_text(text);
    ImGui::GetWindowDrawList()->AddText(nullptr, 0.0f, pos, ImGui::GetColorU32(ImGuiCol_Text), text, end, 0.0f,
                                        &clip);
    if (ImGui::GetCurrentContext()->LogEnabled)
        ImGui::LogRenderedText(&pos, text, end);
}

} // namespace

bool literal_button(const char* text, const char* id, ImVec2 size)
{
    const ImGuiStyle& st = ImGui::GetStyle();
    const ImVec2 ts = ImGui::CalcTextSize(text, nullptr, false);
    if (size.x == 0)
        size.x = ts.x + 2 * st.FramePadding.x;
    if (size.y == 0)
        size.y = ts.y + 2 * st.FramePadding.y;
    ImGui::PushID(id);
    const bool pressed = ImGui::Button("##literal", size);
    ImGui::PopID();
    // The text goes over the button's frame, aligned as Button aligns its
    // label, clipped to the frame less its padding.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const float room_x = b.x - a.x - ts.x, room_y = b.y - a.y - ts.y;
    const ImVec2 pos(a.x + std::max(st.FramePadding.x, room_x * st.ButtonTextAlign.x),
                     a.y + std::max(0.0f, room_y * st.ButtonTextAlign.y));
    literal_text_at(text, pos, ImVec4(a.x + st.FramePadding.x, a.y, b.x - st.FramePadding.x, b.y));
    return pressed;
}

bool literal_checkbox(const char* text, const char* id, bool* on)
{
    ImGui::PushID(id);
    bool changed = ImGui::Checkbox("##literal", on);
    if (text && *text) {
        // The text is a button of its own: a click on it toggles the box.
        ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
        const ImVec2 ts = ImGui::CalcTextSize(text, nullptr, false);
        const ImVec2 at = ImGui::GetCursorScreenPos();
        if (ImGui::InvisibleButton("##text", ImVec2(ts.x > 0 ? ts.x : 1, ImGui::GetFrameHeight()))) {
            *on = !*on;
            changed = true;
        }
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        literal_text_at(text, ImVec2(at.x, at.y + ImGui::GetStyle().FramePadding.y), ImVec4(a.x, a.y, b.x, b.y));
    }
    ImGui::PopID();
    return changed;
}

bool literal_selectable(const char* text, const char* id, bool selected, ImGuiSelectableFlags flags, ImVec2 size)
{
    const ImVec2 ts = ImGui::CalcTextSize(text, nullptr, false);
    if (size.y == 0)
        size.y = ts.y;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::PushID(id);
    const bool pressed = ImGui::Selectable("##literal", selected, flags, size);
    ImGui::PopID();
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    literal_text_at(text, at, ImVec4(a.x, a.y, b.x, b.y));
    return pressed;
}

bool literal_begin_combo(const char* id) { return ImGui::BeginCombo(id, nullptr, ImGuiComboFlags_CustomPreview); }

void literal_combo_preview(const char* preview)
{
    if (ImGui::BeginComboPreview()) {
        launcher_font_note_text(preview);
        ImGui::TextUnformatted(preview ? preview : "");
        ImGui::EndComboPreview();
    }
}

bool literal_collapsing_header(const char* text, const char* id, ImGuiTreeNodeFlags flags)
{
    ImGui::PushID(id);
    const bool open = ImGui::CollapsingHeader("##literal", flags);
    ImGui::PopID();
    // Where a framed header puts its label: after the arrow.
    const ImGuiStyle& st = ImGui::GetStyle();
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const ImVec2 pos(a.x + ImGui::GetFontSize() + st.FramePadding.x * 3, a.y + st.FramePadding.y);
    literal_text_at(text, pos, ImVec4(a.x, a.y, b.x - st.FramePadding.x, b.y));
    return open;
}

void push_text_id(const char* text)
{
    // FNV-1a over the whole text.
    uint32_t h = 2166136261u;
    for (const char* c = text ? text : ""; *c; c++)
        h = (h ^ (uint8_t)*c) * 16777619u;
    ImGui::PushID((int)h);
}

void align_right(float w)
{
    const float x = ImGui::GetWindowContentRegionMax().x - w;
    if (x > ImGui::GetCursorPosX())
        ImGui::SetCursorPosX(x);
}

void folder_row(LauncherModel* m, const LauncherTheme* th, const char* dir, const char* title,
                BuiltinPickerDeliverFn chosen)
{
    char shown[512];
    elide_left(dir[0] ? dir : launcher_i18n_text("(not set)"),
               std::max(50.0f, ImGui::GetContentRegionAvail().x - 78 - kItemGap), shown, sizeof shown);
    text_in(th->text_dim, shown);
    ImGui::SameLine();
    align_right(78);
    if (ImGui::Button(launcher_i18n_text("Browse"), ImVec2(78, 30)))
        request_folder_for(m, title, dir, chosen, 0);
}

} // namespace pagepart
