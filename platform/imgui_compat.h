/* The newer Dear ImGui calls the launcher is written against, spelled with
 * what 1.86 (Debian's libimgui-dev) offers. Include after imgui.h. */
#ifndef KESTROVAN_PLATFORM_IMGUI_COMPAT_H
#define KESTROVAN_PLATFORM_IMGUI_COMPAT_H

#include <stdint.h>

#include "imgui.h"
#include "imgui_internal.h"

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

#endif
