/* Precision tracking. Each shadow refines one guest word: it stays useful
 * only while the integer halves it refines are unchanged (reconcile), and
 * every shadow of an older generation is dead at once. The hooks are a few
 * compares on fixed arrays indexed by register number or word address. */
#include "machine/pgxp.h"

#include <cstdlib>
#include <cstring>

#include "machine/gte_hooks.h"

// 0x80000 words of 4 bytes cover 0x200000 bytes, the same size as PSX_RAM_SIZE. The index mask
// 0x7FFFF in mem_shadow is this count minus one, so the two must change together.
#define PGXP_RAM_WORDS 0x80000u
// HI and LO take the two slots after the 32 general registers, which is why s_gpr has 34 entries.
#define PGXP_HI 32u
#define PGXP_LO 33u

// Derived state: equals s_enabled while the suppression depth is zero, and 0 otherwise. The hooks
// test this one word instead of both inputs.
int32_t g_pgxp_active = 0;

static PgxpValue s_gpr[34];
static PgxpValue s_gte[32];
static PgxpValue s_scratch[256];
static PgxpValue* s_ram = nullptr;
// Starts at 1 because zero-filled shadows carry generation 0 and must count as dead.
static uint32_t s_gen = 1;
static int32_t s_enabled = 0;
static uint32_t s_suppress = 0;
// Remembers an invalidation requested during suppression; the outermost pgxp_suppress_end carries
// it out.
static int32_t s_deferred_invalidate = 0;
// When 0, plain register moves still carry precision, but sums, differences, merges of two halves,
// 16-bit shifts and HI/LO transfers do not.
static int32_t s_cpu_mode = 0;
// Largest accepted fraction above the integer coordinate, in whole coordinate units; a negative
// value turns the check off.
static float s_tolerance = 0.5f;
static PgxpStats s_stats;

/* ---------------------------------------------------------------------- */
/* Shadow helpers                                                          */

static inline bool live(const PgxpValue& v) { return v.gen == s_gen; }

// Leaves a live shadow with no precise half. That differs from a dead one: value is still known,
// so a later halfword or byte store can update part of it.
static inline void reset_to(PgxpValue& v, uint32_t word)
{
    v.x = 0;
    v.y = 0;
    v.z = 0;
    v.flags = 0;
    v.value = word;
    v.gen = s_gen;
}

/* A precise half survives exactly as long as the integer half it refines. */
static inline PgxpValue reconciled(PgxpValue v, uint32_t word)
{
    // Flag bit 0 marks x (low half), bit 1 marks y (high half) and bit 2 marks z. Losing either
    // half also loses z. For example, value 0x00100020 against word 0x00100021 differs only in the
    // low half, so flags 7 become 2 and y survives.
    if ((v.flags & 1u) && ((v.value ^ word) & 0xFFFFu))
        v.flags &= (uint16_t)~5u;
    if ((v.flags & 2u) && ((v.value ^ word) & 0xFFFF0000u))
        v.flags &= (uint16_t)~6u;
    v.value = word;
    return v;
}

/* Copy src into dst reconciled with word when src is live, else reset. */
static inline void copy_or_reset(PgxpValue& dst, const PgxpValue& src, bool src_ok, uint32_t word)
{
    // Callers with no usable source pass src_ok as false along with any valid reference, often dst
    // itself. Aliasing is harmless because reconciled works on a copy.
    if (src_ok && live(src))
        dst = reconciled(src, word);
    else
        reset_to(dst, word);
}

static inline PgxpValue* mem_shadow(uint32_t address)
{
    // The test ignores the top three address bits, so the cached and uncached views of RAM share
    // one slot. The index mask also folds repeats of the 2 MiB: 0x80200004 and 0x00000004 both
    // give slot 1. The result is null until the first successful enable allocates the array.
    if ((address & 0x1F800000u) == 0)
        return s_ram ? &s_ram[(address >> 2) & 0x7FFFFu] : nullptr;
    // Matches the 1 KiB scratchpad, 0x1F800000 to 0x1F8003FF, whose 256 words index s_scratch
    // directly.
    if ((address & 0x1FFFFC00u) == 0x1F800000u)
        return &s_scratch[(address >> 2) & 0xFFu];
    return nullptr;
}

// v is the register value the guest really used. Comparing it with the recorded value catches a
// register that changed without its shadow following.
static inline bool x_from_shadow(const PgxpValue& s, uint32_t v)
{
    return live(s) && (s.flags & 1u) && ((s.value ^ v) & 0xFFFFu) == 0;
}

static inline bool y_from_shadow(const PgxpValue& s, uint32_t v)
{
    return live(s) && (s.flags & 2u) && ((s.value ^ v) & 0xFFFF0000u) == 0;
}

// Falls back to the plain integer half as 16.16 fixed point with a zero fraction, so an untracked
// operand can still be combined with a precise one. Low half 0x0005 becomes 0x00050000, which is
// 5.0.
static inline int32_t x_source(uint32_t r, uint32_t v)
{
    return (r != 0 && x_from_shadow(s_gpr[r], v)) ? s_gpr[r].x : (int32_t)(v << 16);
}

static inline int32_t y_source(uint32_t r, uint32_t v)
{
    return (r != 0 && y_from_shadow(s_gpr[r], v)) ? s_gpr[r].y : (int32_t)(v & 0xFFFF0000u);
}

// Arithmetic is tracked only if at least one operand passes this test; otherwise the result would
// be nothing but integers dressed as precise values.
static inline bool usable(uint32_t r, uint32_t v)
{
    return r != 0 && live(s_gpr[r]) && (x_from_shadow(s_gpr[r], v) || y_from_shadow(s_gpr[r], v));
}

// Marks both halves precise but drops depth, since a computed value no longer belongs to one
// projected vertex.
static inline void set_xy(PgxpValue& d, int32_t x, int32_t y, uint32_t word)
{
    d.x = x;
    d.y = y;
    d.z = 0;
    d.flags = 3;
    d.value = word;
    d.gen = s_gen;
}

// Must run after each change to s_enabled and when the suppression depth returns to zero, or the
// hooks keep acting on the old state.
static void refresh_active(void) { g_pgxp_active = (s_suppress == 0) ? s_enabled : 0; }

/* ---------------------------------------------------------------------- */
/* Control                                                                 */

void pgxp_invalidate_all(void)
{
    // Several requests during one suppressed stretch collapse into a single deferred invalidation.
    if (s_suppress != 0) {
        s_deferred_invalidate = 1;
        return;
    }
    // Advancing the generation kills each shadow without touching the arrays. On wrap to 0, old
    // stamps could match again, so the arrays are cleared and counting restarts at 1, keeping 0 as
    // the dead stamp.
    if (++s_gen == 0) {
        if (s_ram)
            std::memset(s_ram, 0, sizeof(PgxpValue) * PGXP_RAM_WORDS);
        std::memset(s_scratch, 0, sizeof s_scratch);
        std::memset(s_gpr, 0, sizeof s_gpr);
        std::memset(s_gte, 0, sizeof s_gte);
        s_gen = 1;
    }
}

void pgxp_set_enabled(int32_t on)
{
    if (on) {
        // The RAM shadow is allocated once and kept across disabling. If allocation fails,
        // tracking simply stays off.
        if (s_ram == nullptr) {
            s_ram = (PgxpValue*)std::calloc(PGXP_RAM_WORDS, sizeof(PgxpValue));
            if (s_ram == nullptr)
                return;
        }
        // Enabling twice must not reach the invalidation below, which would throw away good
        // shadows.
        if (s_enabled)
            return;
        s_enabled = 1;
    } else {
        if (!s_enabled)
            return;
        s_enabled = 0;
    }
    // Needed on both transitions: while tracking is off the hooks return early, so shadows left
    // from before would describe outdated registers and memory. If suppressed, this is deferred
    // and refresh_active keeps the hooks off.
    pgxp_invalidate_all();
    refresh_active();
}

int32_t pgxp_enabled(void) { return s_enabled; }
void pgxp_set_cpu_mode(int32_t on) { s_cpu_mode = on != 0; }
int32_t pgxp_cpu_mode(void) { return s_cpu_mode; }
void pgxp_set_tolerance(float tolerance) { s_tolerance = tolerance; }
float pgxp_tolerance(void) { return s_tolerance; }

// Calls nest; tracking resumes only when each begin has been matched by an end.
void pgxp_suppress_begin(void)
{
    s_suppress++;
    g_pgxp_active = 0;
}

void pgxp_suppress_end(void)
{
    // An unmatched end is ignored, which keeps the unsigned depth from wrapping to a huge value.
    if (s_suppress == 0)
        return;
    // The depth is already zero when pgxp_invalidate_all is called, so it acts instead of
    // deferring itself again. It also runs before the hooks are switched back on.
    if (--s_suppress == 0) {
        if (s_deferred_invalidate) {
            s_deferred_invalidate = 0;
            pgxp_invalidate_all();
        }
        refresh_active();
    }
}

void pgxp_get_stats(PgxpStats* out)
{
    if (out)
        *out = s_stats;
}

/* ---------------------------------------------------------------------- */
/* Hooks                                                                   */

enum {
    // Primary opcodes, compared with the top six bits of the instruction. OP_SPECIAL instructions
    // are told apart by the function codes below.
    OP_SPECIAL = 0x00, OP_ADDI = 0x08, OP_ADDIU = 0x09, OP_ORI = 0x0D, OP_LUI = 0x0F, OP_COP2 = 0x12,
    OP_LB = 0x20, OP_LH = 0x21, OP_LW = 0x23, OP_LHU = 0x25,
    OP_SB = 0x28, OP_SH = 0x29, OP_SWL = 0x2A, OP_SW = 0x2B, OP_SWR = 0x2E,
    OP_LWC2 = 0x32, OP_SWC2 = 0x3A
};

enum {
    FN_SLL = 0x00, FN_SRL = 0x02, FN_SRA = 0x03, FN_SLLV = 0x04, FN_SRLV = 0x06, FN_SRAV = 0x07,
    FN_MFHI = 0x10, FN_MTHI = 0x11, FN_MFLO = 0x12, FN_MTLO = 0x13,
    FN_ADD = 0x20, FN_ADDU = 0x21, FN_SUB = 0x22, FN_SUBU = 0x23, FN_OR = 0x25
};

// Field extractors for MIPS encodings. For example, 0x8C820004 gives opcode 0x23 (LW), rs 4 and rt
// 2.
static inline uint32_t op_of(uint32_t i) { return i >> 26; }
static inline uint32_t rs_of(uint32_t i) { return (i >> 21) & 31u; }
static inline uint32_t rt_of(uint32_t i) { return (i >> 16) & 31u; }
static inline uint32_t rd_of(uint32_t i) { return (i >> 11) & 31u; }

void psx_pgxp_load(CPUState*, uint32_t instruction, uint32_t address, uint32_t value)
{
    if (!g_pgxp_active)
        return;
    const uint32_t rt = rt_of(instruction);
    // Register 0 is hardwired to zero, so it never receives a shadow.
    if (rt == 0)
        return;
    PgxpValue& d = s_gpr[rt];
    const PgxpValue* m = mem_shadow(address);
    switch (op_of(instruction)) {
    case OP_LW:
        copy_or_reset(d, m ? *m : d, m != nullptr, value);
        break;
    case OP_LH:
    case OP_LHU: {
        // The high half after a halfword load is pure sign or zero extension, so its integer value
        // is already exact. x stays unknown until memory supplies it below.
        set_xy(d, 0, (int32_t)(value & 0xFFFF0000u), value);
        d.flags = 2; /* only the high half is known */
        if (m && live(*m)) {
            bool high = (address & 2u) != 0;
            uint32_t half = high ? (m->value >> 16) : (m->value & 0xFFFFu);
            bool valid = (m->flags & (high ? 2u : 1u)) != 0;
            // The loaded halfword lands in the low half of the register, so its precision goes to
            // x even when it came from y in memory. With 0x00500030 in memory, a load at offset 2
            // yields 0x50 and takes m->y. The comparison rejects a shadow that no longer matches
            // memory.
            if (valid && half == (value & 0xFFFFu)) {
                d.x = high ? m->y : m->x;
                d.flags = 3;
            }
        }
        break;
    }
    default:
        // Byte and unaligned loads reach this point; their result has no precise half to inherit.
        reset_to(d, value);
        break;
    }
}

void psx_pgxp_store(CPUState*, uint32_t instruction, uint32_t address, uint32_t value)
{
    if (!g_pgxp_active)
        return;
    PgxpValue* m = mem_shadow(address);
    if (m == nullptr)
        return;
    const uint32_t rt = rt_of(instruction);
    switch (op_of(instruction)) {
    case OP_SW:
        copy_or_reset(*m, s_gpr[rt], rt != 0, value);
        break;
    case OP_SH: {
        const uint32_t h = value & 0xFFFFu;
        const bool high = (address & 2u) != 0;
        const uint16_t half_bit = high ? 2u : 1u;
        // Nothing is known about the other half of a dead word, so it is recorded as 0 and
        // unflagged. A later store to that half completes it: 0x0030 to the low half, then 0x0050
        // to the high half, gives value 0x00500030.
        if (!live(*m)) {
            m->x = 0;
            m->y = 0;
            m->gen = s_gen;
            m->value = high ? (h << 16) : h;
            m->flags = 0;
        } else {
            m->value = high ? ((m->value & 0xFFFFu) | (h << 16)) : ((m->value & 0xFFFF0000u) | h);
            // Only the stored half loses its precision, but depth goes too because it described
            // the word as a whole.
            m->flags &= (uint16_t)~(half_bit | 4u);
        }
        m->z = 0;
        const PgxpValue& r = s_gpr[rt];
        // A halfword store writes the low half of the register, so the source is x for either
        // destination half.
        if (rt != 0 && live(r) && (r.flags & 1u) && (r.value & 0xFFFFu) == h) {
            if (high)
                m->y = r.x;
            else
                m->x = r.x;
            m->flags |= half_bit;
        }
        break;
    }
    case OP_SB:
        // A byte store keeps value in step with memory but drops precision for the half it
        // touches. At offset 3 the shift is 24 and flag bit 1 is cleared. A dead shadow stays
        // dead.
        if (live(*m)) {
            const uint32_t sh = (address & 3u) * 8u;
            m->value = (m->value & ~(0xFFu << sh)) | ((value & 0xFFu) << sh);
            m->flags &= (uint16_t)~(((address & 2u) ? 2u : 1u) | 4u);
            m->z = 0;
        }
        break;
    case OP_SWL:
    case OP_SWR:
        // Generation 0 marks the word dead, as these stores may replace only part of it.
        m->gen = 0;
        break;
    default:
        break;
    }
}

static void alu_immediate(uint32_t instruction, uint32_t result, uint32_t op1, uint32_t op2)
{
    const uint32_t rs = rs_of(instruction), rt = rt_of(instruction);
    if (rt == 0)
        return;
    PgxpValue& d = s_gpr[rt];
    const PgxpValue& src = s_gpr[rs];
    switch (op_of(instruction)) {
    case OP_LUI:
        // Both halves are exact integers: the immediate above and zero below.
        set_xy(d, 0, (int32_t)(result & 0xFFFF0000u), result);
        return;
    case OP_ADDI:
    case OP_ADDIU:
        // Adding zero is a register move, so it keeps all precision including depth, even with CPU
        // mode off.
        if (op2 == 0) {
            copy_or_reset(d, src, rs != 0, result);
            return;
        }
        if (s_cpu_mode) {
            // The low half must neither carry nor borrow, since x and y are tracked separately.
            // 0x0010 plus 0xFFFFFFFC wraps to 0x000C and is accepted; 0x0002 plus 0xFFFFFFFC gives
            // 0xFFFFFFFE and is refused.
            uint32_t lo = (op1 & 0xFFFFu) + op2;
            if (lo <= 0xFFFFu && lo == (result & 0xFFFFu) && result == op1 + op2 && usable(rs, op1)) {
                // Multiplying by 0x10000 moves the immediate into the integer part of 16.16.
                // Unsigned arithmetic avoids signed overflow, and y passes through because nothing
                // crossed halves.
                int32_t x = (int32_t)((uint32_t)x_source(rs, op1) + op2 * 0x10000u);
                set_xy(d, x, y_source(rs, op1), result);
                return;
            }
        }
        reset_to(d, result);
        return;
    case OP_ORI: {
        const uint32_t k = op2 & 0xFFFFu;
        if (k == 0) {
            // Copied first because rs and rt may be the same register, and the reset would then
            // erase the source. Each half is carried over separately, without depth.
            PgxpValue r = src;
            reset_to(d, result);
            if (rs != 0 && live(r)) {
                if ((r.flags & 2u) && ((r.value ^ result) & 0xFFFF0000u) == 0) {
                    d.y = r.y;
                    d.flags |= 2u;
                }
                if ((r.flags & 1u) && ((r.value ^ result) & 0xFFFFu) == 0) {
                    d.x = r.x;
                    d.flags |= 1u;
                }
            }
            return;
        }
        // Completes a LUI/ORI constant: with an empty low half, the OR simply places k there.
        // 0x00120000 OR 0x0034 gives x as 0x00340000 while y comes from the source.
        if (s_cpu_mode && (op1 & 0xFFFFu) == 0) {
            PgxpValue r = src;
            reset_to(d, result);
            d.x = (int32_t)(k << 16);
            d.flags = 1u;
            if (rs != 0 && live(r) && (r.flags & 2u) && ((r.value ^ result) & 0xFFFF0000u) == 0) {
                d.y = r.y;
                d.flags |= 2u;
            }
            return;
        }
        reset_to(d, result);
        return;
    }
    default:
        reset_to(d, result);
        return;
    }
}

static void alu_or_both(PgxpValue& d, uint32_t rs, uint32_t rt, uint32_t vs, uint32_t vt, uint32_t result)
{
    reset_to(d, result);
    // Selects the operand with a nonzero low half. For 0x00500000 OR 0x00000030, x is looked for
    // in rt and y in rs. If both operands contribute bits to the same half, the comparison with
    // result fails and that half is not taken.
    const uint32_t lo_reg = (vs & 0xFFFFu) ? rs : rt;
    const PgxpValue& lo = s_gpr[lo_reg];
    if (live(lo) && (lo.flags & 1u) && ((lo.value ^ result) & 0xFFFFu) == 0) {
        d.x = lo.x;
        d.flags |= 1u;
    } else if ((result & 0xFFFFu) == 0) {
        // A zero half is exact as it stands, and reset_to already left the coordinate at 0.
        d.flags |= 1u;
    }
    const uint32_t hi_reg = vs > 0xFFFFu ? rs : rt;
    const PgxpValue& hi = s_gpr[hi_reg];
    if (live(hi) && (hi.flags & 2u) && ((hi.value ^ result) & 0xFFFF0000u) == 0) {
        d.y = hi.y;
        d.flags |= 2u;
    } else if ((result & 0xFFFF0000u) == 0) {
        d.flags |= 2u;
    }
}

static void alu_shift16(PgxpValue& d, uint32_t rt, uint32_t vt, uint32_t result, bool left)
{
    if (!(s_cpu_mode && rt != 0 && live(s_gpr[rt]))) {
        reset_to(d, result);
        return;
    }
    // Taken as a copy before the reset because rd may equal rt.
    PgxpValue r = reconciled(s_gpr[rt], vt);
    reset_to(d, result);
    if (left) {
        if (r.flags & 1u) {
            // The low half moves up, so x becomes y and the vacated low half is exactly zero. A
            // left shift by 16 followed by a right shift by 16, the usual sign extension,
            // therefore brings x back intact.
            d.y = r.x;
            d.flags |= 2u;
        }
        d.flags |= 1u;
    } else {
        if (r.flags & 2u) {
            d.x = r.y;
            d.flags |= 1u;
        }
        // After a right shift the high half is only zero or sign fill, so the integer result is
        // exact.
        d.y = (int32_t)(result & 0xFFFF0000u);
        d.flags |= 2u;
    }
}

static void alu_register(uint32_t instruction, uint32_t result, uint32_t op1, uint32_t op2)
{
    const uint32_t rs = rs_of(instruction), rt = rt_of(instruction), rd = rd_of(instruction);
    const uint32_t fn = instruction & 0x3Fu;
    // Handled before the rd test because these instructions write HI or LO and their rd field is
    // zero, which would otherwise end the method.
    if (fn == FN_MTHI || fn == FN_MTLO) {
        PgxpValue& d = s_gpr[fn == FN_MTHI ? PGXP_HI : PGXP_LO];
        copy_or_reset(d, s_gpr[rs], s_cpu_mode && rs != 0, result);
        return;
    }
    if (rd == 0)
        return;
    PgxpValue& d = s_gpr[rd];
    switch (fn) {
    case FN_MFHI:
    case FN_MFLO:
        copy_or_reset(d, s_gpr[fn == FN_MFHI ? PGXP_HI : PGXP_LO], s_cpu_mode != 0, result);
        return;
    case FN_ADD:
    case FN_ADDU:
    case FN_OR:
        // ADD or OR with register 0 is a move, and is tracked with depth even when CPU mode is
        // off.
        if (rt == 0) {
            copy_or_reset(d, s_gpr[rs], rs != 0, result);
            return;
        }
        if (rs == 0) {
            copy_or_reset(d, s_gpr[rt], true, result);
            return;
        }
        if (!s_cpu_mode)
            break;
        if (fn == FN_OR) {
            // With no common bits the OR merely merges fields, so no half is altered by overlap.
            if ((op1 & op2) == 0) {
                alu_or_both(d, rs, rt, op1, op2, result);
                return;
            }
            break;
        }
        {
            // Refuses sums that carry into the high half, such as 0x0001FFFF + 1. Fractions may
            // still carry: 1.75 + 2.75 gives 4.5 where the guest has 3. Such a value is later
            // turned down by the integer check in pgxp_get_precise_vertex.
            uint32_t lo = (op1 & 0xFFFFu) + (op2 & 0xFFFFu);
            if (lo <= 0xFFFFu && lo == (result & 0xFFFFu) && result == op1 + op2 &&
                (usable(rs, op1) || usable(rt, op2))) {
                set_xy(d, (int32_t)((uint32_t)x_source(rs, op1) + (uint32_t)x_source(rt, op2)),
                       (int32_t)((uint32_t)y_source(rs, op1) + (uint32_t)y_source(rt, op2)), result);
                return;
            }
        }
        break;
    case FN_SUB:
    case FN_SUBU:
        if (s_cpu_mode) {
            // A borrow wraps the unsigned difference above 0xFFFF, so the same range test refuses
            // it.
            uint32_t lo = (op1 & 0xFFFFu) - (op2 & 0xFFFFu);
            if (lo <= 0xFFFFu && lo == (result & 0xFFFFu) && result == op1 - op2 &&
                (usable(rs, op1) || usable(rt, op2))) {
                set_xy(d, (int32_t)((uint32_t)x_source(rs, op1) - (uint32_t)x_source(rt, op2)),
                       (int32_t)((uint32_t)y_source(rs, op1) - (uint32_t)y_source(rt, op2)), result);
                return;
            }
        }
        break;
    case FN_SLL:
    case FN_SRL:
    case FN_SRA:
    case FN_SLLV:
    case FN_SRLV:
    case FN_SRAV: {
        // Bit 2 of the function code separates register-controlled shifts from those with the
        // amount in the instruction. For shifts, op1 is the rt value and op2 the variable amount.
        const bool variable = (fn & 4u) != 0;
        const uint32_t amount = variable ? (op2 & 31u) : ((instruction >> 6) & 31u);
        // Only a shift by 16 moves one whole half onto the other; other amounts fall through to
        // the reset.
        if (amount == 16) {
            alu_shift16(d, rt, op1, result, fn == FN_SLL || fn == FN_SLLV);
            return;
        }
        break;
    }
    default:
        break;
    }
    // Whatever was not tracked above ends here, so rd never keeps the shadow of its previous
    // contents.
    reset_to(d, result);
}

void psx_pgxp_alu(CPUState*, uint32_t instruction, uint32_t result, uint32_t op1, uint32_t op2)
{
    if (!g_pgxp_active)
        return;
    if (op_of(instruction) == OP_SPECIAL)
        alu_register(instruction, result, op1, op2);
    else
        alu_immediate(instruction, result, op1, op2);
}

void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t hi, uint32_t lo)
{
    if (!g_pgxp_active)
        return;
    // Products and quotients are not tracked; recording the new integers retires the old HI and LO
    // precision.
    reset_to(s_gpr[PGXP_HI], hi);
    reset_to(s_gpr[PGXP_LO], lo);
}

void psx_pgxp_cop2(CPUState*, uint32_t instruction, uint32_t value, uint32_t address)
{
    if (!g_pgxp_active)
        return;
    const uint32_t rt = rt_of(instruction);
    switch (op_of(instruction)) {
    case OP_COP2: {
        const uint32_t rd = rd_of(instruction);
        switch (rs_of(instruction)) {
        case 0: /* MFC2 */
            if (rt != 0)
                copy_or_reset(s_gpr[rt], s_gte[rd], true, value);
            break;
        case 2: /* CFC2 */
            // Control registers have no shadows, as s_gte is indexed by data register number.
            if (rt != 0)
                reset_to(s_gpr[rt], value);
            break;
        case 4: /* MTC2 */
            // When rt is 0 the source is the constant zero, so the GTE register gets a plain
            // reset.
            copy_or_reset(s_gte[rd], s_gpr[rt], rt != 0, value);
            break;
        default:
            break;
        }
        break;
    }
    case OP_LWC2: {
        const PgxpValue* m = mem_shadow(address);
        copy_or_reset(s_gte[rt], m ? *m : s_gte[rt], m != nullptr, value);
        break;
    }
    case OP_SWC2: {
        PgxpValue* m = mem_shadow(address);
        // Copies depth along with x and y, which is how a projected vertex reaches the memory
        // shadow that pgxp_get_precise_vertex later reads.
        if (m)
            copy_or_reset(*m, s_gte[rt], true, value);
        break;
    }
    default:
        break;
    }
}

// Initialised by position, so the order must follow the members of PgxpHooks.
const PgxpHooks pgxp_hooks_table = {psx_pgxp_load, psx_pgxp_store, psx_pgxp_alu, psx_pgxp_muldiv, psx_pgxp_cop2};

/* ---------------------------------------------------------------------- */
/* GTE side                                                                */

void pgxp_gte_push_sxy(int32_t x, int32_t y, int32_t sz, uint32_t sxy)
{
    if (!g_pgxp_active)
        return;
    s_stats.produced++;
    // Mirrors the GTE screen coordinate FIFO in registers 12 to 14. The older entries must move
    // down before 14 is overwritten; register 15 then repeats the newest entry.
    s_gte[12] = s_gte[13];
    s_gte[13] = s_gte[14];
    PgxpValue& v = s_gte[14];
    v.x = x;
    v.y = y;
    // Depths above 0x7FFF turn negative here; pgxp_load_precise_word casts back to unsigned, so
    // 0x9000 is returned as 0x9000. A zero depth leaves flag bit 2 clear.
    v.z = (int16_t)sz;
    v.flags = sz != 0 ? 7 : 3;
    v.value = sxy;
    v.gen = s_gen;
    s_gte[15] = v;
}

void pgxp_gte_reg_written(uint32_t reg, uint32_t value)
{
    // Tests the suppression depth instead of g_pgxp_active, so the reset also happens while
    // tracking is disabled.
    if (s_suppress != 0 || reg >= 32)
        return;
    reset_to(s_gte[reg], value);
}

void pgxp_store_gte_reg(uint32_t address, uint32_t reg)
{
    if (!g_pgxp_active)
        return;
    PgxpValue* m = mem_shadow(address);
    const PgxpValue& g = s_gte[reg & 31u];
    // A dead source leaves the memory shadow as it was. Readers compare its value with the real
    // word, so a leftover entry counts only if the word still matches.
    if (m == nullptr || !live(g))
        return;
    s_stats.swc2_stores++;
    *m = g;
}

int32_t pgxp_get_gte_sxy_checked(uint32_t index, uint32_t word, int32_t check, int32_t* x, int32_t* y)
{
    // Index 0 to 3 maps to registers 12 to 15. On a 0 return the outputs are left untouched.
    if (index > 3)
        return 0;
    const PgxpValue& v = s_gte[12 + index];
    if (!live(v) || (v.flags & 3u) != 3u)
        return 0;
    if (check && v.value != word)
        return 0;
    if (x)
        *x = v.x;
    if (y)
        *y = v.y;
    return 1;
}

int32_t pgxp_get_gte_sxy(uint32_t index, int32_t* x, int32_t* y)
{
    return pgxp_get_gte_sxy_checked(index, 0, 0, x, y);
}

/* ---------------------------------------------------------------------- */
/* Queries                                                                 */

int32_t pgxp_get_precise_vertex(uint32_t address, uint32_t word, int32_t x, int32_t y, int32_t* out_x,
                                int32_t* out_y, int16_t* out_z)
{
    // Tries the memory shadow first (source 2), then the lookup by packed coordinate word (source
    // 1), and finally the integer input (source 0). Outputs are written in all three cases.
    s_stats.lookups++;
    int32_t cx = 0, cy = 0;
    int16_t cz = 0;
    int32_t source = 0;
    // An address of 0xFFFFFFFF means the vertex has no memory origin. The test uses s_enabled, so
    // lookups still work during suppression.
    if (s_enabled && address != 0xFFFFFFFFu) {
        const PgxpValue* m = mem_shadow(address);
        if (m && live(*m) && (m->flags & 3u)) {
            if (m->value == word && (m->flags & 3u) == 3u) {
                cx = m->x;
                cy = m->y;
                cz = (m->flags & 4u) ? m->z : 0;
                source = 2;
            } else {
                // Also counts a word that matches but has only one precise half.
                s_stats.value_mismatch++;
            }
        }
    }
    // This source supplies no depth, so cz stays 0.
    if (source == 0 && gte_geometry_correction_lookup(word, &cx, &cy))
        source = 1;
    if (source != 0) {
        // The precise position must floor to the integer the guest supplied; the arithmetic shift
        // turns -0.25 into -1. This catches values that drifted through arithmetic or belong to
        // another vertex.
        if ((cx >> 16) != x || (cy >> 16) != y) {
            s_stats.trunc_reject++;
            source = 0;
        } else if (s_tolerance >= 0.0f &&
                   ((float)((int64_t)cx - (int64_t)x * 65536) / 65536.0f > s_tolerance ||
                    (float)((int64_t)cy - (int64_t)y * 65536) / 65536.0f > s_tolerance)) {
            // After the floor check the difference lies between 0 and 1, so testing one side is
            // enough. With a tolerance of 0.5 and x of 10, 10.25 passes and 10.75 is rejected.
            s_stats.tolerance_reject++;
            source = 0;
        }
    }
    if (source == 0) {
        s_stats.native++;
        // The unsigned multiplication converts negative coordinates to 16.16 without signed
        // overflow.
        if (out_x)
            *out_x = (int32_t)((uint32_t)x * 65536u);
        if (out_y)
            *out_y = (int32_t)((uint32_t)y * 65536u);
        if (out_z)
            *out_z = 0;
        return 0;
    }
    if (source == 2)
        s_stats.dataflow_hit++;
    else
        s_stats.fallback_hit++;
    if (cz != 0)
        s_stats.w_valid++;
    if (out_x)
        *out_x = cx;
    if (out_y)
        *out_y = cy;
    if (out_z)
        *out_z = cz;
    return source;
}

int32_t pgxp_load_precise_word(uint32_t address, uint32_t word, int32_t* x, int32_t* y, uint16_t* z)
{
    if (!s_enabled)
        return 0;
    const PgxpValue* m = mem_shadow(address);
    // Requires an exact word match and both halves, with no fallback or tolerance check.
    if (m == nullptr || !live(*m) || m->value != word || (m->flags & 3u) != 3u)
        return 0;
    if (x)
        *x = m->x;
    if (y)
        *y = m->y;
    const bool has_z = (m->flags & 4u) != 0;
    if (z)
        *z = has_z ? (uint16_t)m->z : 0;
    // Returns 1 only with nonzero depth. A 0 may therefore still come with valid x and y, written
    // above, when depth alone is absent.
    return has_z && m->z != 0;
}

/* ---------------------------------------------------------------------- */
/* Test hooks                                                              */

void pgxp_test_seed_gte_sxy(uint32_t index, uint32_t value, int32_t x, int32_t y, int16_t z, int32_t live_flag)
{
    if (index > 3)
        return;
    PgxpValue& v = s_gte[12 + index];
    v.x = x;
    v.y = y;
    v.z = z;
    v.flags = z != 0 ? 7 : 3;
    v.value = value;
    // Generation 0 gives a dead entry while the other fields stay filled in.
    v.gen = live_flag ? s_gen : 0;
}

void pgxp_test_get_gte_sxy(uint32_t index, uint32_t* value, int32_t* x, int32_t* y, int16_t* z, uint8_t* valid)
{
    if (index > 3)
        return;
    const PgxpValue& v = s_gte[12 + index];
    if (value)
        *value = v.value;
    if (x)
        *x = v.x;
    if (y)
        *y = v.y;
    if (z)
        *z = v.z;
    // Reports valid when either half is precise, which is looser than pgxp_get_gte_sxy_checked,
    // where both are required.
    if (valid)
        *valid = live(v) && (v.flags & 3u) != 0;
}

uint32_t pgxp_test_generation(void) { return s_gen; }
// Setting 0xFFFFFFFF makes the next unsuppressed pgxp_invalidate_all take the wrap path.
void pgxp_test_set_generation(uint32_t gen) { s_gen = gen; }
uint32_t pgxp_test_suppress_depth(void) { return s_suppress; }
int32_t pgxp_test_active(void) { return g_pgxp_active; }
