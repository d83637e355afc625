/* Loads a PS-X EXE file into guest RAM the way the BIOS does: payload at
 * its load address, BSS cleared, pc, gp and the stack taken from the
 * header. */
#ifndef KESTROVAN_TESTS_SUPPORT_PSX_EXE_LOADER_H
#define KESTROVAN_TESTS_SUPPORT_PSX_EXE_LOADER_H

#include <cstdint>
#include <string>

#include "machine/cpu_state.h"

struct PsxExeLoaded {
    uint32_t entry;
    uint32_t load_address;
    uint32_t size;
};

/* false with the parser's message when the file is not a valid program. */
bool psx_exe_load(const std::string& path, CPUState* cpu, PsxExeLoaded* out, std::string& message);

#endif
