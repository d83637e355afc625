/* Host audio output: the resampling buffer between the SPU's 44100 Hz
 * frames and the device, the audio pump that renders the SPU in step with
 * guest time, and the thin wrappers over the one audio stream. */
#ifndef KESTROVAN_DEVICES_AUDIO_OUT_H
#define KESTROVAN_DEVICES_AUDIO_OUT_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define AUDIO_PUMP_MAX_FRAMES 2048
#define AUDIO_CYCLES_PER_FRAME 768u
#define AUDIO_FADE_FRAMES 1764

typedef struct RabConfig {
    int32_t channels;
    double in_rate;
    double out_rate;
    int32_t taps;
    int32_t phases;
    double target_ms;
    double capacity_ms;
    double kp;
    double ki;
    double max_adjust;
    double tau_ms;
    double slew_pct_per_s;
    double deadband_ms;
} RabConfig;

/* The statistics at the end are also read on other threads than the one
 * that writes them; the implementation accesses them atomically. */
typedef struct RabState {
    RabConfig cfg;
    int32_t half_taps;
    float* filter;
    float* ring;
    int64_t ring_frames;
    uint64_t write_pos;
    double read_pos;
    double step;
    double err_filt;
    double adjust;
    double integral;
    double fade;
    int32_t primed;
    float last_l;
    float last_r;
    uint64_t pushed;
    uint64_t pulled;
    uint64_t underruns;
    uint64_t overflow_drops;
    double fill_ms;
    double adjust_out;
} RabState;

typedef struct RabStats {
    uint64_t pushed;
    uint64_t pulled;
    uint64_t underruns;
    uint64_t overflow_drops;
    double fill_ms;
    double adjust;
} RabStats;

void rab_config_defaults(RabConfig* cfg);
/* 0 ok; 1 null argument; 2 channels; 3 taps; 4 phases; 5 rate; 6 filter
 * allocation; 7 ring allocation. */
int32_t rab_init(RabState* state, const RabConfig* cfg);
void rab_free(RabState* state);
double rab_fill_ms(const RabState* state);
void rab_push(RabState* state, const int16_t* frames, int32_t count);
int32_t rab_pull(RabState* state, int16_t* out, int32_t count);
void rab_get_stats(const RabState* state, RabStats* out);

/* ---- the stream wrappers ---- */
typedef void (*PsxAudioCallback)(void* userdata, uint8_t* buffer, int32_t len);

typedef struct PsxAudioSpec {
    int32_t freq;
    int32_t format;
    uint8_t channels;
    uint16_t samples;
    PsxAudioCallback callback;
    void* userdata;
} PsxAudioSpec;

uint32_t psx_sdl_audio_open(const PsxAudioSpec* spec, PsxAudioSpec* obtained);
int32_t psx_sdl_audio_resume(uint32_t device);
void psx_sdl_audio_close(uint32_t device);
void psx_sdl_audio_clear(void);
uint32_t psx_sdl_audio_queued_size(uint32_t device);
int32_t psx_sdl_audio_queue(uint32_t device, const void* data, uint32_t bytes);
void psx_sdl_audio_lock(uint32_t device);
void psx_sdl_audio_unlock(uint32_t device);

/* ---- the pump ---- */
extern int16_t sdl_audio_buf[AUDIO_PUMP_MAX_FRAMES * 2];
extern uint32_t sdl_audio_device;
extern int32_t sdl_audio_fadein_left;
extern int32_t s_audio_gate;
extern int32_t g_audio_cycle_resync;
extern int32_t g_audio_unmute_resync;
extern uint64_t g_turbo_audio_sink_frames;
extern uint64_t g_legacy_underruns;
extern int32_t g_audio_host_rate;
extern RabState s_drc;
extern int32_t s_drc_ready;

/* Start of the host's audio output (before the stream opens and the first
 * pump): the pump's clock, gate, fade and counters at their start values,
 * the legacy switch read again on first use. */
void audio_out_init(void);
void sdl_audio_pump(bool sink);
void sdl_audio_pump_midframe(void);
void sdl_drc_callback(void* userdata, uint8_t* buffer, int32_t len);
bool audio_legacy_mode(void);
int32_t psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns,
                            uint64_t* overflows, double* adjust, int32_t* legacy,
                            int32_t* host_rate);

PSX_EXTERN_C_END

#endif
