/*
 * Parses and validates a program before touching anything, so a failed load leaves guest RAM, the
 * registers and out as they were.
 */
#include "psx_exe_loader.h"

#include <cstring>

#include "disc/ps1_exe_parser.h"
#include "machine/memory.h"

bool psx_exe_load(const std::string& path, CPUState* cpu, PsxExeLoaded* out, std::string& message)
{
    auto program = Kestrovan::PS1ExeParser::parse_file(path, message);
    if (!program)
        return false;
    if (!program->validate(message))
        return false;
    const Kestrovan::PS1ExeHeader& h = program->header;
    uint8_t* ram = memory_get_ram_ptr();
    // The mask turns a guest address into a RAM offset: with 2 MiB of RAM, 0x80010000 becomes
    // 0x10000.
    const uint32_t load = h.load_address & (PSX_RAM_SIZE - 1u);
    std::memcpy(ram + load, program->payload.data(), program->payload.size());
    if (h.bss_size != 0) {
        const uint32_t bss = h.bss_address & (PSX_RAM_SIZE - 1u);
        // The clearing stops at the end of RAM, however large the header's BSS size.
        const uint32_t room = PSX_RAM_SIZE - bss;
        std::memset(ram + bss, 0, h.bss_size < room ? h.bss_size : room);
    }
    cpu->pc = h.initial_pc;
    cpu->gpr[28] = h.initial_gp;
    // A zero stack base leaves the caller's stack and frame pointers alone.
    if (h.stack_base != 0) {
        cpu->gpr[29] = h.stack_base + h.stack_offset;
        cpu->gpr[30] = cpu->gpr[29];
    }
    if (out != nullptr)
        *out = PsxExeLoaded{h.initial_pc, h.load_address, (uint32_t)program->payload.size()};
    return true;
}
