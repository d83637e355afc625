/* Dear ImGui as packaged here is 1.86. The few calls of later versions the
 * code base uses are written once, here, as their 1.86 equivalents:
 * named-key queries and the input events, which 1.86 takes through
 * io.KeyMap / io.KeysDown, io.MousePos and io.MouseDown instead of an
 * event queue. C++ only. */
#ifndef KESTROVAN_PLATFORM_IMGUI_COMPAT_H
#define KESTROVAN_PLATFORM_IMGUI_COMPAT_H

#include <imgui.h>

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

#endif
