#include "test_window.h"

#include "platform/sdl_core.h"

namespace kvtest {

SDL_Window* open_test_window(bool opengl, int w, int h, std::string* why)
{
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
        *why = std::string("SDL video: ") + SDL_GetError();
        return nullptr;
    }
    SDL_WindowFlags flags = SDL_WINDOW_HIDDEN;
    if (opengl) {
        SDL_GL_ResetAttributes();
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
        flags |= SDL_WINDOW_OPENGL;
    }
    SDL_Window* win = SDL_CreateWindow("kestrovan test", w, h, flags);
    if (!win) {
        *why = std::string("SDL window: ") + SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    return win;
}

void close_test_window(SDL_Window* window)
{
    if (window)
        SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

} // namespace kvtest
