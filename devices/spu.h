/* SPU sound processor: registers, 24 ADPCM voices, envelopes, noise, CD
 * audio input, capture, reverb, snapshot and inspection. Output is signed
 * 16-bit stereo at 44100 Hz, one frame per 768 guest cycles. */
#ifndef KESTROVAN_DEVICES_SPU_H
#define KESTROVAN_DEVICES_SPU_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define SPU_RAM_BYTES 0x80000u
#define SPU_VOICES 24
#define SPU_CD_RING_FRAMES 352800u
#define SPU_EVENT_RING 1048576u
#define SPU_TAP_MAX_FRAMES 2048
#define SPU_SNAPSHOT_BYTES 3120

/* The SPU's global registers; the control register comes first (bit 6 is
 * the SPU interrupt enable). `ctrl` is the older name of `spucnt`. */
typedef struct SpuGlobalState {
    union {
        uint16_t spucnt;
        uint16_t ctrl;
    };
    uint16_t main_vol_l_reg;
    uint16_t main_vol_r_reg;
    uint32_t kon;
    uint32_t koff;
    uint32_t pmon;
    uint32_t non;
    uint32_t eon;
    uint32_t endx;
    uint32_t active_mask;
    uint8_t irq_flag;
    uint8_t reverb_enable;
    uint32_t irq_addr;
    uint32_t reverb_base;
    uint32_t rev_cur;
    uint32_t capture_pos;
    uint16_t noise_lfsr;
    uint32_t vol_sweep_l;
    uint32_t vol_sweep_r;
    uint32_t main_sweep;
} SpuGlobalState;

enum {
    SPU_EVENT_KEY_ON = 1,
    SPU_EVENT_KEY_OFF = 2,
    SPU_EVENT_END = 3,
    SPU_EVENT_LOOP = 4,
    SPU_EVENT_IRQ = 5
};

typedef struct SpuEvent {
    uint64_t seq;
    uint32_t frame;
    uint8_t kind;
    uint8_t voice;
    uint16_t pitch;
    uint32_t value;
    uint32_t adsr;
    uint16_t vol_l;
    uint16_t vol_r;
} SpuEvent;

typedef struct SpuShadowTapVoice {
    int16_t taps[4];
    float phase;
    int16_t env;
    int16_t vol_l;
    int16_t vol_r;
    uint8_t active;
} SpuShadowTapVoice;

typedef struct SpuShadowTapFrame {
    SpuShadowTapVoice voices[SPU_VOICES];
    int16_t main_l;
    int16_t main_r;
    int32_t enabled;
} SpuShadowTapFrame;

typedef struct SpuPartDigests {
    uint32_t regs;
    uint32_t voices;
    uint32_t rest;
} SpuPartDigests;

typedef struct SpuDebugInfo {
    uint16_t spucnt;
    uint32_t active_mask;
    int16_t main_vol_l;
    int16_t main_vol_r;
    int16_t cd_vol_l;
    int16_t cd_vol_r;
    uint32_t key_on_count;
    uint64_t render_frames;
    uint64_t nonzero_frames;
    uint32_t last_peak;
    uint32_t peak;
    uint32_t cd_frame_count;
    uint64_t cd_push_frames;
    uint64_t cd_overflow_frames;
    uint64_t cd_underflow_frames;
} SpuDebugInfo;

typedef struct SpuVoiceState {
    int32_t on;
    uint16_t regs[7];
    uint32_t cur_addr;
    uint32_t repeat_addr;
    uint8_t block_flags;
    uint8_t pos;
    uint16_t counter;
    uint16_t env_level;
    uint8_t env_phase;
    int16_t cur_vol_l;
    int16_t cur_vol_r;
} SpuVoiceState;

/* The console's 512-entry interpolation table. */
extern const int16_t spu_gauss_table[512];

/* ---- sound processor ---- */
int32_t spu_init(void);
uint32_t spu_read(uint32_t address);
void spu_write(uint32_t address, uint32_t value);
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read(void);
int32_t spu_dma_ready(void);
void spu_render(int16_t* out, int32_t frames);
void spu_cd_audio_push(const int16_t* frames, int32_t count);
void spu_cd_audio_reset(void);
const uint8_t* spu_get_ram(void);
uint8_t* spu_get_ram_ptr(void);
uint32_t spu_get_ram_bytes(void);
uint32_t spu_ram_peek(uint32_t pos, void* dst, uint32_t len);
/* The voice-event ring and the audio traces' PCM taps and event ring
 * record only once switched on (by the debug server, their reader): until
 * then they hold no memory and read as empty, while the tap counters go
 * on. Kept on for the process; 0 when a ring could not be had, which is
 * said on standard error. */
int32_t spu_traces_switch_on(void);
uint64_t spu_event_total(void);
uint32_t spu_event_get(SpuEvent* out, uint32_t count);
void spu_event_reset(void);
const SpuShadowTapFrame* spu_shadow_tap_buffer(void);
int32_t spu_shadow_tap_count(void);

/* ---- reverb ---- */
void reverb_step(int32_t in_l, int32_t in_r, int32_t write_enable);
/* Work-area access relative to the position register at byte offset reg
 * (from 0x1F801C00). */
int16_t rev_read(uint32_t reg, int32_t byte_offset);
void rev_write(uint32_t reg, int32_t byte_offset, int32_t value);

/* ---- snapshot, digests, inspection ---- */
/* The writer returns the bytes it wrote, 0 when it could not write them all. */
int32_t spu_snapshot_bytes(void);
int32_t spu_snapshot_write(uint8_t* dst);
int32_t spu_snapshot_read(const uint8_t* src, int32_t size);
void spu_snapshot_part_digests(SpuPartDigests* out);
void spu_debug_info(SpuDebugInfo* out);
void spu_get_global_state(SpuGlobalState* out);
SpuVoiceState* spu_get_voice_state(uint32_t voice, SpuVoiceState* out);

PSX_EXTERN_C_END

#include "devices/spu_shadow.h"

#endif
