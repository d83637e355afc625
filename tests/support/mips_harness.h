/* A machine for running real MIPS code in tests: the fake BIOS image on the
 * bus, the clock, and a code backend without any native function whose
 * dispatch and call entries feed every pc (ROM or RAM) to the interpreter.
 * Also a small encoder for hand-written instruction words. */
#ifndef KESTROVAN_TESTS_SUPPORT_MIPS_HARNESS_H
#define KESTROVAN_TESTS_SUPPORT_MIPS_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "machine/cpu_state.h"

/* Brings up memory (with a fake BIOS written under dir), resets the clock
 * and the context, activates the interpreter-only backend and makes all RAM
 * above the kernel area dirty so that the dispatcher interprets it. The
 * instruction cache model is switched off: cycle checks then see exactly the
 * charges of the instructions. Returns false with a message on failure. */
bool mips_harness_init(CPUState* cpu, const std::string& dir, std::string& message);

/* Calls guest code at entry the way the runtime calls a guest function: ra
 * is the return sentinel, and the run ends when it is reached (true) or
 * after max_dispatches (false). */
bool mips_harness_call(CPUState* cpu, uint32_t entry, uint64_t max_dispatches = 10000000u);

/* Times the interpreter stopped outside the dispatcher on an unsupported
 * word, and calls through the backend's call entry. */
extern uint64_t g_mips_harness_stops;
extern uint64_t g_mips_harness_calls;

/* Writes little-endian words into guest RAM at a guest address. */
void mips_poke_words(uint32_t address, const std::vector<uint32_t>& words);

namespace mips {
enum Reg : uint32_t {
    zero = 0, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
    s0, s1, s2, s3, s4, s5, s6, s7, t8, t9, k0, k1, gp, sp, fp, ra
};
constexpr uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t funct)
{
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFFu);
}
constexpr uint32_t nop() { return 0; }
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) { return r_type(0, rt, rd, sa, 0); }
constexpr uint32_t jr(uint32_t rs) { return r_type(rs, 0, 0, 0, 8); }
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return r_type(rs, 0, rd, 0, 9); }
constexpr uint32_t syscall() { return 12; }
constexpr uint32_t brk(uint32_t code) { return (code << 6) | 13; }
constexpr uint32_t mfhi(uint32_t rd) { return r_type(0, 0, rd, 0, 16); }
constexpr uint32_t mflo(uint32_t rd) { return r_type(0, 0, rd, 0, 18); }
constexpr uint32_t mult(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 24); }
constexpr uint32_t multu(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 25); }
constexpr uint32_t div(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 26); }
constexpr uint32_t divu(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 27); }
constexpr uint32_t add(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 32); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 33); }
constexpr uint32_t sub(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 34); }
constexpr uint32_t or_(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 37); }
constexpr uint32_t slt(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 42); }
constexpr uint32_t bltz(uint32_t rs, int32_t off) { return i_type(1, rs, 0, (uint32_t)off); }
constexpr uint32_t j(uint32_t target) { return (2u << 26) | ((target >> 2) & 0x3FFFFFFu); }
constexpr uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x3FFFFFFu); }
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int32_t off) { return i_type(4, rs, rt, (uint32_t)off); }
constexpr uint32_t bne(uint32_t rs, uint32_t rt, int32_t off) { return i_type(5, rs, rt, (uint32_t)off); }
constexpr uint32_t addi(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(8, rs, rt, (uint32_t)imm); }
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(9, rs, rt, (uint32_t)imm); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(13, rs, rt, imm); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(15, 0, rt, imm); }
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return (16u << 26) | (rt << 16) | (rd << 11); }
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) { return (16u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
constexpr uint32_t rfe() { return (16u << 26) | (16u << 21) | 16u; }
constexpr uint32_t mfc2(uint32_t rt, uint32_t rd) { return (18u << 26) | (rt << 16) | (rd << 11); }
constexpr uint32_t cfc2(uint32_t rt, uint32_t rd) { return (18u << 26) | (2u << 21) | (rt << 16) | (rd << 11); }
constexpr uint32_t mtc2(uint32_t rt, uint32_t rd) { return (18u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
constexpr uint32_t ctc2(uint32_t rt, uint32_t rd) { return (18u << 26) | (6u << 21) | (rt << 16) | (rd << 11); }
constexpr uint32_t lb(uint32_t rt, int32_t off, uint32_t base) { return i_type(32, base, rt, (uint32_t)off); }
constexpr uint32_t lh(uint32_t rt, int32_t off, uint32_t base) { return i_type(33, base, rt, (uint32_t)off); }
constexpr uint32_t lwl(uint32_t rt, int32_t off, uint32_t base) { return i_type(34, base, rt, (uint32_t)off); }
constexpr uint32_t lw(uint32_t rt, int32_t off, uint32_t base) { return i_type(35, base, rt, (uint32_t)off); }
constexpr uint32_t lbu(uint32_t rt, int32_t off, uint32_t base) { return i_type(36, base, rt, (uint32_t)off); }
constexpr uint32_t lhu(uint32_t rt, int32_t off, uint32_t base) { return i_type(37, base, rt, (uint32_t)off); }
constexpr uint32_t lwr(uint32_t rt, int32_t off, uint32_t base) { return i_type(38, base, rt, (uint32_t)off); }
constexpr uint32_t sb(uint32_t rt, int32_t off, uint32_t base) { return i_type(40, base, rt, (uint32_t)off); }
constexpr uint32_t sh(uint32_t rt, int32_t off, uint32_t base) { return i_type(41, base, rt, (uint32_t)off); }
constexpr uint32_t swl(uint32_t rt, int32_t off, uint32_t base) { return i_type(42, base, rt, (uint32_t)off); }
constexpr uint32_t sw(uint32_t rt, int32_t off, uint32_t base) { return i_type(43, base, rt, (uint32_t)off); }
constexpr uint32_t swr(uint32_t rt, int32_t off, uint32_t base) { return i_type(46, base, rt, (uint32_t)off); }
constexpr uint32_t lwc2(uint32_t rt, int32_t off, uint32_t base) { return i_type(50, base, rt, (uint32_t)off); }
constexpr uint32_t swc2(uint32_t rt, int32_t off, uint32_t base) { return i_type(58, base, rt, (uint32_t)off); }
/* Loads a 32-bit constant in two words. */
inline std::vector<uint32_t> li(uint32_t rt, uint32_t value) { return {lui(rt, value >> 16), ori(rt, rt, value & 0xFFFFu)}; }
} // namespace mips

#endif
