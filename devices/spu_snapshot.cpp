// The SPU's snapshot section, its part digests and the inspection records.
#include <cstring>

#include "devices/spu.h"
#include "devices/spu_internal.h"
#include "machine/checksum.h"
#include "states/pst_stream.h"

// Saves the SPU's registers, voices and running state as a byte section of fixed size, loads it
// back, and fills inspection records from the same g_spu. write_section and spu_snapshot_read walk
// the fields in the same order, with nothing in the stream to name them, so a change to one has to
// be matched in the other and in the offsets of spu_snapshot_part_digests. Loading decodes into a
// scratch core, checks it field by field, and copies to g_spu only at the end. The inspection
// calls read g_spu without changing it.
static int pst_r_i16(PstStream* s, int16_t* v)
{
    uint16_t u;
    if (!pst_read_u16(s, &u))
        return 0;
    *v = (int16_t)u;
    return 1;
}

static int pst_r_i32(PstStream* s, int32_t* v)
{
    uint32_t u;
    if (!pst_read_u32(s, &u))
        return 0;
    *v = (int32_t)u;
    return 1;
}

/* ---- section layout ---- */

static void write_sweep(PstStream* s, const SpuSweep& sw)
{
    // Six bytes per sweep. Signed values travel as their unsigned bit patterns, which pst_r_i16
    // and pst_r_i32 turn back.
    pst_write_u16(s, (uint16_t)sw.level);
    pst_write_u32(s, (uint32_t)sw.counter);
}

static void write_section(PstStream* s)
{
    for (uint32_t i = 0; i < 256; i++)
        pst_write_u16(s, g_spu.regs[i]);
    // Each voice takes 106 bytes, 94 of its own and two sweeps of 6. With 24 voices that is 2544,
    // so this part ends at 512 + 2544 = 3056.
    for (uint32_t v = 0; v < SPU_VOICES; v++) {
        const SpuVoice& vc = g_spu.voices[v];
        pst_write_u32(s, (uint32_t)vc.on);
        pst_write_u32(s, vc.cur_addr);
        pst_write_u32(s, vc.repeat_addr);
        // The 28 samples of the current block start at hs[3] and go out first; the three entries
        // ahead of them in the array follow. read_voice depends on this order.
        for (uint32_t k = 0; k < 28; k++)
            pst_write_u16(s, (uint16_t)vc.hs[3 + k]);
        for (uint32_t k = 0; k < 3; k++)
            pst_write_u16(s, (uint16_t)vc.hs[k]);
        pst_write_u32(s, (uint32_t)vc.pos);
        pst_write_u32(s, vc.counter);
        pst_write_u16(s, (uint16_t)vc.prev1);
        pst_write_u16(s, (uint16_t)vc.prev2);
        pst_write_u8(s, vc.block_flags);
        pst_write_u16(s, (uint16_t)vc.env_level);
        pst_write_u32(s, (uint32_t)vc.env_counter);
        pst_write_u8(s, vc.env_phase);
        write_sweep(s, g_spu.sweep_voice_env[v][0]);
        write_sweep(s, g_spu.sweep_voice_env[v][1]);
    }
    pst_write_u32(s, g_spu.transfer_addr);
    pst_write_u32(s, g_spu.key_on_count);
    pst_write_u32(s, g_spu.endx_latch);
    pst_write_u32(s, g_spu.kon_latch);
    pst_write_u32(s, g_spu.koff_latch);
    pst_write_u8(s, g_spu.irq_flag);
    pst_write_u16(s, g_spu.noise_lfsr);
    pst_write_u32(s, (uint32_t)g_spu.noise_timer);
    pst_write_u32(s, g_spu.rev_cur);
    pst_write_u8(s, g_spu.rev_phase);
    pst_write_u32(s, (uint32_t)g_spu.rev_in_hold_l);
    pst_write_u32(s, (uint32_t)g_spu.rev_in_hold_r);
    pst_write_u32(s, (uint32_t)g_spu.rev_out_l);
    pst_write_u32(s, (uint32_t)g_spu.rev_out_r);
    pst_write_u32(s, g_spu.capture_pos);
    write_sweep(s, g_spu.sweep_main_env[0]);
    write_sweep(s, g_spu.sweep_main_env[1]);
}

int32_t spu_snapshot_bytes(void) { return SPU_SNAPSHOT_BYTES; }

int32_t spu_snapshot_write(uint8_t* dst)
{
    if (!dst)
        return 0;
    // The stream ends at exactly SPU_SNAPSHOT_BYTES, so dst must have room for that many.
    PstStream s = {dst, dst + SPU_SNAPSHOT_BYTES, 0};
    write_section(&s);
    // Each field write that did not fit left size short.
    return s.size == SPU_SNAPSHOT_BYTES ? (int32_t)s.size : 0;
}

/* ---- reading, with every field checked against what the SPU can reach:
 * a state file is outside input, and a voice position or an address out of
 * range would make the mixer read outside its buffers. ---- */

// Envelope and sweep counters are reset once bit 15 would be set.
static bool counter_ok(int32_t c) { return c >= 0 && c <= 0x7FFF; }
// Block addresses are always whole 16-byte blocks inside sound RAM.
static bool block_addr_ok(uint32_t a) { return a <= 0x7FFF0 && (a & 15) == 0; }

static int read_sweep(PstStream* s, SpuSweep* sw)
{
    // The level may be any 16-bit value; only the counter has a range to keep.
    return pst_r_i16(s, &sw->level) && pst_r_i32(s, &sw->counter) && counter_ok(sw->counter);
}

static int read_voice(PstStream* s, SpuVoice* vc, SpuSweep sw[2])
{
    // Fields are stored as they are read and the first bad one stops the voice, so a return of 0
    // leaves vc and sw half written. The caller has to pass scratch storage, not the live voice.
    int32_t on;
    if (!pst_r_i32(s, &on) || (on != 0 && on != 1))
        return 0;
    vc->on = on;
    if (!pst_read_u32(s, &vc->cur_addr) || !block_addr_ok(vc->cur_addr))
        return 0;
    if (!pst_read_u32(s, &vc->repeat_addr) || !block_addr_ok(vc->repeat_addr))
        return 0;
    for (uint32_t k = 0; k < 28; k++)
        if (!pst_r_i16(s, &vc->hs[3 + k]))
            return 0;
    for (uint32_t k = 0; k < 3; k++)
        if (!pst_r_i16(s, &vc->hs[k]))
            return 0;
    // 0..27 index the current block; 28 means the next block is due.
    if (!pst_r_i32(s, &vc->pos) || vc->pos < 0 || vc->pos > 28)
        return 0;
    // The pitch step leaves at most a pitch's worth above one sample when
    // a block runs out; anything past 16 bits was never produced.
    if (!pst_read_u32(s, &vc->counter) || vc->counter > 0xFFFF)
        return 0;
    if (!pst_r_i16(s, &vc->prev1) || !pst_r_i16(s, &vc->prev2))
        return 0;
    if (!pst_read_u8(s, &vc->block_flags))
        return 0;
    // The level runs from 0 to 0x7FFF, so a set sign bit is refused.
    if (!pst_r_i16(s, &vc->env_level) || vc->env_level < 0)
        return 0;
    if (!pst_r_i32(s, &vc->env_counter) || !counter_ok(vc->env_counter))
        return 0;
    if (!pst_read_u8(s, &vc->env_phase) || vc->env_phase > 3)
        return 0;
    return read_sweep(s, &sw[0]) && read_sweep(s, &sw[1]);
}

// Largest magnitude of a held reverb input: 24 voice terms plus CD audio,
// each at most 0x8000.
static const int32_t kRevInLimit = 25 * 0x8000;

int32_t spu_snapshot_read(const uint8_t* src, int32_t size)
{
    // Only the exact size is accepted; there is no shorter or longer form of the section.
    if (!src || size != SPU_SNAPSHOT_BYTES)
        return 0;
    // Decode into a scratch copy so a refused section changes nothing.
    static SpuCore t;
    PstStream s = {(uint8_t*)src, (uint8_t*)src + size, 0};
    for (uint32_t i = 0; i < 256; i++)
        if (!pst_read_u16(&s, &t.regs[i]))
            return 0;
    for (uint32_t v = 0; v < SPU_VOICES; v++) {
        // The scratch core is static and keeps what an earlier call left. The whole voice array is
        // copied to g_spu below, so voice fields that the stream does not carry must be zero here
        // rather than stale.
        std::memset(&t.voices[v], 0, sizeof t.voices[v]);
        if (!read_voice(&s, &t.voices[v], t.sweep_voice_env[v]))
            return 0;
    }
    uint8_t u8;
    // The chain reads in stream order and tests a value right after it arrives, so terms must not
    // be reordered. The transfer address has to be an even byte address inside the 512 KB of sound
    // RAM, and endx_latch may use only the 24 voice bits.
    int ok = pst_read_u32(&s, &t.transfer_addr) && t.transfer_addr <= 0x7FFFF &&
             (t.transfer_addr & 1) == 0 && pst_read_u32(&s, &t.key_on_count) &&
             pst_read_u32(&s, &t.endx_latch) && (t.endx_latch & ~0xFFFFFFu) == 0 &&
             pst_read_u32(&s, &t.kon_latch) && pst_read_u32(&s, &t.koff_latch) && pst_read_u8(&s, &u8) &&
             u8 <= 1;
    if (!ok)
        return 0;
    t.irq_flag = u8;
    // The same pattern for the remaining fields: rev_cur is an even address whose last valid value
    // is 0x7FFFE, and capture_pos an even offset up to 0x3FE. The closing s.cur == s.end makes
    // sure that the fields used up the section exactly.
    ok = pst_read_u16(&s, &t.noise_lfsr) && pst_r_i32(&s, &t.noise_timer) && t.noise_timer >= 0 &&
         t.noise_timer <= 0x20000 && pst_read_u32(&s, &t.rev_cur) && t.rev_cur <= 0x7FFFE &&
         (t.rev_cur & 1) == 0 && pst_read_u8(&s, &t.rev_phase) && t.rev_phase <= 1 &&
         pst_r_i32(&s, &t.rev_in_hold_l) && pst_r_i32(&s, &t.rev_in_hold_r) &&
         t.rev_in_hold_l >= -kRevInLimit && t.rev_in_hold_l <= kRevInLimit &&
         t.rev_in_hold_r >= -kRevInLimit && t.rev_in_hold_r <= kRevInLimit &&
         pst_r_i32(&s, &t.rev_out_l) && pst_r_i32(&s, &t.rev_out_r) && t.rev_out_l >= -0x8000 &&
         t.rev_out_l <= 0x8000 && t.rev_out_r >= -0x8000 && t.rev_out_r <= 0x8000 &&
         pst_read_u32(&s, &t.capture_pos) && t.capture_pos <= 0x3FE && (t.capture_pos & 1) == 0 &&
         read_sweep(&s, &t.sweep_main_env[0]) && read_sweep(&s, &t.sweep_main_env[1]) &&
         s.cur == s.end;
    if (!ok)
        return 0;

    // From here on nothing can fail, so g_spu changes as a whole or not at all. The fields are
    // copied one by one because the section does not hold all of g_spu: render_frames, the peaks
    // and the CD counters keep their running values.
    std::memcpy(g_spu.regs, t.regs, sizeof g_spu.regs);
    std::memcpy(g_spu.voices, t.voices, sizeof g_spu.voices);
    std::memcpy(g_spu.sweep_voice_env, t.sweep_voice_env, sizeof g_spu.sweep_voice_env);
    std::memcpy(g_spu.sweep_main_env, t.sweep_main_env, sizeof g_spu.sweep_main_env);
    g_spu.transfer_addr = t.transfer_addr;
    g_spu.key_on_count = t.key_on_count;
    g_spu.endx_latch = t.endx_latch;
    g_spu.kon_latch = t.kon_latch;
    g_spu.koff_latch = t.koff_latch;
    g_spu.irq_flag = t.irq_flag;
    g_spu.noise_lfsr = t.noise_lfsr;
    g_spu.noise_timer = t.noise_timer;
    g_spu.rev_cur = t.rev_cur;
    g_spu.rev_phase = t.rev_phase;
    g_spu.rev_in_hold_l = t.rev_in_hold_l;
    g_spu.rev_in_hold_r = t.rev_in_hold_r;
    g_spu.rev_out_l = t.rev_out_l;
    g_spu.rev_out_r = t.rev_out_r;
    g_spu.capture_pos = t.capture_pos;
    return 1;
}

void spu_snapshot_part_digests(SpuPartDigests* out)
{
    if (!out)
        return;
    // Static, so two threads must not take digests at the same time.
    static uint8_t buf[SPU_SNAPSHOT_BYTES];
    spu_snapshot_write(buf);
    // The cuts follow write_section: 256 registers of 2 bytes end at 512, the voices at 3056, and
    // the last part holds the global fields and the main sweeps. Comparing two sets of digests
    // shows which part differs.
    out->regs = crc32_compute(buf, 512);
    out->voices = crc32_compute(buf + 512, 3056 - 512);
    out->rest = crc32_compute(buf + 3056, SPU_SNAPSHOT_BYTES - 3056);
}

/* ---- inspection ---- */

static uint32_t active_mask(void)
{
    // Bit v stands for voice v, so voices 0 and 3 sounding give 0x9.
    uint32_t m = 0;
    for (uint32_t v = 0; v < SPU_VOICES; v++)
        if (g_spu.voices[v].on)
            m |= 1u << v;
    return m;
}

static int16_t main_vol_units(uint32_t side)
{
    uint16_t reg = g_spu.regs[SPU_R_MAIN_VOL_L + side];
    // Bit 15 selects sweep mode, where the running level counts instead of the register; halving
    // it brings 0x7FFF down to 0x3FFF, the scale of a fixed volume.
    if (reg & 0x8000)
        return (int16_t)(g_spu.sweep_main_env[side].level >> 1);
    // The left shift drops bit 15 and moves bit 14 into the sign, and the right shift then extends
    // it: 0x3FFF stays 0x3FFF, while 0x7FFF becomes -1.
    return (int16_t)((int16_t)(uint16_t)(reg << 1) >> 1);
}

void spu_debug_info(SpuDebugInfo* out)
{
    if (!out)
        return;
    std::memset(out, 0, sizeof *out);
    out->spucnt = g_spu.regs[SPU_R_SPUCNT];
    out->active_mask = active_mask();
    out->main_vol_l = main_vol_units(0);
    out->main_vol_r = main_vol_units(1);
    out->cd_vol_l = (int16_t)g_spu.regs[SPU_R_CD_VOL_L];
    out->cd_vol_r = (int16_t)g_spu.regs[SPU_R_CD_VOL_R];
    out->key_on_count = g_spu.key_on_count;
    out->render_frames = g_spu.render_frames;
    out->nonzero_frames = g_spu.nonzero_frames;
    out->last_peak = g_spu.last_peak;
    out->peak = g_spu.peak;
    out->cd_frame_count = g_spu.cd_frame_count;
    out->cd_push_frames = g_spu.cd_push_frames;
    out->cd_overflow_frames = g_spu.cd_overflow_frames;
    out->cd_underflow_frames = g_spu.cd_underflow_frames;
}

// Joins a voice mask split over two registers, with voices 0 to 15 in the low one: 0x0001 and
// 0x0080 give 0x00800001, voices 0 and 23.
static uint32_t reg_pair(uint32_t lo) { return (uint32_t)g_spu.regs[lo] | ((uint32_t)g_spu.regs[lo + 1] << 16); }

void spu_get_global_state(SpuGlobalState* out)
{
    if (!out)
        return;
    std::memset(out, 0, sizeof *out);
    out->spucnt = g_spu.regs[SPU_R_SPUCNT];
    out->main_vol_l_reg = g_spu.regs[SPU_R_MAIN_VOL_L];
    out->main_vol_r_reg = g_spu.regs[SPU_R_MAIN_VOL_R];
    // The latches are stored in full in a snapshot; only the 24 voice bits are shown here.
    out->kon = g_spu.kon_latch & 0xFFFFFF;
    out->koff = g_spu.koff_latch & 0xFFFFFF;
    out->pmon = reg_pair(SPU_R_PMON_LO);
    out->non = reg_pair(SPU_R_NON_LO);
    out->eon = reg_pair(SPU_R_EON_LO);
    out->endx = g_spu.endx_latch & 0xFFFFFF;
    out->active_mask = active_mask();
    out->irq_flag = g_spu.irq_flag;
    out->reverb_enable = (uint8_t)((g_spu.regs[SPU_R_SPUCNT] >> 7) & 1);
    // The register counts in units of 8 bytes, so 0x0200 means byte address 0x1000.
    out->irq_addr = (uint32_t)g_spu.regs[SPU_R_IRQ_ADDR] * 8;
    out->reverb_base = ((uint32_t)g_spu.regs[SPU_R_REV_BASE] * 8) & 0x7FFFF;
    out->rev_cur = g_spu.rev_cur;
    out->capture_pos = g_spu.capture_pos;
    out->noise_lfsr = g_spu.noise_lfsr;
    // Each voice owns eight consecutive registers, hence v * 8. A set bit 15 in a volume register
    // marks that side as sweeping.
    for (uint32_t v = 0; v < SPU_VOICES; v++) {
        if (g_spu.regs[v * 8 + SPU_V_VOL_L] & 0x8000)
            out->vol_sweep_l |= 1u << v;
        if (g_spu.regs[v * 8 + SPU_V_VOL_R] & 0x8000)
            out->vol_sweep_r |= 1u << v;
    }
    // Bit 0 stands for the left main volume and bit 1 for the right.
    if (g_spu.regs[SPU_R_MAIN_VOL_L] & 0x8000)
        out->main_sweep |= 1;
    if (g_spu.regs[SPU_R_MAIN_VOL_R] & 0x8000)
        out->main_sweep |= 2;
}

SpuVoiceState* spu_get_voice_state(uint32_t voice, SpuVoiceState* out)
{
    if (!out)
        return nullptr;
    std::memset(out, 0, sizeof *out);
    // A voice number out of range gives back a zeroed record, not null; null comes back only for a
    // null out.
    if (voice >= SPU_VOICES)
        return out;
    const SpuVoice& vc = g_spu.voices[voice];
    const uint16_t* vr = &g_spu.regs[voice * 8];
    // This order fixes the meaning of out->regs: regs[2] is the pitch and regs[6] the repeat
    // address. Changing it changes what readers of the record see.
    static const uint32_t kSlots[7] = {SPU_V_VOL_L, SPU_V_VOL_R, SPU_V_PITCH, SPU_V_START,
                                       SPU_V_ADSR_LO, SPU_V_ADSR_HI, SPU_V_REPEAT};
    out->on = vc.on;
    for (uint32_t i = 0; i < 7; i++)
        out->regs[i] = vr[kSlots[i]];
    out->cur_addr = vc.cur_addr;
    out->repeat_addr = vc.repeat_addr;
    out->block_flags = vc.block_flags;
    out->pos = (uint8_t)vc.pos;
    out->counter = (uint16_t)vc.counter;
    out->env_level = (uint16_t)vc.env_level;
    out->env_phase = vc.env_phase;
    // The volume in effect now, worked out from the register together with that side's sweep, so
    // it can differ from the raw value in out->regs.
    out->cur_vol_l = spu_volume_of(vr[SPU_V_VOL_L], g_spu.sweep_voice_env[voice][0]);
    out->cur_vol_r = spu_volume_of(vr[SPU_V_VOL_R], g_spu.sweep_voice_env[voice][1]);
    return out;
}
