// The float shadow mixer (the high-quality SPU option) and its verifier.
// The shadow re-mixes the voices from the per-voice tap with cubic
// interpolation; the verifier compares its loudness envelope with the
// integer voice mix and only lets it through while the two agree.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "devices/spu.h"
#include "devices/spu_internal.h"
#include "platform/ascii.h"
#include "platform/env.h"

// Builds a second mix of the SPU voices in floating point and swaps it into the output while its
// loudness follows the integer mix. spu_shadow_process mixes the tapped frames into the static
// buffers, feeds both mixes frame by frame to shadow_verifier_judge, and rewrites the caller's
// samples only if the verifier is active afterwards. Judging gathers envelope points until a
// window is full; verifier_analyse then turns the window into a verdict and verifier_apply moves
// the state. spu_shadow_reset has to run before the first process call, since a merely zeroed
// verifier has a gain of 0 and mixes silence.
static int32_t s_enabled = -1;
static int32_t s_cfg;
static SpuShadowInfo s_info;
static ShadowVerifier s_verifier;
static float s_shadow_l[SPU_TAP_MAX_FRAMES];
static float s_shadow_r[SPU_TAP_MAX_FRAMES];

void spu_shadow_set_enabled(int32_t enabled)
{
    // Dropping the cached answer makes the next query look at the environment again, so this
    // setting counts only while PSX_AUDIO_SHADOW is unset.
    s_cfg = enabled != 0;
    s_enabled = -1;
}

// Whole words only: "off" must not read as on because it starts with 'o'.
static int32_t shadow_env_word(const char* v)
{
    static const char* const kOn[] = {"1", "on", "true", "yes"};
    for (const char* w : kOn)
        if (ascii_iequal(v, w))
            return 1;
    return 0;
}

bool spu_shadow_enabled(void)
{
    if (s_enabled < 0) {
        const char* v = platform_env_get("PSX_AUDIO_SHADOW");
        // A variable that is set wins over the configured value even when its word is unknown:
        // PSX_AUDIO_SHADOW=maybe gives 0 although s_cfg is 1.
        s_enabled = v ? shadow_env_word(v) : s_cfg;
    }
    return s_enabled != 0;
}

int32_t spu_shadow_reset(void)
{
    shadow_verifier_init(&s_verifier);
    std::memset(&s_info, 0, sizeof s_info);
    int32_t on = spu_shadow_enabled() ? 1 : 0;
    s_info.enabled = (uint32_t)on;
    s_info.gain = 1.0f;
    return on;
}

void spu_shadow_get_info(SpuShadowInfo* out)
{
    if (out)
        *out = s_info;
}

void shadow_verifier_init(ShadowVerifier* v)
{
    std::memset(v, 0, sizeof *v);
    v->gain = 1.0f;
    // A single passing window switches the shadow in at first; degrades raise this number later.
    v->need = 1;
}

/* ---- verifier ---- */

static float pearson(const float (*x)[2], const float (*y)[2], uint32_t n, uint32_t ch, bool* ok)
{
    double mx = 0, my = 0;
    for (uint32_t i = 0; i < n; i++) {
        mx += x[i][ch];
        my += y[i][ch];
    }
    mx /= n;
    my /= n;
    double sxx = 0, syy = 0, sxy = 0;
    for (uint32_t i = 0; i < n; i++) {
        double dx = x[i][ch] - mx, dy = y[i][ch] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    *ok = sxx > 1e-12 && syy > 1e-12;
    // A channel whose series hardly moves has no usable correlation, and the division would be by
    // zero or close to it. ok tells the caller to leave that channel out of its average.
    return *ok ? (float)(sxy / std::sqrt(sxx * syy)) : 0.0f;
}

enum Verdict { V_NONE, V_PASS, V_FAIL, V_WEAK };

static void verifier_apply(ShadowVerifier* v, Verdict verdict, float q, float r)
{
    // While inactive, passes must come in a row, as any other verdict sets the count back to 0.
    // While active, a pass takes back one strike and any other verdict adds one, so V_WEAK weighs
    // as much as V_FAIL, and the third outstanding strike ends the shadow.
    if (verdict == V_PASS) {
        if (v->active) {
            if (v->strikes > 0)
                v->strikes--;
        } else if (++v->passes >= v->need) {
            v->active = 1;
            v->strikes = 0;
        }
        return;
    }
    if (!v->active) {
        v->passes = 0;
        return;
    }
    if (++v->strikes < 3)
        return;
    std::snprintf(v->reason, sizeof v->reason,
                  "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported "
                  "feature)",
                  (double)q, (double)r);
    // Each degrade doubles the consecutive passes needed to return: 1, 2, 4, 8, then 16 at most.
    // Material that keeps disagreeing therefore switches the sound less and less often.
    v->need = v->need * 2 > 16 ? 16 : v->need * 2;
    v->active = 0;
    v->passes = 0;
    v->strikes = 0;
    v->degrades++;
}

static void verifier_analyse(ShadowVerifier* v)
{
    const uint32_t n = SHADOW_HIST_POINTS;
    double cl = 0, cr = 0, sl = 0, sr = 0;
    for (uint32_t i = 0; i < n; i++) {
        cl += v->canon_hist[i][0];
        cr += v->canon_hist[i][1];
        sl += v->shadow_hist[i][0];
        sr += v->shadow_hist[i][1];
    }
    cl /= n;
    cr /= n;
    sl /= n;
    sr /= n;
    double cm = (cl + cr) / 2, sm = (sl + sr) / 2;
    if (cm < 0.002)
        return;  // quiet: nothing to judge
    // The shadow envelope already includes the current gain, so r is the level error that remains:
    // 0.5 means the shadow is half as loud as the integer mix.
    float r = (float)(sm / cm);

    double var = 0;
    for (uint32_t i = 0; i < n; i++) {
        double dl = v->canon_hist[i][0] - cl, dr = v->canon_hist[i][1] - cr;
        var += dl * dl + dr * dr;
    }
    var /= n;
    // A steady sound has an almost constant envelope with no shape to correlate, so such a window
    // is judged by level alone, with q set to 1.
    const bool flat = var <= 1e-10;
    float q = 0.0f;
    bool any = false;
    if (flat) {
        q = 1.0f;
        any = true;
    } else {
        // Lets the integer mix trail the shadow. Each lag step moves the shadow slice back two
        // points, or 128 frames; lag 28 starts it at 56 - 56 = 0. lo must stay at least twice the
        // largest lag, or the unsigned index would wrap below zero. The best score over the lags
        // counts.
        const uint32_t lo = 56, len = n - lo;
        for (uint32_t lag = 0; lag <= 28; lag++) {
            float sum = 0;
            int got = 0;
            for (uint32_t ch = 0; ch < 2; ch++) {
                bool ok;
                float c = pearson(&v->canon_hist[lo], &v->shadow_hist[lo - 2 * lag], len, ch, &ok);
                if (ok) {
                    sum += c;
                    got++;
                }
            }
            if (got) {
                float score = sum / (float)got;
                if (!any || score > q)
                    q = score;
                any = true;
            }
        }
    }
    v->last_corr = any ? q : 0.0f;
    v->last_ratio = r;

    Verdict verdict;
    if (!v->calibrated && any && (q >= 0.7f || flat)) {
        if (r >= 0.85f && r <= 1.15f) {
            verdict = V_PASS;
        } else if ((r >= 0.2f && r < 0.85f) || (r > 1.15f && r <= 5.0f)) {
            // The shape agrees but the level is off. Three measured ratios within 10% of their
            // mean set the gain, once: 0.50, 0.52 and 0.48 average 0.50, so a gain of 1 becomes 1
            // / 0.50 = 2. Measurements four to six overwrite the oldest slot and try again with
            // the newest three. These windows return without a verdict, so the pass count stays as
            // it is.
            if (v->ratio_count < 6) {
                v->ratios[v->ratio_count % 3] = r;
                v->ratio_count++;
                if (v->ratio_count >= 3) {
                    float m = (v->ratios[0] + v->ratios[1] + v->ratios[2]) / 3.0f;
                    bool steady = true;
                    for (float x : v->ratios)
                        steady = steady && std::fabs(x / m - 1.0f) < 0.1f;
                    if (steady) {
                        float g = v->gain / m;
                        v->gain = g < 0.25f ? 0.25f : (g > 4.0f ? 4.0f : g);
                        v->calibrated = 1;
                        v->strikes = 0;
                    }
                }
                return;
            }
            // Six measurements did not settle on a gain, so it stays unchanged and the wider
            // limits decide.
            verdict = (r >= 0.55f && r <= 1.6f) ? V_PASS : V_FAIL;
        } else {
            verdict = V_FAIL;
        }
    } else if (r < 0.55f || r > 1.6f) {
        verdict = V_FAIL;
    } else {
        verdict = q >= 0.5f ? V_PASS : V_WEAK;
    }
    verifier_apply(v, verdict, q, r);
}

void shadow_verifier_judge(ShadowVerifier* v, float canon_l, float canon_r, float shadow_l,
                           float shadow_r)
{
    const float in[4] = {canon_l, canon_r, shadow_l, shadow_r};
    // One-pole smoothing of the absolute level: starting from 0, a constant input of 1.0 gives
    // 0.0075, then about 0.0149.
    for (int k = 0; k < 4; k++)
        v->env[k] += (std::fabs(in[k]) - v->env[k]) * 0.0075f;
    // One envelope point is kept per 64 frames, so a window of 1024 points covers 65536 frames.
    // The envelopes run on across windows; only decim and hist_count start over.
    if (++v->decim <= 63)
        return;
    v->decim = 0;
    v->canon_hist[v->hist_count][0] = v->env[0];
    v->canon_hist[v->hist_count][1] = v->env[1];
    v->shadow_hist[v->hist_count][0] = v->env[2];
    v->shadow_hist[v->hist_count][1] = v->env[3];
    if (++v->hist_count < SHADOW_HIST_POINTS)
        return;
    v->hist_count = 0;
    verifier_analyse(v);
}

/* ---- mixer ---- */

static inline int16_t to_pcm(float x)
{
    float s = x * 32768.0f;
    // The limits come before the cast because converting a float outside the int16_t range is
    // undefined. A sample of 1.0 scales to 32768 and comes out as 32767.
    if (s > 32767.0f)
        return 32767;
    if (s < -32768.0f)
        s = -32768.0f;
    return (int16_t)s;  // truncates toward zero
}

void spu_shadow_process(int16_t* out, int32_t frames)
{
    if (!spu_shadow_enabled() || !out || frames <= 0 || g_spu_shadow_tap_frame <= 0)
        return;
    // Output frames past the tapped ones keep the integer mix.
    const int32_t n = frames < g_spu_shadow_tap_frame ? frames : g_spu_shadow_tap_frame;
    ShadowVerifier* v = &s_verifier;
    const float k15 = 1.0f / 32768.0f, k14 = 1.0f / 16384.0f;
    for (int32_t i = 0; i < n; i++) {
        const SpuShadowTapFrame& tf = g_spu_shadow_tap[i];
        float sum_l = 0, sum_r = 0;
        if (tf.enabled) {
            for (uint32_t vi = 0; vi < SPU_VOICES; vi++) {
                const SpuShadowTapVoice& tv = tf.voices[vi];
                if (!tv.active)
                    continue;
                // Taps scaled to full scale 1.0 so the mix compares with
                // the output in the same units.
                float p0 = tv.taps[0] * k15, p1 = tv.taps[1] * k15;
                float p2 = tv.taps[2] * k15, p3 = tv.taps[3] * k15;
                float t = tv.phase;
                // Coefficients of a cubic that equals p1 at t = 0 and p2 at t = 1; p0 and p3 only
                // shape the slope at the two ends.
                float k3 = -0.5f * p0 + 1.5f * p1 - 1.5f * p2 + 0.5f * p3;
                float k2 = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
                float k1 = 0.5f * p2 - 0.5f * p0;
                float s = (((k3 * t + k2) * t + k1) * t + p1) * (float)tv.env * k15;
                sum_l += s * (float)tv.vol_l * k14;
                sum_r += s * (float)tv.vol_r * k14;
            }
            sum_l *= (float)tf.main_l * k14;
            sum_r *= (float)tf.main_r * k14;
        }
        s_shadow_l[i] = sum_l * v->gain;
        s_shadow_r[i] = sum_r * v->gain;
    }

    // The shadow stands in for the dry voices only, so it is judged
    // against the integer voice mix, not against the whole output.
    const uint8_t was_active = v->active;
    for (int32_t i = 0; i < n; i++)
        shadow_verifier_judge(v, g_spu_voice_out[2 * i] * k15, g_spu_voice_out[2 * i + 1] * k15,
                              s_shadow_l[i], s_shadow_r[i]);
    s_info.enabled = 1;
    s_info.active = v->active;
    s_info.degrades = v->degrades;
    s_info.last_corr = v->last_corr;
    s_info.last_ratio = v->last_ratio;
    s_info.gain = v->gain;
    // Only the call in which the shadow drops out reports it; s_info keeps the text until the next
    // degrade or reset.
    if (was_active && !v->active && v->reason[0]) {
        std::memcpy(s_info.reason, v->reason, sizeof s_info.reason);
        std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n",
                     v->reason);
        v->reason[0] = '\0';
    }
    if (!v->active)
        return;
    // Shadow voices plus everything else of the canonical mix (reverb, CD
    // audio): the canonical output minus its own dry voice mix.
    for (int32_t i = 0; i < n; i++) {
        // With an output of 1000 and dry voices at 600, 400 is kept and added to the shadow
        // sample, and to_pcm clips the sum. The active flag as it stands after judging covers the
        // whole call, including frames before the window ended.
        float rest_l = (float)(out[2 * i] - g_spu_voice_out[2 * i]) * k15;
        float rest_r = (float)(out[2 * i + 1] - g_spu_voice_out[2 * i + 1]) * k15;
        out[2 * i] = to_pcm(s_shadow_l[i] + rest_l);
        out[2 * i + 1] = to_pcm(s_shadow_r[i] + rest_r);
    }
}
