/* Dear ImGui's packaged SDL 2 and OpenGL 3 back ends behind calls free of
 * SDL 2's types: windows, contexts and events arrive as the SDL adapter's
 * handles (which are SDL 2's own objects) and as the adapter's record of
 * the last native event (platform_sdl_last_native_event). */
#ifndef KESTROVAN_PLATFORM_IMGUI_SDL_BRIDGE_H
#define KESTROVAN_PLATFORM_IMGUI_SDL_BRIDGE_H

struct ImDrawData;

/* Both back ends for an OpenGL window and its current context; false when
 * either refuses. */
bool kv_imgui_backends_init(void* sdl_window, void* gl_context, const char* glsl_version);
void kv_imgui_backends_shutdown();
/* Hands one native SDL 2 event to ImGui; true when ImGui used it. */
bool kv_imgui_process_native_event(const void* native_event);
/* Starts the back ends' frame. Gamepad navigation is on for this frame
 * only when asked. */
void kv_imgui_backends_new_frame(bool gamepad_nav);
void kv_imgui_render_draw_data(ImDrawData* data);
/* Rebuilds the font texture after the atlas changed. */
void kv_imgui_recreate_font_texture();

#endif
