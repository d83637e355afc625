/*
 * Checks that C and C++ code agree on the CPU interface. The c_interface_ functions are compiled
 * as C and report sizes, an offset and function addresses, which are compared with what this C++
 * side sees, and one of them runs a cycle step from C. A last test checks the register context
 * that cpu_state_reset leaves.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "machine/cpu_state.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"

extern "C" {
size_t c_interface_cpu_state_size(void);
size_t c_interface_offset_pending_load_latency(void);
size_t c_interface_bios_image_size(void);
uint32_t c_interface_step(CPUState* cpu, uint32_t mask);
void* c_interface_step_address(void);
void* c_interface_advance_address(void);
}

TEST(CInterface, LayoutsAgreeBetweenCAndCpp)
{
    EXPECT_EQ(c_interface_cpu_state_size(), sizeof(CPUState));
    EXPECT_EQ(c_interface_offset_pending_load_latency(), offsetof(CPUState, pending_load_latency));
    EXPECT_EQ(c_interface_bios_image_size(), sizeof(PsxBiosImage));
}

TEST(CInterface, InlineStepFromCPromotesThePendingLoad)
{
    psx_cycles_reset_for_boot();
    CPUState cpu;
    std::memset(&cpu, 0, sizeof cpu);
    cpu.pending_load_reg = 8;
    cpu.pending_load_latency = 5;
    // Puts the next service far in the future, so the step only does its own accounting.
    psx_next_service_cycle = UINT64_MAX / 2;
    EXPECT_EQ(c_interface_step(&cpu, 0), 8u);
    EXPECT_EQ(cpu.load_credit[8], 5);
    EXPECT_EQ(cpu.credit_reg, 8);
    EXPECT_EQ(cpu.prev_load_reg, 8);
    // The pending load of latency 5 has moved to the credit of register 8, and its slot is empty
    // again. The step itself costs one cycle.
    EXPECT_EQ(cpu.pending_load_reg, PSX_NO_REG);
    EXPECT_EQ(psx_get_cycle_count(), 1u);
}

TEST(CInterface, OneExportedInstanceOfEachInlineCharge)
{
    EXPECT_EQ(c_interface_step_address(), (void*)&psx_cyc_step);
    EXPECT_EQ(c_interface_advance_address(), (void*)&psx_advance_cycles);
}

TEST(CpuState, FreshContextHoldsResetValues)
{
    CPUState cpu;
    // The 0xAB fill exposes any byte that the reset forgets to write.
    std::memset(&cpu, 0xAB, sizeof cpu);
    cpu_state_reset(&cpu);
    EXPECT_EQ(cpu.pc, PSX_RESET_PC);
    EXPECT_EQ(cpu.cop0[PSX_COP0_SR], 0x00400000u);
    EXPECT_EQ(cpu.pending_load_reg, 32);
    EXPECT_NE(cpu.read_word, nullptr);
    EXPECT_NE(cpu.write_byte, nullptr);

    /* Everything but pc, SR, the pending slot and the six pointers is zero. */
    CPUState expect;
    std::memset(&expect, 0, sizeof expect);
    expect.pc = cpu.pc;
    expect.cop0[PSX_COP0_SR] = cpu.cop0[PSX_COP0_SR];
    expect.pending_load_reg = cpu.pending_load_reg;
    expect.read_word = cpu.read_word;
    expect.write_word = cpu.write_word;
    expect.read_half = cpu.read_half;
    expect.write_half = cpu.write_half;
    expect.read_byte = cpu.read_byte;
    expect.write_byte = cpu.write_byte;
    // The whole structure is compared, including any padding, so the reset has to clear the full
    // block and not just field by field.
    EXPECT_EQ(std::memcmp(&cpu, &expect, sizeof cpu), 0);
}
