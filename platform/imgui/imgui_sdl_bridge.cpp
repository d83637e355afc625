/*
 * Tracks with two flags which of ImGui's SDL 2 and OpenGL 3 back ends is up, and forwards events,
 * frames, drawing and font rebuilds only to one that is. Init raises SDL first, then OpenGL;
 * shutdown goes in reverse and clears both flags, so repeating it does nothing.
 */
#include "platform/imgui_sdl_bridge.h"

#include <SDL.h>

#include "imgui.h"
#include "imgui_impl_opengl3.h"
#include "imgui_impl_sdl.h"

static bool s_sdl_up = false;
static bool s_gl_up = false;

bool kv_imgui_backends_init(void* sdl_window, void* gl_context, const char* glsl_version)
{
    s_sdl_up = ImGui_ImplSDL2_InitForOpenGL(static_cast<SDL_Window*>(sdl_window), gl_context);
    if (!s_sdl_up)
        return false;
    s_gl_up = ImGui_ImplOpenGL3_Init(glsl_version);
    if (!s_gl_up) {
        // Undoes the SDL half, so a failed init leaves both flags false and can be tried again.
        ImGui_ImplSDL2_Shutdown();
        s_sdl_up = false;
        return false;
    }
    return true;
}

void kv_imgui_backends_shutdown()
{
    if (s_gl_up)
        ImGui_ImplOpenGL3_Shutdown();
    if (s_sdl_up)
        ImGui_ImplSDL2_Shutdown();
    s_gl_up = s_sdl_up = false;
}

bool kv_imgui_process_native_event(const void* native_event)
{
    if (!native_event || !s_sdl_up)
        return false;
    return ImGui_ImplSDL2_ProcessEvent(static_cast<const SDL_Event*>(native_event));
}

void kv_imgui_backends_new_frame(bool gamepad_nav)
{
    // Runs before either flag is checked, so an ImGui context must exist even with both back ends
    // down.
    ImGuiIO& io = ImGui::GetIO();
    if (gamepad_nav)
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    else
        io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
    if (s_gl_up)
        ImGui_ImplOpenGL3_NewFrame();
    if (s_sdl_up)
        ImGui_ImplSDL2_NewFrame();
}

void kv_imgui_render_draw_data(ImDrawData* data)
{
    if (s_gl_up && data)
        ImGui_ImplOpenGL3_RenderDrawData(data);
}

void kv_imgui_recreate_font_texture()
{
    if (!s_gl_up)
        return;
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
}
