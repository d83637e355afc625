/*
 * Reaches through SDL to the X11 window below it, to give its id, show it and read its pixels. The
 * capture reads from the X server, so the window should first be made viewable with
 * window_show_for_capture. Failures come back as text, or as 0 from window_x11_id.
 */
#include "window_capture.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>


namespace kvtest {

namespace {

bool x11_handles(SDL_Window* window, Display** dpy, Window* win, std::string* why)
{
    SDL_SysWMinfo info;
    // SDL checks this version to know the struct's layout, so it is filled in before the call.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        *why = std::string("no X11 window: ") + SDL_GetError();
        return false;
    }
    *dpy = info.info.x11.display;
    *win = info.info.x11.window;
    return true;
}

} // namespace

unsigned long window_x11_id(SDL_Window* window)
{
    std::string why;
    Display* dpy = nullptr;
    Window win = 0;
    return x11_handles(window, &dpy, &win, &why) ? (unsigned long)win : 0;
}

std::string window_show_for_capture(SDL_Window* window)
{
    std::string why;
    Display* dpy = nullptr;
    Window win = 0;
    if (!x11_handles(window, &dpy, &win, &why))
        return why;
    SDL_ShowWindow(window);
    // Mapping is asynchronous, so the state is polled, 200 times with 5 ms between: about a second
    // at least before giving up.
    for (int i = 0; i < 200; i++) {
        XSync(dpy, False);
        SDL_PumpEvents();
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, win, &a) && a.map_state == IsViewable)
            return "";
        SDL_Delay(5);
    }
    return "the window never became viewable";
}

std::vector<uint32_t> window_capture(SDL_Window* window, int* w, int* h, std::string* why)
{
    std::vector<uint32_t> px;
    Display* dpy = nullptr;
    Window win = 0;
    if (!x11_handles(window, &dpy, &win, why))
        return px;
    // Lets the server handle the requests already sent on this connection before the size and
    // pixels are read.
    XSync(dpy, False);
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, win, &a)) {
        *why = "XGetWindowAttributes failed";
        return px;
    }
    XImage* img = XGetImage(dpy, win, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
    if (!img) {
        *why = "XGetImage failed";
        return px;
    }
    *w = a.width;
    *h = a.height;
    px.resize((size_t)a.width * (size_t)a.height);
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            px[(size_t)y * (size_t)a.width + (size_t)x] = (uint32_t)XGetPixel(img, x, y) & 0xFFFFFFu;
    XDestroyImage(img);
    return px;
}

} // namespace kvtest
