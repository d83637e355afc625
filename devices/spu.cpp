/*
 * Models the PlayStation sound unit: guest register and DMA accesses change the state in g_spu,
 * and spu_render turns that state into stereo frames. A frame runs each sounding voice through
 * block decoding, interpolation and its envelope, then mixes the voices with CD audio and reverb
 * under the main volume, while capture buffers in sound RAM receive CD and voice samples. Key-on
 * and key-off act at the moment of the register write, so a voice's start address must be written
 * before its key-on bit. Rendering decodes the registers once per call and relies on no guest
 * write arriving meanwhile. An optional event ring, PCM traces and a per-voice shadow tap record
 * the same activity for outside readers, and spu_init must run first to give them a zeroed start.
 */
#include "devices/spu.h"

#include <cstring>

#include "devices/spu_internal.h"
#include "host/host_frame.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"
#include "platform/memory.h"

SpuCore g_spu;
// Clamped sum of the voices before main volume, without CD or reverb, as interleaved left and
// right. g_spu_voice_out holds the same sum after main volume. Both cover just the first
// SPU_TAP_MAX_FRAMES frames of a render call.
int16_t g_spu_voice_sum[SPU_TAP_MAX_FRAMES * 2];
int16_t g_spu_voice_out[SPU_TAP_MAX_FRAMES * 2];
SpuShadowTapFrame g_spu_shadow_tap[SPU_TAP_MAX_FRAMES];
int32_t g_spu_shadow_tap_frame;

static int32_t s_shadow_tap_on;
// Interleaved stereo, so frame n sits at indices 2n and 2n+1. The read position, write position
// and fill count live in g_spu.
static int16_t s_cd_ring[SPU_CD_RING_FRAMES * 2];
static const int16_t s_silence[SPU_TAP_MAX_FRAMES * 2] = {};

/* Null until switched on, then kept for the process. */
static SpuEvent* s_events = nullptr;
// Counts events since the last reset and never wraps in practice. s_event_idx advances and resets
// together with it, which lets spu_event_get find a slot from the sequence number alone.
static uint64_t s_event_seq;
static uint32_t s_event_idx;

// Prediction weights in 64ths for the previous sample (s_f0) and the one before it (s_f1). For
// example, filter 1 adds 60/64 of the previous sample.
static const int32_t s_f0[8] = {0, 60, 115, 98, 122, 0, 0, 0};
static const int32_t s_f1[8] = {0, 0, -52, -55, -60, 0, 0, 0};

// The console's interpolation table, four weights a quarter period apart
// summing to 255/256 of full scale so interpolation cannot overshoot.
extern "C" const int16_t spu_gauss_table[512] = {
    -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1,
    0, 0, 0, 0, 0, 0, 0, 1,
    1, 1, 1, 2, 2, 2, 3, 3,
    3, 4, 4, 5, 5, 6, 7, 7,
    8, 9, 9, 10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 21, 22, 24,
    25, 27, 28, 30, 32, 33, 35, 37,
    39, 41, 44, 46, 48, 51, 53, 56,
    58, 61, 64, 67, 70, 73, 77, 80,
    84, 87, 91, 95, 99, 103, 107, 111,
    116, 120, 125, 130, 135, 140, 145, 150,
    156, 161, 167, 173, 179, 186, 192, 199,
    205, 212, 219, 227, 234, 242, 250, 257,
    266, 274, 283, 291, 300, 309, 319, 328,
    338, 348, 358, 369, 379, 390, 401, 412,
    424, 436, 448, 460, 473, 485, 498, 512,
    525, 539, 553, 567, 582, 597, 612, 627,
    643, 659, 675, 692, 708, 726, 743, 761,
    779, 797, 816, 835, 854, 874, 894, 914,
    935, 956, 977, 999, 1020, 1043, 1066, 1089,
    1112, 1136, 1160, 1184, 1209, 1234, 1260, 1286,
    1312, 1339, 1366, 1394, 1422, 1450, 1479, 1508,
    1537, 1567, 1598, 1628, 1660, 1691, 1723, 1756,
    1789, 1822, 1856, 1890, 1924, 1959, 1995, 2031,
    2067, 2104, 2141, 2179, 2217, 2256, 2295, 2334,
    2374, 2415, 2456, 2497, 2539, 2582, 2624, 2668,
    2712, 2756, 2801, 2846, 2892, 2938, 2985, 3032,
    3079, 3128, 3176, 3225, 3275, 3325, 3376, 3427,
    3479, 3531, 3584, 3637, 3691, 3745, 3799, 3855,
    3910, 3967, 4023, 4081, 4138, 4197, 4255, 4315,
    4374, 4435, 4495, 4557, 4619, 4681, 4744, 4807,
    4871, 4935, 5000, 5065, 5131, 5197, 5264, 5332,
    5399, 5468, 5536, 5606, 5676, 5746, 5817, 5888,
    5959, 6032, 6104, 6177, 6251, 6325, 6400, 6475,
    6550, 6626, 6702, 6779, 6856, 6934, 7012, 7091,
    7170, 7249, 7329, 7409, 7490, 7571, 7653, 7735,
    7817, 7900, 7983, 8066, 8150, 8234, 8319, 8404,
    8489, 8575, 8661, 8748, 8834, 8922, 9009, 9097,
    9185, 9273, 9362, 9451, 9540, 9630, 9720, 9811,
    9901, 9992, 10083, 10174, 10266, 10358, 10450, 10542,
    10635, 10727, 10820, 10913, 11007, 11100, 11194, 11288,
    11382, 11476, 11571, 11665, 11760, 11855, 11950, 12045,
    12140, 12236, 12331, 12427, 12522, 12618, 12714, 12809,
    12905, 13001, 13097, 13193, 13289, 13385, 13481, 13577,
    13673, 13769, 13865, 13961, 14056, 14152, 14248, 14343,
    14439, 14534, 14630, 14725, 14820, 14915, 15010, 15104,
    15199, 15293, 15387, 15481, 15575, 15669, 15762, 15855,
    15948, 16041, 16133, 16226, 16317, 16409, 16500, 16592,
    16682, 16773, 16863, 16953, 17042, 17131, 17220, 17308,
    17396, 17484, 17571, 17658, 17744, 17830, 17916, 18001,
    18086, 18170, 18254, 18337, 18420, 18502, 18584, 18665,
    18746, 18826, 18905, 18985, 19063, 19141, 19219, 19295,
    19372, 19447, 19522, 19597, 19671, 19744, 19816, 19888,
    19959, 20030, 20100, 20169, 20238, 20306, 20373, 20439,
    20505, 20570, 20634, 20698, 20760, 20822, 20884, 20944,
    21004, 21063, 21121, 21178, 21235, 21290, 21345, 21399,
    21452, 21505, 21556, 21607, 21657, 21706, 21754, 21801,
    21848, 21893, 21938, 21982, 22025, 22066, 22107, 22148,
    22187, 22225, 22262, 22299, 22334, 22369, 22402, 22435,
    22467, 22497, 22527, 22556, 22584, 22611, 22637, 22662,
    22686, 22709, 22731, 22752, 22772, 22791, 22809, 22826,
    22842, 22857, 22872, 22885, 22897, 22908, 22918, 22927,
    22935, 22942, 22948, 22953, 22957, 22960, 22962, 22963,
};

/* ---- events ---- */

int32_t spu_traces_switch_on(void)
{
    // A failed mapping leaves s_events null, so a later call tries again. The audio trace is
    // switched on either way, but success needs both.
    if (!s_events)
        s_events = static_cast<SpuEvent*>(
            platform_ring_map("the sound voice-event trace", (uint64_t)SPU_EVENT_RING * sizeof(SpuEvent)));
    const int32_t audio = audio_trace_switch_on();
    return s_events && audio;
}

// Copies the voice's registers into the event, because the guest may have rewritten them by the
// time it is read. A voice number outside the range, such as the 0xFF used for interrupts, records
// zeros instead.
static void spu_event_record(uint8_t kind, uint8_t voice, uint32_t value)
{
    if (!s_events)
        return;
    // The mask works as a modulo only while SPU_EVENT_RING is a power of two; that also keeps the
    // slot order intact when the 32-bit index wraps.
    SpuEvent& e = s_events[s_event_idx & (SPU_EVENT_RING - 1)];
    e.seq = s_event_seq;
    e.frame = (uint32_t)s_frame_count;
    e.kind = kind;
    e.voice = voice;
    e.value = value;
    if (voice < SPU_VOICES) {
        const uint16_t* vr = &g_spu.regs[voice * 8];
        e.pitch = vr[SPU_V_PITCH];
        e.adsr = (uint32_t)vr[SPU_V_ADSR_LO] | ((uint32_t)vr[SPU_V_ADSR_HI] << 16);
        e.vol_l = vr[SPU_V_VOL_L];
        e.vol_r = vr[SPU_V_VOL_R];
    } else {
        e.pitch = 0;
        e.adsr = 0;
        e.vol_l = 0;
        e.vol_r = 0;
    }
    s_event_seq++;
    s_event_idx++;
}

uint64_t spu_event_total(void) { return s_event_seq; }

// Copies events in ascending sequence order and returns how many were written. spu_ring_window
// picks the window from the running total, the requested count and the ring size.
uint32_t spu_event_get(SpuEvent* out, uint32_t count)
{
    if (!out || count == 0 || s_event_seq == 0 || !s_events)
        return 0;
    uint64_t first;
    const uint32_t n = spu_ring_window(s_event_seq, count, SPU_EVENT_RING, &first);
    for (uint32_t i = 0; i < n; i++)
        out[i] = s_events[(first + i) & (SPU_EVENT_RING - 1)];
    return n;
}

void spu_event_reset(void)
{
    platform_ring_zero(s_events, (uint64_t)SPU_EVENT_RING * sizeof(SpuEvent));
    s_event_seq = 0;
    s_event_idx = 0;
}

/* ---- interrupt, envelopes ---- */

void spu_irq_check(uint32_t a, uint32_t len)
{
    // Addresses are compared in 8-byte units, the resolution of the interrupt register. A 16-byte
    // block at 0x1000 covers units 0x200 and 0x201, so either value matches.
    uint32_t lo = (a / 8) & 0xFFFF;
    uint32_t hi = ((a & 0x7FFFF) + len - 1) / 8;
    uint32_t irq = g_spu.regs[SPU_R_IRQ_ADDR];
    if (irq < lo || irq > hi || g_spu.irq_flag)
        return;
    // The flag stays set until the guest clears bit 6 of SPUCNT, so repeated hits raise just one
    // interrupt per acknowledgement.
    g_spu.irq_flag = 1;
    psx_irq_raise(9, irq * 8);
    spu_event_record(SPU_EVENT_IRQ, 0xFF, irq * 8);
}

// The parameters of one rising or falling level step, worked out once per
// render call from a rate (registers do not change while the guest is
// stopped). The _hi pair is what an exponential rise uses above 0x5FFF.
struct EnvRate {
    // Added to the level when the counter overflows; negative for a falling level.
    int32_t step;
    // Added to the counter on every call. 0x8000 overflows at once, 0x4000 on every second call.
    int32_t inc;
    int32_t step_hi;
    int32_t inc_hi;
    uint8_t expo_rise;
    uint8_t expo_fall;
};

// frozen_rate is the largest rate the parameter can hold: there a zero
// increment stays zero and the level never moves.
static EnvRate env_rate(int expo, int decrease, uint32_t rate, uint32_t frozen_rate)
{
    // The upper bits of the rate set the speed and the low two bits pick a step of 7 to 4 rising
    // or -8 to -5 falling. Rate 0 rising gives 7 << 11 = 14336 on every call; rate 48 gives shift
    // 12, so a step of 7 on every second call.
    uint32_t shift = rate >> 2;
    int32_t code = (int32_t)(rate & 3);
    int32_t step = decrease ? (-8 + code) : (7 - code);
    int32_t inc;
    if (shift < 11) {
        step <<= (11 - shift);
        inc = 0x8000;
    } else if (shift == 11) {
        inc = 0x8000;
    } else {
        inc = 0x8000 >> (shift - 11);
    }
    EnvRate r;
    r.step = r.step_hi = step;
    r.inc = r.inc_hi = inc;
    r.expo_rise = (uint8_t)(expo && !decrease);
    r.expo_fall = (uint8_t)(expo && decrease);
    // Above 0x5FFF an exponential rise runs at a quarter of its speed, by a smaller step, a
    // smaller increment or both.
    if (r.expo_rise) {
        if (shift < 11) {
            // For rates 40 to 43 the step is too small to divide by four exactly. Rate 40 has step
            // 14, and 14 >> 2 would lose the fraction, so the step is halved to 7 and taken on
            // every second call.
            if (rate >= 40) {
                r.step_hi = step >> 1;
                r.inc_hi = 0x4000;
            } else {
                r.step_hi = step >> 2;
            }
        } else if (shift == 11) {
            r.inc_hi = 0x2000;
        } else {
            r.inc_hi = inc >> 2;
        }
    }
    // Large shifts push the increment down to zero. Rate 108 gives 0x8000 >> 16 = 0, which becomes
    // 1 here, so the level still moves once in 0x8000 calls.
    if (rate != frozen_rate) {
        if (r.inc == 0)
            r.inc = 1;
        if (r.inc_hi == 0)
            r.inc_hi = 1;
    }
    return r;
}

// One step. test_level is the value compared against 0x5FFF, mag the
// non-negative level the step works on. Returns 1 when the counter
// overflowed and *new_level holds the recomputed level.
static inline int env_apply(const EnvRate& r, int32_t test_level, int32_t mag, int32_t* counter,
                            int32_t* new_level)
{
    const bool hi = r.expo_rise && test_level > 0x5FFF;
    int32_t step = hi ? r.step_hi : r.step;
    *counter += hi ? r.inc_hi : r.inc;
    // The counter is below 0x8000 on entry and gains at most 0x8000, so testing this one bit
    // catches every overflow. It then restarts from zero and drops any excess.
    if (!(*counter & 0x8000))
        return 0;
    // An exponential fall scales the step by the current level: -16384 at level 0x4000 becomes
    // -8192. The shift rounds towards minus infinity, so even level 1 still drops by one and the
    // fall reaches zero.
    if (r.expo_fall)
        step = (step * mag) >> 15;
    *counter = 0;
    int32_t l = mag + step;
    *new_level = l < 0 ? 0 : (l > 0x7FFF ? 0x7FFF : l);
    return 1;
}

static inline int32_t clamp_mag(int32_t v) { return v < 0 ? 0 : (v > 0x7FFF ? 0x7FFF : v); }

// Bit 14 selects the exponential curve, bit 13 a falling level and the low seven bits the rate.
// Rate 127 holds the level still.
static inline EnvRate sweep_rate(uint16_t reg)
{
    return env_rate((reg >> 14) & 1, (reg >> 13) & 1, reg & 0x7F, 127);
}

// A volume in negative phase works on its negated level and stores the
// result negated again.
static inline void sweep_apply(const EnvRate& r, uint16_t reg, SpuSweep* sw)
{
    const int neg = (reg >> 12) & 1;
    // The unclamped level goes to the 0x5FFF test, while the step works on the clamped one. A
    // level whose sign disagrees with the phase bit therefore starts from zero, and a negated
    // -0x8000 is cut to 0x7FFF.
    int32_t lv = neg ? -(int32_t)sw->level : (int32_t)sw->level;
    int32_t nl;
    if (env_apply(r, lv, clamp_mag(lv), &sw->counter, &nl))
        sw->level = (int16_t)(neg ? -nl : nl);
}

// What one voice needs for a render call, decoded from its registers.
struct VoiceCall {
    // Indexed by envelope phase: attack, decay, sustain, release.
    EnvRate adsr[4];
    EnvRate sweep[2];
    // Points at the live registers in g_spu, not at a copy.
    const uint16_t* regs;
    int32_t sustain_level;
    uint32_t pitch;
    uint8_t sweep_on[2];
    uint8_t noise;
    uint8_t reverb;
};

// Decodes a voice's registers once so that the per-frame loop doesn't have to. The result holds
// for a single render call and must be rebuilt after a guest write.
static void voice_call_setup(uint32_t v, uint32_t non, uint32_t eon, VoiceCall* c)
{
    const uint16_t* vr = &g_spu.regs[v * 8];
    const uint16_t lo = vr[SPU_V_ADSR_LO], hi = vr[SPU_V_ADSR_HI];
    c->regs = vr;
    c->adsr[0] = env_rate(lo >> 15, 0, (lo >> 8) & 0x7F, 127);
    // Decay has no mode bits: it is always an exponential fall. Its rate is at most 60, so it
    // can't freeze, and the frozen value passed is one no rate can equal.
    c->adsr[1] = env_rate(1, 1, ((lo >> 4) & 0xF) * 4, 0xFFFFFFFFu);
    c->adsr[2] = env_rate(hi >> 15, (hi >> 14) & 1, (hi >> 6) & 0x7F, 127);
    c->adsr[3] = env_rate((hi >> 5) & 1, 1, (hi & 0x1F) * 4, 124);
    // Ranges from 0x800 to 0x8000. The highest setting lies above the largest level, 0x7FFF, so
    // the first decay step already ends the decay.
    c->sustain_level = (int32_t)(((lo & 0x0F) + 1) * 0x800);
    c->pitch = vr[SPU_V_PITCH] & 0x3FFF;  // 0x4000 stalls the voice
    for (uint32_t side = 0; side < 2; side++) {
        c->sweep_on[side] = (uint8_t)(vr[side] >> 15);
        c->sweep[side] = sweep_rate(vr[side]);
    }
    c->noise = (uint8_t)((non >> v) & 1);
    c->reverb = (uint8_t)((eon >> v) & 1);
}

// Advances the envelope by one frame, after voice_process has used the current level. Phases move
// from 0 to 2 here; phase 3 is entered by key_off or by a block that ends without looping.
static inline void adsr_step(SpuVoice* v, const VoiceCall& c)
{
    // Tested before the step, so the frame after the peak is reached already runs the decay rate.
    if (v->env_phase == 0 && v->env_level == 0x7FFF)
        v->env_phase = 1;
    const uint8_t phase = v->env_phase & 3;
    int32_t level = v->env_level;
    int32_t nl;
    if (env_apply(c.adsr[phase], level, level, &v->env_counter, &nl)) {
        v->env_level = (int16_t)nl;
        if (phase == 1 && nl < c.sustain_level)
            v->env_phase = 2;
    }
    // Tested even when no step was taken, so a voice released at level zero stops on its next
    // frame instead of waiting for the counter.
    if (phase == 3 && v->env_level == 0)
        v->on = 0;
}

/* ---- voices ---- */

static void key_on(uint32_t mask)
{
    for (uint32_t v = 0; v < SPU_VOICES; v++) {
        if (!(mask & (1u << v)))
            continue;
        SpuVoice* vc = &g_spu.voices[v];
        // Clears sample history, predictor, envelope and pitch counter, so keying a voice that is
        // already playing restarts it from silence. The zeroed block flags also keep the first
        // fetch from jumping to the repeat address.
        std::memset(vc, 0, sizeof *vc);
        const uint16_t* vr = &g_spu.regs[v * 8];
        vc->on = 1;
        // One past the last sample of a block, which makes voice_process fetch before it produces
        // anything.
        vc->pos = 28;
        // Blocks are 16 bytes but the register counts in 8, so odd values are rounded down: 0x1235
        // * 8 = 0x91A8 becomes 0x91A0.
        vc->cur_addr = ((uint32_t)vr[SPU_V_START] * 8) & 0x7FFF0;
        vc->repeat_addr = ((uint32_t)vr[SPU_V_REPEAT] * 8) & 0x7FFF0;
        g_spu.endx_latch &= ~(1u << v);
        g_spu.key_on_count++;
        spu_event_record(SPU_EVENT_KEY_ON, (uint8_t)v, vc->cur_addr);
    }
}

static void key_off(uint32_t mask)
{
    for (uint32_t v = 0; v < SPU_VOICES; v++) {
        SpuVoice* vc = &g_spu.voices[v];
        if (!(mask & (1u << v)) || !vc->on)
            continue;
        spu_event_record(SPU_EVENT_KEY_OFF, (uint8_t)v, vc->cur_addr);
        // Release starts from whatever level the envelope has reached. The counter is cleared so
        // that progress towards a step in the old phase doesn't carry over.
        vc->env_phase = 3;
        vc->env_counter = 0;
    }
}

// Loads and decodes the next 16-byte block into 28 samples. The flags of the block that just
// finished decide where it comes from, so a jump happens only after that block has played out.
static void fetch_block(uint32_t vi, SpuVoice* v, uint16_t cnt)
{
    if (v->block_flags & 1) {
        v->cur_addr = v->repeat_addr & 0x7FFFF;
        if (v->block_flags & 2) {
            spu_event_record(SPU_EVENT_LOOP, (uint8_t)vi, v->repeat_addr);
        } else {
            // An end without a loop silences the voice at once. The block at the repeat address is
            // still fetched, with its interrupt check and flags, and adsr_step then finds phase 3
            // at level zero and switches the voice off.
            spu_event_record(SPU_EVENT_END, (uint8_t)vi, v->cur_addr);
            v->env_phase = 3;
            v->env_counter = 0;
            v->env_level = 0;
        }
    }
    uint32_t a = v->cur_addr & 0x7FFFF;
    if (cnt & 0x40)
        spu_irq_check(a, 16);
    uint8_t blk[16];
    // The usual case copies in one go; a block that would run past the end of sound RAM is
    // gathered byte by byte with wrapping.
    if (a <= SPU_RAM_BYTES - 16) {
        std::memcpy(blk, &g_spu.ram[a], 16);
    } else {
        for (uint32_t k = 0; k < 16; k++)
            blk[k] = g_spu.ram[(a + k) & 0x7FFFF];
    }
    uint8_t h0 = blk[0];
    uint32_t shift = h0 & 0x0F;
    if (shift > 12)
        shift = 12;
    uint32_t filter = h0 >> 4;
    // Header bytes from 0x50 up name filters above 4 and use no prediction. The test also keeps
    // the index inside the eight-entry tables, since the filter field can reach 15.
    int32_t f0 = h0 >= 0x50 ? 0 : s_f0[filter];
    int32_t f1 = h0 >= 0x50 ? 0 : s_f1[filter];
    // The interpolator needs three samples before the current one, so the last three of the old
    // block move to the front. Samples 0 to 27 of the new block follow from hs[3].
    v->hs[0] = v->hs[28];
    v->hs[1] = v->hs[29];
    v->hs[2] = v->hs[30];
    int32_t p1 = v->prev1, p2 = v->prev2;
    int16_t* out = &v->hs[3];
    for (uint32_t k = 0; k < 14; k++) {
        uint8_t b = blk[2 + k];
        for (uint32_t n = 0; n < 2; n++) {
            // The low nibble of each byte comes first in time.
            int32_t nib = (n == 0) ? (b & 0x0F) : (b >> 4);
            nib = (int32_t)((uint32_t)nib << 28) >> 28;
            // The nibble goes to the top of a 16-bit sample and is then shifted down: 0x9 is -7,
            // and with shift 2 it gives -28672 >> 2 = -7168. The prediction is added with 32 for
            // rounding before the division by 64.
            int32_t s = ((int32_t)((uint32_t)nib << 12) >> shift) + ((f0 * p1 + f1 * p2 + 32) >> 6);
            s = spu_clamp16(s);
            p2 = p1;
            // The clamped value feeds the prediction, and both values are kept in the voice so
            // that prediction runs on across blocks and loop jumps.
            p1 = s;
            *out++ = (int16_t)s;
        }
    }
    v->prev1 = (int16_t)p1;
    v->prev2 = (int16_t)p2;
    v->block_flags = blk[1];
    v->pos = 0;
    v->cur_addr = (a + 16) & 0x7FFFF;
    // Flag 4 makes this block the repeat point, replacing the address set by the guest or at
    // key-on. The register is updated too, so the guest reads back the address in use.
    if (blk[1] & 4) {
        v->repeat_addr = a;
        g_spu.regs[vi * 8 + SPU_V_REPEAT] = (uint16_t)(a / 8);
    }
    // The end bit is latched when the flagged block is loaded, not when it finishes playing.
    // Key-on of the same voice clears it.
    if (blk[1] & 1)
        g_spu.endx_latch |= 1u << vi;
}

// One voice for one frame: fetch, sample, envelope, tap, envelope step,
// pitch. Returns the enveloped sample.
static inline int32_t voice_process(uint32_t vi, SpuVoice* v, uint16_t cnt, const VoiceCall& c,
                                    SpuShadowTapVoice* tap)
{
    if (v->pos > 27)
        fetch_block(vi, v, cnt);
    int32_t raw;
    // Noise replaces only the sample value. Block fetches, end flags, address interrupts and the
    // pitch counter carry on underneath.
    if (c.noise) {
        raw = (int16_t)g_spu.noise_lfsr;
    } else {
        // Bits 4 to 11 of the counter choose one of 256 positions between samples. As i grows,
        // weight moves from the oldest sample s[0] towards the newest s[3].
        uint32_t i = (v->counter >> 4) & 0xFF;
        const int16_t* s = &v->hs[v->pos];  // s[0..3] = samples pos-3..pos
        raw = (spu_gauss_table[255 - i] * s[0] + spu_gauss_table[511 - i] * s[1] +
               spu_gauss_table[256 + i] * s[2] + spu_gauss_table[i] * s[3]) >>
              15;
    }
    int32_t env = v->env_level;
    int32_t out = spu_clamp16((raw * env) >> 15);
    if (tap) {
        // The tap wants one sample behind and two ahead of the position, unlike the interpolator,
        // which only looks back. Neighbours outside the decoded block are replaced by its first or
        // last sample.
        const int16_t* smp = &v->hs[3];
        int32_t p = v->pos;
        tap->taps[0] = smp[p > 0 ? p - 1 : 0];
        tap->taps[1] = smp[p];
        tap->taps[2] = smp[p + 1 > 27 ? 27 : p + 1];
        tap->taps[3] = smp[p + 2 > 27 ? 27 : p + 2];
        tap->phase = (float)v->counter / 4096.0f;
        tap->env = (int16_t)env;
        tap->active = 1;
    }
    adsr_step(v, c);
    // 0x1000 is one whole sample, so a pitch of 0x1800 advances by one and a half samples per
    // frame.
    v->counter += c.pitch;
    while (v->counter >= 0x1000) {
        v->counter -= 0x1000;
        v->pos++;
        // The next block isn't decoded yet, so stepping stops here with pos at 28. Whole steps
        // still in the counter stay there and are spent once the next frame has loaded that block.
        if (v->pos > 27)
            break;
    }
    return out;
}

/* ---- entry points ---- */

int32_t spu_init(void)
{
    std::memset(&g_spu, 0, sizeof g_spu);
    std::memset(s_cd_ring, 0, sizeof s_cd_ring);
    spu_event_reset();
    std::memset(g_spu_voice_sum, 0, sizeof g_spu_voice_sum);
    std::memset(g_spu_voice_out, 0, sizeof g_spu_voice_out);
    std::memset(g_spu_shadow_tap, 0, sizeof g_spu_shadow_tap);
    g_spu_shadow_tap_frame = 0;
    s_shadow_tap_on = 0;
    return spu_shadow_reset();
}

static inline void sweep_reg_written(uint16_t value, SpuSweep* sw)
{
    // A fixed volume is stored doubled as the level, so 0x3FFF becomes 0x7FFE. With bit 15 set the
    // level is left alone, and the sweep starts from the volume last in force.
    if (!(value & 0x8000))
        sw->level = (int16_t)(uint16_t)(value << 1);
    sw->counter = 0;
}

void spu_write(uint32_t address, uint32_t value32)
{
    if (address < 0x1F801C00u || address > 0x1F801DFFu)
        return;
    uint16_t value = (uint16_t)value32;
    audio_trace_event(AUDIO_EV_REG, (int32_t)address, value);
    uint32_t r = (address - 0x1F801C00u) >> 1;
    // Stored before the switch, so the cnt read next is already the new value when SPUCNT itself
    // is written.
    g_spu.regs[r] = value;
    uint16_t cnt = g_spu.regs[SPU_R_SPUCNT];
    if (r < SPU_VOICES * 8) {
        // Each voice has eight 16-bit registers. The two volume slots also serve as the left and
        // right index into the sweep state.
        uint32_t v = r >> 3, slot = r & 7;
        if (slot == SPU_V_VOL_L || slot == SPU_V_VOL_R)
            sweep_reg_written(value, &g_spu.sweep_voice_env[v][slot]);
        else if (slot == SPU_V_REPEAT)
            g_spu.voices[v].repeat_addr = ((uint32_t)value * 8) & 0x7FFF0;
        return;
    }
    switch (r) {
    case SPU_R_MAIN_VOL_L:
    case SPU_R_MAIN_VOL_R:
        sweep_reg_written(value, &g_spu.sweep_main_env[r - SPU_R_MAIN_VOL_L]);
        break;
    case SPU_R_KON_LO:
        g_spu.kon_latch = (g_spu.kon_latch & 0xFFFF0000u) | value;
        // Passes only the half just written, not the combined latch. Otherwise a write to one half
        // would retrigger voices keyed earlier through the other.
        key_on(value);
        break;
    case SPU_R_KON_HI:
        g_spu.kon_latch = (g_spu.kon_latch & 0xFFFFu) | ((uint32_t)value << 16);
        key_on((uint32_t)value << 16);
        break;
    case SPU_R_KOFF_LO:
        g_spu.koff_latch = (g_spu.koff_latch & 0xFFFF0000u) | value;
        key_off(value);
        break;
    case SPU_R_KOFF_HI:
        g_spu.koff_latch = (g_spu.koff_latch & 0xFFFFu) | ((uint32_t)value << 16);
        key_off((uint32_t)value << 16);
        break;
    case SPU_R_REV_BASE:
        // Moves the reverb's current position to the new base at once.
        g_spu.rev_cur = (uint32_t)value * 8;
        break;
    case SPU_R_IRQ_ADDR:
        // The new interrupt address may already match the pending transfer address, so it is
        // tested now instead of at the next transfer.
        if (cnt & 0x40)
            spu_irq_check(g_spu.transfer_addr, 2);
        break;
    case SPU_R_XFER_ADDR:
        g_spu.transfer_addr = ((uint32_t)value * 8) & 0x7FFF8;
        if (cnt & 0x40)
            spu_irq_check(g_spu.transfer_addr, 2);
        break;
    case SPU_R_XFER_FIFO: {
        uint32_t a = g_spu.transfer_addr;
        if (cnt & 0x40)
            spu_irq_check(a, 2);
        if (a + 1 <= 0x7FFFF) {
            g_spu.ram[a] = (uint8_t)value;
            g_spu.ram[a + 1] = (uint8_t)(value >> 8);
        }
        g_spu.transfer_addr = (a + 2) & 0x7FFFF;
        break;
    }
    case SPU_R_SPUCNT:
        // Clearing bit 6 acknowledges the interrupt and lets spu_irq_check raise it again. Writing
        // it as set tests the transfer address straight away.
        if (!(value & 0x40))
            g_spu.irq_flag = 0;
        else
            spu_irq_check(g_spu.transfer_addr, 2);
        break;
    default:
        break;
    }
}

uint32_t spu_read(uint32_t address)
{
    if (address >= 0x1F801E00u && address <= 0x1F801E5Fu) {
        // Current volumes take four bytes per voice, left then right: 0x1F801E06 is voice 1,
        // right.
        uint32_t v = (address - 0x1F801E00u) >> 2;
        uint32_t side = (address >> 1) & 1;
        return (uint16_t)spu_volume_of(g_spu.regs[v * 8 + side], g_spu.sweep_voice_env[v][side]);
    }
    if (address < 0x1F801C00u || address > 0x1F801DFFu)
        return 0;
    uint32_t r = (address - 0x1F801C00u) >> 1;
    uint16_t reg = g_spu.regs[r];
    if (r < SPU_VOICES * 8) {
        uint32_t v = r >> 3, slot = r & 7;
        // A sweeping volume reads as its live level; a fixed one reads back as written.
        if (slot == SPU_V_VOL_L || slot == SPU_V_VOL_R)
            return (reg & 0x8000) ? (uint16_t)g_spu.sweep_voice_env[v][slot].level : reg;
        if (slot == SPU_V_ENV)
            return (uint16_t)g_spu.voices[v].env_level;
        return reg;
    }
    switch (r) {
    case SPU_R_MAIN_VOL_L:
    case SPU_R_MAIN_VOL_R:
        return (reg & 0x8000) ? (uint16_t)g_spu.sweep_main_env[r - SPU_R_MAIN_VOL_L].level : reg;
    case SPU_R_ENDX_LO:
        return g_spu.endx_latch & 0xFFFF;
    case SPU_R_ENDX_HI:
        return (g_spu.endx_latch >> 16) & 0xFF;
    case SPU_R_SPUSTAT: {
        uint16_t cnt = g_spu.regs[SPU_R_SPUCNT];
        // The low six SPUCNT bits are mirrored, and bit 5 appears a second time as bit 7.
        uint32_t st = (cnt & 0x3F) | (((cnt >> 5) & 1) << 7);
        if (g_spu.irq_flag)
            st |= 0x40;
        // Set while capture writes fall in the second half of each 0x400-byte buffer, so the guest
        // can work on the other half.
        if (g_spu.capture_pos & 0x200)
            st |= 0x800;
        return st;
    }
    case SPU_R_CUR_MAIN_L:
    case SPU_R_CUR_MAIN_R: {
        uint32_t side = r - SPU_R_CUR_MAIN_L;
        return (uint16_t)spu_volume_of(g_spu.regs[SPU_R_MAIN_VOL_L + side],
                                       g_spu.sweep_main_env[side]);
    }
    default:
        return reg;
    }
}

// Stores one little-endian word at the transfer address after the interrupt check. A word that
// would cross the end of sound RAM isn't stored, but the address still advances and wraps.
void spu_dma_write(uint32_t word)
{
    uint32_t a = g_spu.transfer_addr;
    spu_irq_check_if_enabled(a, 4);
    if (a + 3 <= 0x7FFFF) {
        g_spu.ram[a] = (uint8_t)word;
        g_spu.ram[a + 1] = (uint8_t)(word >> 8);
        g_spu.ram[a + 2] = (uint8_t)(word >> 16);
        g_spu.ram[a + 3] = (uint8_t)(word >> 24);
    }
    g_spu.transfer_addr = (a + 4) & 0x7FFFF;
}

uint32_t spu_dma_read(void)
{
    uint32_t a = g_spu.transfer_addr;
    spu_irq_check_if_enabled(a, 4);
    uint32_t w = 0;
    if (a + 3 <= 0x7FFFF)
        w = (uint32_t)g_spu.ram[a] | ((uint32_t)g_spu.ram[a + 1] << 8) |
            ((uint32_t)g_spu.ram[a + 2] << 16) | ((uint32_t)g_spu.ram[a + 3] << 24);
    g_spu.transfer_addr = (a + 4) & 0x7FFFF;
    return w;
}

// spu_dma_write and spu_dma_read finish their word before returning, so there is nothing to wait
// for.
int32_t spu_dma_ready(void) { return 1; }

/* ---- CD audio ---- */

void spu_cd_audio_push(const int16_t* frames, int32_t count)
{
    if (!frames || count <= 0)
        return;
    uint32_t n = (uint32_t)count;
    // A push larger than the whole ring keeps only its newest frames; the skipped ones count as
    // overflow.
    if (n > SPU_CD_RING_FRAMES) {
        g_spu.cd_overflow_frames += n - SPU_CD_RING_FRAMES;
        frames += (size_t)(n - SPU_CD_RING_FRAMES) * 2;
        n = SPU_CD_RING_FRAMES;
    }
    uint32_t held = g_spu.cd_frame_count;
    // When space runs out the oldest queued frames give way. Read position and count change
    // together, so the write position stays equal to read plus count, modulo the ring size.
    if (held + n > SPU_CD_RING_FRAMES) {
        uint32_t drop = held + n - SPU_CD_RING_FRAMES;
        g_spu.cd_read_pos = (g_spu.cd_read_pos + drop) % SPU_CD_RING_FRAMES;
        g_spu.cd_overflow_frames += drop;
        held -= drop;
    }
    uint32_t w = g_spu.cd_write_pos;
    // The copy is split in two when it runs over the end of the ring. A frame is two 16-bit
    // samples, hence the factor of 4 bytes.
    uint32_t first = SPU_CD_RING_FRAMES - w;
    if (first > n)
        first = n;
    std::memcpy(&s_cd_ring[(size_t)w * 2], frames, (size_t)first * 4);
    if (n > first)
        std::memcpy(&s_cd_ring[0], frames + (size_t)first * 2, (size_t)(n - first) * 4);
    g_spu.cd_write_pos = (w + n) % SPU_CD_RING_FRAMES;
    g_spu.cd_push_frames += n;
    g_spu.cd_frame_count = held + n;
    audio_trace_pcm(AUDIO_TAP_CD_IN, frames, (int32_t)n);
    audio_trace_event(AUDIO_EV_CD_PUSH, (int32_t)(uint32_t)psx_get_cycle_count(),
                      g_spu.cd_frame_count);
}

void spu_cd_audio_reset(void)
{
    std::memset(s_cd_ring, 0, sizeof s_cd_ring);
    g_spu.cd_read_pos = 0;
    g_spu.cd_write_pos = 0;
    g_spu.cd_frame_count = 0;
    g_spu.cd_push_frames = 0;
    g_spu.cd_overflow_frames = 0;
    g_spu.cd_underflow_frames = 0;
}

/* ---- rendering ---- */

static inline void capture_write(uint32_t offset, int32_t value, uint16_t cnt)
{
    uint32_t a = (g_spu.capture_pos + offset) & 0x7FFFF;
    if (cnt & 0x40)
        spu_irq_check(a, 2);
    g_spu.ram[a] = (uint8_t)value;
    g_spu.ram[a + 1] = (uint8_t)((uint32_t)value >> 8);
}

static inline uint32_t mag16(int32_t v) { return v < 0 ? (uint32_t)(-v) : (uint32_t)v; }

// Renders frames of interleaved stereo into out, which must hold frames * 2 samples. Null output
// or a count of zero or less changes nothing.
void spu_render(int16_t* out, int32_t frames)
{
    if (!out || frames <= 0)
        return;
    const uint16_t cnt = g_spu.regs[SPU_R_SPUCNT];
    const int32_t cd_vol_l = (int16_t)g_spu.regs[SPU_R_CD_VOL_L];
    const int32_t cd_vol_r = (int16_t)g_spu.regs[SPU_R_CD_VOL_R];
    const uint32_t eon =
        (uint32_t)g_spu.regs[SPU_R_EON_LO] | ((uint32_t)g_spu.regs[SPU_R_EON_HI] << 16);
    const uint32_t non =
        (uint32_t)g_spu.regs[SPU_R_NON_LO] | ((uint32_t)g_spu.regs[SPU_R_NON_HI] << 16);
    const bool enabled = (cnt & 0x8000) != 0;
    const int32_t tap_frames = frames < SPU_TAP_MAX_FRAMES ? frames : SPU_TAP_MAX_FRAMES;

    const bool shadow = spu_shadow_enabled();
    s_shadow_tap_on = shadow ? 1 : 0;
    g_spu_shadow_tap_frame = 0;
    // Voices that are off never write their active field, so without this clear they would keep
    // the values of an earlier call.
    if (shadow)
        std::memset(g_spu_shadow_tap, 0, sizeof(SpuShadowTapFrame) * (size_t)tap_frames);
    // Taken once, because a voice can stop during the call but only a register write can start
    // one. When it is false, calls stays unset and must not be read.
    bool any_on = false;
    for (uint32_t v = 0; v < SPU_VOICES; v++)
        any_on |= g_spu.voices[v].on != 0;
    VoiceCall calls[SPU_VOICES];
    if (any_on)
        for (uint32_t v = 0; v < SPU_VOICES; v++)
            voice_call_setup(v, non, eon, &calls[v]);
    const EnvRate main_sweep[2] = {sweep_rate(g_spu.regs[SPU_R_MAIN_VOL_L]),
                                   sweep_rate(g_spu.regs[SPU_R_MAIN_VOL_R])};
    const bool main_sweep_on[2] = {(g_spu.regs[SPU_R_MAIN_VOL_L] & 0x8000) != 0,
                                   (g_spu.regs[SPU_R_MAIN_VOL_R] & 0x8000) != 0};

    uint32_t call_peak = 0;
    for (int32_t f = 0; f < frames; f++) {
        const bool in_tap = f < SPU_TAP_MAX_FRAMES;
        // Read before the main sweep steps, so a change in main volume is heard one frame later.
        // Voice sweeps step first and are heard in the same frame.
        const int32_t main_l =
            spu_volume_of(g_spu.regs[SPU_R_MAIN_VOL_L], g_spu.sweep_main_env[0]);
        const int32_t main_r =
            spu_volume_of(g_spu.regs[SPU_R_MAIN_VOL_R], g_spu.sweep_main_env[1]);
        // With the unit disabled everything holds still: voices, sweeps, CD queue, capture, noise
        // and reverb resume where they stopped.
        if (!enabled) {
            out[2 * f] = 0;
            out[2 * f + 1] = 0;
            if (in_tap) {
                g_spu_voice_out[2 * f] = 0;
                g_spu_voice_out[2 * f + 1] = 0;
                if (shadow) {
                    g_spu_shadow_tap[f].main_l = (int16_t)(main_l >> 1);
                    g_spu_shadow_tap[f].main_r = (int16_t)(main_r >> 1);
                    g_spu_shadow_tap[f].enabled = 0;
                    g_spu_shadow_tap_frame = f + 1;
                }
            }
            continue;
        }
        if (main_sweep_on[0])
            sweep_apply(main_sweep[0], g_spu.regs[SPU_R_MAIN_VOL_L], &g_spu.sweep_main_env[0]);
        if (main_sweep_on[1])
            sweep_apply(main_sweep[1], g_spu.regs[SPU_R_MAIN_VOL_R], &g_spu.sweep_main_env[1]);

        int32_t dry_l = 0, dry_r = 0, rin_l = 0, rin_r = 0;
        int32_t cap1 = 0, cap3 = 0;
        if (any_on) {
            // Each voice's sweeps, sample and volumes touch only that
            // voice, so one pass per voice keeps the frame's order.
            SpuShadowTapFrame* tf = (shadow && in_tap) ? &g_spu_shadow_tap[f] : nullptr;
            for (uint32_t v = 0; v < SPU_VOICES; v++) {
                const VoiceCall& c = calls[v];
                SpuSweep* sw = g_spu.sweep_voice_env[v];
                if (c.sweep_on[0])
                    sweep_apply(c.sweep[0], c.regs[SPU_V_VOL_L], &sw[0]);
                if (c.sweep_on[1])
                    sweep_apply(c.sweep[1], c.regs[SPU_V_VOL_R], &sw[1]);
                SpuVoice* vc = &g_spu.voices[v];
                SpuShadowTapVoice* tv = tf ? &tf->voices[v] : nullptr;
                const int32_t s = vc->on ? voice_process(v, vc, cnt, c, tv) : 0;
                // A silent voice adds nothing to the mix, but the shadow tap still needs its
                // volumes.
                if (s == 0 && !tv)
                    continue;
                const int32_t vol_l = spu_volume_of(c.regs[SPU_V_VOL_L], sw[0]);
                const int32_t vol_r = spu_volume_of(c.regs[SPU_V_VOL_R], sw[1]);
                if (tv) {
                    tv->vol_l = (int16_t)(vol_l >> 1);
                    tv->vol_r = (int16_t)(vol_r >> 1);
                }
                // Voices 1 and 3 are captured after their envelope but before their volume.
                if (v == 1)
                    cap1 = s;
                else if (v == 3)
                    cap3 = s;
                const int32_t tl = (s * vol_l) >> 15, tr = (s * vol_r) >> 15;
                dry_l += tl;
                dry_r += tr;
                if (c.reverb) {
                    rin_l += tl;
                    rin_r += tr;
                }
            }
        }
        if (in_tap) {
            int32_t vl = spu_clamp16(dry_l), vr = spu_clamp16(dry_r);
            g_spu_voice_sum[2 * f] = (int16_t)vl;
            g_spu_voice_sum[2 * f + 1] = (int16_t)vr;
            g_spu_voice_out[2 * f] = (int16_t)spu_clamp16((vl * main_l) >> 15);
            g_spu_voice_out[2 * f + 1] = (int16_t)spu_clamp16((vr * main_r) >> 15);
        }

        // CD audio
        int32_t cd_l = 0, cd_r = 0;
        // Frames leave the queue even when CD mixing is off, so the CD stays in step with playback
        // and still reaches the capture buffers. Bit 0 of SPUCNT adds it to the mix and bit 2 to
        // the reverb input.
        if (g_spu.cd_frame_count > 0) {
            uint32_t rp = g_spu.cd_read_pos;
            cd_l = s_cd_ring[2 * rp];
            cd_r = s_cd_ring[2 * rp + 1];
            g_spu.cd_read_pos = rp + 1 == SPU_CD_RING_FRAMES ? 0 : rp + 1;
            g_spu.cd_frame_count--;
            if (cnt & 1) {
                int32_t tl = (cd_vol_l * cd_l) >> 15, tr = (cd_vol_r * cd_r) >> 15;
                dry_l += tl;
                dry_r += tr;
                if (cnt & 4) {
                    rin_l += tl;
                    rin_r += tr;
                }
            }
        } else if ((cnt & 1) && g_spu.cd_push_frames != 0) {
            g_spu.cd_underflow_frames++;
        }

        // Capture buffers
        capture_write(0x000, cd_l, cnt);
        capture_write(0x400, cd_r, cnt);
        capture_write(0x800, cap1, cnt);
        capture_write(0xC00, cap3, cnt);
        g_spu.capture_pos = (g_spu.capture_pos + 2) & 0x3FF;

        // Noise
        g_spu.noise_timer -= (int32_t)((cnt >> 8) & 3) + 4;
        if (g_spu.noise_timer < 0) {
            uint32_t o = g_spu.noise_lfsr;
            uint32_t fb = ((o >> 15) ^ (o >> 12) ^ (o >> 11) ^ (o >> 10)) & 1;
            // The inverted feedback bit lets the register leave zero, the value spu_init gives it:
            // 0 becomes 1, then 3.
            g_spu.noise_lfsr = (uint16_t)((o << 1) | (~fb & 1));
            int32_t add = 0x20000 >> ((cnt >> 10) & 0xF);
            g_spu.noise_timer += add;
            // At the largest shift the reload is only 4 while a frame can take 7: from 0 the timer
            // goes to -7, then -3, and needs the second reload to reach 1.
            if (g_spu.noise_timer < 0)
                g_spu.noise_timer += add;
        }

        // Reverb at half rate
        int32_t rl, rr;
        // The reverb steps on every second frame with the average of two inputs. If its output
        // goes from 100 to 200, the stepping frame plays 150 and the next plays 200. The phase
        // lives in g_spu, so an odd frame count carries over to the next call.
        if (g_spu.rev_phase == 0) {
            g_spu.rev_in_hold_l = rin_l;
            g_spu.rev_in_hold_r = rin_r;
            g_spu.rev_phase = 1;
            rl = g_spu.rev_out_l;
            rr = g_spu.rev_out_r;
        } else {
            int32_t il = spu_clamp16((rin_l + g_spu.rev_in_hold_l) >> 1);
            int32_t ir = spu_clamp16((rin_r + g_spu.rev_in_hold_r) >> 1);
            int32_t ol = g_spu.rev_out_l, orr = g_spu.rev_out_r;
            reverb_step(il, ir, (cnt >> 7) & 1);
            rl = (ol + g_spu.rev_out_l) >> 1;
            rr = (orr + g_spu.rev_out_r) >> 1;
            g_spu.rev_phase = 0;
        }

        int32_t ol = (spu_clamp16(dry_l + rl) * main_l) >> 15;
        int32_t orr = (spu_clamp16(dry_r + rr) * main_r) >> 15;
        // Only the upper side needs a limit: -0x8000 times -0x8000 gives 0x8000, one too many,
        // while no product falls below -0x8000.
        if (ol > 0x7FFF)
            ol = 0x7FFF;
        if (orr > 0x7FFF)
            orr = 0x7FFF;
        out[2 * f] = (int16_t)ol;
        out[2 * f + 1] = (int16_t)orr;

        uint32_t m = mag16(ol);
        uint32_t mr = mag16(orr);
        if (mr > m)
            m = mr;
        if (m != 0) {
            g_spu.nonzero_frames++;
            if (m > call_peak)
                call_peak = m;
        }
        if (shadow && in_tap) {
            g_spu_shadow_tap[f].main_l = (int16_t)(main_l >> 1);
            g_spu_shadow_tap[f].main_r = (int16_t)(main_r >> 1);
            g_spu_shadow_tap[f].enabled = 1;
            g_spu_shadow_tap_frame = f + 1;
        }
    }

    if (enabled) {
        // With no voice on and no shadow the sums are known to be zero, so silence is traced
        // instead. Either way the trace receives exactly as many frames as were rendered.
        if (any_on || shadow) {
            audio_trace_pcm(AUDIO_TAP_VOICE_MIX, g_spu_voice_sum, tap_frames);
            // Frames past the tap limit have no stored sum and are traced as silence. The chunk of
            // 256 must not exceed SPU_TAP_MAX_FRAMES, the length of s_silence.
            for (int32_t f = tap_frames; f < frames; f += 256) {
                int32_t n = frames - f < 256 ? frames - f : 256;
                audio_trace_pcm(AUDIO_TAP_VOICE_MIX, s_silence, n);
            }
        } else {
            for (int32_t f = 0; f < frames; f += SPU_TAP_MAX_FRAMES) {
                int32_t n = frames - f < SPU_TAP_MAX_FRAMES ? frames - f : SPU_TAP_MAX_FRAMES;
                audio_trace_pcm(AUDIO_TAP_VOICE_MIX, s_silence, n);
            }
        }
    }
    g_spu.render_frames += (uint64_t)frames;
    g_spu.last_peak = call_peak;
    if (call_peak > g_spu.peak)
        g_spu.peak = call_peak;
    // Must follow the loop that fills the shadow tap. The output trace comes after it and so
    // records the buffer as the caller receives it.
    spu_shadow_process(out, frames);
    audio_trace_pcm(AUDIO_TAP_SPU_OUT, out, frames);
}

/* ---- accessors ---- */

const uint8_t* spu_get_ram(void) { return g_spu.ram; }
// Writes through this pointer skip the interrupt check and leave the transfer address alone.
uint8_t* spu_get_ram_ptr(void) { return g_spu.ram; }
uint32_t spu_get_ram_bytes(void) { return SPU_RAM_BYTES; }

// Copies without side effects on the unit and stops at the end of sound RAM instead of wrapping:
// 32 bytes asked for at 0x7FFF0 return 16.
uint32_t spu_ram_peek(uint32_t pos, void* dst, uint32_t len)
{
    if (!dst || pos > 0x7FFFF)
        return 0;
    uint32_t n = SPU_RAM_BYTES - pos;
    if (len < n)
        n = len;
    std::memcpy(dst, &g_spu.ram[pos], n);
    return n;
}

const SpuShadowTapFrame* spu_shadow_tap_buffer(void) { return g_spu_shadow_tap; }
// Number of valid frames at the start of spu_shadow_tap_buffer, taken from the last render call;
// zero if the shadow was off for it.
int32_t spu_shadow_tap_count(void) { return s_shadow_tap_on ? g_spu_shadow_tap_frame : 0; }
