// The SPU's reverb unit: a set of delay lines in the top of sound RAM,
// stepped at 22050 Hz by the mixer.
#include <cstdint>

#include "devices/spu.h"
#include "devices/spu_internal.h"

// Register byte offsets of the position and gain registers.
enum : uint32_t {
    RV_APF_OFF1 = 0x1C0, RV_APF_OFF2 = 0x1C2, RV_IIR_VOL = 0x1C4,
    RV_COMB_VOL1 = 0x1C6, RV_COMB_VOL2 = 0x1C8, RV_COMB_VOL3 = 0x1CA, RV_COMB_VOL4 = 0x1CC,
    RV_WALL_VOL = 0x1CE, RV_APF_VOL1 = 0x1D0, RV_APF_VOL2 = 0x1D2,
    RV_SAME_L = 0x1D4, RV_SAME_R = 0x1D6, RV_COMB1_L = 0x1D8, RV_COMB1_R = 0x1DA,
    RV_COMB2_L = 0x1DC, RV_COMB2_R = 0x1DE, RV_SAME_SRC_L = 0x1E0, RV_SAME_SRC_R = 0x1E2,
    RV_DIFF_L = 0x1E4, RV_DIFF_R = 0x1E6, RV_COMB3_L = 0x1E8, RV_COMB3_R = 0x1EA,
    RV_COMB4_L = 0x1EC, RV_COMB4_R = 0x1EE, RV_DIFF_SRC_L = 0x1F0, RV_DIFF_SRC_R = 0x1F2,
    RV_APF1_L = 0x1F4, RV_APF1_R = 0x1F6, RV_APF2_L = 0x1F8, RV_APF2_R = 0x1FA,
    RV_IN_VOL_L = 0x1FC, RV_IN_VOL_R = 0x1FE,
};

static inline uint16_t rv_reg(uint32_t off) { return g_spu.regs[off >> 1]; }
// Gains are signed fractions of 0x8000: 0x4000 is one half and 0x8000 is -1. Positions, by
// contrast, are read unsigned through rv_reg.
static inline int64_t rv_gain(uint32_t off) { return (int16_t)g_spu.regs[off >> 1]; }

// The work area [base, 0x80000) and the cursor's place in it, fixed for
// one step.
struct RvArea {
    int32_t b;
    int32_t size;
    // Cursor offset from the base; negative if the base register was raised past the cursor since
    // the last step, which rv_addr folds back.
    int32_t rel;
    bool irq;
};

static inline RvArea rv_area(void)
{
    RvArea a;
    a.b = (int32_t)g_spu.regs[SPU_R_REV_BASE] * 8;
    // The base counts units of 8 bytes, so 0xE000 gives 0x70000 and a size of 0x10000. The highest
    // base, 0xFFFF, still leaves 8 bytes, so the remainders in rv_addr never divide by zero.
    a.size = 0x80000 - a.b;
    a.rel = (int32_t)g_spu.rev_cur - a.b;
    a.irq = (g_spu.regs[SPU_R_SPUCNT] & 0x40) != 0;
    return a;
}

// Byte address of position register reg at byte offset o, reduced into
// the work area as a non-negative remainder.
static inline uint32_t rv_addr(const RvArea& a, uint32_t reg, int32_t o)
{
    // With base 0x70000, rel 0xFFF0 and a register value of 4, r is 0x10010; one subtraction
    // brings it to 0x10, address 0x70010. Division is kept for offsets more than one area away.
    int32_t r = a.rel + (int32_t)rv_reg(reg) * 8 + o;
    if (r >= a.size) {
        r -= a.size;
        if (r >= a.size)
            r %= a.size;
    } else if (r < 0) {
        r += a.size;
        if (r < 0) {
            // The remainder keeps the sign of r, hence the last addition: for size 8, -20 becomes
            // -12, then -4, then 4.
            r %= a.size;
            if (r < 0)
                r += a.size;
        }
    }
    // The mask makes the address even and keeps it inside sound RAM, so callers can use a + 1 as
    // well.
    return (uint32_t)(a.b + r) & 0x7FFFE;
}

static inline int16_t rv_rd(const RvArea& area, uint32_t reg, int32_t o)
{
    uint32_t a = rv_addr(area, reg, o);
    if (area.irq)
        spu_irq_check(a, 2);
    return (int16_t)((uint16_t)g_spu.ram[a] | ((uint16_t)g_spu.ram[a + 1] << 8));
}

// Clamps rather than wraps, and checks for the interrupt before the bytes change.
static inline void rv_wr(const RvArea& area, uint32_t reg, int32_t o, int32_t value)
{
    uint32_t a = rv_addr(area, reg, o);
    if (area.irq)
        spu_irq_check(a, 2);
    uint16_t v = (uint16_t)(int16_t)spu_clamp16(value);
    g_spu.ram[a] = (uint8_t)v;
    g_spu.ram[a + 1] = (uint8_t)(v >> 8);
}

int16_t rev_read(uint32_t reg, int32_t byte_offset) { return rv_rd(rv_area(), reg, byte_offset); }

void rev_write(uint32_t reg, int32_t byte_offset, int32_t value)
{
    rv_wr(rv_area(), reg, byte_offset, value);
}

static inline int32_t sat(int64_t v)
{
    return v < -0x8000 ? -0x8000 : (v > 0x7FFF ? 0x7FFF : (int32_t)v);
}

// Products of signed values, each shifted on its own. 64-bit because a
// gain times an unclamped sum of three terms does not fit in 32 bits.
static inline int64_t mul15(int64_t a, int64_t b) { return (a * b) >> 15; }

// Reflection: dst = prev + iir * (src_term + in - prev), all fractions.
static inline void reflect(const RvArea& ar, int we, uint32_t dst, int64_t prev, int64_t src_term, int64_t in)
{
    // With a gain of 0x4000, prev 1000, src_term 200 and no input, the stored value is 1000 - 400
    // = 600.
    if (we)
        rv_wr(ar, dst, 0, sat(prev + mul15(rv_gain(RV_IIR_VOL), src_term + in - prev)));
}

// Leaves its result in rev_out_l and rev_out_r. With write_enable 0 the delay lines stay as they
// are, but reads, their interrupt checks and the cursor's advance go on.
void reverb_step(int32_t in_l, int32_t in_r, int32_t write_enable)
{
    const RvArea ar = rv_area();
    const int we = write_enable != 0;
    const int64_t wall = rv_gain(RV_WALL_VOL);
    // Negative, to look back along the all-pass lines; the registers count 8-byte units.
    const int32_t d1 = -8 * (int32_t)rv_reg(RV_APF_OFF1);
    const int32_t d2 = -8 * (int32_t)rv_reg(RV_APF_OFF2);
    const int64_t apf1 = rv_gain(RV_APF_VOL1), apf2 = rv_gain(RV_APF_VOL2);

    // Reflections
    int64_t ta = rv_rd(ar, RV_SAME_L, -2);
    int64_t tb = rv_rd(ar, RV_SAME_SRC_L, 0);
    int64_t lin = mul15(rv_gain(RV_IN_VOL_L), in_l);
    int64_t rin = mul15(rv_gain(RV_IN_VOL_R), in_r);
    reflect(ar, we, RV_SAME_L, ta, mul15(tb, wall), lin);
    // Offset -2 is where the previous step's offset 0 now lies, because the cursor moves two bytes
    // per step.
    int64_t tc = rv_rd(ar, RV_SAME_R, -2);
    int64_t td = rv_rd(ar, RV_SAME_SRC_R, 0);
    reflect(ar, we, RV_SAME_R, tc, mul15(td, wall), rin);
    int64_t te = rv_rd(ar, RV_DIFF_L, -2);
    // The left line takes its source from the right side, and the right line from the left, which
    // crosses the channels.
    int64_t tf = rv_rd(ar, RV_DIFF_SRC_R, 0);
    reflect(ar, we, RV_DIFF_L, te, mul15(wall, tf), lin);
    int64_t tg = rv_rd(ar, RV_DIFF_R, -2);
    int64_t th = rv_rd(ar, RV_DIFF_SRC_L, 0);
    reflect(ar, we, RV_DIFF_R, tg, mul15(wall, th), rin);

    // Combs
    int64_t cl = mul15(rv_gain(RV_COMB_VOL1), rv_rd(ar, RV_COMB1_L, 0)) +
                 mul15(rv_gain(RV_COMB_VOL2), rv_rd(ar, RV_COMB2_L, 0)) +
                 mul15(rv_gain(RV_COMB_VOL3), rv_rd(ar, RV_COMB3_L, 0)) +
                 mul15(rv_gain(RV_COMB_VOL4), rv_rd(ar, RV_COMB4_L, 0)) -
                 mul15(apf1, rv_rd(ar, RV_APF1_L, d1));
    // Unlike cl, this sum still lacks its all-pass feedback term. That is subtracted after the
    // left line is written, so overlapping lines see the accesses in this order.
    int64_t cr = mul15(rv_gain(RV_COMB_VOL1), rv_rd(ar, RV_COMB1_R, 0)) +
                 mul15(rv_gain(RV_COMB_VOL2), rv_rd(ar, RV_COMB2_R, 0)) +
                 mul15(rv_gain(RV_COMB_VOL3), rv_rd(ar, RV_COMB3_R, 0)) +
                 mul15(rv_gain(RV_COMB_VOL4), rv_rd(ar, RV_COMB4_R, 0));

    // All-pass 1
    if (we)
        rv_wr(ar, RV_APF1_L, 0, sat(cl));
    // Read again after the write: with an offset of 0 this yields the value just stored.
    int64_t la = rv_rd(ar, RV_APF1_L, d1);
    cr -= mul15(apf1, rv_rd(ar, RV_APF1_R, d1));
    if (we)
        rv_wr(ar, RV_APF1_R, 0, sat(cr));
    // Uses the clamped sum, the same value that went into the line.
    int64_t l1 = mul15(apf1, sat(cl)) + la;
    int64_t r1 = rv_rd(ar, RV_APF1_R, d1) + mul15(apf1, sat(cr));

    // All-pass 2
    int64_t ql = l1 - mul15(apf2, rv_rd(ar, RV_APF2_L, d2));
    if (we)
        rv_wr(ar, RV_APF2_L, 0, sat(ql));
    int64_t lb = rv_rd(ar, RV_APF2_L, d2);
    int64_t rq = r1 - mul15(apf2, rv_rd(ar, RV_APF2_R, d2));
    if (we)
        rv_wr(ar, RV_APF2_R, 0, sat(rq));
    int64_t l2 = mul15(apf2, sat(ql)) + lb;
    int64_t r2 = rv_rd(ar, RV_APF2_R, d2) + mul15(apf2, sat(rq));

    // Clamped before the reverb output volume is applied. Full negative level times a volume of -1
    // gives 32768, so the result needs more than 16 bits.
    g_spu.rev_out_l = (int32_t)mul15(sat(l2), rv_gain(0x184));
    g_spu.rev_out_r = (int32_t)mul15(sat(r2), rv_gain(0x186));

    uint32_t b = (uint32_t)g_spu.regs[SPU_R_REV_BASE] * 8;
    // Past the end of RAM the mask gives 0, which lies below any nonzero base and so restarts at
    // the base: 0x7FFFE goes to 0x70000 when that is the base. A cursor left below a raised base
    // is pulled up the same way.
    uint32_t next = (g_spu.rev_cur + 2) & 0x7FFFE;
    g_spu.rev_cur = next < b ? b : next;
}
