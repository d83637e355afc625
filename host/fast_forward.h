/* Running the guest faster than the console inside the host frame: fast
 * forward while the Turbo hotkey is held, load turbo while the disc loads,
 * and automatic skipping of full-motion videos. Each drops presentation of
 * most frames and paces the rest at a shortened period (or not at all). */
#ifndef KESTROVAN_HOST_FAST_FORWARD_H
#define KESTROVAN_HOST_FAST_FORWARD_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Load turbo: active from the fourth consecutive loading frame and for
 * release_frames frames after the last one. */
typedef struct LoadTurboState {
    int32_t load_run;
    int32_t release_run;
} LoadTurboState;

int32_t load_turbo_step(LoadTurboState* st, bool enabled, bool loading, int32_t release_frames);

/* FMV skipping: active while the MDEC decodes (with a hold of a few frames
 * without new decodes). */
typedef struct FmvSkipState {
    uint32_t last_mdec;
    int32_t hold;
} FmvSkipState;

int32_t fmv_skip_step(FmvSkipState* st, uint32_t decode_count, bool xa, bool no_xa, int32_t no_xa_hold);

/* PSX_FAST_FORWARD_SPEED as read: -1 maximum, else 2..16 (4 by default and
 * for anything unreadable). */
int32_t fast_forward_parse_speed(const char* text);
/* The process's fast-forward speed (read once). */
int32_t manual_fast_forward_multiplier(void);

extern uint64_t g_turbo_loads_frames;

/* What the frame's detection found (also headless). */
typedef struct HostSpeedState {
    bool loading;
    bool turbo;     /* load turbo or the BIOS boot shortcut */
    bool fmv_skip;  /* FMV skipping active this frame */
} HostSpeedState;

/* Load detection and load turbo, the load-transition note, FMV detection
 * (ending the movie or pressing Start), then the audio step. */
HostSpeedState host_speed_detect_and_audio(void);

/* The not-headless speed steps in frame order; each returns true when the
 * frame is dropped. *paced is set when the step paced the frame. */
bool host_fast_forward_frame(bool held, bool* paced);
bool host_load_turbo_frame(bool turbo, bool* paced);
bool host_fmv_present_frame(bool fmv_skip);
/* The three in frame order: fast forward and load turbo both run on every
 * frame (a frame either drops is dropped), FMV dropping on what they keep. */
bool host_speed_drop_frame(bool ff_held, bool turbo, bool fmv_skip, bool* paced);

/* Machine reset for boot: the presentation counters start over. */
void host_speed_reset_for_boot(void);

PSX_EXTERN_C_END

#endif
