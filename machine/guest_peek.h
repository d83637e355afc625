/* Reads of guest memory for reports: RAM, scratchpad and BIOS ROM only,
 * straight from the backing arrays. Never touches I/O, never charges
 * cycles, never records a trace, so it is safe while the machine is being
 * torn down or in a state the bus would reject. */
#ifndef KESTROVAN_MACHINE_GUEST_PEEK_H
#define KESTROVAN_MACHINE_GUEST_PEEK_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* The little-endian word at address (rounded down to a multiple of 4) into
 * *out. Returns 1 when the word lies in RAM (with its mirrors), the
 * scratchpad or the BIOS; otherwise 0 with *out = 0. */
int32_t psx_guest_peek_word(uint32_t address, uint32_t* out);

PSX_EXTERN_C_END

#endif
