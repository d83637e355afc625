/* The SDL3 audio-stream calls the runtime uses, on the SDL 2 library this
 * system builds with. A stream owns one opened playback device; with a
 * callback the device pulls through it, without one the caller queues. */
#ifndef KESTROVAN_PLATFORM_SDL_AUDIO_H
#define KESTROVAN_PLATFORM_SDL_AUDIO_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef uint32_t SDL_AudioDeviceID;
typedef int32_t SDL_AudioFormat;

#define SDL_AUDIO_S16LE ((SDL_AudioFormat)0x8010)
#define SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK ((SDL_AudioDeviceID)0xFFFFFFFFu)

typedef struct SDL_AudioSpec {
    SDL_AudioFormat format;
    int channels;
    int freq;
} SDL_AudioSpec;

typedef struct SDL_AudioStream SDL_AudioStream;

/* Runs on the audio thread with the stream's lock held. */
typedef void (*SDL_AudioStreamCallback)(void* userdata, SDL_AudioStream* stream,
                                        int additional_amount, int total_amount);

/* Starts SDL's audio subsystem (true on success) and stops it again. */
bool platform_sdl_audio_init(void);
void platform_sdl_audio_quit(void);

/* Opens the device paused; null on failure (SDL_GetError says why). */
SDL_AudioStream* SDL_OpenAudioDeviceStream(SDL_AudioDeviceID devid, const SDL_AudioSpec* spec,
                                           SDL_AudioStreamCallback callback, void* userdata);
SDL_AudioDeviceID SDL_GetAudioStreamDevice(SDL_AudioStream* stream);
/* The caller's format and the format the device obtained. */
bool SDL_GetAudioStreamFormat(SDL_AudioStream* stream, SDL_AudioSpec* src_spec,
                              SDL_AudioSpec* dst_spec);
bool SDL_ResumeAudioStreamDevice(SDL_AudioStream* stream);
void SDL_DestroyAudioStream(SDL_AudioStream* stream);
bool SDL_ClearAudioStream(SDL_AudioStream* stream);
/* Bytes queued and not yet taken by the device; -1 for a null stream. */
int SDL_GetAudioStreamQueued(SDL_AudioStream* stream);
bool SDL_PutAudioStreamData(SDL_AudioStream* stream, const void* buf, int len);
bool SDL_LockAudioStream(SDL_AudioStream* stream);
bool SDL_UnlockAudioStream(SDL_AudioStream* stream);

PSX_EXTERN_C_END

#endif
