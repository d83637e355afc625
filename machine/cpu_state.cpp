/*
 * Resets a guest CPU context and defines three debug globals.
 */
#include "machine/cpu_state.h"

#include <cstring>

#include "machine/memory.h"
#include "machine/psx_cycles.h"

uint32_t g_debug_last_store_pc = 0;
uint32_t g_debug_current_func_addr = 0;
uint32_t g_pc0_reason = 0;

void cpu_state_reset(CPUState* cpu)
{
    std::memset(cpu, 0, sizeof *cpu);
    // Zero would mean register 0, so this must follow the clearing.
    cpu->pending_load_reg = PSX_NO_REG;
    psx_icache_reset();
    // The memset wiped these pointers too, so they are installed after it.
    cpu->read_word = psx_read_word;
    cpu->write_word = psx_write_word;
    cpu->read_half = psx_read_half;
    cpu->write_half = psx_write_half;
    cpu->read_byte = psx_read_byte;
    cpu->write_byte = psx_write_byte;
    cpu->pc = PSX_RESET_PC;
    cpu->cop0[PSX_COP0_SR] = PSX_RESET_SR;
}
