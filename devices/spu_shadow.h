/* The SPU's float shadow mixer with its verifier, and the audio traces
 * (PCM taps, audio events, WAV dumps). */
#ifndef KESTROVAN_DEVICES_SPU_SHADOW_H
#define KESTROVAN_DEVICES_SPU_SHADOW_H

#include "machine/psx_abi.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Gives C and C++ callers one interface to the shadow mixer and the audio traces.
   shadow_verifier_judge works only on the ShadowVerifier it is handed, so a caller can run its own
   after shadow_verifier_init. The spu_shadow calls share a single one inside the mixer, which
   spu_shadow_reset sets up before spu_shadow_process may use it. */
PSX_EXTERN_C_BEGIN

#define SHADOW_HIST_POINTS 1024
#define SHADOW_REASON_BYTES 160

typedef struct SpuShadowInfo {
    uint32_t enabled;
    uint32_t active;
    uint64_t degrades;
    float last_corr;
    float last_ratio;
    float gain;
    /* Text of the latest degrade; empty after a reset until one happens. */
    char reason[SHADOW_REASON_BYTES];
} SpuShadowInfo;

typedef struct ShadowVerifier {
    /* Smoothed levels in the order integer left, integer right, shadow left, shadow right. */
    float env[4];
    float canon_hist[SHADOW_HIST_POINTS][2];
    float shadow_hist[SHADOW_HIST_POINTS][2];
    /* Next history slot to fill; reaching SHADOW_HIST_POINTS triggers the analysis and sets it
       back to 0. */
    uint32_t hist_count;
    uint32_t decim;
    /* Counts only while active and stays at 0 to 2 between calls, as the third strike degrades and
       clears it. */
    uint32_t strikes;
    float gain;
    uint8_t calibrated;
    /* The latest off-level ratios, written at ratio_count % 3; ratio_count stops at 6. */
    float ratios[3];
    uint32_t ratio_count;
    uint8_t active;
    /* Consecutive passes required to become active, from 1 up to 16. */
    uint32_t need;
    uint32_t passes;
    uint64_t degrades;
    char reason[SHADOW_REASON_BYTES];
    float last_corr;
    float last_ratio;
} ShadowVerifier;

void spu_shadow_set_enabled(int32_t enabled);
bool spu_shadow_enabled(void);
int32_t spu_shadow_reset(void);
void spu_shadow_process(int16_t* out, int32_t frames);
void spu_shadow_get_info(SpuShadowInfo* out);
void shadow_verifier_init(ShadowVerifier* v);
void shadow_verifier_judge(ShadowVerifier* v, float canon_l, float canon_r, float shadow_l,
                           float shadow_r);

/* ---- audio traces ---- */
#define AUDIO_TRACE_TAPS 4
#define AUDIO_TRACE_TAP_FRAMES 4194304u
#define AUDIO_TRACE_EVENTS 524288u

enum {
    /* Tap numbers run from 0 to AUDIO_TRACE_TAPS - 1, so a new tap needs that count raised along
       with the per-tap arrays it sizes. */
    AUDIO_TAP_SPU_OUT = 0,
    AUDIO_TAP_CD_IN = 1,
    AUDIO_TAP_HOST = 2,
    AUDIO_TAP_VOICE_MIX = 3
};

enum {
    AUDIO_EV_REG = 1,
    AUDIO_EV_RENDER = 2,
    AUDIO_EV_SKIP = 3,
    AUDIO_EV_UNDERRUN = 4,
    AUDIO_EV_MUTE = 5,
    AUDIO_EV_UNMUTE = 6,
    AUDIO_EV_CD_PUSH = 7,
    AUDIO_EV_DMA = 8,
    AUDIO_EV_XA_ZERO = 9,
    AUDIO_EV_SINK_DROP = 10,
    AUDIO_EV_DMA_READ = 11
};

typedef struct AudioTraceEvent {
    uint64_t seq;
    uint64_t smp;
    uint32_t frame;
    uint16_t kind;
    /* Fills the gap after kind, so a record takes 32 bytes without hidden padding. */
    uint16_t zero;
    uint32_t a;
    uint32_t b;
} AudioTraceEvent;

typedef struct AudioTraceStats {
    uint64_t written[AUDIO_TRACE_TAPS];
    uint64_t nonzero[AUDIO_TRACE_TAPS];
    uint64_t loud[AUDIO_TRACE_TAPS];
    int32_t peak[AUDIO_TRACE_TAPS];
    uint64_t pump_calls;
    uint64_t pump_skips;
    uint64_t underruns;
    uint32_t queue_hiwater;
    uint32_t queue_lowater;
    uint64_t mutes;
    uint64_t unmutes;
    uint64_t events_total;
} AudioTraceStats;

void audio_trace_init(void);
/* Takes the taps' and the event ring's memory (see spu_traces_switch_on). */
int32_t audio_trace_switch_on(void);
void audio_trace_set_tap_rate(uint32_t tap, int32_t rate);
int32_t audio_trace_tap_rate(uint32_t tap);
void audio_trace_note_frame(int32_t frame);
void audio_trace_pcm(uint32_t tap, const int16_t* frames, int32_t count);
void audio_trace_event(uint32_t kind, int32_t value, uint32_t address);
void audio_trace_get_stats(AudioTraceStats* out);
uint64_t audio_trace_tap_total(uint32_t tap);
uint64_t audio_trace_events_total(void);
uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t count);
int64_t audio_trace_dump_wav(uint32_t tap, const char* path, int64_t start, uint64_t max_frames);

PSX_EXTERN_C_END

#endif
