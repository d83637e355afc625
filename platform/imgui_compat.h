/* Dear ImGui as packaged here is 1.86. The few calls of later versions the
 * code base uses are written once, here, as their 1.86 equivalents:
 * named-key queries and the input events, which 1.86 takes through
 * io.KeyMap / io.KeysDown, io.MousePos and io.MouseDown instead of an
 * event queue; and for the launcher window the navigation cursor colour,
 * gamepad face-right / Start presses, an always-visible navigation cursor
 * and children that size themselves to their content. C++ only. */
#ifndef KESTROVAN_PLATFORM_IMGUI_COMPAT_H
#define KESTROVAN_PLATFORM_IMGUI_COMPAT_H

#include <imgui.h>
#include <imgui_internal.h>
#include <stdint.h>

namespace kv_imgui {

/* io.KeyMap maps every named key to its own index in io.KeysDown, so named
 * keys can be set and read directly (what later versions do natively). A
 * host that has its own key codes maps them itself. */
inline void map_named_keys(ImGuiIO& io)
{
    for (int k = 0; k < ImGuiKey_COUNT; k++)
        io.KeyMap[k] = k;
}

/* ImGui::IsKeyPressed(ImGuiKey) of later versions. */
inline bool key_pressed(ImGuiKey key, bool repeat = false)
{
    const int index = ImGui::GetKeyIndex(key);
    return index >= 0 && ImGui::IsKeyPressed(index, repeat);
}

/* ImGuiIO::AddKeyEvent: the key's state for the next frame. */
inline void add_key_event(ImGuiIO& io, ImGuiKey key, bool down)
{
    const int index = io.KeyMap[key];
    if (index >= 0 && index < (int)(sizeof io.KeysDown / sizeof io.KeysDown[0]))
        io.KeysDown[index] = down;
}

/* ImGuiIO::AddMousePosEvent and AddMouseButtonEvent. */
inline void add_mouse_pos_event(ImGuiIO& io, float x, float y) { io.MousePos = ImVec2(x, y); }
inline void add_mouse_button_event(ImGuiIO& io, int button, bool down)
{
    if (button >= 0 && button < (int)(sizeof io.MouseDown / sizeof io.MouseDown[0]))
        io.MouseDown[button] = down;
}

} // namespace kv_imgui

/* ImGuiCol_NavCursor was ImGuiCol_NavHighlight. */
#define KV_IMGUI_COL_NAV_CURSOR ImGuiCol_NavHighlight

/* ImGuiKey_GamepadFaceRight / ImGuiKey_GamepadStart arrived with 1.87's
 * key rework; 1.86 only sees pads through its nav inputs. The frame loop
 * tells which SDL gamepad buttons went down this frame (SDL's numbering:
 * 1 the right face button, 6 Start). */
inline uint32_t& kv_imgui_compat_pad_pressed_mask()
{
    static uint32_t s_mask = 0;
    return s_mask;
}
inline void kv_imgui_compat_set_pad_pressed(uint32_t sdl_button_mask) { kv_imgui_compat_pad_pressed_mask() = sdl_button_mask; }
inline bool kv_imgui_pad_face_right_pressed() { return (kv_imgui_compat_pad_pressed_mask() >> 1) & 1u; }
inline bool kv_imgui_pad_start_pressed() { return (kv_imgui_compat_pad_pressed_mask() >> 6) & 1u; }
inline bool kv_imgui_backspace_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace), false); }

/* ImGuiConfigFlags_NavCursorVisibleAlways / io.ConfigNavCursorVisibleAlways:
 * 1.86 hides the highlight after mouse use; call once per frame, after
 * NewFrame, to keep it shown. */
inline void kv_imgui_keep_nav_cursor_visible()
{
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (g)
        g->NavDisableHighlight = false;
}

/* Children with ImGuiChildFlags_AutoResizeY: 1.86 children have a fixed
 * size, so the height is last frame's measured content height (the first
 * frame uses the fallback). */
inline bool kv_imgui_begin_child_auto_y(const char* id, float width, bool border, ImGuiWindowFlags flags,
                                        float first_height = 1.0f)
{
    ImGuiStorage* st = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID(id) ^ 0x6175746fu;
    float h = st->GetFloat(key, first_height);
    const bool open = ImGui::BeginChild(id, ImVec2(width, h > 1.0f ? h : 1.0f), border,
                                        flags | ImGuiWindowFlags_NoScrollbar);
    return open;
}
inline void kv_imgui_end_child_auto_y(const char* id)
{
    // Measured inside the child: content from its top to the cursor, plus
    // the bottom padding.
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const float content = w->DC.CursorMaxPos.y - w->Pos.y + w->WindowPadding.y;
    ImGui::EndChild();
    ImGuiStorage* st = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID(id) ^ 0x6175746fu;
    st->SetFloat(key, content);
}

/* ImGuiSelectableFlags_AllowOverlap was ImGuiSelectableFlags_AllowItemOverlap
 * (a later widget drawn over the row takes the clicks). */
#define KV_IMGUI_SELECTABLE_ALLOW_OVERLAP ImGuiSelectableFlags_AllowItemOverlap

/* ImGuiHoveredFlags_DelayNormal: the last item has been hovered for the
 * normal tooltip delay (0.40 s). Items without an id (plain text) keep their
 * own hover time in the window's storage, keyed by where they are drawn. */
inline bool kv_imgui_item_hovered_delay_normal()
{
    ImGuiContext& g = *GImGui;
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    if (g.LastItemData.ID != 0)
        return hovered && g.HoveredId == g.LastItemData.ID && g.HoveredIdTimer >= 0.40f;
    const ImVec2 at = ImGui::GetItemRectMin();
    const int xy[2] = {(int)at.x, (int)at.y};
    const ImGuiID key = ImHashData(xy, sizeof xy, 0x686f7672u);
    ImGuiStorage* st = ImGui::GetStateStorage();
    const float t = hovered ? st->GetFloat(key, 0.0f) + g.IO.DeltaTime : 0.0f;
    st->SetFloat(key, t);
    return hovered && t >= 0.40f;
}

/* ImGui::TextLink: text in the given colour, underlined and with the hand
 * cursor while hovered; true on the frame it is clicked. */
inline bool kv_imgui_text_link(const char* label, const ImVec4& colour)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(label);
    ImGui::PopStyleColor();
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y - 1), ImVec2(b.x, b.y - 1),
                                            ImGui::GetColorU32(colour), 1.0f);
    }
    return hovered && ImGui::IsMouseClicked(0);
}

#endif
