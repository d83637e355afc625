// CD audio of the CD-ROM controller: XA-ADPCM sectors met during a read and
// CD-DA tracks started by Play, both handed to the SPU's CD input as
// stereo 44100 Hz frames after the guest's volume matrix.
#include <emmintrin.h>

#include <cstring>

#include "devices/cdrom.h"
#include "devices/cdrom_internal.h"
#include "devices/spu.h"
#include "devices/spu_shadow.h"

namespace kvcd {

constexpr int32_t kMaxOut = 9408;
constexpr int32_t kCddaSector = 451584;

static const int32_t kK0[4] = {0, 60, 115, 98};
static const int32_t kK1[4] = {0, 0, -52, -55};

static inline int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

void reset_xa()
{
    g.xa_hist_l[0] = g.xa_hist_l[1] = 0;
    g.xa_hist_r[0] = g.xa_hist_r[1] = 0;
    g.xa_stream_file = g.xa_stream_channel = g.xa_stream_coding = 255;
    g.xa_stream_active = 0;
}

void stop_cd_audio()
{
    g.cdda_playing = 0;
    g.cdda_track = 0;
    g.cdda_delay = 0;
    g.cdda_data_end_pending = 0;
}

void start_cdda(int32_t track, int32_t lba)
{
    g.cdda_playing = 1;
    g.cdda_track = track;
    g.cdda_lba = lba;
    g.cdda_delay = kCddaSector;
    g.cdda_data_end_pending = 0;
}

void apply_volume(int16_t* f, int32_t count)
{
    const uint8_t* v = g.cd_decode_vol;
    if (v[0] == 128 && v[1] == 0 && v[2] == 0 && v[3] == 128)
        return;
    for (int32_t i = 0; i < count; ++i) {
        int32_t l = f[2 * i], r = f[2 * i + 1];
        f[2 * i] = (int16_t)clamp16(((l * v[0]) >> 7) + ((r * v[2]) >> 7));
        f[2 * i + 1] = (int16_t)clamp16(((r * v[3]) >> 7) + ((l * v[1]) >> 7));
    }
}

// One sound unit: 28 samples from the nibbles of one half of the group.
// The filter is a template argument so its weights are constants: the
// sample-to-sample chain (the only serial work) stays a few cycles long.
template <int F>
static void decode_unit_f(const uint8_t* data, bool high, int32_t shift, int32_t* hist, int16_t* out, int stride)
{
    int32_t s1 = hist[0], s2 = hist[1];
    const int32_t nib_shift = high ? 24 : 28;
    for (int j = 0; j < 28; ++j) {
        /* (n << shift) + (x >> 6) is (x + (n << (shift + 6))) >> 6: the
         * nibble joins the sum off the chain through s1. */
        const int32_t n = (int32_t)((uint32_t)data[4 * j] << nib_shift) >> 28;
        const int32_t m = (int32_t)((uint32_t)n << (shift + 6)) + 32;
        int32_t s = (s1 * kK0[F] + (s2 * kK1[F] + m)) >> 6;
        if (PSX_UNLIKELY((uint32_t)(s + 32768) > 65535u))
            s = s < 0 ? -32768 : 32767;
        s2 = s1;
        s1 = s;
        out[j * stride] = (int16_t)s;
    }
    hist[0] = s1;
    hist[1] = s2;
}

static void decode_unit(const uint8_t* group, int unit, int32_t* hist, int16_t* out, int stride)
{
    uint8_t p = group[4 + unit];
    int32_t shift = (p & 0x0F) < 13 ? 12 - (p & 0x0F) : 0;
    const uint8_t* data = group + 16 + (unit >> 1);
    bool high = unit & 1;
    switch ((p >> 4) & 3) {
    case 0: decode_unit_f<0>(data, high, shift, hist, out, stride); break;
    case 1: decode_unit_f<1>(data, high, shift, hist, out, stride); break;
    case 2: decode_unit_f<2>(data, high, shift, hist, out, stride); break;
    default: decode_unit_f<3>(data, high, shift, hist, out, stride); break;
    }
}

static void trace_zero_runs(const int16_t* f, int32_t count, int32_t lba, uint32_t out_bit, int32_t channels)
{
    int32_t run = 0;
    for (int32_t i = 0; i <= count; ++i) {
        if (i < count && f[channels * i] == 0 && f[channels * i + channels - 1] == 0) {
            ++run;
            continue;
        }
        if (run >= 64) {
            uint32_t len = run > 16383 ? 16383u : (uint32_t)run;
            audio_trace_event(9, lba, len | (uint32_t)(i - run) << 14 | out_bit);
        }
        run = 0;
    }
}

// Stereo sectors interleave left and right frames; mono ones are decoded
// as one channel (the resampler duplicates it), so a mono sector's twice
// as many samples cost no second pass.
static int32_t xa_decode_input(const uint8_t* raw, bool stereo, int16_t* in)
{
    int32_t frames = 0;
    for (int grp = 0; grp < 18; ++grp) {
        const uint8_t* group = raw + 24 + grp * 128;
        for (int i = 0; i < 4; ++i) {
            if (stereo) {
                decode_unit(group, 2 * i, g.xa_hist_l, in + 2 * frames, 2);
                decode_unit(group, 2 * i + 1, g.xa_hist_r, in + 2 * frames + 1, 2);
                frames += 28;
            } else {
                decode_unit(group, 2 * i, g.xa_hist_l, in + frames, 1);
                decode_unit(group, 2 * i + 1, g.xa_hist_l, in + frames + 28, 1);
                frames += 56;
            }
        }
    }
    if (!stereo) {
        g.xa_hist_r[0] = g.xa_hist_l[0];
        g.xa_hist_r[1] = g.xa_hist_l[1];
    }
    return frames;
}

// Both input rates are multiples of 6300 and so is 44100: the position
// between two input samples is always k/7 of the way, k = 0..6, and the
// step d * w / 44100 (taken without overflow) equals d * k / 7, which even
// a full-scale swing keeps far inside 32 bits.
static inline int32_t lerp7(int32_t d, int32_t k) { return d * k / 7; }

// The resampler's state after whole periods of 7 outputs is back at k = 0
// with j moved by `step` inputs, so whole periods are computed with the
// positions as constants (no per-output state or branches); the tail goes
// through the stepping loop.
template <int STEP, int CH>
static int32_t resample_periods(const int16_t* in, int32_t count, int16_t* out, int32_t max_out, int32_t* j_out)
{
    const int32_t last = count - 1;
    int32_t j = 0, o = 0;
    for (; j + STEP <= last && o + 7 <= max_out; j += STEP, o += 7) {
#pragma GCC unroll 7
        for (int i = 0; i < 7; ++i) {
            const int32_t jo = j + (STEP * i) / 7, k = (STEP * i) % 7;
            for (int c = 0; c < CH; ++c) {
                const int32_t a = in[CH * jo + c];
                const int16_t v = (int16_t)(k == 0 ? a : a + lerp7(in[CH * (jo + 1) + c] - a, k));
                if (CH == 2) {
                    out[2 * (o + i) + c] = v;
                } else {
                    const uint32_t pair = (uint16_t)v * 0x00010001u;
                    std::memcpy(out + 2 * (o + i), &pair, 4);
                }
            }
        }
    }
    *j_out = j;
    return o;
}

// Mono at 18900 Hz, the costliest kind (4032 inputs become 9408 frames):
// one period (inputs a b c d, seven outputs) per step in vector lanes. The
// quotient is formed in single precision: d * k is exact there and a
// correctly rounded division by 7 truncates to the integer quotient (a
// fraction r/7 never rounds across an integer at these magnitudes), and
// every result lies between two samples, so packing it to 16 bits is exact.
static int32_t resample_mono_18900(const int16_t* in, int32_t count, int16_t* out, int32_t* j_out)
{
    const int32_t last = count - 1;
    const __m128 k_lo = _mm_setr_ps(0.0f, 3.0f, 6.0f, 2.0f), k_hi = _mm_setr_ps(5.0f, 1.0f, 4.0f, 0.0f);
    const __m128 seven = _mm_set1_ps(7.0f);
    int32_t j = 0, o = 0;
    /* Eight lanes are stored per period of seven, so the last period
     * (whose extra lane would pass the end) is left to the scalar loop. */
    for (; j + 3 <= last && o + 8 <= kMaxOut; j += 3, o += 7) {
        __m128i v = _mm_loadl_epi64((const __m128i*)(in + j)); /* a b c d */
        v = _mm_unpacklo_epi64(v, v);
        const __m128i av = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x40), 0xA9); /* a a a b | b c c c */
        const __m128i bv = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x95), 0xFE); /* b b b c | c d d d */
        const __m128i a_lo = _mm_srai_epi32(_mm_unpacklo_epi16(av, av), 16);
        const __m128i a_hi = _mm_srai_epi32(_mm_unpackhi_epi16(av, av), 16);
        const __m128i d_lo = _mm_sub_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(bv, bv), 16), a_lo);
        const __m128i d_hi = _mm_sub_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(bv, bv), 16), a_hi);
        const __m128i q_lo = _mm_cvttps_epi32(_mm_div_ps(_mm_mul_ps(_mm_cvtepi32_ps(d_lo), k_lo), seven));
        const __m128i q_hi = _mm_cvttps_epi32(_mm_div_ps(_mm_mul_ps(_mm_cvtepi32_ps(d_hi), k_hi), seven));
        const __m128i r = _mm_packs_epi32(_mm_add_epi32(a_lo, q_lo), _mm_add_epi32(a_hi, q_hi));
        _mm_storeu_si128((__m128i*)(out + 2 * o), _mm_unpacklo_epi16(r, r));
        _mm_storeu_si128((__m128i*)(out + 2 * o + 8), _mm_unpackhi_epi16(r, r));
    }
    *j_out = j;
    return o;
}

static int32_t resample(const int16_t* in, int32_t count, int32_t rate, bool mono, int16_t* out)
{
    const int32_t step = rate / 6300;
    int32_t j = 0, o;
    if (step == 3 && mono)
        o = resample_mono_18900(in, count, out, &j);
    else if (step == 3)
        o = resample_periods<3, 2>(in, count, out, kMaxOut, &j);
    else
        o = mono ? resample_periods<6, 1>(in, count, out, kMaxOut, &j)
                 : resample_periods<6, 2>(in, count, out, kMaxOut, &j);
    int32_t k = 0;
    const int32_t last = count - 1, ch = mono ? 1 : 2;
    while (j < count && o < kMaxOut) {
        const int32_t j2 = j + (j < last);
        const int32_t l = in[ch * j];
        out[2 * o] = (int16_t)(l + lerp7(in[ch * j2] - l, k));
        if (mono) {
            out[2 * o + 1] = out[2 * o];
        } else {
            const int32_t r = in[2 * j + 1];
            out[2 * o + 1] = (int16_t)(r + lerp7(in[2 * j2 + 1] - r, k));
        }
        ++o;
        k += step;
        if (k >= 7) {
            j += 1;
            k -= 7;
        }
    }
    return o;
}

int32_t xa_decode_sector(const uint8_t* raw, uint8_t coding, int16_t* out)
{
    int32_t rate_bits = (coding >> 2) & 3;
    if (rate_bits >= 2 || ((coding >> 4) & 3) != 0)
        return 0;
    int16_t in[4032 * 2];
    int32_t n = xa_decode_input(raw, coding & 1, in);
    return resample(in, n, rate_bits ? 18900 : 37800, !(coding & 1), out);
}

int32_t maybe_deliver_xa_audio(const uint8_t* raw, int32_t lba, uint8_t mode, uint8_t file, uint8_t channel,
                               uint8_t submode, uint8_t coding)
{
    if (!(g.mode_reg & 0x40) || g.cd_muted || mode != 2 || (submode & 0x44) != 0x44)
        return 0;
    if ((g.mode_reg & 0x08) && (file != g.filter_file || channel != g.filter_channel)) {
        trace('a', 0, (uint32_t)file << 16 | (uint32_t)channel << 8 | coding, 0);
        return 0;
    }
    if (((coding >> 2) & 3) >= 2 || ((coding >> 4) & 3) != 0) {
        trace('X', 0, (uint32_t)file << 16 | (uint32_t)channel << 8 | coding, 0);
        return 0;
    }
    if (!(g.xa_stream_active && g.xa_stream_file == file && g.xa_stream_channel == channel &&
          g.xa_stream_coding == coding)) {
        g.xa_hist_l[0] = g.xa_hist_l[1] = g.xa_hist_r[0] = g.xa_hist_r[1] = 0;
        g.xa_stream_active = 1;
        g.xa_stream_file = file;
        g.xa_stream_channel = channel;
        g.xa_stream_coding = coding;
    }
    int16_t in[4032 * 2];
    int16_t out[kMaxOut * 2];
    int32_t n = xa_decode_input(raw, coding & 1, in);
    trace_zero_runs(in, n, lba, 0, (coding & 1) ? 2 : 1);
    int32_t k = resample(in, n, ((coding >> 2) & 3) ? 18900 : 37800, !(coding & 1), out);
    apply_volume(out, k);
    trace_zero_runs(out, k, lba, 1u << 28, 2);
    spu_cd_audio_push(out, k);
    trace('A', 0, (uint32_t)file << 24 | (uint32_t)channel << 16 | (uint32_t)coding << 8 | ((k / 32) & 0xFF), 0);
    return 1;
}

static int32_t track_end_lba(int32_t track)
{
    if (track < iso_track_count(g.iso_handle))
        return iso_track_pregap_lba(g.iso_handle, track + 1);
    return iso_sector_count(g.iso_handle);
}

static void cdda_report(const int16_t* f)
{
    int32_t a = g.cdda_lba + 150;
    if (a < 0)
        a = 0;
    int32_t m = a % 4500;
    int32_t ff = m % 75;
    if (ff % 10 != 0 || g.irq_flag != 0)
        return;
    int32_t start = iso_track_start_lba(g.iso_handle, g.cdda_track);
    int32_t peak = 0;
    for (int i = 0; i < 588; ++i) {
        int32_t v = f[2 * i] < 0 ? -f[2 * i] : f[2 * i];
        if (v > peak)
            peak = v;
    }
    if (peak > 0x7FFF)
        peak = 0x7FFF;
    uint8_t r[8];
    r[0] = g.stat_reg;
    r[1] = to_bcd(g.cdda_track);
    r[2] = g.cdda_lba >= start ? 1 : 0;
    if ((ff / 10) % 2 == 1) {
        int32_t d = g.cdda_lba - start;
        if (d < 0)
            d = -d;
        r[3] = to_bcd(d / 4500);
        r[4] = (uint8_t)(to_bcd(d / 75 % 60) | 0x80);
        r[5] = to_bcd(d % 75);
    } else {
        r[3] = to_bcd(a / 4500);
        r[4] = to_bcd(a / 75 % 60);
        r[5] = to_bcd(a % 75);
    }
    r[6] = (uint8_t)(peak & 0xFF);
    r[7] = (uint8_t)(peak >> 8);
    queue_response(r, 8, 1);
}

void process_cdda_stream(uint32_t n)
{
    if (g.cdda_playing) {
        g.cdda_delay -= (int32_t)n;
        if (g.cdda_delay <= 0) {
            int16_t f[588 * 2];
            for (int k = 0; k < 16 && g.cdda_delay <= 0 && g.cdda_playing; ++k) {
                if (!iso_read_raw_sector(g.iso_handle, g.cdda_lba, (uint8_t*)f, 2352))
                    std::memset(f, 0, sizeof f);
                if (g.mode_reg & 0x04)
                    cdda_report(f);
                if (g.cd_muted)
                    std::memset(f, 0, sizeof f);
                apply_volume(f, 588);
                spu_cd_audio_push(f, 588);
                g.cdda_sectors_played += 1;
                trace('a', 0, (uint32_t)g.cdda_lba, (uint8_t)g.cdda_track);
                g.cdda_delay += kCddaSector;
                g.cdda_lba += 1;
                if (g.cdda_lba < track_end_lba(g.cdda_track))
                    continue;
                int32_t t = g.cdda_track + 1;
                if ((g.mode_reg & 0x02) || t > iso_track_count(g.iso_handle) || !iso_track_is_audio(g.iso_handle, t)) {
                    g.cdda_playing = 0;
                    g.cdda_track = 0;
                    g.cdda_delay = 0;
                    g.stat_reg &= 0x7F;
                    if (g.irq_flag == 0)
                        queue_response1(g.stat_reg, 4);
                    else
                        g.cdda_data_end_pending = 1;
                } else {
                    g.cdda_track = t;
                }
            }
            if (g.cdda_playing && g.cdda_delay <= 0)
                g.cdda_delay = kCddaSector;
        }
    }
    if (g.cdda_data_end_pending && g.irq_flag == 0) {
        g.cdda_data_end_pending = 0;
        queue_response1(g.stat_reg, 4);
    }
}

} // namespace kvcd

int32_t cdrom_xa_stream_active(void) { return kvcd::g.xa_stream_active; }
