#include "host/frame_interpolation.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/module_settings.h"
#include "platform/env.h"

// ---- interpolation schedule -------------------------------------------

void frame_interpolation_schedule_reset(FrameInterpolationSchedule* s)
{
    if (s)
        memset(s, 0, sizeof *s);
}

int32_t frame_interpolation_schedule_begin(FrameInterpolationSchedule* s, uint64_t now, uint64_t frequency,
                                           double source_fps, double present_fps)
{
    if (!s)
        return 0;
    const bool rates_ok = std::isfinite(source_fps) && std::isfinite(present_fps) && source_fps >= 1.0 &&
                          source_fps <= present_fps && present_fps <= 1000.0;
    const double src_ticks = rates_ok ? (double)frequency / source_fps : 0.0;
    const double pres_ticks = rates_ok ? (double)frequency / present_fps : 0.0;
    if (frequency == 0 || !rates_ok || src_ticks < 1.0 || pres_ticks < 1.0) {
        frame_interpolation_schedule_reset(s);
        return 0;
    }
    const double t = (double)now;
    double start;
    if (s->chain_end > 0.0 && s->chain_end <= t + src_ticks && t <= s->chain_end + 4.0 * src_ticks) {
        start = s->chain_end;
    } else {
        // Too far ahead or behind to chain: restart rather than replay.
        start = t;
        s->next_present = t + pres_ticks;
    }
    s->source_start = start;
    s->source_end = s->chain_end = start + src_ticks;
    s->present_period = pres_ticks;
    if (t >= s->next_present + pres_ticks)
        s->next_present += std::floor((t - s->next_present) / pres_ticks) * pres_ticks;
    return 1;
}

int32_t frame_interpolation_schedule_next(FrameInterpolationSchedule* s, uint64_t now, uint64_t* present_time,
                                          float* weight)
{
    if (!s || s->present_period <= 0.0 || s->next_present > s->source_end + 0.5)
        return 0;
    double t = s->next_present;
    s->next_present += s->present_period;
    if ((double)now > t)
        t = (double)now;
    if (t > s->source_end)
        t = s->source_end;
    const double span = s->source_end - s->source_start;
    double w = span <= 0.0 ? 1.0 : (t - s->source_start) / span;
    w = w < 0.0 ? 0.0 : (w > 1.0 ? 1.0 : w);
    if (present_time)
        *present_time = (uint64_t)(t + 0.5);
    if (weight)
        *weight = (float)w;
    return 1;
}

uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule* s)
{
    if (!s || !(s->source_end > 0.0))
        return 0;
    return (uint64_t)(s->source_end + 0.5);
}

// ---- 60 FPS smoothing ---------------------------------------------------

Smooth60State g_smooth_60_state;

static const uint64_t kHashSeed = 0x14650fb0739d0383ull;
static const uint64_t kHashPrime = 0x100000001b3ull;

static uint32_t sample_stride(uint32_t count) { return count < 4096u ? 1u : count / 4096u; }

uint64_t smooth_60_hash(const uint32_t* pixels, uint32_t count)
{
    const uint32_t stride = sample_stride(count);
    uint64_t h = kHashSeed;
    for (uint32_t i = 0; i < count; i += stride)
        h = (h ^ pixels[i]) * kHashPrime;
    return ((uint64_t)count ^ h) * kHashPrime;
}

void smooth_60_reset(void)
{
    Smooth60State* st = &g_smooth_60_state;
    // The buffer stays allocated for the next eligible picture.
    st->prev_hash = 0;
    st->width = st->height = 0;
    st->valid = false;
    st->repeat_pending = false;
}

static bool remember(const uint32_t* pixels, uint32_t count)
{
    Smooth60State* st = &g_smooth_60_state;
    if (count > st->prev_cap) {
        uint32_t* p = (uint32_t*)realloc(st->prev, (size_t)count * 4u);
        if (!p)
            return false;
        st->prev = p;
        st->prev_cap = count;
    }
    memcpy(st->prev, pixels, (size_t)count * 4u);
    return true;
}

static int32_t channel_delta(uint32_t a, uint32_t b, int shift)
{
    const int32_t d = (int32_t)((a >> shift) & 0xFFu) - (int32_t)((b >> shift) & 0xFFu);
    return d < 0 ? -d : d;
}

/* Most samples changed strongly and the average change is large. */
static bool is_scene_cut(const uint32_t* prev, const uint32_t* cur, uint32_t count)
{
    const uint32_t stride = sample_stride(count);
    uint64_t n = 0, sum = 0, big = 0;
    for (uint32_t i = 0; i < count; i += stride) {
        const int32_t d = channel_delta(prev[i], cur[i], 16) + channel_delta(prev[i], cur[i], 8) +
                          channel_delta(prev[i], cur[i], 0);
        n++;
        sum += (uint64_t)d;
        big += d > 320;
    }
    return 4 * big > 3 * n && sum > 360 * n;
}

void smooth_60_present(uint32_t* pixels, uint32_t width, uint32_t height, bool eligible)
{
    Smooth60State* st = &g_smooth_60_state;
    if (!eligible || !pixels || !g_smooth_60fps) {
        if (st->valid)
            smooth_60_reset();
        return;
    }
    const uint32_t count = width * height;
    const uint64_t hash = smooth_60_hash(pixels, count);
    if (!st->valid || st->width != width || st->height != height) {
        if (!remember(pixels, count)) {
            smooth_60_reset();
            return;
        }
        st->prev_hash = hash;
        st->width = width;
        st->height = height;
        st->valid = true;
        st->repeat_pending = false;
        return;
    }
    if (hash == st->prev_hash && memcmp(pixels, st->prev, (size_t)count * 4u) == 0) {
        st->repeat_pending = true;
        return;
    }
    const bool blend = st->repeat_pending && !is_scene_cut(st->prev, pixels, count);
    st->repeat_pending = false;
    st->prev_hash = hash;
    if (!blend) {
        memcpy(st->prev, pixels, (size_t)count * 4u);
        return;
    }
    if (!st->announced) {
        st->announced = true;
        printf("kestrovan: 60 FPS smoothing active (guest timing preserved)\n");
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t cur = pixels[i];
        pixels[i] = present_blend_pixel(st->prev[i], cur);
        st->prev[i] = cur;
    }
}

int32_t psx_smooth_60fps_set(int32_t on)
{
    g_smooth_60fps = on != 0 ? 1 : 0;
    return g_smooth_60fps;
}

// ---- two-frame blending -------------------------------------------------

static int32_t s_blend_cfg = -1;
static uint32_t s_blend_prev_px = 0;
static uint32_t s_blend_prev_buf[FRAME_BLEND_MAX_PIXELS];

void frame_blend_reset(void) { s_blend_prev_px = 0; }

void frame_blend_apply(uint32_t* pixels, uint32_t count)
{
    if (!platform_env_cached(&s_blend_cfg, "PSX_FRAME_BLEND", platform_env_starts_with_1) || !pixels ||
        count > FRAME_BLEND_MAX_PIXELS)
        return;
    if (count != s_blend_prev_px) {
        memcpy(s_blend_prev_buf, pixels, (size_t)count * 4u);
        s_blend_prev_px = count;
        return;
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t cur = pixels[i];
        pixels[i] = present_blend_pixel(cur, s_blend_prev_buf[i]);
        s_blend_prev_buf[i] = cur;
    }
}
