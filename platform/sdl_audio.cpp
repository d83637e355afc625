// SDL3-style audio streams over SDL 2. The device is opened in exactly the
// caller's format (SDL 2 converts to the hardware behind it), so a stream is
// a byte queue in that format: the device callback first lets the pull
// callback top the queue up, then drains it, all under the stream's lock.
// SDL 2's header names a few audio types that SDL3 reuses with another
// layout; they are renamed while it is included.
#define SDL_AudioStream SDL2_AudioStream_
#define SDL_AudioSpec SDL2_AudioSpec_
#define SDL_AudioFormat SDL2_AudioFormat_
#include <SDL.h>
#undef SDL_AudioStream
#undef SDL_AudioSpec
#undef SDL_AudioFormat

#include "platform/crash.h"
#include "platform/sdl_audio.h"

#include <cstdlib>
#include <cstring>

// A ring buffer: size bytes are valid from head onwards, wrapping at capacity. The queue is null
// and capacity 0 until the first put. The lock guards queue, capacity, head and size, while
// device, src and dst are set once at open and read without it.
struct SDL_AudioStream {
    SDL_AudioDeviceID device;
    SDL_mutex* lock;
    SDL_AudioSpec src;
    SDL_AudioSpec dst;
    SDL_AudioStreamCallback callback;
    void* userdata;
    uint8_t* queue;
    size_t capacity;
    size_t head;
    size_t size;
};

static const Uint16 kDeviceFrames = 1024;
// Capacity starts here and doubles as needed; it does not shrink before the stream is destroyed.
static const size_t kFirstQueueBytes = 65536;

bool platform_sdl_audio_init(void) { return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }
void platform_sdl_audio_quit(void) { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

// Copies n bytes out in up to two pieces. The caller makes sure that n is at most size, and that
// the device cannot touch the ring meanwhile. With capacity 8, head 6 and n 5, two bytes come from
// the end and three from the start, and head becomes 3.
static void queue_take(SDL_AudioStream* s, uint8_t* out, size_t n)
{
    // Before the first put the capacity is 0, so an empty take must leave before the modulo below.
    if (n == 0)
        return;
    const size_t first = s->capacity - s->head < n ? s->capacity - s->head : n;
    memcpy(out, s->queue + s->head, first);
    memcpy(out + first, s->queue, n - first);
    s->head = (s->head + n) % s->capacity;
    s->size -= n;
}

// Here needed is the total to hold, not the extra. From 65536, a need of 200000 doubles twice to
// 262144. If malloc fails the old queue is left as it was, so nothing already queued is lost.
static bool queue_grow(SDL_AudioStream* s, size_t needed)
{
    if (needed <= s->capacity)
        return true;
    size_t cap = s->capacity ? s->capacity : kFirstQueueBytes;
    while (cap < needed)
        cap *= 2;
    uint8_t* q = (uint8_t*)malloc(cap);
    if (!q)
        return false;
    // Taking the bytes out brings size down to 0, so the count is kept here and restored below.
    // The copy also unwraps the ring, which is why head can restart at 0.
    const size_t n = s->size;
    if (n)
        queue_take(s, q, n);
    free(s->queue);
    s->queue = q;
    s->capacity = cap;
    s->head = 0;
    s->size = n;
    return true;
}

static void device_callback(void* userdata, Uint8* out, int len)
{
    // SDL's audio thread: ours to prepare for a crash report on first use.
    static thread_local bool t_crash_ready = platform_crash_thread_init() == 0;
    (void)t_crash_ready;
    SDL_AudioStream* s = (SDL_AudioStream*)userdata;
    // Held across the pull callback too. SDL mutexes are recursive, so the callback can call
    // SDL_PutAudioStreamData on this same stream without deadlocking.
    SDL_LockMutex(s->lock);
    if (s->callback && (size_t)len > s->size)
        s->callback(s->userdata, s, len - (int)s->size, len);
    // Measured after the callback, which may have added bytes. It is asked once per period: with
    // 1000 bytes queued and 4096 wanted it is told 3096 and 4096, and whatever it leaves short is
    // played as silence.
    const size_t n = s->size < (size_t)len ? s->size : (size_t)len;
    queue_take(s, out, n);
    memset(out + n, 0, (size_t)len - n);  // silence of signed formats
    SDL_UnlockMutex(s->lock);
}

// The device id is ignored: the null name below opens SDL's default playback device.
SDL_AudioStream* SDL_OpenAudioDeviceStream(SDL_AudioDeviceID, const SDL_AudioSpec* spec,
                                           SDL_AudioStreamCallback callback, void* userdata)
{
    if (!spec) {
        SDL_SetError("no audio spec");
        return nullptr;
    }
    // Zeroed memory is already a valid empty ring, so the queue fields need no setup.
    SDL_AudioStream* s = (SDL_AudioStream*)calloc(1, sizeof(SDL_AudioStream));
    if (!s) {
        SDL_OutOfMemory();
        return nullptr;
    }
    s->lock = SDL_CreateMutex();
    if (!s->lock) {
        free(s);
        return nullptr;
    }
    s->src = *spec;
    s->callback = callback;
    s->userdata = userdata;
    SDL2_AudioSpec_ want, have;
    SDL_zero(want);
    want.freq = spec->freq;
    want.format = (SDL2_AudioFormat_)spec->format;
    want.channels = (Uint8)spec->channels;
    want.samples = kDeviceFrames;
    want.callback = device_callback;
    // The device callback receives the stream itself, so its lock and callback are set before the
    // device is opened.
    want.userdata = s;
    s->device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (s->device == 0) {
        SDL_DestroyMutex(s->lock);
        free(s);
        return nullptr;
    }
    s->dst.format = (SDL_AudioFormat)have.format;
    s->dst.channels = have.channels;
    s->dst.freq = have.freq;
    return s;
}

SDL_AudioDeviceID SDL_GetAudioStreamDevice(SDL_AudioStream* stream)
{
    return stream ? stream->device : 0;
}

bool SDL_GetAudioStreamFormat(SDL_AudioStream* stream, SDL_AudioSpec* src_spec,
                              SDL_AudioSpec* dst_spec)
{
    if (!stream)
        return false;
    if (src_spec)
        *src_spec = stream->src;
    if (dst_spec)
        *dst_spec = stream->dst;
    return true;
}

bool SDL_ResumeAudioStreamDevice(SDL_AudioStream* stream)
{
    if (!stream)
        return false;
    SDL_PauseAudioDevice(stream->device, 0);
    return true;
}

void SDL_DestroyAudioStream(SDL_AudioStream* stream)
{
    if (!stream)
        return;
    // The caller must not hold the stream's lock here, nor call this from the callback: the close
    // would wait for an audio thread that is itself waiting. The mutex and queue go only
    // afterwards, since a running callback uses both.
    SDL_CloseAudioDevice(stream->device);  // waits for a running callback
    SDL_DestroyMutex(stream->lock);
    free(stream->queue);
    free(stream);
}

bool SDL_ClearAudioStream(SDL_AudioStream* stream)
{
    if (!stream)
        return false;
    SDL_LockMutex(stream->lock);
    stream->head = 0;
    stream->size = 0;
    SDL_UnlockMutex(stream->lock);
    return true;
}

int SDL_GetAudioStreamQueued(SDL_AudioStream* stream)
{
    if (!stream)
        return -1;
    SDL_LockMutex(stream->lock);
    const size_t n = stream->size;
    SDL_UnlockMutex(stream->lock);
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : (int)n;
}

bool SDL_PutAudioStreamData(SDL_AudioStream* stream, const void* buf, int len)
{
    if (!stream || len < 0 || (len > 0 && !buf))
        return false;
    // Returning early also keeps an unused stream, whose capacity is still 0, away from the modulo
    // below.
    if (len == 0)
        return true;
    SDL_LockMutex(stream->lock);
    bool ok = queue_grow(stream, stream->size + (size_t)len);
    if (ok) {
        const uint8_t* src = (const uint8_t*)buf;
        // The first free byte. With capacity 8, head 5, size 2 and len 4, tail is 7: one byte goes
        // at the end and three at the start.
        const size_t tail = (stream->head + stream->size) % stream->capacity;
        const size_t first = stream->capacity - tail < (size_t)len ? stream->capacity - tail
                                                                   : (size_t)len;
        memcpy(stream->queue + tail, src, first);
        memcpy(stream->queue, src + first, (size_t)len - first);
        stream->size += (size_t)len;
    }
    SDL_UnlockMutex(stream->lock);
    return ok;
}

// Holds off the device callback, so several calls can act as one step. The audio thread waits
// meanwhile, so keep the hold short.
bool SDL_LockAudioStream(SDL_AudioStream* stream)
{
    return stream && SDL_LockMutex(stream->lock) == 0;
}

bool SDL_UnlockAudioStream(SDL_AudioStream* stream)
{
    return stream && SDL_UnlockMutex(stream->lock) == 0;
}
