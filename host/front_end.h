/* The host side that start-up opens once the machine is up: the audio
 * stream, the window and the presentation surface, and the host frame as
 * the GPU's vblank callback. A headless run keeps only the audio pump. */
#ifndef KESTROVAN_HOST_FRONT_END_H
#define KESTROVAN_HOST_FRONT_END_H

#include <stdbool.h>

#include "platform/sdl_video.h"

PSX_EXTERN_C_BEGIN

/* The window (sdl_window) is declared with the host frame and the
 * renderer, texture and staging buffer with the software presenter; start-up
 * creates them here. */

/* The window size rule. win_w <= 0 means "no width asked"; bounds_known
 * says whether the primary display's usable bounds (usable_w x usable_h)
 * could be read. Integer arithmetic throughout. */
void front_end_window_size(int32_t win_w, int32_t aspect_num, int32_t aspect_den, int32_t bounds_known,
                           int32_t usable_w, int32_t usable_h, int32_t* out_w, int32_t* out_h);

/* Test seam: usable display bounds to use instead of asking SDL (known = 0
 * means "not available"); front_end_clear_display_bounds_override returns
 * to SDL's answer. */
void front_end_override_display_bounds(int32_t known, int32_t usable_w, int32_t usable_h);
void front_end_clear_display_bounds_override(void);

/* Test seam: called by front_end_start once the game window exists and
 * before its renderer starts (null: nothing). */
void front_end_set_window_hook_for_tests(void (*hook)(void));

/* The dead zones of the settings, applied when the front end reads the
 * input configuration: player 1's and the global one (negative: not set). */
void front_end_set_deadzones(int64_t player1, int64_t global);

/* Opens the front end for window_title (headless: the audio pump only) and
 * installs the host frame. Returns 0, or main's exit status (1) after
 * printing why when a required piece cannot be created. */
int32_t front_end_start(const char* argv0, const char* window_title);

/* Parts of the teardown: the audio device with the resampler, and the
 * window with its renderer, texture and staging buffer (then SDL). */
void front_end_close_audio(void);
void front_end_release(void);

PSX_EXTERN_C_END

#endif
