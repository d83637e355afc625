// Resampling audio buffer: a ring of float frames read through a windowed
// sinc polyphase filter, with the read rate steered so the ring's fill stays
// near a target while the device pulls at its own pace.
// Pushes (main thread) and pulls (audio thread) run under the stream lock;
// the statistics are read without it, so they go through atomic_ref.
#include <xmmintrin.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "devices/audio_out.h"

// Relaxed order is enough because each statistic stands alone: a reader gets no torn value, but
// nothing ties one counter to another. The const_cast lets atomic_ref take a field reached through
// a const state; the load itself writes nothing.
template <typename T>
static inline T stat_load(const T& v)
{
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_relaxed);
}

template <typename T>
static inline void stat_store(T& v, T x)
{
    std::atomic_ref<T>(v).store(x, std::memory_order_relaxed);
}

static inline void stat_add(uint64_t& v, uint64_t n)
{
    std::atomic_ref<uint64_t>(v).fetch_add(n, std::memory_order_relaxed);
}

void rab_config_defaults(RabConfig* cfg)
{
    if (!cfg)
        return;
    cfg->channels = 2;
    cfg->in_rate = 48000.0;
    cfg->out_rate = 48000.0;
    cfg->taps = 32;
    cfg->phases = 512;
    cfg->target_ms = 180.0;
    cfg->capacity_ms = 280.0;
    cfg->kp = 0.02;
    cfg->ki = 0.0;
    cfg->max_adjust = 0.005;
    cfg->tau_ms = 75.0;
    cfg->slew_pct_per_s = 0.75;
    cfg->deadband_ms = 1.0;
}

// Fills one row of taps weights per fractional read position p/phases. Weight k belongs to frame
// floor(read_pos) - half + 1 + k, so with 32 taps and phase 0 the centre of the sinc (x = 0) falls
// on k = 15, the frame at the read position itself. rab_pull must start its window at the same
// offset.
static void build_filter(float* filter, int32_t taps, int32_t phases, double in_rate,
                         double out_rate)
{
    // The cutoff drops with the output rate when downsampling, since content above the new Nyquist
    // limit would alias. For 48000 to 44100 it is 0.92 * 44100 / 48000, about 0.845; otherwise it
    // stays at 0.92.
    const double h = in_rate > out_rate ? 0.92 * out_rate / in_rate : 0.92;
    const double half = taps / 2;
    for (int32_t p = 0; p < phases; p++) {
        float* row = filter + (size_t)p * taps;
        double sum = 0.0;
        for (int32_t k = 0; k < taps; k++) {
            const double x = (k + 1 - half) - (double)p / phases;
            const double xn = x / half;
            double w = 0.0;
            if (xn > -1.0 && xn < 1.0)
                w = 0.42 - 0.5 * cos(M_PI * (xn + 1.0)) + 0.08 * cos(2.0 * M_PI * (xn + 1.0));
            const double xh = x * h;
            // The limit of the sinc at zero is h; dividing there would give NaN.
            const double t = fabs(xh) < 1e-9 ? h : sin(M_PI * xh) / (M_PI * xh) * h;
            row[k] = (float)(w * t);
            sum += row[k];
        }
        // Scaling each row to a sum of 1 gives all phases the same gain for a steady signal;
        // otherwise the level would ripple as the fraction moves.
        if (sum > 1e-12) {
            const float scale = (float)(1.0 / sum);
            for (int32_t k = 0; k < taps; k++)
                row[k] *= scale;
        }
    }
}

// Clears the state before checking the configuration, so after codes 2 to 7 both pointers are null
// and rab_free can still be called on it.
int32_t rab_init(RabState* state, const RabConfig* cfg)
{
    if (!state || !cfg)
        return 1;
    memset(state, 0, sizeof *state);
    if (cfg->channels != 1 && cfg->channels != 2)
        return 2;
    if (cfg->taps < 4 || (cfg->taps & 1))
        return 3;
    if (cfg->phases < 16)
        return 4;
    // The negated comparisons also reject NaN, which a plain "<= 0" test would let through.
    if (!(cfg->in_rate > 0.0) || !(cfg->out_rate > 0.0))
        return 5;
    state->cfg = *cfg;
    state->half_taps = cfg->taps / 2;
    state->filter = (float*)malloc(sizeof(float) * (size_t)cfg->phases * (size_t)cfg->taps);
    if (!state->filter)
        return 6;
    build_filter(state->filter, cfg->taps, cfg->phases, cfg->in_rate, cfg->out_rate);
    // The ring holds at least 40 ms more than the target, so the fill has room to swing above it.
    // The defaults give max(220, 280) = 280 ms, which is 13440 frames plus 34 for the filter
    // window.
    const double span_ms = 40.0 + cfg->target_ms > cfg->capacity_ms ? 40.0 + cfg->target_ms
                                                                    : cfg->capacity_ms;
    state->ring_frames = (int64_t)(span_ms * cfg->in_rate / 1000.0) + cfg->taps + 2;
    state->ring = (float*)calloc((size_t)state->ring_frames * (size_t)cfg->channels, sizeof(float));
    if (!state->ring) {
        free(state->filter);
        state->filter = nullptr;
        return 7;
    }
    // The first window then begins exactly at frame 0, as n - half + 1 = 0.
    state->read_pos = state->half_taps - 1;
    state->step = cfg->in_rate / cfg->out_rate;
    return 0;
}

void rab_free(RabState* state)
{
    if (!state)
        return;
    free(state->filter);
    free(state->ring);
    state->filter = nullptr;
    state->ring = nullptr;
}

double rab_fill_ms(const RabState* state)
{
    const double queued = (double)state->write_pos - state->read_pos;
    return (queued > 0.0 ? queued : 0.0) * 1000.0 / state->cfg.in_rate;
}

// Runs under the stream lock because it can move read_pos as well as write_pos. A full ring gives
// up its oldest unread frame rather than the new one, which bounds the delay; the whole-frame step
// keeps the fraction of read_pos.
void rab_push(RabState* state, const int16_t* frames, int32_t count)
{
    const int32_t ch = state->cfg.channels;
    const double full = (double)(state->ring_frames - 1);
    const float unit = 1.0f / 32768.0f;
    uint64_t drops = 0;
    for (int32_t i = 0; i < count; i++) {
        if ((double)state->write_pos - state->read_pos >= full) {
            state->read_pos += 1.0;
            drops++;
        }
        // Positions count up without wrapping and are reduced only when indexing, so write_pos -
        // read_pos is directly the fill.
        float* slot = state->ring + (size_t)(state->write_pos % (uint64_t)state->ring_frames) * ch;
        for (int32_t c = 0; c < ch; c++)
            slot[c] = frames[(size_t)i * ch + c] * unit;
        state->write_pos++;
    }
    if (drops)
        stat_add(state->overflow_drops, drops);
    stat_add(state->pushed, (uint64_t)count);
}

// Proportional-integral control of the read rate, run once per pull before any frame is made, so
// one step value serves the whole block. A fill above the target reads faster, one below reads
// slower.
static void steer(RabState* s, int32_t count)
{
    const RabConfig& c = s->cfg;
    const double fill = rab_fill_ms(s);
    stat_store(s->fill_ms, fill);
    // Set once the fill first reaches the target; a later underrun does not clear it, so playback
    // resumes without refilling to the target.
    if (!s->primed && fill >= c.target_ms)
        s->primed = 1;
    double dt_ms = count * 1000.0 / c.out_rate;
    dt_ms = dt_ms < 0.1 ? 0.1 : dt_ms > 100.0 ? 100.0 : dt_ms;
    const double dt_s = dt_ms / 1000.0;
    double err = 0.0;
    // The error is relative to the target: 198 ms against 180 ms gives 0.1. Inside the deadband it
    // counts as zero, so small jitter does not bend the pitch.
    if (!(fill > c.target_ms - c.deadband_ms && fill < c.target_ms + c.deadband_ms))
        err = (fill - c.target_ms) / c.target_ms;
    s->err_filt += dt_ms / (c.tau_ms + dt_ms) * (err - s->err_filt);
    double v = c.kp * s->err_filt + s->integral;
    // The integral advances only while the output is within its limit or the error pulls it back;
    // otherwise it would wind up during saturation and overshoot afterwards.
    if ((v >= -c.max_adjust && v <= c.max_adjust) || (v > c.max_adjust && s->err_filt < 0) ||
        (v < -c.max_adjust && s->err_filt > 0)) {
        double in = s->integral + s->err_filt * c.ki * dt_s;
        s->integral = in < -c.max_adjust ? -c.max_adjust : in > c.max_adjust ? c.max_adjust : in;
    }
    v = v < -c.max_adjust ? -c.max_adjust : v > c.max_adjust ? c.max_adjust : v;
    // Limits how fast the pitch may change. At the default 0.75 % per second a 10 ms pull moves
    // adjust by at most 0.000075.
    const double slew = c.slew_pct_per_s / 100.0 * dt_s;
    if (v > s->adjust + slew)
        s->adjust += slew;
    else if (v < s->adjust - slew)
        s->adjust -= slew;
    else
        s->adjust = v;
    stat_store(s->adjust_out, s->adjust);
    s->step = c.in_rate / c.out_rate * (1.0 + s->adjust);
}

// The clamp comes before the conversion because the filter can overshoot full scale and a
// narrowing cast would wrap to the opposite sign.
static inline int16_t to_s16(double x)
{
    return (int16_t)lrint(x < -32768.0 ? -32768.0 : x > 32767.0 ? 32767.0 : x);
}

/* The filter over taps consecutive stereo frames, four taps at a time. */
static inline void fir_stereo(const float* row, const float* frames, int32_t taps, float* l,
                              float* r)
{
    __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps();
    for (int32_t k = 0; k < taps; k += 4) {
        const __m128 c = _mm_loadu_ps(row + k);
        // Each weight is doubled up to cover the left and right sample of its frame, so the lanes
        // end as L, R, L, R and are summed in pairs below.
        acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(frames + 2 * k), _mm_unpacklo_ps(c, c)));
        acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_loadu_ps(frames + 2 * k + 4), _mm_unpackhi_ps(c, c)));
    }
    alignas(16) float a[4];
    _mm_store_ps(a, _mm_add_ps(acc0, acc1));
    *l = a[0] + a[2];
    *r = a[1] + a[3];
}

/* The general case: mono, or a window that wraps around the ring's end. */
static void fir_wrapping(const float* row, const float* ring, int64_t idx, int64_t ring_frames,
                         int32_t taps, int32_t ch, float* l, float* r)
{
    float al = 0.0f, ar = 0.0f;
    for (int32_t k = 0; k < taps; k++) {
        const float* f = ring + (size_t)idx * ch;
        al += row[k] * f[0];
        if (ch == 2)
            ar += row[k] * f[1];
        if (++idx == ring_frames)
            idx = 0;
    }
    *l = al;
    *r = ar;
}

// Writes exactly count frames whatever the ring holds. Where no new frame can be made it repeats
// the last filtered one while the fade runs to zero, so a gap starts and ends without a click.
int32_t rab_pull(RabState* s, int16_t* out, int32_t count)
{
    steer(s, count);
    const int32_t ch = s->cfg.channels;
    const int32_t taps = s->cfg.taps;
    const int32_t half = s->half_taps;
    const int64_t ring_frames = s->ring_frames;
    // A full fade takes 3 ms, or 144 frames at 48000 Hz.
    const double fade_step = 1.0 / (s->cfg.out_rate * 0.003);
    uint64_t underruns = 0;
    for (int32_t i = 0; i < count; i++) {
        const int64_t n = (int64_t)floor(s->read_pos);
        const bool ahead = n + half < (int64_t)s->write_pos;
        float l = s->last_l, r = s->last_r;
        double target = 0.0;
        // The window spans frames n - half + 1 to n + half: the last must already be written and
        // the first must not lie before frame 0.
        if (ahead && s->primed && n - half >= -1) {
            int32_t phase = (int32_t)((s->read_pos - (double)n) * s->cfg.phases);
            if (phase > s->cfg.phases - 1)
                phase = s->cfg.phases - 1;
            const float* row = s->filter + (size_t)phase * taps;
            const int64_t first = (n - half + 1) % ring_frames;
            float al, ar;
            // The fast path needs a window that is contiguous in the ring and a tap count
            // divisible by four, as it loads four weights at a time.
            if (ch == 2 && first + taps <= ring_frames && (taps & 3) == 0)
                fir_stereo(row, s->ring + (size_t)first * 2, taps, &al, &ar);
            else
                fir_wrapping(row, s->ring, first, ring_frames, taps, ch, &al, &ar);
            l = s->last_l = al;
            r = s->last_r = ch == 2 ? ar : 0.0f;
            s->read_pos += s->step;
            target = 1.0;
        } else if (!ahead && s->primed) {
            // Counted per output frame, and not during the initial fill. read_pos stays put here,
            // so playback continues from the same place once data arrives.
            underruns++;
        }
        if (s->fade < target)
            s->fade = s->fade + fade_step > target ? target : s->fade + fade_step;
        else if (s->fade > target)
            s->fade = s->fade - fade_step < target ? target : s->fade - fade_step;
        const double g = s->fade * 32768.0;
        out[(size_t)i * ch] = to_s16(l * g);
        if (ch == 2)
            out[(size_t)i * ch + 1] = to_s16(r * g);
    }
    if (underruns)
        stat_add(s->underruns, underruns);
    stat_add(s->pulled, (uint64_t)count);
    return count;
}

void rab_get_stats(const RabState* state, RabStats* out)
{
    if (!state || !out)
        return;
    out->pushed = stat_load(state->pushed);
    out->pulled = stat_load(state->pulled);
    out->underruns = stat_load(state->underruns);
    out->overflow_drops = stat_load(state->overflow_drops);
    out->fill_ms = stat_load(state->fill_ms);
    out->adjust = stat_load(state->adjust_out);
}
