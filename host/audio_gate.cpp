/*
 * Chooses once per host frame between three states of the sound output and publishes the choice in
 * s_audio_gate: 1 muted, 2 discarded for turbo, 0 playing. The mute is tested first, so a paused
 * frame ignores the sink, and neither it nor the hang-over frames after it reach the pump. The
 * statics remember the last frame's state, so fades and mute events happen on changes only.
 */
#include "host/audio_gate.h"

#include "devices/audio_out.h"
#include "devices/spu.h"
#include "host/host_frame.h"
#include "states/host_volume.h"

int32_t g_turbo_audio_sink_active = 0;

static int32_t s_muted = 0;
static int32_t s_hangover = 0;
static int32_t s_sink_was_active = 0;

/* One fade-out of the SPU's next frames so a menu pause does not click. */
static void fade_out_for_menu(void)
{
    const int32_t n = AUDIO_FADE_FRAMES;
    spu_render(sdl_audio_buf, n);
    // The ramp starts at the gain a running fade-in has reached, so a pause in mid-fade does not
    // jump to full volume: with half of the fade left and volume 80, start is 0.5 * 80 / 100 =
    // 0.4.
    const double start = (1.0 - sdl_audio_fadein_left / (double)AUDIO_FADE_FRAMES) *
                         host_volume_get() / 100.0;
    for (int32_t j = 0; j < n; j++) {
        const double g = start * (double)(n - j) / n;
        for (int c = 0; c < 2; c++)
            sdl_audio_buf[2 * j + c] = (int16_t)(sdl_audio_buf[2 * j + c] * g);
    }
    sdl_audio_fadein_left = 0;
    audio_trace_event(AUDIO_EV_MUTE, AUDIO_FADE_FRAMES, 0);
    if (sdl_audio_device == 0)
        return;
    if (audio_legacy_mode()) {
        psx_sdl_audio_queue(sdl_audio_device, sdl_audio_buf, (uint32_t)n * 4u);
    } else if (s_drc_ready) {
        psx_sdl_audio_lock(sdl_audio_device);
        rab_push(&s_drc, sdl_audio_buf, n);
        psx_sdl_audio_unlock(sdl_audio_device);
    }
}

void host_audio_frame_update(int32_t menu_paused, int32_t sink)
{
    audio_trace_note_frame((int32_t)(uint32_t)s_frame_count);
    if (menu_paused) {
        if (!s_muted)
            fade_out_for_menu();
        s_muted = 1;
        __atomic_store_n(&s_audio_gate, 1, __ATOMIC_RELEASE);
        s_hangover = HOST_AUDIO_HANGOVER_FRAMES;
        return;
    }
    if (s_muted) {
        // The hang-over restarts at 8 on each muted frame: the next eight unmuted frames only
        // count down, and the ninth goes on to the sink or the pump. A new pause within them finds
        // s_muted still 1 and renders no second fade-out.
        if (s_hangover > 0) {
            s_hangover--;
            return;
        }
        s_muted = 0;
        sdl_audio_fadein_left = AUDIO_FADE_FRAMES;
        audio_trace_event(AUDIO_EV_UNMUTE, AUDIO_FADE_FRAMES, 0);
        g_audio_unmute_resync = 1;
    }
    if (sink) {
        if (!s_sink_was_active)
            audio_trace_event(AUDIO_EV_MUTE, 0, 2);
        s_sink_was_active = 1;
        __atomic_store_n(&g_turbo_audio_sink_active, 1, __ATOMIC_RELEASE);
        __atomic_store_n(&s_audio_gate, 2, __ATOMIC_RELEASE);
        sdl_audio_pump(true);
        return;
    }
    __atomic_store_n(&g_turbo_audio_sink_active, 0, __ATOMIC_RELEASE);
    // The fade-in is armed before this frame's pump so that the first
    // sound after the sink already rises from silence.
    if (s_sink_was_active) {
        s_sink_was_active = 0;
        sdl_audio_fadein_left = AUDIO_FADE_FRAMES;
        audio_trace_event(AUDIO_EV_UNMUTE, AUDIO_FADE_FRAMES, 2);
        g_audio_unmute_resync = 1;
    }
    __atomic_store_n(&s_audio_gate, 0, __ATOMIC_RELEASE);
    sdl_audio_pump(false);
}

void host_audio_reset_for_boot(void)
{
    s_muted = 0;
    s_hangover = 0;
    s_sink_was_active = 0;
    __atomic_store_n(&g_turbo_audio_sink_active, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&s_audio_gate, 0, __ATOMIC_RELEASE);
}
