#include "machine/guest_peek.h"

#include <cstring>

#include "machine/memory.h"

static int32_t copy_word(const uint8_t* base, uint32_t offset, uint32_t* out)
{
    if (!base) {
        *out = 0;
        return 0;
    }
    uint32_t v;
    std::memcpy(&v, base + offset, 4);
    *out = v;
    return 1;
}

int32_t psx_guest_peek_word(uint32_t address, uint32_t* out)
{
    address &= ~3u;
    /* KSEG2 and the unmapped upper half of KUSEG hold no memory, only the
     * cache-control port and open bus. */
    if (address >= 0xC0000000u || (address >= 0x20000000u && address < 0x80000000u)) {
        *out = 0;
        return 0;
    }
    const uint32_t phys = address & 0x1FFFFFFFu;
    const bool kseg1 = address >= 0xA0000000u;
    if (phys < 0x00800000u)
        return copy_word(memory_get_ram_ptr(), phys & (PSX_RAM_SIZE - 1u), out);
    if (!kseg1 && phys >= 0x1F800000u && phys < 0x1F800000u + PSX_SCRATCHPAD_SIZE)
        return copy_word(memory_get_scratchpad_ptr(), phys - 0x1F800000u, out);
    if (phys >= 0x1FC00000u && phys < 0x1FC00000u + PSX_BIOS_SIZE)
        return copy_word(memory_get_bios_ptr(), phys - 0x1FC00000u, out);
    *out = 0;
    return 0;
}
