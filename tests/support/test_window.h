// A small hidden SDL window on the test's X server (see xvfb_server.h),
// with the OpenGL attributes start-up requests for the OpenGL renderer.
#ifndef KESTROVAN_TESTS_SUPPORT_TEST_WINDOW_H
#define KESTROVAN_TESTS_SUPPORT_TEST_WINDOW_H

#include <cstdint>
#include <string>

#include "platform/sdl_video.h"

namespace kvtest {

// Starts SDL's X11 video driver and creates the window; null with *why
// set when either fails. `opengl` asks for a 3.3 core context with double
// buffering and an 8-bit stencil, as start-up does.
SDL_Window* open_test_window(bool opengl, int w, int h, std::string* why);
// The same for Vulkan: a hidden window made for Vulkan surfaces (SDL then
// loads the Vulkan loader, so vulkan_env.h's set-up must come first).
SDL_Window* open_vulkan_test_window(int w, int h, std::string* why);
// Destroys the window and stops SDL's video.
void close_test_window(SDL_Window* window);

} // namespace kvtest

#endif
