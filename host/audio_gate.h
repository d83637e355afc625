/* The host frame's audio update: the menu mute with its fade-out and
 * hang-over, the turbo audio sink, and the frame's pump. */
#ifndef KESTROVAN_HOST_AUDIO_GATE_H
#define KESTROVAN_HOST_AUDIO_GATE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define HOST_AUDIO_HANGOVER_FRAMES 8

/* Once per host frame. `menu_paused`: a modal menu pauses the game;
 * `sink`: the turbo audio sink is in use (turbo holds and it is enabled). */
void host_audio_frame_update(int32_t menu_paused, int32_t sink);

PSX_EXTERN_C_END

#endif
