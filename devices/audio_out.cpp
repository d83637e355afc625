// The audio pump (main thread) and the wrappers over the one audio stream.
// The pump renders as many SPU frames as guest time since its last run
// stands for, so the SPU's timing and interrupts stay right whether or not
// the frames reach a device.
#include "devices/audio_out.h"

#include <cstring>

#include "devices/spu.h"
#include "machine/psx_cycles.h"
#include "platform/env.h"
#include "platform/sdl_audio.h"
#include "states/host_volume.h"

// Interleaved stereo scratch buffer, refilled by every pump that renders. Its size is the reason
// the pump must clamp its frame count before calling spu_render.
int16_t sdl_audio_buf[AUDIO_PUMP_MAX_FRAMES * 2];
uint32_t sdl_audio_device = 0;
int32_t sdl_audio_fadein_left = 0;
int32_t s_audio_gate = 0;
int32_t g_audio_cycle_resync = 0;
int32_t g_audio_unmute_resync = 0;
uint64_t g_turbo_audio_sink_frames = 0;
uint64_t g_legacy_underruns = 0;
int32_t g_audio_host_rate = 44100;
RabState s_drc;
int32_t s_drc_ready = 0;

static uint64_t s_last_cycles = 0;
static uint64_t s_cycle_carry = 0;
static uint64_t s_prev_underruns = 0;
// Set once legacy mode has queued its first block, so the queue being empty before any sound was
// sent does not count as an underrun.
static int32_t s_had_audio = 0;

/* 200 ms of 44100 Hz stereo 16-bit: more than that queued skips a pump. */
static constexpr uint32_t kLegacyQueueLimit = 35280u;
// Two channels of 16 bits, so the 35280-byte limit above is 8820 frames.
static constexpr int32_t kFrameBytes = 4;

static int32_t s_legacy_mode = -1;

// Resets only the pump's clocks, counters and flags. An open stream, s_drc and s_drc_ready are
// left as they are.
void audio_out_init(void)
{
    sdl_audio_fadein_left = 0;
    s_audio_gate = 0;
    g_audio_cycle_resync = 0;
    g_audio_unmute_resync = 0;
    g_turbo_audio_sink_frames = 0;
    g_legacy_underruns = 0;
    s_last_cycles = 0;
    s_cycle_carry = 0;
    s_prev_underruns = 0;
    s_had_audio = 0;
    s_legacy_mode = -1;
}

bool audio_legacy_mode(void)
{
    return platform_env_cached(&s_legacy_mode, "KESTROVAN_AUDIO_LEGACY", platform_env_flag) != 0;
}

/* ---- stream wrappers ---- */

static SDL_AudioStream* s_audio_stream = nullptr;
static PsxAudioCallback s_audio_callback = nullptr;
static void* s_audio_userdata = nullptr;

// SDL calls this when the stream wants additional bytes. The request is met in blocks of at most
// 16384: 40000 bytes become 16384, 16384 and 7232. A failed put ends the loop, so no more samples
// are pulled from the callback only to be lost.
static void psx_sdl3_audio_feed(void*, SDL_AudioStream* stream, int additional, int)
{
    uint8_t buf[16384];
    while (s_audio_callback && additional > 0) {
        const int n = additional < (int)sizeof buf ? additional : (int)sizeof buf;
        s_audio_callback(s_audio_userdata, buf, n);
        if (!SDL_PutAudioStreamData(stream, buf, n))
            break;
        additional -= n;
    }
}

// Only one stream can exist, so a second open returns 0 until psx_sdl_audio_close. With a callback
// in spec the stream pulls its data; without one, data must be pushed through psx_sdl_audio_queue.
uint32_t psx_sdl_audio_open(const PsxAudioSpec* spec, PsxAudioSpec* obtained)
{
    if (!spec || s_audio_stream)
        return 0;
    // Stored before the stream is opened, so that psx_sdl3_audio_feed finds them from its first
    // call.
    s_audio_callback = spec->callback;
    s_audio_userdata = spec->userdata;
    const SDL_AudioSpec want = {(SDL_AudioFormat)spec->format, spec->channels, spec->freq};
    s_audio_stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &want,
                                               spec->callback ? psx_sdl3_audio_feed : nullptr,
                                               nullptr);
    if (!s_audio_stream) {
        s_audio_callback = nullptr;
        s_audio_userdata = nullptr;
        return 0;
    }
    // Echoes the request, not the hardware's format: the SDL stream converts between the two.
    if (obtained) {
        *obtained = *spec;
        obtained->callback = nullptr;
        obtained->userdata = nullptr;
    }
    return SDL_GetAudioStreamDevice(s_audio_stream);
}

// SDL opens the device paused, so nothing is heard until this succeeds. The device argument is
// ignored, as in the other wrappers; 0 is success, -1 failure.
int32_t psx_sdl_audio_resume(uint32_t)
{
    return s_audio_stream && SDL_ResumeAudioStreamDevice(s_audio_stream) ? 0 : -1;
}

void psx_sdl_audio_close(uint32_t)
{
    // Destroyed before the callback pointers are cleared, so the feed cannot be running while they
    // change. This also closes the device opened with the stream.
    SDL_DestroyAudioStream(s_audio_stream);
    s_audio_stream = nullptr;
    s_audio_callback = nullptr;
    s_audio_userdata = nullptr;
}

void psx_sdl_audio_clear(void) { SDL_ClearAudioStream(s_audio_stream); }

uint32_t psx_sdl_audio_queued_size(uint32_t)
{
    // SDL reports failure as -1, which is returned as an empty queue.
    const int q = s_audio_stream ? SDL_GetAudioStreamQueued(s_audio_stream) : 0;
    return q > 0 ? (uint32_t)q : 0;
}

int32_t psx_sdl_audio_queue(uint32_t, const void* data, uint32_t bytes)
{
    return s_audio_stream && SDL_PutAudioStreamData(s_audio_stream, data, (int)bytes) ? 0 : -1;
}

// SDL holds this same lock while it runs the stream's callback, so a caller holding it keeps the
// feed out.
void psx_sdl_audio_lock(uint32_t)
{
    if (s_audio_stream)
        SDL_LockAudioStream(s_audio_stream);
}

void psx_sdl_audio_unlock(uint32_t)
{
    if (s_audio_stream)
        SDL_UnlockAudioStream(s_audio_stream);
}

/* ---- pull callback and statistics ---- */

void sdl_drc_callback(void*, uint8_t* buffer, int32_t len)
{
    // Zero is silence in signed 16-bit, so the device gets quiet output until s_drc may be read.
    if (!s_drc_ready) {
        memset(buffer, 0, (size_t)len);
        return;
    }
    const int32_t frames = len / kFrameBytes;
    rab_pull(&s_drc, (int16_t*)buffer, frames);
    audio_trace_pcm(AUDIO_TAP_HOST, (const int16_t*)buffer, frames);
}

// Any output pointer may be null. Returns 1 when s_drc is in use or a stream is open, otherwise 0.
int32_t psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns,
                            uint64_t* overflows, double* adjust, int32_t* legacy,
                            int32_t* host_rate)
{
    const bool is_legacy = audio_legacy_mode();
    if (legacy)
        *legacy = is_legacy;
    if (host_rate)
        *host_rate = g_audio_host_rate;
    if (!is_legacy && s_drc_ready) {
        RabStats st;
        rab_get_stats(&s_drc, &st);
        if (fill_ms)
            *fill_ms = st.fill_ms;
        if (target_ms)
            *target_ms = s_drc.cfg.target_ms;
        if (underruns)
            *underruns = st.underruns;
        if (overflows)
            *overflows = st.overflow_drops;
        if (adjust)
            *adjust = st.adjust;
        return 1;
    }
    // Also reached outside legacy mode while s_drc is not ready. Bytes become time by the frame
    // size: 35280 queued bytes give 200 ms.
    const uint32_t q = psx_sdl_audio_queued_size(sdl_audio_device);
    if (fill_ms)
        *fill_ms = s_audio_stream ? q * 1000.0 / (44100.0 * kFrameBytes) : 0.0;
    if (target_ms)
        *target_ms = 0.0;
    if (underruns)
        *underruns = g_legacy_underruns;
    if (overflows)
        *overflows = 0;
    if (adjust)
        *adjust = 0.0;
    return s_audio_stream ? 1 : 0;
}

/* ---- the pump ---- */

static void apply_fade_in_and_volume(int32_t frames)
{
    int32_t left = sdl_audio_fadein_left;
    if (left > 0) {
        const int32_t m = frames < left ? frames : left;
        for (int32_t j = 0; j < m; j++) {
            // Position on the ramp, carried across pumps by the frames left. With left at
            // AUDIO_FADE_FRAMES the first frame is multiplied by 0, and the last frame of the fade
            // falls one step short of full level.
            const int32_t num = AUDIO_FADE_FRAMES - left + j;
            for (int c = 0; c < 2; c++) {
                int16_t& s = sdl_audio_buf[2 * j + c];
                s = (int16_t)(s * num / AUDIO_FADE_FRAMES);
            }
        }
        sdl_audio_fadein_left = left - m;
    }
    const int32_t v = host_volume_get();
    if (v < 100)
        for (int32_t i = 0; i < 2 * frames; i++)
            sdl_audio_buf[i] = (int16_t)(sdl_audio_buf[i] * v / 100);
}

void sdl_audio_pump(bool sink)
{
    const bool legacy = audio_legacy_mode();
    const bool stream_open = s_audio_stream != nullptr;
    // Delivery is decided before rendering, and clearing it later drops only the output: the SPU
    // still renders the elapsed time.
    bool deliver = !sink && stream_open;
    uint32_t level = 0;
    if (deliver && legacy) {
        const uint32_t q = psx_sdl_audio_queued_size(sdl_audio_device);
        if (q > kLegacyQueueLimit) {
            audio_trace_event(AUDIO_EV_SKIP, (int32_t)q, 0);
            deliver = false;
        } else {
            if (q == 0 && s_had_audio) {
                g_legacy_underruns++;
                audio_trace_event(AUDIO_EV_UNDERRUN, 0, 0);
            }
            level = q;
        }
    } else if (deliver && !s_drc_ready) {
        deliver = false;
    } else if (deliver) {
        RabStats st;
        rab_get_stats(&s_drc, &st);
        // Passes over one round of underruns without tracing them. The baseline below still moves,
        // so they are not reported on the next pump either.
        if (g_audio_unmute_resync) {
            g_audio_unmute_resync = 0;
        } else if (st.underruns > s_prev_underruns) {
            audio_trace_event(AUDIO_EV_UNDERRUN, (int32_t)(st.underruns - s_prev_underruns), 1);
        }
        s_prev_underruns = st.underruns;
        // Milliseconds here, but queued bytes in legacy mode; the render event carries whichever
        // applies.
        level = (uint32_t)st.fill_ms;
    }

    const uint64_t now = psx_cycle_count;
    // Discards the guest time since the last pump, carry included, and renders nothing this time.
    // It is needed when psx_cycle_count is set back: the unsigned subtraction below would wrap to
    // a huge value and render a full buffer.
    if (g_audio_cycle_resync) {
        s_last_cycles = now;
        s_cycle_carry = 0;
        g_audio_cycle_resync = 0;
        if (legacy && stream_open)
            psx_sdl_audio_clear();
        else
            g_audio_unmute_resync = 1;
        return;
    }
    // Zero means no starting point yet, so the first pump measures no elapsed time and only sets
    // one.
    if (s_last_cycles == 0)
        s_last_cycles = now;
    // The remainder is kept so that rounding never makes the audio drift. If a frame took 768
    // cycles, 2000 cycles would give 2 frames and carry 464 into the next pump.
    const uint64_t total = s_cycle_carry + (now - s_last_cycles);
    s_last_cycles = now;
    uint64_t frames = total / AUDIO_CYCLES_PER_FRAME;
    s_cycle_carry = total % AUDIO_CYCLES_PER_FRAME;
    if (frames < 1)
        return;
    // Time beyond one full buffer is dropped along with the carry, not caught up later.
    if (frames > AUDIO_PUMP_MAX_FRAMES) {
        s_cycle_carry = 0;
        frames = AUDIO_PUMP_MAX_FRAMES;
    }
    audio_trace_event(AUDIO_EV_RENDER, (int32_t)frames, deliver ? level : 0);
    const int32_t n = (int32_t)frames;
    spu_render(sdl_audio_buf, n);
    if (sink) {
        g_turbo_audio_sink_frames += (uint64_t)n;
        audio_trace_event(AUDIO_EV_SINK_DROP, n, 0);
    }
    // Returning before the fade means undelivered frames do not use it up; it advances only over
    // frames that are sent on.
    if (!deliver || !stream_open)
        return;
    apply_fade_in_and_volume(n);
    if (legacy) {
        audio_trace_pcm(AUDIO_TAP_HOST, sdl_audio_buf, n);
        psx_sdl_audio_queue(sdl_audio_device, sdl_audio_buf, (uint32_t)(n * kFrameBytes));
        s_had_audio = 1;
    } else {
        // Keeps the push from overlapping rab_pull when sdl_drc_callback is feeding the stream,
        // since both change s_drc.
        psx_sdl_audio_lock(sdl_audio_device);
        rab_push(&s_drc, sdl_audio_buf, n);
        psx_sdl_audio_unlock(sdl_audio_device);
    }
}

// Gate 1 skips the pump without moving s_last_cycles, so the time is left for the next pump, up to
// its clamp. Gate 2 renders but discards the output; other values deliver normally.
void sdl_audio_pump_midframe(void)
{
    if (s_audio_gate == 1)
        return;
    sdl_audio_pump(s_audio_gate == 2);
}
