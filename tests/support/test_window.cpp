/*
 * Starts SDL's video on X11 and opens a hidden window for OpenGL or Vulkan. Both ways start the
 * video first and create the window last. Success leaves one start of the video subsystem for
 * close_test_window to undo; failure leaves none.
 */
#include "test_window.h"

#include <cstdlib>

#include "platform/sdl_core.h"

namespace kvtest {

namespace {

SDL_Window* open_window(SDL_WindowFlags flags, int w, int h, std::string* why)
{
    SDL_Window* win = SDL_CreateWindow("kestrovan test", w, h, flags);
    if (!win) {
        *why = std::string("SDL window: ") + SDL_GetError();
        // Undoes start_video, after the error text is read. A caller that got null must not call
        // close_test_window, which would stop the video once more.
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    return win;
}

bool start_video(std::string* why)
{
    // The environment outranks the hint, and tests run earlier in the
    // same process may have left it naming the dummy driver.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
        *why = std::string("SDL video: ") + SDL_GetError();
        return false;
    }
    return true;
}

} // namespace

SDL_Window* open_test_window(bool opengl, int w, int h, std::string* why)
{
    if (!start_video(why))
        return nullptr;
    SDL_WindowFlags flags = SDL_WINDOW_HIDDEN;
    if (opengl) {
        // These attributes outlast a window, so an earlier test's are cleared first, and they must
        // be set before the window is created.
        SDL_GL_ResetAttributes();
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
        flags |= SDL_WINDOW_OPENGL;
    }
    return open_window(flags, w, h, why);
}

SDL_Window* open_vulkan_test_window(int w, int h, std::string* why)
{
    if (!start_video(why))
        return nullptr;
    return open_window(SDL_WINDOW_HIDDEN | SDL_WINDOW_VULKAN, w, h, why);
}

void close_test_window(SDL_Window* window)
{
    if (window)
        SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

} // namespace kvtest
