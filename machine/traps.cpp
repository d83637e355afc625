/* Traps and system calls. The system-call path dispatches the guest's
 * exception vector and may be left by a long jump (a thread switch, an
 * exception escape), so it stays plain C. */
#include "machine/traps.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/crash_trace.h"
#include "machine/exceptions.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "machine/scheduler.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/overlay_loader.h"
#include "platform/env.h"
#include "platform/fs.h"

// Arrivals at PSX_RESUME_SENTINEL outside an exception, counted whether or not a resume address
// was waiting.
uint64_t g_sentinel_reach_traps = 0;
uint32_t g_sentinel_reach_async = 0;
uint64_t g_async_rfe_fire_count = 0;

// -1 means the switch has not been read yet; fail_fast_on has platform_env_cached keep the answer
// here.
static int32_t s_fail_fast = -1;

enum { R_V0 = 2, R_A0 = 4, R_A1 = 5, R_A2 = 6, R_A3 = 7, R_S0 = 16, R_S1 = 17, R_S2 = 18, R_T9 = 25, R_RA = 31 };

#define EXCEPTION_VECTOR 0x80000080u
#define BOOT_EXCEPTION_VECTOR 0xBFC00180u
#define EXCCODE_SYSCALL 8u
#define KERNEL_ENTRY_STUB_PHYS 0x00000E10u
#define CALLBACK_TABLE 0x800DFEE0u
#define CALLBACK_MASK_WORD 0x800DFF0Cu
#define MISALIGNED_REPORT_SIZE 16384u
/* Room for both lines of the message with every value in it. */
#define FAIL_FAST_MESSAGE_SIZE 384u

void psx_traps_reset_for_boot(void)
{
    g_sentinel_reach_traps = 0;
    g_sentinel_reach_async = 0;
    g_async_rfe_fire_count = 0;
    s_fail_fast = -1;
}

void trap_crash(const char* message)
{
    // The name itself is replaced, as the run report's is: a link, FIFO or
    // device left at it is neither written through nor waited on.
    const size_t len = std::strlen(message);
    char* text = (char*)std::malloc(len + 1);
    if (text) {
        std::memcpy(text, message, len);
        text[len] = '\n';
        (void)platform_write_report_file("psx_crash.txt", text, len + 1, 1);
        std::free(text);
    }
    psx_fatal_halt(message);
}

/* ---- system calls ---- */

static uint32_t critical_section_done(CPUState* cpu)
{
    // A zero pc alone does not say why it was cleared; the reason tells a finished
    // critical-section call from a dispatch that gave up.
    cpu->pc = 0;
    g_pc0_reason = PSX_PC0_CRITICAL_SECTION;
    return 0;
}

// Cases 1 to 3 are carried out natively, without entering the guest's handler. Any other number
// raises a guest exception: EPC, Cause and SR are set first, because the handler relies on them,
// and then the vector is dispatched. The result is 0 after a critical-section call, 1 once the
// vector returns normally, and the scheduler's own result for a thread change.
uint32_t psx_syscall(CPUState* cpu)
{
    overlay_loader_shadow_native_trap();
    uint32_t a0 = cpu->gpr[R_A0];
    uint32_t* sr = &cpu->cop0[PSX_COP0_SR];
    switch (a0) {
    case 1: /* EnterCriticalSection */
        // The old enable bit must be taken before the next line clears it; it tells the guest
        // whether interrupts were on.
        cpu->gpr[R_V0] = *sr & PSX_SR_IEC;
        *sr &= ~PSX_SR_IEC;
        return critical_section_done(cpu);
    case 2: /* ExitCriticalSection */
        // IEc alone would not let a device interrupt through: the mask bit IM2 must be set as
        // well.
        cpu->gpr[R_V0] = 0;
        *sr |= PSX_SR_IEC | PSX_SR_IM2;
        return critical_section_done(cpu);
    case 3: /* ChangeThread */
        return psx_sched_change_thread(cpu, cpu->gpr[R_A1]);
    default:
        break;
    }
    if (cpu->read_word(EXCEPTION_VECTOR) == 0) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "SYSCALL %u with no handler @ PC=0x%08X", a0, cpu->pc);
        trap_crash(msg);
    }
    cpu->cop0[PSX_COP0_EPC] = cpu->pc;
    // Only the exception code, bits 2 to 6, is replaced: 8 << 2 puts 0x20 there, and the
    // pending-interrupt bits stay as they were.
    cpu->cop0[PSX_COP0_CAUSE] = (cpu->cop0[PSX_COP0_CAUSE] & ~0x7Cu) | (EXCCODE_SYSCALL << 2);
    // Pushes the three-level mode and interrupt stack in the low six bits: each pair moves up by
    // two, the oldest is dropped, and the current pair becomes zero, which is kernel mode with
    // interrupts off. For example, 0x0D becomes 0x34.
    uint32_t s = *sr;
    *sr = (s & ~0x3Fu) | ((s << 2) & 0x3Cu);
    psx_dispatch(cpu, (s & PSX_SR_BEV) ? BOOT_EXCEPTION_VECTOR : EXCEPTION_VECTOR);
    return 1;
}

/* ---- fatal traps ---- */

void psx_break(CPUState* cpu, uint32_t code, uint32_t pc)
{
    overlay_loader_shadow_native_trap();
    char msg[64];
    std::snprintf(msg, sizeof msg, "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
    trap_crash(msg);
}

void psx_arith_overflow(CPUState* cpu)
{
    overlay_loader_shadow_native_trap();
    char msg[64];
    std::snprintf(msg, sizeof msg, "OVERFLOW @ PC=0x%08X", cpu->pc);
    trap_crash(msg);
}

/* Append to a fixed report; text past the end is dropped. */
typedef struct ReportBuf {
    char* text;
    size_t size;
    // Characters stored, without the terminator. It stays at most size - 1, so text + len is where
    // the next append starts.
    size_t len;
} ReportBuf;

static void report_add(ReportBuf* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void report_add(ReportBuf* r, const char* fmt, ...)
{
    if (r->len + 1 >= r->size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(r->text + r->len, r->size - r->len, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text needed, not what it stored, so the sum can pass
    // the end. With size 1024, len 1000 and n 100, len would become 1100 and is pulled back to
    // 1023, the terminator's place.
    r->len += (size_t)n;
    if (r->len >= r->size)
        r->len = r->size - 1;
}

void psx_unaligned_access(CPUState* cpu, uint32_t address, uint32_t pc)
{
    overlay_loader_shadow_native_trap();
    static char text[1024];
    ReportBuf r = {text, sizeof text, 0};
    text[0] = '\0';
    report_add(&r, "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n", address, pc,
               cpu->gpr[R_RA], cpu->gpr[R_V0], cpu->gpr[R_A0], cpu->gpr[R_T9], 1);
    report_add(&r, "  Callback table at 0x%08X:", CALLBACK_TABLE);
    for (uint32_t i = 0; i <= 10; ++i)
        report_add(&r, " [%u]=0x%08X", i, cpu->read_word(CALLBACK_TABLE + 4 * i));
    report_add(&r, "\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X", cpu->read_word(CALLBACK_MASK_WORD),
               cpu->gpr[R_S0], cpu->gpr[R_S1], cpu->gpr[R_S2]);
    trap_crash(text);
}

static PSX_NORETURN void misaligned_dispatch(CPUState* cpu, uint32_t target, uint32_t phys)
{
    overlay_loader_shadow_native_trap();
    static char text[MISALIGNED_REPORT_SIZE];
    ReportBuf r = {text, sizeof text, 0};
    text[0] = '\0';
    report_add(&r, "DISPATCH FATAL: misaligned target 0x%08X\n", target);
    static const char* const labels[13] = {
        "  aligned form: ", "  physical:     ", "  cpu->pc:      ", "  $ra:          ", "  $t9:          ",
        "  $v0:          ", "  $a0:          ", "  $a1:          ", "  $a2:          ", "  $a3:          ",
        "  COP0_EPC:     ", "  COP0_SR:      ", "  COP0_Cause:   ",
    };
    const uint32_t values[13] = {
        target & ~3u,   phys,           cpu->pc,        cpu->gpr[R_RA],         cpu->gpr[R_T9],
        cpu->gpr[R_V0], cpu->gpr[R_A0], cpu->gpr[R_A1], cpu->gpr[R_A2],         cpu->gpr[R_A3],
        cpu->cop0[PSX_COP0_EPC], cpu->cop0[PSX_COP0_SR], cpu->cop0[PSX_COP0_CAUSE],
    };
    for (int i = 0; i < 13; ++i)
        report_add(&r, "%s0x%08X\n", labels[i], values[i]);

    // With seq at 100, n is 32 and the loop asks for entries 68 to 99, oldest first; with seq at 5
    // it asks for 0 to 4.
    uint64_t seq = crash_trace_dispatch_seq_get();
    int n = seq < 32 ? (int)seq : 32;
    report_add(&r, "\n  dispatch_tail (last %d of %llu):\n", n, (unsigned long long)seq);
    // A line takes 21 characters, and at a length of 16335 there is still room for 48, so no line
    // is cut short.
    for (int i = 0; i < n && r.len <= 16335; ++i)
        report_add(&r, "    [%3d] 0x%08X\n", i, crash_trace_dispatch_ring_get((uint32_t)(seq - (uint64_t)n + (uint64_t)i)));

    const uint8_t* ram = memory_get_ram_ptr();
    const uint32_t wanted[2] = {target, target & ~3u};
    for (int w = 0; w < 2; ++w) {
        report_add(&r, "\n  RAM scan for 0x%08X:\n", wanted[w]);
        int found = 0;
        // Only word-aligned places are looked at, and at most 16 matches are listed per value. A
        // null RAM pointer ends the loop at once, which reports nothing found.
        for (uint32_t off = 0; ram && off < PSX_RAM_SIZE && found < 16 && r.len <= 16319; off += 4) {
            uint32_t word;
            std::memcpy(&word, ram + off, 4);
            if (word != wanted[w])
                continue;
            report_add(&r, "    RAM[0x%08X] = 0x%08X\n", 0x80000000u + off, word);
            found++;
        }
        if (!found)
            report_add(&r, "    (not found in 2MB PSX RAM)\n");
    }
    std::fputs(text, stderr);
    std::fflush(stderr);
    trap_crash(text);
}

/* ---- unknown-address dispatch ---- */

static inline uint32_t op_of(uint32_t i) { return i >> 26; }
static inline uint32_t rs_of(uint32_t i) { return (i >> 21) & 31u; }
static inline uint32_t rt_of(uint32_t i) { return (i >> 16) & 31u; }
static inline uint32_t rd_of(uint32_t i) { return (i >> 11) & 31u; }
// Going through int16_t sign-extends: 0xFFFC becomes 0xFFFFFFFC, so adding it subtracts 4 in
// wrapping arithmetic.
static inline uint32_t simm_of(uint32_t i) { return (uint32_t)(int32_t)(int16_t)(i & 0xFFFFu); }
static inline int is_jr(uint32_t i) { return (i & 0xFC1FFFFFu) == 8u; }

enum { OP_J = 2, OP_ADDIU = 9, OP_ORI = 13, OP_LUI = 15 };

/* A trampoline's jump would still run its delay slot. The slots these
 * stubs use (a no-op, or setting up an argument with ADDIU, ORI or LUI)
 * are carried out; anything else cannot be emulated here (returns 0). */
static int run_delay_slot(CPUState* cpu, uint32_t insn)
{
    if (insn == 0)
        return 1;
    uint32_t value;
    switch (op_of(insn)) {
    case OP_ADDIU: value = cpu->gpr[rs_of(insn)] + simm_of(insn); break;
    case OP_ORI: value = cpu->gpr[rs_of(insn)] | (insn & 0xFFFFu); break;
    case OP_LUI: value = insn << 16; break;
    default: return 0;
    }
    uint32_t rt = rt_of(insn);
    if (rt != 0)
        cpu->gpr[rt] = value;
    return 1;
}

/* Emulates the stub at target; 1 with the next pc in the context, 0 when
 * it is not one of the known patterns. */
static int emulate_trampoline(CPUState* cpu, uint32_t target)
{
    uint32_t i0 = cpu->read_word(target);
    uint32_t i1 = cpu->read_word(target + 4);
    uint32_t i2 = cpu->read_word(target + 8);
    uint32_t next;

    if (op_of(i0) == OP_J) {
        // J replaces the low 28 bits and keeps the top four: 0x0800C000 met at 0x80010000 leads to
        // 0x80030000.
        next = (target & 0xF0000000u) | ((i0 << 2) & 0x0FFFFFFCu);
        if (!run_delay_slot(cpu, i1))
            return 0;
        cpu->pc = next;
        return 1;
    }
    if (op_of(i0) == 0 && (i0 & 0x3Fu) == 8u) {
        // Read before the delay slot, which may overwrite the same register; the jump goes to the
        // old value.
        next = cpu->gpr[rs_of(i0)];
        if (!run_delay_slot(cpu, i1))
            return 0;
        cpu->pc = next;
        return 1;
    }
    // ADDIU from register zero, then JR: the sign-extended immediate is the address, so 0x00A0
    // leads to 0xA0. The register is written before the slot runs because the slot may read it.
    if (op_of(i0) == OP_ADDIU && rs_of(i0) == 0 && is_jr(i1) && rs_of(i1) == rt_of(i0)) {
        next = simm_of(i0);
        uint32_t rt = rt_of(i0);
        if (rt != 0)
            cpu->gpr[rt] = next;
        if (!run_delay_slot(cpu, i2))
            return 0;
        cpu->pc = next;
        return 1;
    }
    if (op_of(i0) == OP_LUI) {
        uint32_t rt = rt_of(i0);
        // ADDIU can borrow from the upper half and ORI cannot: with LUI 0x8004 and a low half of
        // 0xFFF0, the first gives 0x8003FFF0 and the second 0x8004FFF0.
        uint32_t hi = (i0 & 0xFFFFu) << 16;
        uint32_t base;
        if (op_of(i1) == OP_ADDIU && rs_of(i1) == rt && rt_of(i1) == rt)
            base = hi + simm_of(i1);
        else if (op_of(i1) == OP_ORI && rs_of(i1) == rt && rt_of(i1) == rt)
            base = hi | (i1 & 0xFFFFu);
        else
            return 0;
        if (is_jr(i2)) {
            if (rs_of(i2) != rt)
                return 0;
            if (rt != 0)
                cpu->gpr[rt] = base;
            if (!run_delay_slot(cpu, cpu->read_word(target + 12)))
                return 0;
            cpu->pc = base;
            return 1;
        }
        uint32_t i3 = cpu->read_word(target + 12);
        uint32_t i4 = cpu->read_word(target + 16);
        uint32_t i5 = cpu->read_word(target + 20);
        // A no-op may stand between the table load and the jump, to wait out the load delay; the
        // jump is then one word further on.
        if (i5 == 0)
            i5 = cpu->read_word(target + 24);
        // A jump through a table: SLL scales the index by 4, ADD or ADDU adds it to the base, LW
        // fetches the entry and JR follows it. The factor 0x210000 puts rt into both register
        // fields of LW, so one comparison checks base and destination.
        uint32_t rk = rd_of(i2);
        uint32_t rj = rt_of(i2);
        if ((i2 & 0xFC0007FFu) == 0x80u && (i3 & 0xFC0007FEu) == 0x20u && rs_of(i3) == rt && rd_of(i3) == rt &&
            rt_of(i3) == rk && (i4 & 0xFFFF0000u) == (0x8C000000u | rt * 0x210000u) && is_jr(i5) &&
            rs_of(i5) == rt) {
            cpu->pc = cpu->read_word(base + 4 * cpu->gpr[rj] + simm_of(i4));
            return 1;
        }
    }
    return 0;
}

static int fail_fast_on(void)
{
    return platform_env_cached(&s_fail_fast, "PSX_FAIL_FAST_UNKNOWN_DISPATCH", platform_env_default_on);
}

// Decides what follows a jump to an address without native code, and answers through the context:
// a nonzero pc is where to go on. The order of the tests counts: the sentinel and the kernel stub
// are dealt with first, a misaligned target is fatal, and only a target that is no known stub is
// recorded as unknown.
void psx_unknown_dispatch(CPUState* cpu, uint32_t target, uint32_t phys_target)
{
    if (target == 0) {
        cpu->pc = 0;
        g_pc0_reason = PSX_PC0_UNKNOWN_DISPATCH_GAVE_UP;
        return;
    }
    int sentinel = target == PSX_RESUME_SENTINEL;
    if (sentinel) {
        if (in_exception) {
            cpu->pc = 0;
            psx_exception_longjmp();
            return;
        }
        g_sentinel_reach_traps++;
        // The address is noted even when it is zero. In that case no resume is possible, and the
        // sentinel goes on to the tests below, where it is exempt from the alignment check.
        uint32_t resume = g_async_rfe_resume_pc;
        g_sentinel_reach_async = resume;
        if (resume != 0) {
            g_async_rfe_fire_count++;
            cpu->pc = resume;
            return;
        }
    }
    // This arrival is neither recorded nor subject to fail-fast. The test uses the physical
    // address, so the segment bits of target play no part.
    if (phys_target == KERNEL_ENTRY_STUB_PHYS) {
        cpu->pc = 0;
        return;
    }
    if (!sentinel && (target & 3u) != 0)
        misaligned_dispatch(cpu, target, phys_target);
    if (emulate_trampoline(cpu, target))
        return;

    psx_unknown_dispatch_record(target, phys_target, cpu->gpr[R_RA], cpu->gpr[R_A0], cpu->gpr[R_A1]);
    if (fail_fast_on()) {
        overlay_loader_shadow_native_trap();
        char msg[FAIL_FAST_MESSAGE_SIZE];
        std::snprintf(msg, sizeof msg,
                      "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X — see "
                      "psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it — "
                      "recompiler/seeds/ — and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n",
                      target, phys_target, cpu->gpr[R_RA], cpu->gpr[R_A0], cpu->gpr[R_A1]);
        // The dump must come before trap_crash, which does not return.
        psx_crash_trace_dump("fail_fast_unknown_dispatch", nullptr);
        trap_crash(msg);
    }
    cpu->pc = 0;
    g_pc0_reason = PSX_PC0_UNKNOWN_DISPATCH_GAVE_UP;
}

