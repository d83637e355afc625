/* CRC-32 (reflected 0xEDB88320, slice-by-8) and SHA-256 (FIPS 180-4). */
#ifndef KESTROVAN_MACHINE_CHECKSUM_H
#define KESTROVAN_MACHINE_CHECKSUM_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Advance a CRC register; no inversion on entry or exit. */
uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint64_t len);
/* The common CRC-32 (zlib / ISO-HDLC) of a buffer. */
uint32_t crc32_compute(const uint8_t* data, uint64_t len);

typedef struct PsxSha256Ctx {
    uint32_t state[8];
    uint64_t total;
    uint8_t buffer[64];
    uint64_t buffered;
} PsxSha256Ctx;

void psx_sha256_init(PsxSha256Ctx* ctx);
void psx_sha256_update(PsxSha256Ctx* ctx, const void* data, uint64_t len);
void psx_sha256_final(PsxSha256Ctx* ctx, uint8_t digest[32]);
void psx_sha256_compute(const void* data, uint64_t len, uint8_t digest[32]);

/* Test and benchmark seam: non-zero keeps both checksums on their portable
 * code even where the processor offers faster instructions. */
void checksum_set_portable_only(int32_t on);

PSX_EXTERN_C_END

#endif
