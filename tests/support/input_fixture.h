// Shared helpers of the input tests: SDL's gamepad layer under the dummy
// video driver with virtual pads, a held-keyboard stand-in, the input
// modules back at their start state, and a scratch executable folder.
#ifndef KESTROVAN_TESTS_SUPPORT_INPUT_FIXTURE_H
#define KESTROVAN_TESTS_SUPPORT_INPUT_FIXTURE_H

#include <array>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "platform/sdl_input.h"

namespace kvi {

// Starts SDL video (dummy) and gamepads; ASSERTs on failure.
void sdl_gamepads_start();
// Detaches every virtual pad attached through attach() and quits SDL.
void sdl_gamepads_stop();
// A virtual pad that sdl_gamepads_stop() removes.
SDL_JoystickID attach(const char* name);
void detach(SDL_JoystickID id);

// Host player 0, the maps, the keyboard bindings, the routes, the guard and
// the policy back at their start state; the keyboard stand-in released.
void reset_input_state();

// Gives SDL's real keyboard, modifier and mouse state back (the stand-ins
// reset_input_state() installs stay until then).
void release_stand_ins();

// The keyboard stand-in: keys held by scancode.
void hold_keys(std::initializer_list<int> scancodes);
void release_keys();

// A key event as SDL queues it (SDL_EVENT_KEY_DOWN or SDL_EVENT_KEY_UP).
SDL_Event key_event(uint32_t type, uint32_t key, int32_t scancode = 0, uint16_t mod = 0, bool repeat = false);

// A fresh folder standing in for the executable's (exe_dir_from_argv
// answers it); removed by remove_exe_dir().
std::filesystem::path make_exe_dir();
void remove_exe_dir();

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

} // namespace kvi

#endif
