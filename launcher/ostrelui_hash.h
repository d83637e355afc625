/* The launcher's own one-shot checksums, for checking a player's ROM or disc
 * image against what the game expects and for naming patched ROMs. They
 * share nothing with the runtime's checksum module. Callers pass valid
 * pointers; a length of 0 is allowed. */
#ifndef KESTROVAN_LAUNCHER_OSTRELUI_HASH_H
#define KESTROVAN_LAUNCHER_OSTRELUI_HASH_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* CRC-32 as zlib computes it, one byte at a time through one table. */
uint32_t ostrelui_crc32_compute(const uint8_t* data, uint64_t size);
void ostrelui_sha256_compute(const uint8_t* data, uint64_t length, uint8_t out[32]);
void ostrelui_sha1_compute(const uint8_t* data, uint64_t length, uint8_t out[20]);
/* 40 lower-case hex digits and a NUL. */
void ostrelui_sha1_hex(const uint8_t digest[20], char out[41]);

PSX_EXTERN_C_END

#endif
