/* PNG decoding for the runtime's small pictures (window icon, bezel
 * artwork). One decoder serves every caller so its limits live in one place. */
#ifndef KESTROVAN_PLATFORM_PNG_DECODE_H
#define KESTROVAN_PLATFORM_PNG_DECODE_H

#include <stddef.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Decodes a PNG held in memory to 8-bit RGBA (R first in memory). The size
 * is read from the header first, so a picture wider or taller than max_dim
 * is refused before any pixel memory is taken. Returns malloc'd pixels the
 * caller frees with free(), or null for a bad or oversized picture. */
uint8_t* platform_png_decode_rgba(const uint8_t* data, size_t size, uint32_t max_dim, int32_t* width,
                                  int32_t* height);

PSX_EXTERN_C_END

#endif
