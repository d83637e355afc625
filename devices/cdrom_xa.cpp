// CD audio of the CD-ROM controller: XA-ADPCM sectors met during a read and
// CD-DA tracks started by Play, both handed to the SPU's CD input as
// stereo 44100 Hz frames after the guest's volume matrix.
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
static void decode_unit(const uint8_t* group, int unit, int32_t* hist, int16_t* out, int stride)
{
    uint8_t p = group[4 + unit];
    int32_t shift = (p & 0x0F) < 13 ? 12 - (p & 0x0F) : 0;
    int32_t f = (p >> 4) & 3;
    int i = unit >> 1;
    bool high = unit & 1;
    int32_t s1 = hist[0], s2 = hist[1];
    for (int j = 0; j < 28; ++j) {
        uint8_t b = group[16 + i + 4 * j];
        int32_t n = high ? (b >> 4) : (b & 0x0F);
        n = (int32_t)((uint32_t)n << 28) >> 28;
        int32_t s = clamp16((n << shift) + ((s1 * kK0[f] + s2 * kK1[f] + 32) >> 6));
        s2 = s1;
        s1 = s;
        out[j * stride] = (int16_t)s;
    }
    hist[0] = s1;
    hist[1] = s2;
}

static void trace_zero_runs(const int16_t* f, int32_t count, int32_t lba, uint32_t out_bit)
{
    int32_t run = 0;
    for (int32_t i = 0; i <= count; ++i) {
        if (i < count && f[2 * i] == 0 && f[2 * i + 1] == 0) {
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
                for (int u = 0; u < 2; ++u) {
                    decode_unit(group, 2 * i + u, g.xa_hist_l, in + 2 * frames, 2);
                    for (int k = 0; k < 28; ++k)
                        in[2 * (frames + k) + 1] = in[2 * (frames + k)];
                    frames += 28;
                }
            }
        }
    }
    if (!stereo) {
        g.xa_hist_r[0] = g.xa_hist_l[0];
        g.xa_hist_r[1] = g.xa_hist_l[1];
    }
    return frames;
}

static int32_t resample(const int16_t* in, int32_t count, int32_t rate, bool mono, int16_t* out)
{
    int32_t j = 0, w = 0, k = 0;
    const int32_t last = count - 1;
    while (j < count && k < kMaxOut) {
        int32_t j2 = j + (j < last);
        // A full-scale swing (65535) times a phase near 44100 overflows 32
        // bits, so the step is taken in 64.
        int32_t l = in[2 * j], r = in[2 * j + 1];
        int16_t ol = (int16_t)(l + (int64_t)(in[2 * j2] - l) * w / 44100);
        out[2 * k] = ol;
        out[2 * k + 1] = mono ? ol : (int16_t)(r + (int64_t)(in[2 * j2 + 1] - r) * w / 44100);
        ++k;
        w += rate;
        if (w >= 44100) {
            j += 1;
            w -= 44100;
        }
    }
    return k;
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
    trace_zero_runs(in, n, lba, 0);
    int32_t k = resample(in, n, ((coding >> 2) & 3) ? 18900 : 37800, !(coding & 1), out);
    apply_volume(out, k);
    trace_zero_runs(out, k, lba, 1u << 28);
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
