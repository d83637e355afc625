/* A small code backend in the style of generated code, for tests: a few
 * hand-written guest functions, a dispatch switch, a call entry, a kernel
 * body table and a synthetic 512 KiB BIOS image with its descriptor. */
#ifndef KESTROVAN_TESTS_SUPPORT_FAKE_BACKEND_H
#define KESTROVAN_TESTS_SUPPORT_FAKE_BACKEND_H

#include "machine/psx_bios_backend.h"

PSX_EXTERN_C_BEGIN

#define FAKE_BIOS_SIZE 0x80000u

/* Guest functions of the fake backend. */
#define FAKE_FN_FILL 0x80010000u     /* fill a0 words at a1 with a2, a2 += 1 per word */
#define FAKE_FN_SUM 0x80010100u      /* v0 = sum of a0 words read at a1 */
#define FAKE_FN_COPY_BYTES 0x80010200u /* copy a0 bytes from a1 to a2 byte by byte */
#define FAKE_FN_CALLER 0x80010300u   /* calls FAKE_FN_SUM through psx_dispatch_call */
#define FAKE_FN_STORE_WORD 0xBFC00100u /* store a1 at a0 (store pc 0xBFC00104) */
#define FAKE_FN_STORE_HALF 0xBFC00110u /* store the low half of a1 at a0 */
#define FAKE_FN_STORE_BYTE 0xBFC00120u /* store the low byte of a1 at a0 */
#define FAKE_FN_LOAD_WORD 0xBFC00130u  /* v0 = word at a0 */
#define FAKE_FN_LOAD_HALF 0xBFC00140u  /* v0 = half at a0 */
#define FAKE_FN_LOAD_BYTE 0xBFC00150u  /* v0 = byte at a0 */

/* Dispatches that reached no guest function, and the last such pc. */
extern uint32_t g_fake_dispatch_misses;
extern uint32_t g_fake_last_miss_pc;

/* Fill buf (FAKE_BIOS_SIZE bytes) with a deterministic image for seed. */
void fake_bios_build(uint8_t* buf, uint32_t seed);
/* Write the image for seed to path; 0 on success. */
int fake_bios_write_file(const char* path, uint32_t seed);

/* Build the registry: entry 0 is the bundled image ("fake-openbios",
 * seed 1), entry 1 is null, entry 2 a retail image ("fake-scph1001",
 * seed 2), entry 3 a backend without an image. Descriptors carry the
 * images' real size, CRC-32, word sum and SHA-256. */
void fake_backend_install(void);
const PsxBiosBackend* fake_backend_bundled(void);
const PsxBiosBackend* fake_backend_retail(void);
const PsxBiosBackend* fake_backend_imageless(void);

PSX_EXTERN_C_END

#endif
