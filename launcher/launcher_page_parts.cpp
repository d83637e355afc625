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

void text_in(const LauncherColor& c, const char* text, const char* end)
{
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(c.r, c.g, c.b, c.a));
    ImGui::TextUnformatted(text, end);
    ImGui::PopStyleColor();
}

void wrapped_in(const LauncherColor& c, const char* text)
{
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
    const ImVec4 clip(a.x + st.FramePadding.x, a.y, b.x - st.FramePadding.x, b.y);
    const char* end = text + std::strlen(text);
    ImGui::GetWindowDrawList()->AddText(nullptr, 0.0f, pos, ImGui::GetColorU32(ImGuiCol_Text), text, end, 0.0f,
                                        &clip);
    if (ImGui::GetCurrentContext()->LogEnabled)
        ImGui::LogRenderedText(&pos, text, end);
    return pressed;
}

void align_right(float w)
{
    const float x = ImGui::GetWindowContentRegionMax().x - w;
    if (x > ImGui::GetCursorPosX())
        ImGui::SetCursorPosX(x);
}

bool folder_row(const LauncherTheme* th, const char* dir, const char* title, char* picked, size_t picked_size)
{
    char shown[512];
    elide_left(dir[0] ? dir : launcher_i18n_text("(not set)"),
               std::max(50.0f, ImGui::GetContentRegionAvail().x - 78 - kItemGap), shown, sizeof shown);
    text_in(th->text_dim, shown);
    ImGui::SameLine();
    align_right(78);
    return ImGui::Button(launcher_i18n_text("Browse"), ImVec2(78, 30)) &&
           launcher_pick_folder(title, picked, picked_size) == 1;
}

} // namespace pagepart
