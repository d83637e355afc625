#include "host/fast_forward.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "diagnostics/fntrace.h"
#include "host/audio_gate.h"
#include "host/frame_pacing.h"
#include "host/host_frame.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"
#include "host/present_ring.h"
#include "host/runtime_perf.h"
#include "machine/bios_hle.h"
#include "machine/latency_ring.h"
#include "machine/memory.h"
#include "overlays/host_osd.h"
#include "platform/env.h"
#include "platform/sdl_core.h"

uint64_t g_turbo_loads_frames = 0;

static LoadTurboState s_load_turbo;
static FmvSkipState s_fmv_skip;
static int32_t s_turbo_present_skip = 0;
static int32_t s_fmv_skip_present_skip = 0;
static int32_t s_ff_multiplier = -2;
static bool s_turbo_was_down = false;
static int32_t s_turbo_skip = 0;

int32_t load_turbo_step(LoadTurboState* st, bool enabled, bool loading, int32_t release_frames)
{
    if (!enabled) {
        st->load_run = st->release_run = 0;
        return 0;
    }
    if (!loading) {
        st->load_run = 0;
        if (st->release_run > 0) {
            st->release_run--;
            return 1;
        }
        return 0;
    }
    if (st->load_run > 0xFFFFF) {
        st->release_run = release_frames;
        return 1;
    }
    st->load_run++;
    // A short read (three frames or fewer) is not a load unless it falls
    // into the tail of an earlier one.
    if (st->load_run > 3 || st->release_run > 0) {
        st->release_run = release_frames;
        return 1;
    }
    return 0;
}

int32_t fmv_skip_step(FmvSkipState* st, uint32_t decode_count, bool xa, bool no_xa, int32_t no_xa_hold)
{
    const bool changed = decode_count != st->last_mdec;
    st->last_mdec = decode_count;
    if (!changed) {
        if (st->hold <= 0)
            return 0;
        if (st->hold-- == 1)
            return 0;
        return xa || no_xa;
    }
    if (xa) {
        st->hold = 4;
        return 1;
    }
    if (no_xa) {
        st->hold = no_xa_hold;
        return no_xa_hold > 0;
    }
    if (st->hold > 0)
        st->hold--;
    return 0;
}

int32_t fast_forward_parse_speed(const char* text)
{
    if (!text || !text[0])
        return 4;
    if (strcmp(text, "max") == 0 || strcmp(text, "MAX") == 0 || strcmp(text, "0") == 0)
        return -1;
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != 0 || v < 2 || v > 16)
        return 4;
    return (int32_t)v;
}

int32_t manual_fast_forward_multiplier(void)
{
    if (s_ff_multiplier == -2)
        s_ff_multiplier = fast_forward_parse_speed(platform_env_get("PSX_FAST_FORWARD_SPEED"));
    return s_ff_multiplier;
}

/* Ends the current movie through the game's table of movie lengths, or
 * presses Start when the game has none. */
static void fmv_skip_apply(void)
{
    if (g_fmv_skip_total_table != 0) {
        const uint32_t movie = psx_read_byte((uint32_t)g_fmv_skip_movie_id);
        psx_write_half((uint32_t)g_fmv_skip_total_table + 2u * movie, (uint32_t)g_fmv_skip_end_total);
    } else {
        sio_set_pad_state_slot(0, 0xFFF7u);
    }
}

HostSpeedState host_speed_detect_and_audio(void)
{
    HostSpeedState s = {false, false, false};
    s.loading = fntrace_is_game_started() && (cdrom_load_in_progress() || cdrom_savestate_cd_wait_active());
    const bool load_turbo = load_turbo_step(&s_load_turbo, g_turbo_loads_enabled != 0, s.loading,
                                            g_turbo_load_release_frames) != 0;
    s.turbo = load_turbo || psx_bios_hle_boot_turbo_active();
    const int32_t run = s_load_turbo.load_run;
    load_transition_note((uint32_t)s_frame_count, (uint32_t)SDL_GetTicks(), run > 0xFFFF ? 0xFFFF : run,
                         cdrom_data_read_active(), s.loading, s.turbo);
    if (g_auto_skip_fmv) {
        s.fmv_skip = fmv_skip_step(&s_fmv_skip, mdec_get_decode_count(), cdrom_xa_stream_active() != 0,
                                   g_fmv_skip_no_xa != 0, g_fmv_skip_no_xa_hold) != 0;
        if (s.fmv_skip)
            fmv_skip_apply();
    }
    host_audio_frame_update(s.fmv_skip ? 1 : 0, s.turbo && g_turbo_audio_sink_enabled ? 1 : 0);
    return s;
}

/* Paces at a fraction of the frame period, timed into the pacer counter
 * and stamped as the frame's paced moment. */
static void pace_divided(int32_t divisor)
{
    const double period = present_frame_period_ms();
    if (period <= 0.0)
        return;
    const uint64_t t0 = runtime_perf_now();
    frame_pacer_wait(&s_frame_pacer, divisor > 1 ? period / divisor : period);
    runtime_perf_add_since(&g_runtime_perf.pacer, t0);
    latency_ring_mark(1);
}

bool host_fast_forward_frame(bool held, bool* paced)
{
    if (!held) {
        s_turbo_skip = 0;
        s_turbo_was_down = false;
        return false;
    }
    const int32_t mult = manual_fast_forward_multiplier();
    if (!s_turbo_was_down) {
        char text[40];
        if (mult < 0)
            snprintf(text, sizeof text, "Fast forward: max");
        else
            snprintf(text, sizeof text, "Fast forward: %dx", (int)mult);
        host_osd_push(text, 900);
    }
    s_turbo_was_down = true;
    int32_t n = 4;
    if (mult >= 2 && mult <= 4)
        n = 2;
    if (mult > 0) {
        pace_divided(mult);
        *paced = true;
    }
    s_turbo_skip = (s_turbo_skip + 1) % n;
    return s_turbo_skip != 0;
}

bool host_load_turbo_frame(bool turbo, bool* paced)
{
    if (!turbo)
        return false;
    g_turbo_loads_frames++;
    if (g_turbo_load_wall_multiplier > 1 && g_frame_period_ms > 0.0) {
        pace_divided(g_turbo_load_wall_multiplier);
        *paced = true;
    }
    s_turbo_present_skip = (s_turbo_present_skip + 1) % 30;
    return s_turbo_present_skip != 0;
}

bool host_fmv_present_frame(bool fmv_skip)
{
    if (!fmv_skip)
        return false;
    s_fmv_skip_present_skip = (s_fmv_skip_present_skip + 1) % 30;
    return s_fmv_skip_present_skip != 0;
}

bool host_speed_drop_frame(bool ff_held, bool turbo, bool fmv_skip, bool* paced)
{
    /* Both speed-ups see every frame: load turbo keeps its count and its
     * pacing on the frames fast forward drops. */
    const bool ff_drop = host_fast_forward_frame(ff_held, paced);
    const bool turbo_drop = host_load_turbo_frame(turbo, paced);
    if (ff_drop || turbo_drop)
        return true;
    return host_fmv_present_frame(fmv_skip);
}

void host_speed_reset_for_boot(void)
{
    s_turbo_present_skip = 0;
    s_fmv_skip_present_skip = 0;
    s_load_turbo = LoadTurboState{};
    s_fmv_skip = FmvSkipState{};
    s_turbo_was_down = false;
    s_turbo_skip = 0;
    g_turbo_loads_frames = 0;
}
