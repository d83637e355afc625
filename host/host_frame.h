/* The host frame: once per guest vblank, inside guest execution, the
 * runtime handles window and keyboard events and hotkeys, samples the pad,
 * notes load transitions, pumps audio, controls speed, paces, runs the
 * mods' frame hooks and presents. Also what start-up fills in before the
 * guest runs. */
#ifndef KESTROVAN_HOST_HOST_FRAME_H
#define KESTROVAN_HOST_HOST_FRAME_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Host frame counter, incremented at the start of every host frame. */
extern uint64_t s_frame_count;
/* Start of the game image and of the overlay region (RAM offsets). */
extern uint32_t g_text_image_lo;
extern uint32_t g_overlay_region_floor;

/* The game window, created at start-up; null headless. */
typedef struct SDL_Window SDL_Window;
extern SDL_Window* sdl_window;

typedef struct HostFrameResult {
    bool netplay;         /* a netplay session ran this frame */
    bool skipped;         /* neither paced nor presented */
    int32_t admit_frame;  /* always -1 */
} HostFrameResult;

/* The vblank callback start-up installs. */
void sdl_vblank_present(void);
HostFrameResult sdl_vblank_present_body(void);
void sdl_audio_pump_midframe(void);

/* FPS readout: -1 undecided (PSX_FPS_TELEMETRY on the first frame), 0 off,
 * 1 on. */
extern int32_t s_fps_telemetry_enabled;
/* Forgets the readout's reference point (a toggle, a state load). */
void host_frame_fps_marks_reset(void);

/* Records the exit origin, shuts the runtime down and ends the process
 * with status 0 (returns only under the test seam below). */
void host_frame_quit(const char* origin);

/* Asks the host frame to quit at its next frame, as a closed window does
 * but keeping the exit origin, and posts a quit event for a launcher
 * window that is open; callable from any thread. */
void host_frame_request_quit(void);
/* 1 while a quit request waits for the next frame. */
int32_t host_frame_quit_requested(void);
/* The guest stack-depth profile object; not sampled in this build, so it
 * writes nothing and returns 0. */
int32_t stack_profile_json(char* buf, int32_t size);

/* Test seam: the quit event ends the process through this function
 * (exit by default) after the shutdown. */
typedef void (*HostFrameExitFn)(int32_t status);
void host_frame_set_exit_fn(HostFrameExitFn fn);
/* Boot: the FPS readout's base title and last sample forgotten. */
void host_frame_reset_for_boot(void);

/* Test seam: held state of the Turbo hotkey (-1: read the keyboard). */
void host_frame_test_set_turbo_held(int32_t held);

PSX_EXTERN_C_END

#endif
