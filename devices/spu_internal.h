// State shared by the SPU's source files (core, reverb, snapshot, shadow).
// C++ only; the public interface is devices/spu.h.
#ifndef KESTROVAN_DEVICES_SPU_INTERNAL_H
#define KESTROVAN_DEVICES_SPU_INTERNAL_H

#include "devices/spu.h"

// Register indices (halfword offsets from 0x1F801C00).
enum : uint32_t {
    SPU_R_MAIN_VOL_L = 0x180 / 2,
    SPU_R_MAIN_VOL_R = 0x182 / 2,
    SPU_R_REV_VOL_L = 0x184 / 2,
    SPU_R_REV_VOL_R = 0x186 / 2,
    SPU_R_KON_LO = 0x188 / 2,
    SPU_R_KON_HI = 0x18A / 2,
    SPU_R_KOFF_LO = 0x18C / 2,
    SPU_R_KOFF_HI = 0x18E / 2,
    SPU_R_PMON_LO = 0x190 / 2,
    SPU_R_PMON_HI = 0x192 / 2,
    SPU_R_NON_LO = 0x194 / 2,
    SPU_R_NON_HI = 0x196 / 2,
    SPU_R_EON_LO = 0x198 / 2,
    SPU_R_EON_HI = 0x19A / 2,
    SPU_R_ENDX_LO = 0x19C / 2,
    SPU_R_ENDX_HI = 0x19E / 2,
    SPU_R_REV_BASE = 0x1A2 / 2,
    SPU_R_IRQ_ADDR = 0x1A4 / 2,
    SPU_R_XFER_ADDR = 0x1A6 / 2,
    SPU_R_XFER_FIFO = 0x1A8 / 2,
    SPU_R_SPUCNT = 0x1AA / 2,
    SPU_R_SPUSTAT = 0x1AE / 2,
    SPU_R_CD_VOL_L = 0x1B0 / 2,
    SPU_R_CD_VOL_R = 0x1B2 / 2,
    SPU_R_CUR_MAIN_L = 0x1B8 / 2,
    SPU_R_CUR_MAIN_R = 0x1BA / 2,
};

// Per-voice register slots (halfword index within the voice's 8).
enum : uint32_t {
    SPU_V_VOL_L = 0,
    SPU_V_VOL_R = 1,
    SPU_V_PITCH = 2,
    SPU_V_START = 3,
    SPU_V_ADSR_LO = 4,
    SPU_V_ADSR_HI = 5,
    SPU_V_ENV = 6,
    SPU_V_REPEAT = 7,
};

struct SpuVoice {
    int32_t on;
    uint32_t cur_addr;
    uint32_t repeat_addr;
    // history (samples 25..27 of the previous block) followed by the 28
    // samples of the current block, so interpolation reads s[pos-3..pos]
    // without a branch: history = hs[0..2], samples = hs[3..30].
    int16_t hs[31];
    int32_t pos;
    uint32_t counter;
    int16_t prev1;
    int16_t prev2;
    uint8_t block_flags;
    int16_t env_level;
    int32_t env_counter;
    uint8_t env_phase;
};

struct SpuSweep {
    int16_t level;
    int32_t counter;
};

struct SpuCore {
    uint8_t ram[SPU_RAM_BYTES];
    uint16_t regs[256];
    SpuVoice voices[SPU_VOICES];
    SpuSweep sweep_main_env[2];
    SpuSweep sweep_voice_env[SPU_VOICES][2];
    uint32_t transfer_addr;
    uint32_t kon_latch;
    uint32_t koff_latch;
    uint32_t endx_latch;
    uint8_t irq_flag;
    uint16_t noise_lfsr;
    int32_t noise_timer;
    uint32_t capture_pos;
    uint32_t rev_cur;
    uint8_t rev_phase;
    int32_t rev_in_hold_l;
    int32_t rev_in_hold_r;
    int32_t rev_out_l;
    int32_t rev_out_r;
    uint32_t key_on_count;
    uint64_t render_frames;
    uint64_t nonzero_frames;
    uint32_t last_peak;
    uint32_t peak;
    uint32_t cd_read_pos;
    uint32_t cd_write_pos;
    uint32_t cd_frame_count;
    uint64_t cd_push_frames;
    uint64_t cd_overflow_frames;
    uint64_t cd_underflow_frames;
};

extern SpuCore g_spu;

// The dry voice mix of the last render call (first 2048 frames): before the
// main volume (what tap 3 records) and after it (what the shadow stands in
// for in the output).
extern int16_t g_spu_voice_sum[SPU_TAP_MAX_FRAMES * 2];
extern int16_t g_spu_voice_out[SPU_TAP_MAX_FRAMES * 2];
extern SpuShadowTapFrame g_spu_shadow_tap[SPU_TAP_MAX_FRAMES];
extern int32_t g_spu_shadow_tap_frame;

// The newest min(count, total, ring) entries of a ring holding `total`
// records ever written: returns how many, and the sequence of the oldest.
static inline uint32_t spu_ring_window(uint64_t total, uint32_t count, uint64_t ring,
                                       uint64_t* first)
{
    uint64_t n = count;
    if (n > total)
        n = total;
    if (n > ring)
        n = ring;
    *first = total - n;
    return (uint32_t)n;
}

static inline int32_t spu_clamp16(int32_t v)
{
    return v < -0x8000 ? -0x8000 : (v > 0x7FFF ? 0x7FFF : v);
}

// Address-match interrupt check of len bytes at byte address a; the caller
// has already tested SPUCNT bit 6.
void spu_irq_check(uint32_t a, uint32_t len);

static inline void spu_irq_check_if_enabled(uint32_t a, uint32_t len)
{
    if (g_spu.regs[SPU_R_SPUCNT] & 0x40)
        spu_irq_check(a, len);
}

// The volume a voice or main volume register gives: the sweep level in
// sweep mode, else the register value doubled as a signed 16-bit volume.
static inline int16_t spu_volume_of(uint16_t reg, const SpuSweep& sweep)
{
    return (reg & 0x8000) ? sweep.level : (int16_t)(uint16_t)(reg << 1);
}

#endif
