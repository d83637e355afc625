/* The geometry coprocessor: register file rules and the 22 commands with
 * the console's flags, 44-bit accumulators, saturation and the table-driven
 * Newton division. Every command works on an unpacked GTEState built on the
 * stack from the context's words and written back in canonical form. */
#include "machine/gte.h"

#include <cstdio>
#include <cstring>

#include "diagnostics/crash_trace.h"
#include "gpu/gpu_ws_cull.h"
#include "machine/gte_hooks.h"
#include "machine/pgxp.h"
#include "machine/psx_cycles.h"

using namespace Kestrovan::GTE;

/* ---------------------------------------------------------------------- */
/* Small helpers                                                           */

static inline uint32_t sext16(uint32_t v) { return (uint32_t)(int32_t)(int16_t)(uint16_t)v; }
static inline uint32_t zext16(uint32_t v) { return v & 0xFFFFu; }

// Builds a 15-bit colour by dropping seven bits from each component and clamping to 0..31, the
// first component in the lowest five bits. For example 0x80, 0xF80 and -5 become 1, 31 and 0,
// which pack to 0x3E1.
extern "C" uint32_t gte_pack_colour(int32_t ir1, int32_t ir2, int32_t ir3)
{
    auto comp = [](int32_t ir) -> uint32_t {
        if (ir <= 0)
            return 0;
        int32_t c = ir >> 7;
        return (uint32_t)(c > 31 ? 31 : c);
    };
    return comp(ir1) | (comp(ir2) << 5) | (comp(ir3) << 10);
}

extern "C" uint32_t gte_leading_bits(uint32_t lzcs)
{
    // XOR with the smeared sign bit turns a run of leading ones into leading zeros, so one count
    // serves both signs: 0xFFFF0000 becomes 0x0000FFFF and gives 16.
    uint32_t x = lzcs ^ (uint32_t)((int32_t)lzcs >> 31);
    // The builtin is undefined for zero, which is what both 0 and 0xFFFFFFFF become after the XOR;
    // both count as 32.
    return x == 0 ? 32u : (uint32_t)__builtin_clz(x);
}

/* Data registers holding a 16-bit value: 1, 3, 5, 8..11 signed, 7 and
 * 16..19 unsigned. Control registers 4, 12, 20, 26, 27, 29, 30 signed. */
static constexpr uint32_t CTRL16_MASK = (1u << 4) | (1u << 12) | (1u << 20) | (1u << 26) | (1u << 27) |
                                        (1u << 29) | (1u << 30);

// Words 28 and 29 are views of words 9 to 11, so this has to run after a change to one of those
// three.
static inline void data_refresh_colour(uint32_t* d)
{
    uint32_t c = gte_pack_colour((int32_t)d[9], (int32_t)d[10], (int32_t)d[11]);
    d[28] = c;
    d[29] = c;
}

// Puts the context words into the one form the rest of the code writes: 16-bit registers extended
// to 32 bits by their own signedness, and words 15, 28, 29 and 31 recomputed from the registers
// they mirror. Running it twice changes nothing more.
static void canonicalize(CPUState* cpu)
{
    uint32_t* d = cpu->cop2_data;
    uint32_t* c = cpu->cop2_ctrl;
    d[7] = zext16(d[7]);
    for (int i = 16; i <= 19; ++i)
        d[i] = zext16(d[i]);
    d[1] = sext16(d[1]);
    d[3] = sext16(d[3]);
    d[5] = sext16(d[5]);
    for (int i = 8; i <= 11; ++i)
        d[i] = sext16(d[i]);
    d[15] = d[14];
    // Must follow the sign extension of words 9 to 11, because the packing looks at all 32 bits: a
    // raw 0x0000FFFF would count as 65535 and give 31, while the extended -1 gives 0.
    data_refresh_colour(d);
    d[31] = gte_leading_bits(d[30]);
    c[4] = sext16(c[4]);
    c[12] = sext16(c[12]);
    c[20] = sext16(c[20]);
    // This register is sign-extended in the context although the projection uses it unsigned:
    // 0x8000 is held as 0xFFFF8000, and gte_state_load cuts it back to 0x8000.
    c[26] = sext16(c[26]);
    c[27] = sext16(c[27]);
    c[29] = sext16(c[29]);
    c[30] = sext16(c[30]);
}

// Only bits 12 to 30 of a written FLAG are kept. Bit 31 is a summary, rebuilt from bits 30..23 and
// 18..13 with the same mask as finish(), so writing 0x80001000 stores just 0x1000.
static inline uint32_t flag_from_write(uint32_t value)
{
    uint32_t f = value & 0x7FFFF000u;
    if (f & 0x7F87E000u)
        f |= 0x80000000u;
    return f;
}

/* ---------------------------------------------------------------------- */
/* Register transfers on the context                                       */

extern "C" uint32_t gte_read_data(CPUState* cpu, uint32_t reg)
{
    // Only the low eight bits of the number count: 0x101 means register 1, while 32 to 255 read as
    // zero.
    reg &= 0xFFu;
    if (reg >= 32)
        return 0;
    const uint32_t* d = cpu->cop2_data;
    switch (reg) {
    case 1: case 3: case 5: case 8: case 9: case 10: case 11:
        return sext16(d[reg]);
    case 7: case 16: case 17: case 18: case 19:
        return zext16(d[reg]);
    case 15:
        return d[14];
    case 28: case 29:
        // Narrowing to 16 bits here makes the result right even if words 9 to 11 have not been
        // sign-extended yet.
        return gte_pack_colour((int16_t)d[9], (int16_t)d[10], (int16_t)d[11]);
    case 31:
        return gte_leading_bits(d[30]);
    default:
        return d[reg];
    }
}

extern "C" uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg)
{
    reg &= 0xFFu;
    if (reg >= 32)
        return 0;
    uint32_t v = cpu->cop2_ctrl[reg];
    // The mask has one bit for each control register that holds a signed 16-bit value; those are
    // extended on the way out, so the stored word need not be canonical.
    return (CTRL16_MASK >> reg) & 1u ? sext16(v) : v;
}

// Reports a screen coordinate written by the guest to the PGXP side, except during a sandboxed
// replay, which must not disturb that tracking.
static inline void note_sxy(uint32_t reg, uint32_t value)
{
    if (!g_gte_replay_sandbox)
        pgxp_gte_reg_written(reg, value);
}

extern "C" void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value)
{
    reg &= 0xFFu;
    if (reg >= 32)
        return;
    // The switch below refreshes only the words derived from the register being written. All other
    // words rely on this pass to be canonical when the function returns.
    canonicalize(cpu);
    uint32_t* d = cpu->cop2_data;
    switch (reg) {
    case 1: case 3: case 5: case 8:
        d[reg] = sext16(value);
        break;
    case 9: case 10: case 11:
        d[reg] = sext16(value);
        data_refresh_colour(d);
        break;
    case 7: case 16: case 17: case 18: case 19:
        d[reg] = zext16(value);
        break;
    case 12: case 13:
        d[reg] = value;
        note_sxy(reg, value);
        break;
    case 14:
        d[14] = value;
        d[15] = value;
        note_sxy(14, value);
        note_sxy(15, value);
        break;
    case 15:
        // A write to register 15 pushes onto the three-entry screen coordinate queue. The oldest
        // entry is overwritten first; another order would copy the new value down the queue.
        d[12] = d[13];
        d[13] = d[14];
        d[14] = value;
        d[15] = value;
        note_sxy(14, value);
        note_sxy(15, value);
        break;
    case 28:
        // Each five-bit field expands into an IR register by a shift of seven, the inverse of the
        // packing: 31 becomes 0xF80, which packs back to 31. Bit 15 and above of the value are
        // ignored.
        d[9] = (value & 0x1Fu) << 7;
        d[10] = ((value >> 5) & 0x1Fu) << 7;
        d[11] = ((value >> 10) & 0x1Fu) << 7;
        d[28] = value & 0x7FFFu;
        d[29] = value & 0x7FFFu;
        break;
    case 29:
        // Register 29 cannot be written: the value is ignored and the word is merely recomputed
        // from IR1 to IR3.
        data_refresh_colour(d);
        break;
    case 30:
        d[30] = value;
        d[31] = gte_leading_bits(value);
        break;
    case 31:
        d[31] = gte_leading_bits(d[30]);
        break;
    default:
        d[reg] = value;
        break;
    }
}

extern "C" void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value)
{
    reg &= 0xFFu;
    if (reg >= 32)
        return;
    canonicalize(cpu);
    if (reg == 31)
        cpu->cop2_ctrl[31] = flag_from_write(value);
    else if ((CTRL16_MASK >> reg) & 1u)
        cpu->cop2_ctrl[reg] = sext16(value);
    else
        cpu->cop2_ctrl[reg] = value;
}

// Besides putting the words into canonical form this invalidates the precision timeline, which the
// register write paths do not do.
extern "C" void gte_canonicalize_cpu_state(CPUState* cpu)
{
    canonicalize(cpu);
    gte_precision_timeline_invalidate();
}

/* ---------------------------------------------------------------------- */
/* Unpacked state                                                          */

namespace Kestrovan::GTE {

/* The packed words hold their 16-bit elements in little-endian order, which
 * is the order of the unpacked arrays: the unpack is a copy. */
static_assert(sizeof(GTEVector) == 6, "GTEVector is three halves");

static inline GTEVector vec_from(uint32_t xy, uint32_t z)
{
    GTEVector v;
    // Four bytes fill x and y at once, x from the low half: 0xFFFE0003 gives x = 3 and y = -2.
    // Only the low half of the z word counts.
    std::memcpy(&v, &xy, 4);
    v.z = (int16_t)z;
    return v;
}

static inline void matrix_from(int16_t* m, const uint32_t* w)
{
    // Sixteen bytes are the first eight elements in row order, two to a word, so the second word
    // holds the end of row one and the start of row two. The ninth element sits alone in the fifth
    // word.
    std::memcpy(m, w, 16);
    m[8] = (int16_t)w[4];
}

static inline void matrix_to(uint32_t* w, const int16_t* m)
{
    // The casts to uint16_t stop a negative low element from spreading its sign over the element
    // packed above it.
    for (int i = 0; i < 4; ++i)
        w[i] = (uint16_t)m[2 * i] | ((uint32_t)(uint16_t)m[2 * i + 1] << 16);
    w[4] = (uint32_t)(int32_t)m[8];
}

static inline uint32_t vec_xy(const GTEVector& v) { return (uint16_t)v.x | ((uint32_t)(uint16_t)v.y << 16); }

// Accepts words that are not canonical, since each narrow register is cut to its width here and
// LZCR is derived from LZCS. SXYP is copied as it stands, but the read and store paths take
// register 15 from SXY2.
void gte_state_load(GTEState& s, const CPUState* cpu)
{
    const uint32_t* d = cpu->cop2_data;
    const uint32_t* c = cpu->cop2_ctrl;
    s.V0 = vec_from(d[0], d[1]);
    s.V1 = vec_from(d[2], d[3]);
    s.V2 = vec_from(d[4], d[5]);
    s.SXY0 = d[12];
    s.SXY1 = d[13];
    s.SXY2 = d[14];
    s.SXYP = d[15];
    s.SZ0 = (uint16_t)d[16];
    s.SZ1 = (uint16_t)d[17];
    s.SZ2 = (uint16_t)d[18];
    s.SZ3 = (uint16_t)d[19];
    s.RGBC = d[6];
    s.RGB0 = d[20];
    s.RGB1 = d[21];
    s.RGB2 = d[22];
    s.RES1 = d[23];
    matrix_from(s.RT, c + 0);
    s.TRX = (int32_t)c[5];
    s.TRY = (int32_t)c[6];
    s.TRZ = (int32_t)c[7];
    matrix_from(s.L, c + 8);
    s.RBK = (int32_t)c[13];
    s.GBK = (int32_t)c[14];
    s.BBK = (int32_t)c[15];
    matrix_from(s.LR, c + 16);
    s.RFC = (int32_t)c[21];
    s.GFC = (int32_t)c[22];
    s.BFC = (int32_t)c[23];
    s.OFX = (int32_t)c[24];
    s.OFY = (int32_t)c[25];
    s.H = (uint16_t)c[26];
    s.DQA = (int16_t)c[27];
    s.DQB = (int32_t)c[28];
    s.ZSF3 = (int16_t)c[29];
    s.ZSF4 = (int16_t)c[30];
    s.IR0 = (int16_t)d[8];
    s.IR1 = (int16_t)d[9];
    s.IR2 = (int16_t)d[10];
    s.IR3 = (int16_t)d[11];
    s.MAC0 = (int32_t)d[24];
    s.MAC1 = (int32_t)d[25];
    s.MAC2 = (int32_t)d[26];
    s.MAC3 = (int32_t)d[27];
    s.OTZ = (uint16_t)d[7];
    s.LZCS = d[30];
    s.LZCR = gte_leading_bits(d[30]);
    // The summary bit is dropped along with the unused low bits; a command starts by clearing FLAG
    // and ends in finish(), which sets the bit again when it is due.
    s.FLAG = c[31] & 0x7FFFF000u;
}

/* The data words and what a command can change among the control words. */
static void store_command_result(const GTEState& s, CPUState* cpu)
{
    uint32_t* d = cpu->cop2_data;
    uint32_t* c = cpu->cop2_ctrl;
    d[0] = vec_xy(s.V0);
    d[1] = (uint32_t)(int32_t)s.V0.z;
    d[2] = vec_xy(s.V1);
    d[3] = (uint32_t)(int32_t)s.V1.z;
    d[4] = vec_xy(s.V2);
    d[5] = (uint32_t)(int32_t)s.V2.z;
    d[6] = s.RGBC;
    d[7] = s.OTZ;
    d[8] = (uint32_t)(int32_t)s.IR0;
    d[9] = (uint32_t)(int32_t)s.IR1;
    d[10] = (uint32_t)(int32_t)s.IR2;
    d[11] = (uint32_t)(int32_t)s.IR3;
    d[12] = s.SXY0;
    d[13] = s.SXY1;
    d[14] = s.SXY2;
    // Register 15 is written from SXY2 rather than SXYP, so the mirror holds in the context
    // whatever SXYP contains.
    d[15] = s.SXY2;
    d[16] = s.SZ0;
    d[17] = s.SZ1;
    d[18] = s.SZ2;
    d[19] = s.SZ3;
    d[20] = s.RGB0;
    d[21] = s.RGB1;
    d[22] = s.RGB2;
    d[23] = s.RES1;
    d[24] = (uint32_t)s.MAC0;
    d[25] = (uint32_t)s.MAC1;
    d[26] = (uint32_t)s.MAC2;
    d[27] = (uint32_t)s.MAC3;
    // The colour view is packed from the final IR values, which keeps words 28 and 29 in step with
    // words 9 to 11 after a command.
    uint32_t col = gte_pack_colour(s.IR1, s.IR2, s.IR3);
    d[28] = col;
    d[29] = col;
    d[30] = s.LZCS;
    d[31] = s.LZCR; /* no command changes LZCS; the unpack derived LZCR */
    /* Commands never change a control register but FLAG, so the control
     * words only need their canonical sign extensions. */
    c[4] = (uint32_t)(int32_t)s.RT[8];
    c[12] = (uint32_t)(int32_t)s.L[8];
    c[20] = (uint32_t)(int32_t)s.LR[8];
    c[26] = (uint32_t)(int32_t)(int16_t)s.H;
    c[27] = (uint32_t)(int32_t)s.DQA;
    c[29] = (uint32_t)(int32_t)s.ZSF3;
    c[30] = (uint32_t)(int32_t)s.ZSF4;
    c[31] = s.FLAG;
}

// The full write-back, for a state whose control registers may have been changed through gte_ctc2.
// gte_execute gets by with the shorter store_command_result, because commands leave those
// registers alone.
void gte_state_store(const GTEState& s, CPUState* cpu)
{
    uint32_t* c = cpu->cop2_ctrl;
    matrix_to(c + 0, s.RT);
    c[5] = (uint32_t)s.TRX;
    c[6] = (uint32_t)s.TRY;
    c[7] = (uint32_t)s.TRZ;
    matrix_to(c + 8, s.L);
    c[13] = (uint32_t)s.RBK;
    c[14] = (uint32_t)s.GBK;
    c[15] = (uint32_t)s.BBK;
    matrix_to(c + 16, s.LR);
    c[21] = (uint32_t)s.RFC;
    c[22] = (uint32_t)s.GFC;
    c[23] = (uint32_t)s.BFC;
    c[24] = (uint32_t)s.OFX;
    c[25] = (uint32_t)s.OFY;
    c[28] = (uint32_t)s.DQB;
    store_command_result(s, cpu);
    // Has to come after store_command_result, which copies LZCR as it stands. Deriving the count
    // again covers a state in which LZCS was set directly.
    cpu->cop2_data[31] = gte_leading_bits(s.LZCS);
}

/* ---- register rules on the unpacked state ---- */

static int16_t* ir_slot(GTEState& s, int i)
{
    // Indices are 1 to 3 as in the register names; a value other than 1 or 2 selects IR3, so
    // callers must keep to the range.
    return i == 1 ? &s.IR1 : i == 2 ? &s.IR2 : &s.IR3;
}

static int16_t* vz_slot(GTEState& s, uint8_t reg)
{
    return reg == 1 ? &s.V0.z : reg == 3 ? &s.V1.z : &s.V2.z;
}

static GTEVector* vec_slot(GTEState& s, uint8_t reg)
{
    return reg == 0 ? &s.V0 : reg == 2 ? &s.V1 : &s.V2;
}

// The same register rules as gte_write_data, but on the unpacked state. The field types do the
// narrowing, no canonical pass is needed, and nothing is reported to PGXP.
void gte_mtc2(GTEState& s, uint8_t reg, uint32_t value)
{
    switch (reg) {
    case 0: case 2: case 4: {
        GTEVector* v = vec_slot(s, reg);
        v->x = (int16_t)value;
        v->y = (int16_t)(value >> 16);
        break;
    }
    case 1: case 3: case 5: *vz_slot(s, reg) = (int16_t)value; break;
    case 6: s.RGBC = value; break;
    case 7: s.OTZ = (uint16_t)value; break;
    case 8: s.IR0 = (int16_t)value; break;
    case 9: s.IR1 = (int16_t)value; break;
    case 10: s.IR2 = (int16_t)value; break;
    case 11: s.IR3 = (int16_t)value; break;
    case 12: s.SXY0 = value; break;
    case 13: s.SXY1 = value; break;
    case 14: s.SXY2 = value; s.SXYP = value; break;
    // The queue push again: each entry has to be copied before it is overwritten, so the oldest
    // goes first.
    case 15: s.SXY0 = s.SXY1; s.SXY1 = s.SXY2; s.SXY2 = value; s.SXYP = value; break;
    case 16: s.SZ0 = (uint16_t)value; break;
    case 17: s.SZ1 = (uint16_t)value; break;
    case 18: s.SZ2 = (uint16_t)value; break;
    case 19: s.SZ3 = (uint16_t)value; break;
    case 20: s.RGB0 = value; break;
    case 21: s.RGB1 = value; break;
    case 22: s.RGB2 = value; break;
    case 23: s.RES1 = value; break;
    case 24: s.MAC0 = (int32_t)value; break;
    case 25: s.MAC1 = (int32_t)value; break;
    case 26: s.MAC2 = (int32_t)value; break;
    case 27: s.MAC3 = (int32_t)value; break;
    case 28:
        // Only the IR registers change. The packed colour has no field of its own in the unpacked
        // state, and gte_mfc2 builds it when register 28 or 29 is read.
        s.IR1 = (int16_t)((value & 0x1Fu) << 7);
        s.IR2 = (int16_t)(((value >> 5) & 0x1Fu) << 7);
        s.IR3 = (int16_t)(((value >> 10) & 0x1Fu) << 7);
        break;
    case 30: s.LZCS = value; s.LZCR = gte_leading_bits(value); break;
    default: break; /* 29 and 31 are read-only; 32 and above do not exist */
    }
}

uint32_t gte_mfc2(GTEState& s, uint8_t reg)
{
    switch (reg) {
    case 0: case 2: case 4: return vec_xy(*vec_slot(s, reg));
    case 1: case 3: case 5: return (uint32_t)(int32_t)*vz_slot(s, reg);
    case 6: return s.RGBC;
    case 7: return s.OTZ;
    case 8: return (uint32_t)(int32_t)s.IR0;
    case 9: case 10: case 11: return (uint32_t)(int32_t)*ir_slot(s, reg - 8);
    case 12: return s.SXY0;
    case 13: return s.SXY1;
    case 14: case 15: return s.SXY2;
    case 16: return s.SZ0;
    case 17: return s.SZ1;
    case 18: return s.SZ2;
    case 19: return s.SZ3;
    case 20: return s.RGB0;
    case 21: return s.RGB1;
    case 22: return s.RGB2;
    case 23: return s.RES1;
    case 24: return (uint32_t)s.MAC0;
    case 25: return (uint32_t)s.MAC1;
    case 26: return (uint32_t)s.MAC2;
    case 27: return (uint32_t)s.MAC3;
    case 28: case 29: return gte_pack_colour(s.IR1, s.IR2, s.IR3);
    case 30: return s.LZCS;
    case 31: return s.LZCR;
    default: return 0;
    }
}

/* Matrix registers pack two elements per word; the fifth word holds one. */
static void matrix_word_set(int16_t* m, int word, uint32_t value)
{
    if (word == 4) {
        m[8] = (int16_t)value;
        return;
    }
    // Word n covers elements 2n and 2n + 1 of the row-ordered matrix, so word 1 sets the last
    // element of row one and the first of row two.
    m[2 * word] = (int16_t)value;
    m[2 * word + 1] = (int16_t)(value >> 16);
}

static uint32_t matrix_word_get(const int16_t* m, int word)
{
    if (word == 4)
        return (uint32_t)(int32_t)m[8];
    return (uint16_t)m[2 * word] | ((uint32_t)(uint16_t)m[2 * word + 1] << 16);
}

void gte_ctc2(GTEState& s, uint8_t reg, uint32_t value)
{
    switch (reg) {
    case 0: case 1: case 2: case 3: case 4: matrix_word_set(s.RT, reg, value); break;
    case 5: s.TRX = (int32_t)value; break;
    case 6: s.TRY = (int32_t)value; break;
    case 7: s.TRZ = (int32_t)value; break;
    case 8: case 9: case 10: case 11: case 12: matrix_word_set(s.L, reg - 8, value); break;
    case 13: s.RBK = (int32_t)value; break;
    case 14: s.GBK = (int32_t)value; break;
    case 15: s.BBK = (int32_t)value; break;
    case 16: case 17: case 18: case 19: case 20: matrix_word_set(s.LR, reg - 16, value); break;
    case 21: s.RFC = (int32_t)value; break;
    case 22: s.GFC = (int32_t)value; break;
    case 23: s.BFC = (int32_t)value; break;
    case 24: s.OFX = (int32_t)value; break;
    case 25: s.OFY = (int32_t)value; break;
    case 26: s.H = (uint16_t)value; break;
    case 27: s.DQA = (int16_t)value; break;
    case 28: s.DQB = (int32_t)value; break;
    case 29: s.ZSF3 = (int16_t)value; break;
    case 30: s.ZSF4 = (int16_t)value; break;
    case 31: s.FLAG = flag_from_write(value); break;
    default: break;
    }
}

uint32_t gte_cfc2(GTEState& s, uint8_t reg)
{
    switch (reg) {
    case 0: case 1: case 2: case 3: case 4: return matrix_word_get(s.RT, reg);
    case 5: return (uint32_t)s.TRX;
    case 6: return (uint32_t)s.TRY;
    case 7: return (uint32_t)s.TRZ;
    case 8: case 9: case 10: case 11: case 12: return matrix_word_get(s.L, reg - 8);
    case 13: return (uint32_t)s.RBK;
    case 14: return (uint32_t)s.GBK;
    case 15: return (uint32_t)s.BBK;
    case 16: case 17: case 18: case 19: case 20: return matrix_word_get(s.LR, reg - 16);
    case 21: return (uint32_t)s.RFC;
    case 22: return (uint32_t)s.GFC;
    case 23: return (uint32_t)s.BFC;
    case 24: return (uint32_t)s.OFX;
    case 25: return (uint32_t)s.OFY;
    // H is held unsigned for the division but reads back sign-extended: a stored 0x8000 returns
    // 0xFFFF8000.
    case 26: return (uint32_t)(int32_t)(int16_t)s.H;
    case 27: return (uint32_t)(int32_t)s.DQA;
    case 28: return (uint32_t)s.DQB;
    case 29: return (uint32_t)(int32_t)s.ZSF3;
    case 30: return (uint32_t)(int32_t)s.ZSF4;
    case 31: return s.FLAG;
    default: return 0;
    }
}

/* ---------------------------------------------------------------------- */
/* Arithmetic building blocks                                              */

static constexpr int64_t MAC_MAX = (INT64_C(1) << 43) - 1;
static constexpr int64_t MAC_MIN = -(INT64_C(1) << 43);

// Command bit 19 chooses whether results drop 12 fraction bits or keep them.
static inline int shift_of(uint32_t cmd) { return (cmd & (1u << 19)) ? 12 : 0; }
// Command bit 10 raises the lower limit of IR saturation from -0x8000 to 0.
static inline bool lm_of(uint32_t cmd) { return (cmd & (1u << 10)) != 0; }

// Keeps the low 44 bits and extends bit 43 as the sign, so 2^43 wraps to -2^43. The left shift is
// done unsigned to avoid signed overflow.
static inline int64_t wrap44(int64_t v) { return (int64_t)((uint64_t)v << 20) >> 20; }

/* Compare a 44-bit sum of row i (1..3) with its range, then wrap it. */
static inline int64_t mac_check(GTEState& s, int i, int64_t sum)
{
    // Positive overflow of rows 1, 2 and 3 sets bits 30, 29 and 28; negative overflow sets bits
    // 27, 26 and 25.
    if (sum > MAC_MAX)
        s.FLAG |= 1u << (31 - i);
    else if (sum < MAC_MIN)
        s.FLAG |= 1u << (28 - i);
    return wrap44(sum);
}

/* A row sum start + m0 * v0 + m1 * v1 + m2 * v2, checked after each
 * addition. A product of two 16-bit values is at most 2^30 in magnitude,
 * so a start this far inside the range cannot leave it and needs no checks. */
static constexpr int64_t ROW_SAFE = MAC_MAX - 3 * (INT64_C(1) << 30);

// The vector values are passed as int32_t but must fit in 16 bits, or the bound behind the short
// path no longer holds. The long path is reached only when the start lies within about 3 * 2^30 of
// the 44-bit limits.
static inline int64_t mac_row(GTEState& s, int i, int64_t start, const int16_t* m, int32_t v0, int32_t v1, int32_t v2)
{
    const int64_t p0 = (int64_t)m[0] * v0, p1 = (int64_t)m[1] * v1, p2 = (int64_t)m[2] * v2;
    if (PSX_LIKELY(start <= ROW_SAFE && start >= -ROW_SAFE))
        return start + p0 + p1 + p2;
    // Each partial sum is checked and wrapped by itself, so an overflow that a later product
    // cancels still leaves its flag set.
    int64_t sum = mac_check(s, i, start + p0);
    sum = mac_check(s, i, sum + p1);
    return mac_check(s, i, sum + p2);
}

// Only the low 32 bits survive. A 44-bit sum shifted by 12 fits exactly, but with no shift the
// upper bits are lost.
static inline int32_t mac_out(int64_t sum, int sh) { return (int32_t)(sum >> sh); }

// Clamps to the IR range and sets bit 24, 23 or 22 for IR1, IR2 or IR3 when it had to. With lm set
// a negative value becomes 0 and counts as saturated too. The value is 64-bit so that gte_mvmva
// can test a sum before truncation.
static inline int16_t ir_sat(GTEState& s, int i, int64_t mac, bool lm)
{
    int32_t lo = lm ? 0 : -0x8000;
    if (mac < lo) {
        s.FLAG |= 1u << (25 - i);
        return (int16_t)lo;
    }
    if (mac > 0x7FFF) {
        s.FLAG |= 1u << (25 - i);
        return 0x7FFF;
    }
    return (int16_t)mac;
}

static inline void set_mac(GTEState& s, int i, int32_t v)
{
    if (i == 1)
        s.MAC1 = v;
    else if (i == 2)
        s.MAC2 = v;
    else
        s.MAC3 = v;
}

static inline int32_t get_mac(const GTEState& s, int i) { return i == 1 ? s.MAC1 : i == 2 ? s.MAC2 : s.MAC3; }

static inline int32_t get_ir(const GTEState& s, int i) { return i == 1 ? s.IR1 : i == 2 ? s.IR2 : s.IR3; }

/* MAC_i from a 64-bit row result, then IR_i saturated with lm. */
static inline void store_row(GTEState& s, int i, int64_t sum, int sh, bool lm)
{
    // IR is saturated from the truncated 32-bit MAC, not from the full sum: an unshifted sum of
    // 2^32 gives MAC 0 and IR 0 without a saturation flag.
    int32_t mac = mac_out(sum, sh);
    set_mac(s, i, mac);
    *ir_slot(s, i) = ir_sat(s, i, mac, lm);
}

static inline uint32_t colour_byte(GTEState& s, int32_t mac, uint32_t flag_bit)
{
    // MAC carries four fraction bits below the colour byte: 0x800 gives 0x80, while 0x1000 gives
    // 0x100 and is clamped to 0xFF with the flag set. The shift rounds down, so -1 already counts
    // as negative.
    int32_t c = mac >> 4;
    if (c < 0) {
        s.FLAG |= flag_bit;
        return 0;
    }
    if (c > 0xFF) {
        s.FLAG |= flag_bit;
        return 0xFF;
    }
    return (uint32_t)c;
}

// Turns MAC1 to MAC3 into a colour and pushes it onto the three-entry colour queue, so the MAC
// values must be final when this is called. The top byte is carried over from RGBC unchanged.
static void colour_push(GTEState& s)
{
    uint32_t r = colour_byte(s, s.MAC1, 1u << 21);
    uint32_t g = colour_byte(s, s.MAC2, 1u << 20);
    uint32_t b = colour_byte(s, s.MAC3, 1u << 19);
    s.RGB0 = s.RGB1;
    s.RGB1 = s.RGB2;
    s.RGB2 = (s.RGBC & 0xFF000000u) | r | (g << 8) | (b << 16);
}

static inline uint32_t rgbc_comp(uint32_t rgb, int i) { return (rgb >> (8 * (i - 1))) & 0xFFu; }

/* MAC_i = (M_i * V) >> shift without range checks (light matrix rows). */
static void light_transform(GTEState& s, const GTEVector& v, int sh, bool lm)
{
    for (int i = 1; i <= 3; ++i) {
        const int16_t* m = &s.L[3 * (i - 1)];
        // Three products of 16-bit values stay within 3 * 2^30, far inside 44 bits, which is why
        // no range check is needed here.
        int64_t sum = (int64_t)m[0] * v.x + (int64_t)m[1] * v.y + (int64_t)m[2] * v.z;
        store_row(s, i, sum, sh, lm);
    }
}

// Multiplies the light intensities in IR1 to IR3 by the colour matrix and adds the background
// colour. It takes its input from the IR registers, so light_transform or the guest must have
// filled them first.
static void light_colour(GTEState& s, int sh, bool lm)
{
    // All three inputs are copied because store_row replaces IR1 in the first pass, while rows two
    // and three still need the old value.
    const int32_t ir[3] = {s.IR1, s.IR2, s.IR3};
    const int32_t bk[3] = {s.RBK, s.GBK, s.BBK};
    for (int i = 1; i <= 3; ++i) {
        const int16_t* m = &s.LR[3 * (i - 1)];
        // The background colour is scaled by 0x1000 to line up with the 12 fraction bits of the
        // matrix products.
        int64_t sum = mac_row(s, i, (int64_t)bk[i - 1] * 0x1000, m, ir[0], ir[1], ir[2]);
        store_row(s, i, sum, sh, lm);
    }
}

static void colour_product(GTEState& s, int sh, bool lm)
{
    for (int i = 1; i <= 3; ++i) {
        // The factor 16 provides the four fraction bits that colour_byte removes. With byte 0x80
        // and IR 0x1000 the product is 0x800000, which a shift of 12 makes 0x800 and the push
        // turns back into 0x80.
        int64_t p = ((int64_t)rgbc_comp(s.RGBC, i) * get_ir(s, i)) * 16;
        store_row(s, i, p, sh, lm);
    }
}

static inline int32_t far_colour(const GTEState& s, int i) { return i == 1 ? s.RFC : i == 2 ? s.GFC : s.BFC; }

/* Interpolate the three values p[] towards the far colour by IR0. */
static void depth_cue(GTEState& s, const int64_t* p, int sh, bool lm)
{
    for (int i = 1; i <= 3; ++i) {
        // Computes p + (far - p) * IR0 in fixed point. With p = 0x800000, far colour 0x400, IR0 =
        // 0x800 and a shift of 12, the difference is -0x400, the sum 0x600000 and MAC 0x600: byte
        // 0x60, halfway between 0x80 and 0x40.
        int64_t diff = mac_check(s, i, (int64_t)far_colour(s, i) * 0x1000 - p[i - 1]);
        // The lower limit stays at -0x8000 here whatever lm says, because the difference is
        // negative when the far colour is darker. Saturation in this step sets the IR flag even if
        // the final value fits.
        int16_t ir = ir_sat(s, i, mac_out(diff, sh), false);
        int64_t sum = wrap44(p[i - 1] + (int64_t)ir * s.IR0);
        store_row(s, i, sum, sh, lm);
    }
}

static void depth_cue_product(GTEState& s, int sh, bool lm)
{
    int64_t p[3];
    // The products go straight into the interpolation instead of through store_row, so unlike
    // colour_product this step sets no saturation flags of its own.
    for (int i = 1; i <= 3; ++i)
        p[i - 1] = ((int64_t)rgbc_comp(s.RGBC, i) * get_ir(s, i)) * 16;
    depth_cue(s, p, sh, lm);
}

// Closes a command by setting the summary bit 31 if one of bits 30..23 or 18..13 is set.
// Saturation of IR3, of the colours or of IR0 (bits 22 to 19 and 12) does not raise it.
static inline uint32_t finish(GTEState& s)
{
    if (s.FLAG & 0x7F87E000u)
        s.FLAG |= 0x80000000u;
    return s.FLAG;
}

/* ---------------------------------------------------------------------- */
/* Division                                                                */

static uint8_t s_gte_div_table[257];
static bool s_gte_div_table_init = false;

// Fills the reciprocal table by three Newton steps towards 2^18 / d for d = 0x100 + i. For i = 0,
// x runs 0x300, 960, 1020, 1023; halving with rounding and subtracting one gives 511, stored as
// 0xFF. The division restores the lost part by adding 0x101.
static void div_table_fill(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t d = 0x100u + i;
        uint32_t x = 0x300u - i;
        for (int k = 0; k < 3; ++k)
            x = ((0x80000u - x * d) * x) >> 18;
        s_gte_div_table[i] = (uint8_t)(((x + 1) >> 1) - 1);
    }
    // The largest normalised divisor, 0xFFFF, gives index (0xFFFF - 0x7FC0) >> 7 = 256, one past
    // the computed entries, so the last one is repeated.
    s_gte_div_table[256] = s_gte_div_table[255];
    s_gte_div_table_init = true;
}

extern "C" uint8_t gte_div_table_entry(uint32_t index)
{
    if (!s_gte_div_table_init)
        div_table_fill();
    return index < 257 ? s_gte_div_table[index] : 0;
}

// Returns h / sz3 with 16 fraction bits. The low half of sz3 must not be zero, since the
// leading-zero count is undefined there. For h = 0x100 and sz3 = 0x200, z is 6, n 0x4000, d 0x8000
// and u 0x200; the refined d is 0x20000 and the result 0x8000, one half.
static inline uint32_t divide_unr(uint32_t h, uint32_t sz3)
{
    if (PSX_UNLIKELY(!s_gte_div_table_init))
        div_table_fill();
    // The shift that brings the top set bit of the divisor to bit 15, so d lies in 0x8000..0xFFFF
    // and the table index in 0..256. The numerator gets the same shift, which leaves the quotient
    // unchanged.
    uint32_t z = (uint32_t)__builtin_clz(sz3 & 0xFFFFu) - 16u;
    uint32_t n = h << z;
    int32_t d = (int32_t)(sz3 << z);
    int32_t u = (int32_t)s_gte_div_table[(uint32_t)(d - 0x7FC0) >> 7] + 0x101;
    // These two lines are one Newton refinement of the table's estimate; the added 0x80 rounds
    // each shift by 8.
    d = (0x2000080 - d * u) >> 8;
    d = (0x80 + d * u) >> 8;
    // The product can pass 32 bits, hence the 64-bit multiply. The result is then capped at
    // 0x1FFFF, just under 2.0.
    uint64_t q = ((uint64_t)n * (uint64_t)(uint32_t)d + 0x8000u) >> 16;
    return q > 0x1FFFFu ? 0x1FFFFu : (uint32_t)q;
}

// Goes straight to the division without the H < 2 * SZ3 test that gte_rtps_internal makes, so the
// caller must rule out a zero divisor.
extern "C" uint32_t gte_divide(uint32_t h, uint32_t sz3) { return divide_unr(h, sz3); }

/* ---------------------------------------------------------------------- */
/* Commands                                                                */

static inline int32_t clamp32(int64_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : v > hi ? hi : (int32_t)v;
}

// Transforms and projects one vertex, pushing its depth and screen position onto their queues.
// FLAG is not cleared here, so the flags of several vertices add up; the depth-cue part runs only
// for the last one.
void gte_rtps_internal(GTEState& s, const GTEVector* v, bool last, uint32_t cmd)
{
    const int sh = shift_of(cmd);
    const bool lm = lm_of(cmd);
    const int64_t sum1 = mac_row(s, 1, (int64_t)s.TRX * 0x1000, &s.RT[0], v->x, v->y, v->z);
    const int64_t sum2 = mac_row(s, 2, (int64_t)s.TRY * 0x1000, &s.RT[3], v->x, v->y, v->z);
    const int64_t sum3 = mac_row(s, 3, (int64_t)s.TRZ * 0x1000, &s.RT[6], v->x, v->y, v->z);
    s.MAC1 = mac_out(sum1, sh);
    s.MAC2 = mac_out(sum2, sh);
    s.MAC3 = mac_out(sum3, sh);
    // The depth takes the sum shifted by 12 even if the command asks for no shift, so SZ3 has the
    // same scale in both cases.
    const int32_t s3 = (int32_t)(sum3 >> 12);
    s.IR1 = ir_sat(s, 1, s.MAC1, lm);
    s.IR2 = ir_sat(s, 2, s.MAC2, lm);
    // IR3 is clamped from MAC3, but its flag comes from the depth s3. With no shift the two
    // differ, so IR3 can be clamped without bit 22 being set; ir_sat would get this wrong.
    s.IR3 = (int16_t)clamp32(s.MAC3, lm ? 0 : -0x8000, 0x7FFF);
    if (s3 < -0x8000 || s3 > 0x7FFF)
        s.FLAG |= 1u << 22;

    s.SZ0 = s.SZ1;
    s.SZ1 = s.SZ2;
    s.SZ2 = s.SZ3;
    if (s3 < 0 || s3 > 0xFFFF)
        s.FLAG |= 1u << 18;
    s.SZ3 = (uint16_t)clamp32(s3, 0, 0xFFFF);

    uint32_t q;
    // The quotient must stay below 2.0. With H = 0x100 a depth of 0x81 is divided, while 0x80
    // takes the overflow path. A depth of zero fails the test too, which protects the division.
    if (s.H < 2u * s.SZ3) {
        q = divide_unr(s.H, s.SZ3);
    } else {
        q = 0x1FFFFu;
        s.FLAG |= 1u << 17;
    }

    int64_t px = (int64_t)s.IR1 * q;
    // The optional adjustment touches only the horizontal offset from the screen centre, before
    // OFX is added; IR1 and MAC1 keep their values.
    if (g_gte_ws_any)
        px = gte_ws_adjust_x(px, s.SZ3);
    int64_t x = (int64_t)s.OFX + px;
    int64_t y = (int64_t)s.OFY + (int64_t)s.IR2 * q;
    // Overflow is only flagged; x and y stay 64-bit, so the clamp below sees the true position
    // rather than a wrapped one.
    if (x > INT32_MAX)
        s.FLAG |= 1u << 16;
    else if (x < INT32_MIN)
        s.FLAG |= 1u << 15;
    if (y > INT32_MAX)
        s.FLAG |= 1u << 16;
    else if (y < INT32_MIN)
        s.FLAG |= 1u << 15;

    // The offsets and the quotient have 16 fraction bits, so this leaves whole pixels, which are
    // then limited to -1024..1023.
    int64_t sx = x >> 16, sy = y >> 16;
    if (sx < -0x400 || sx > 0x3FF)
        s.FLAG |= 1u << 14;
    if (sy < -0x400 || sy > 0x3FF)
        s.FLAG |= 1u << 13;
    uint32_t sxy = (uint16_t)clamp32(sx, -0x400, 0x3FF) | ((uint32_t)(uint16_t)clamp32(sy, -0x400, 0x3FF) << 16);
    s.SXY0 = s.SXY1;
    s.SXY1 = s.SXY2;
    s.SXY2 = sxy;
    s.SXYP = sxy;

    // Side records of the unrounded position are left out in a sandboxed replay; the geometry
    // record also needs a speculative depth of zero. Neither alters the GTE state here.
    if (!g_gte_replay_sandbox) {
        if (g_pgxp_active)
            pgxp_gte_push_sxy(clamp32(x, -0x10000000, 0x0FFFFFFF), clamp32(y, -0x10000000, 0x0FFFFFFF), s.SZ3,
                              sxy);
        if (g_gte_geom_recording && g_gte_speculative_depth == 0)
            gte_geometry_correction_record((int32_t)(uint32_t)(uint64_t)x, (int32_t)(uint32_t)(uint64_t)y, sxy);
    }

    if (last) {
        // The depth-cue factor is a linear function of the quotient. DQA * q alone can reach 2^32
        // in magnitude, so the sum is formed in 64 bits and MAC0 keeps its low half.
        int64_t sum = (int64_t)s.DQB + (int64_t)s.DQA * q;
        s.MAC0 = (int32_t)(uint32_t)(uint64_t)sum;
        if (sum > INT32_MAX) {
            s.FLAG |= (1u << 16) | (1u << 12);
            s.IR0 = 0x1000;
        } else if (sum < INT32_MIN) {
            s.FLAG |= (1u << 15) | (1u << 12);
            s.IR0 = 0;
        } else {
            // Twelve fraction bits are dropped to get IR0 in 0..0x1000, where 0x1000 means full
            // far colour in depth_cue. A sum of 0x800000 gives 0x800, one half.
            int64_t ir0 = sum >> 12;
            if (ir0 < 0 || ir0 > 0x1000)
                s.FLAG |= 1u << 12;
            s.IR0 = (int16_t)clamp32(ir0, 0, 0x1000);
        }
    }
}

uint32_t gte_rtps(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    gte_rtps_internal(s, &s.V0, true, cmd);
    return finish(s);
}

// The vertices go in order, so afterwards SXY0 to SXY2 and SZ1 to SZ3 belong to V0 to V2, and SZ0
// holds the depth that was newest before. MAC0 and IR0 come from V2 alone.
uint32_t gte_rtpt(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    gte_rtps_internal(s, &s.V0, false, cmd);
    gte_rtps_internal(s, &s.V1, false, cmd);
    gte_rtps_internal(s, &s.V2, true, cmd);
    return finish(s);
}

static inline int64_t half_lo(uint32_t w) { return (int16_t)w; }
static inline int64_t half_hi(uint32_t w) { return (int16_t)(w >> 16); }

uint32_t gte_nclip(GTEState& s, uint32_t)
{
    s.FLAG = 0;
    int64_t x0 = half_lo(s.SXY0), y0 = half_hi(s.SXY0);
    int64_t x1 = half_lo(s.SXY1), y1 = half_hi(s.SXY1);
    int64_t x2 = half_lo(s.SXY2), y2 = half_hi(s.SXY2);
    // Twice the signed area of the screen triangle; its sign tells the winding. Points (0,0),
    // (10,0) and (0,10) give 100, and swapping two of them gives -100.
    int64_t sum = x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1);
    // Projected points are too small to overflow this, but coordinates written directly by the
    // guest use all 16 bits and can.
    if (sum > INT32_MAX)
        s.FLAG |= 1u << 16;
    else if (sum < INT32_MIN)
        s.FLAG |= 1u << 15;
    s.MAC0 = (int32_t)(uint32_t)(uint64_t)sum;
    gte_nclip_precise_record(s.MAC0, s.SXY0, s.SXY1, s.SXY2);
    return finish(s);
}

// Sets MAC0 and OTZ from a weighted depth sum with 12 fraction bits. With ZSF3 = 0x555 and three
// depths of 0x300 the sum is 3144960 and OTZ 767. The 32-bit overflow cases come first because
// they need an extra flag.
static void average_z(GTEState& s, int64_t sum)
{
    s.MAC0 = (int32_t)(uint32_t)(uint64_t)sum;
    if (sum > INT32_MAX) {
        s.FLAG |= (1u << 16) | (1u << 18);
        s.OTZ = 0xFFFF;
    } else if (sum < INT32_MIN) {
        s.FLAG |= (1u << 15) | (1u << 18);
        s.OTZ = 0;
    } else if (sum < 0) {
        s.FLAG |= 1u << 18;
        s.OTZ = 0;
    } else if ((sum >> 12) > 0xFFFF) {
        s.FLAG |= 1u << 18;
        s.OTZ = 0xFFFF;
    } else {
        s.OTZ = (uint16_t)(sum >> 12);
    }
}

uint32_t gte_avsz3(GTEState& s, uint32_t)
{
    s.FLAG = 0;
    // Uses the three newest depths, the ones gte_rtpt has just pushed, and leaves out SZ0.
    average_z(s, (int64_t)s.ZSF3 * ((int64_t)s.SZ1 + s.SZ2 + s.SZ3));
    return finish(s);
}

uint32_t gte_avsz4(GTEState& s, uint32_t)
{
    s.FLAG = 0;
    average_z(s, (int64_t)s.ZSF4 * ((int64_t)s.SZ0 + s.SZ1 + s.SZ2 + s.SZ3));
    return finish(s);
}

uint32_t gte_mvmva(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    const int sh = shift_of(cmd);
    const bool lm = lm_of(cmd);
    const uint32_t cv = (cmd >> 13) & 3u, vsel = (cmd >> 15) & 3u, mx = (cmd >> 17) & 3u;

    int16_t fixed[9];
    const int16_t* m;
    if (mx == 0)
        m = s.RT;
    else if (mx == 1)
        m = s.L;
    else if (mx == 2)
        m = s.LR;
    else {
        // Selector 3 names no real matrix; the rows are put together from the red byte of RGBC,
        // IR0 and two rotation elements.
        int16_t r16 = (int16_t)((s.RGBC & 0xFFu) << 4);
        fixed[0] = (int16_t)-r16;
        fixed[1] = r16;
        fixed[2] = s.IR0;
        fixed[3] = fixed[4] = fixed[5] = s.RT[2];
        fixed[6] = fixed[7] = fixed[8] = s.RT[4];
        m = fixed;
    }
    GTEVector v;
    if (vsel == 0)
        v = s.V0;
    else if (vsel == 1)
        v = s.V1;
    else if (vsel == 2)
        v = s.V2;
    else
        v = GTEVector{s.IR1, s.IR2, s.IR3};
    // Translation selector 3 leaves this at zero.
    int32_t t[3] = {0, 0, 0};
    if (cv == 0) {
        t[0] = s.TRX, t[1] = s.TRY, t[2] = s.TRZ;
    } else if (cv == 1) {
        t[0] = s.RBK, t[1] = s.GBK, t[2] = s.BBK;
    } else if (cv == 2) {
        t[0] = s.RFC, t[1] = s.GFC, t[2] = s.BFC;
    }

    for (int i = 1; i <= 3; ++i) {
        const int16_t* row = &m[3 * (i - 1)];
        if (cv == 2) {
            /* The far colour reaches only the flags: the console drops the
             * first column's sum and keeps the other two. */
            int64_t first = mac_check(s, i, (int64_t)t[i - 1] * 0x1000 + (int64_t)row[0] * v.x);
            // Called for its flag only; the returned value is dropped. It tests the first partial
            // sum before the cut to 32 bits.
            ir_sat(s, i, first >> sh, false);
            int64_t sum = (int64_t)row[1] * v.y + (int64_t)row[2] * v.z;
            store_row(s, i, sum, sh, lm);
        } else {
            int64_t sum = mac_row(s, i, (int64_t)t[i - 1] * 0x1000, row, v.x, v.y, v.z);
            store_row(s, i, sum, sh, lm);
        }
    }
    return finish(s);
}

uint32_t gte_sqr(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    const int sh = shift_of(cmd);
    const bool lm = lm_of(cmd);
    const int32_t ir[3] = {s.IR1, s.IR2, s.IR3};
    for (int i = 1; i <= 3; ++i)
        store_row(s, i, (int64_t)ir[i - 1] * ir[i - 1], sh, lm);
    return finish(s);
}

uint32_t gte_op(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    const int sh = shift_of(cmd);
    const bool lm = lm_of(cmd);
    // Cross product of the rotation matrix diagonal with the IR vector. With a shift of 12,
    // diagonal (0x1000, 0, 0) and IR (0, 0x1000, 0) give (0, 0, 0x1000).
    const int64_t d1 = s.RT[0], d2 = s.RT[4], d3 = s.RT[8];
    // Copied up front because every row but its own needs each component, and store_row replaces
    // them one at a time.
    const int64_t i1 = s.IR1, i2 = s.IR2, i3 = s.IR3;
    store_row(s, 1, d2 * i3 - d3 * i2, sh, lm);
    store_row(s, 2, d3 * i1 - d1 * i3, sh, lm);
    store_row(s, 3, d1 * i2 - d2 * i1, sh, lm);
    return finish(s);
}

uint32_t gte_gpf(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    const int sh = shift_of(cmd);
    const bool lm = lm_of(cmd);
    const int32_t ir[3] = {s.IR1, s.IR2, s.IR3};
    for (int i = 1; i <= 3; ++i)
        store_row(s, i, (int64_t)s.IR0 * ir[i - 1], sh, lm);
    colour_push(s);
    return finish(s);
}

uint32_t gte_gpl(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    const int sh = shift_of(cmd);
    const bool lm = lm_of(cmd);
    const int32_t ir[3] = {s.IR1, s.IR2, s.IR3};
    for (int i = 1; i <= 3; ++i) {
        // MAC is scaled back up by the command's shift so that it adds at the scale of the
        // product. With a shift of 12, MAC 0x200, IR0 0x800 and IR 0x400 give 0x400. Multiplying
        // avoids shifting a negative value left.
        int64_t base = (int64_t)get_mac(s, i) * ((int64_t)1 << sh);
        store_row(s, i, base + (int64_t)s.IR0 * ir[i - 1], sh, lm);
    }
    colour_push(s);
    return finish(s);
}

/* The normal-colour family: light the normal, then optionally multiply by
 * RGBC (NCC) or multiply and depth-cue (NCD), then push the colour. */
enum NormalColourKind { NC_PLAIN, NC_COLOUR, NC_DEPTH };

static uint32_t normal_colour(GTEState& s, uint32_t cmd, NormalColourKind kind, int vectors)
{
    s.FLAG = 0;
    const int sh = shift_of(cmd);
    const bool lm = lm_of(cmd);
    const GTEVector* v[3] = {&s.V0, &s.V1, &s.V2};
    // Each stage hands its result to the next in IR1 to IR3, so their order is fixed. After three
    // vectors the colour queue holds one result for each of V0 to V2, and FLAG covers all of them.
    for (int k = 0; k < vectors; ++k) {
        light_transform(s, *v[k], sh, lm);
        light_colour(s, sh, lm);
        if (kind == NC_COLOUR)
            colour_product(s, sh, lm);
        else if (kind == NC_DEPTH)
            depth_cue_product(s, sh, lm);
        colour_push(s);
    }
    return finish(s);
}

uint32_t gte_ncs(GTEState& s, uint32_t cmd) { return normal_colour(s, cmd, NC_PLAIN, 1); }
uint32_t gte_nct(GTEState& s, uint32_t cmd) { return normal_colour(s, cmd, NC_PLAIN, 3); }
uint32_t gte_nccs(GTEState& s, uint32_t cmd) { return normal_colour(s, cmd, NC_COLOUR, 1); }
uint32_t gte_ncct(GTEState& s, uint32_t cmd) { return normal_colour(s, cmd, NC_COLOUR, 3); }
uint32_t gte_ncds(GTEState& s, uint32_t cmd) { return normal_colour(s, cmd, NC_DEPTH, 1); }
uint32_t gte_ncdt(GTEState& s, uint32_t cmd) { return normal_colour(s, cmd, NC_DEPTH, 3); }

// The tail of the NCC sequence without the normal transform: IR1 to IR3 must already hold the
// light intensities.
uint32_t gte_cc(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    const int sh = shift_of(cmd);
    const bool lm = lm_of(cmd);
    light_colour(s, sh, lm);
    colour_product(s, sh, lm);
    colour_push(s);
    return finish(s);
}

uint32_t gte_cdp(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    const int sh = shift_of(cmd);
    const bool lm = lm_of(cmd);
    light_colour(s, sh, lm);
    depth_cue_product(s, sh, lm);
    colour_push(s);
    return finish(s);
}

static void depth_cue_colour(GTEState& s, uint32_t rgb, int sh, bool lm)
{
    // The shift by 16 puts the byte above four colour fraction bits and twelve fixed-point bits,
    // the scale colour_product reaches with an IR of 0x1000.
    const int64_t p[3] = {(int64_t)rgbc_comp(rgb, 1) << 16, (int64_t)rgbc_comp(rgb, 2) << 16,
                          (int64_t)rgbc_comp(rgb, 3) << 16};
    depth_cue(s, p, sh, lm);
    colour_push(s);
}

uint32_t gte_dpcs(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    depth_cue_colour(s, s.RGBC, shift_of(cmd), lm_of(cmd));
    return finish(s);
}

uint32_t gte_dpct(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    const int sh = shift_of(cmd);
    const bool lm = lm_of(cmd);
    // RGB0 is read in every pass, yet each pass takes a new colour: the push at the end of
    // depth_cue_colour moves the next one into RGB0. After three passes the queue holds only
    // results.
    for (int k = 0; k < 3; ++k)
        depth_cue_colour(s, s.RGB0, sh, lm);
    return finish(s);
}

uint32_t gte_dpcl(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    const int sh = shift_of(cmd);
    const bool lm = lm_of(cmd);
    depth_cue_product(s, sh, lm);
    colour_push(s);
    return finish(s);
}

uint32_t gte_intpl(GTEState& s, uint32_t cmd)
{
    s.FLAG = 0;
    const int sh = shift_of(cmd);
    const bool lm = lm_of(cmd);
    // The values to interpolate are the IR registers themselves, raised by 12 fraction bits. They
    // are read here because depth_cue overwrites IR as it goes.
    const int64_t p[3] = {(int64_t)s.IR1 * 0x1000, (int64_t)s.IR2 * 0x1000, (int64_t)s.IR3 * 0x1000};
    depth_cue(s, p, sh, lm);
    colour_push(s);
    return finish(s);
}

/* Opcode 0x00 runs RTPS and 0x1A runs DPCL, as the latency table charges. */
static const GTECommandFn s_commands[64] = {
    /* 0x00 */ gte_rtps, gte_rtps, nullptr, nullptr, nullptr, nullptr, gte_nclip, nullptr,
    /* 0x08 */ nullptr, nullptr, nullptr, nullptr, gte_op, nullptr, nullptr, nullptr,
    /* 0x10 */ gte_dpcs, gte_intpl, gte_mvmva, gte_ncds, gte_cdp, nullptr, gte_ncdt, nullptr,
    /* 0x18 */ nullptr, nullptr, gte_dpcl, gte_nccs, gte_cc, nullptr, gte_ncs, nullptr,
    /* 0x20 */ gte_nct, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 0x28 */ gte_sqr, gte_dpcl, gte_dpct, nullptr, nullptr, gte_avsz3, gte_avsz4, nullptr,
    /* 0x30 */ gte_rtpt, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 0x38 */ nullptr, nullptr, nullptr, nullptr, nullptr, gte_gpf, gte_gpl, gte_ncct,
};

// Looks only at the low six bits and returns null for an opcode without a command, so the caller
// must test the result.
GTECommandFn gte_command_for(uint32_t opcode) { return s_commands[opcode & 0x3Fu]; }

} // namespace Kestrovan::GTE

static PSX_NORETURN void unknown_command(const CPUState* cpu, uint32_t command)
{
    // Static storage keeps the text valid for the halt routine after this frame is left.
    static char reason[128];
    std::snprintf(reason, sizeof reason, "GTE: unknown command opcode 0x%02X (word 0x%07X) at pc 0x%08X",
                  command & 0x3Fu, command & 0x1FFFFFFu, cpu->pc);
    std::fprintf(stderr, "%s\n", reason);
    psx_fatal_halt(reason);
}

// Runs one command on the context: look up, unpack, execute, write back, then book the command's
// latency. An unknown opcode halts before the context is touched.
extern "C" void gte_execute(CPUState* cpu, uint32_t command)
{
    const uint32_t opcode = command & 0x3Fu;
    GTECommandFn fn = s_commands[opcode];
    if (PSX_UNLIKELY(fn == nullptr))
        unknown_command(cpu, command);
    GTEState s;
    gte_state_load(s, cpu);
    // Tells the widescreen side how many vertices are about to be projected, three for opcode 0x30
    // and one for 0x00 and 0x01; a sandboxed replay is not counted.
    if ((opcode <= 0x01u || opcode == 0x30u) && !g_gte_replay_sandbox)
        psx_ws_note_gte_project(opcode == 0x30u ? 3u : 1u);
    fn(s, command);
    store_command_result(s, cpu);
    psx_gte_set(cpu, psx_gte_cmd_latency(command));
}
