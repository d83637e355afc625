// What the X server shows in a window: its pixels read back with
// XGetImage, as 0x00RRGGBB values, for tests of the presenters.
#ifndef KESTROVAN_TESTS_SUPPORT_WINDOW_CAPTURE_H
#define KESTROVAN_TESTS_SUPPORT_WINDOW_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

typedef struct SDL_Window SDL_Window;

namespace kvtest {

// The window's X11 id, for tools that read its properties from the server
// (xprop -id); 0 when it has none.
unsigned long window_x11_id(SDL_Window* window);
// Maps the window and waits until the server has it on screen; "" on
// success, else why not.
std::string window_show_for_capture(SDL_Window* window);
// The window's w x h pixels (rows top to bottom); empty with *why set
// when the server cannot give them.
std::vector<uint32_t> window_capture(SDL_Window* window, int* w, int* h, std::string* why);

} // namespace kvtest

#endif
