/* The host frame's audio step: the mute of skipped movies (and paused
 * menus) with its fade-out, hang-over and fade-in, the turbo audio sink,
 * and the frame's pump. */
#ifndef KESTROVAN_HOST_AUDIO_GATE_H
#define KESTROVAN_HOST_AUDIO_GATE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define HOST_AUDIO_HANGOVER_FRAMES 8

/* Audio is being discarded for turbo (read without a lock elsewhere). */
extern int32_t g_turbo_audio_sink_active;

/* Once per host frame. `menu_paused`: sound is muted this frame (FMV
 * skipping is active, or a modal menu pauses the game); `sink`: the turbo
 * audio sink is in use (turbo holds and it is enabled). */
void host_audio_frame_update(int32_t menu_paused, int32_t sink);
/* Machine reset for boot: not muted, no hang-over, no sink. */
void host_audio_reset_for_boot(void);

PSX_EXTERN_C_END

#endif
