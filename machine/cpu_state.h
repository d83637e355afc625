/* The guest CPU context shared with generated code and native overlay
 * modules. Its layout is a binary interface: every offset is pinned below. */
#ifndef KESTROVAN_MACHINE_CPU_STATE_H
#define KESTROVAN_MACHINE_CPU_STATE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef uint32_t (*PsxReadFn)(uint32_t address);
typedef void (*PsxWriteFn)(uint32_t address, uint32_t value);

typedef struct CPUState {
    uint32_t gpr[32];
    uint32_t pc;
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];
    uint32_t cop2_data[32];
    uint32_t cop2_ctrl[32];
    uint32_t pad_;
    PsxReadFn read_word;
    PsxWriteFn write_word;
    PsxReadFn read_half;
    PsxWriteFn write_half;
    PsxReadFn read_byte;
    PsxWriteFn write_byte;
    uint64_t muldiv_ready;
    uint64_t gte_ready;
    uint8_t load_credit[33];
    uint8_t credit_reg;
    uint8_t prev_load_reg;
    uint8_t pending_load_reg;
    uint32_t pending_load_latency;
} CPUState;

PSX_STATIC_ASSERT(sizeof(CPUState) == 632, "CPUState is 632 bytes");
PSX_STATIC_ASSERT(PSX_ALIGNOF(CPUState) == 8, "CPUState is 8-byte aligned");
PSX_STATIC_ASSERT(offsetof(CPUState, gpr) == 0, "gpr");
PSX_STATIC_ASSERT(offsetof(CPUState, pc) == 128, "pc");
PSX_STATIC_ASSERT(offsetof(CPUState, hi) == 132, "hi");
PSX_STATIC_ASSERT(offsetof(CPUState, lo) == 136, "lo");
PSX_STATIC_ASSERT(offsetof(CPUState, cop0) == 140, "cop0");
PSX_STATIC_ASSERT(offsetof(CPUState, cop0) + 12 * 4 == 188, "SR");
PSX_STATIC_ASSERT(offsetof(CPUState, cop0) + 13 * 4 == 192, "CAUSE");
PSX_STATIC_ASSERT(offsetof(CPUState, cop0) + 14 * 4 == 196, "EPC");
PSX_STATIC_ASSERT(offsetof(CPUState, cop2_data) == 268, "cop2_data");
PSX_STATIC_ASSERT(offsetof(CPUState, cop2_ctrl) == 396, "cop2_ctrl");
PSX_STATIC_ASSERT(offsetof(CPUState, read_word) == 528, "read_word");
PSX_STATIC_ASSERT(offsetof(CPUState, write_word) == 536, "write_word");
PSX_STATIC_ASSERT(offsetof(CPUState, read_half) == 544, "read_half");
PSX_STATIC_ASSERT(offsetof(CPUState, write_half) == 552, "write_half");
PSX_STATIC_ASSERT(offsetof(CPUState, read_byte) == 560, "read_byte");
PSX_STATIC_ASSERT(offsetof(CPUState, write_byte) == 568, "write_byte");
PSX_STATIC_ASSERT(offsetof(CPUState, muldiv_ready) == 576, "muldiv_ready");
PSX_STATIC_ASSERT(offsetof(CPUState, gte_ready) == 584, "gte_ready");
PSX_STATIC_ASSERT(offsetof(CPUState, load_credit) == 592, "load_credit");
PSX_STATIC_ASSERT(offsetof(CPUState, credit_reg) == 625, "credit_reg");
PSX_STATIC_ASSERT(offsetof(CPUState, prev_load_reg) == 626, "prev_load_reg");
PSX_STATIC_ASSERT(offsetof(CPUState, pending_load_reg) == 627, "pending_load_reg");
PSX_STATIC_ASSERT(offsetof(CPUState, pending_load_latency) == 628, "pending_load_latency");

/* COP0 register numbers and the SR/CAUSE bits the runtime interprets. */
enum {
    PSX_COP0_SR = 12,
    PSX_COP0_CAUSE = 13,
    PSX_COP0_EPC = 14
};
#define PSX_SR_IEC 0x00000001u
#define PSX_SR_KUC 0x00000002u
#define PSX_SR_IM2 0x00000400u
#define PSX_SR_ISC 0x00010000u
#define PSX_SR_BEV 0x00400000u
#define PSX_CAUSE_IP2 0x00000400u

/* The load-delay "no register" slot. */
#define PSX_NO_REG 32u

/* Reset values of a fresh context. */
#define PSX_RESET_PC 0xBFC00000u
#define PSX_RESET_SR 0x00400000u

/* Reasons recorded whenever the runtime clears pc (0 = continue after call). */
enum {
    PSX_PC0_THREAD_SWITCH_SELF = 1,
    PSX_PC0_FIBER_SWITCH_BACK = 2,
    PSX_PC0_CRITICAL_SECTION = 3,
    PSX_PC0_UNKNOWN_DISPATCH_GAVE_UP = 4
};

/* Written by generated code before each store / on each function entry. */
extern uint32_t g_debug_last_store_pc;
extern uint32_t g_debug_current_func_addr;
/* Why the runtime last cleared pc. */
extern uint32_t g_pc0_reason;

/* Start-up reset of the context: zero everything, no pending load, the
 * instruction cache reset, the six bus functions installed, pc at the BIOS
 * entry and SR with BEV set. */
void cpu_state_reset(CPUState* cpu);

PSX_EXTERN_C_END

#endif
