/* The guest's TTY output: lines on standard error, raw ring for diagnostics. */
#ifndef KESTROVAN_MACHINE_GUEST_TTY_H
#define KESTROVAN_MACHINE_GUEST_TTY_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

void psx_guest_tty_putchar(uint32_t ch);
uint64_t psx_guest_tty_snapshot(uint8_t* buffer, uint64_t capacity, uint64_t* out_total);
void psx_guest_tty_reset(void);

PSX_EXTERN_C_END

#endif
