#include "platform/message_box.h"

#include <SDL.h>

#include <cstdio>

#include "platform/process.h"

// A box needs a window system; SDL's video subsystem being up is the sign
// that start-up found one. Tests and headless runs never initialise it, so
// they can never block on a modal box.
static void show_box(Uint32 flags, const char* title, const char* text)
{
    const char* t = title ? title : "";
    const char* m = text ? text : "";
    std::fprintf(stderr, "%s: %s\n", t, m);
    std::fflush(stderr);
    if (g_headless || SDL_WasInit(SDL_INIT_VIDEO) == 0)
        return;
    // SDL shows the box from a process it forks (and waits for): that one
    // must not stay on screen once we are gone.
    platform_process_tie_forks(1);
    SDL_ShowSimpleMessageBox(flags, t, m, nullptr);
    platform_process_tie_forks(0);
}

void launcher_warning(const char* title, const char* text)
{
    show_box(SDL_MESSAGEBOX_WARNING, title, text);
}

void launcher_info(const char* title, const char* text)
{
    show_box(SDL_MESSAGEBOX_INFORMATION, title, text);
}
