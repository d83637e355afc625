/* What the test sees of the generated-style backend. */
#ifndef KESTROVAN_TESTS_GENERATED_CODE_GENERATED_REGISTRY_H
#define KESTROVAN_TESTS_GENERATED_CODE_GENERATED_REGISTRY_H

#include <stdint.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* The image the backend was generated from: GEN_BIOS_TAG at offset 0,
 * zeros up to 512 KiB. */
#define GEN_BIOS_TAG "GENERATED-BACKEND-BIOS"
#define GEN_BIOS_SIZE 0x80000u
#define GEN_BIOS_CRC32 0x3162427Au

/* Dispatches into the backend, and the pc of the first one. */
extern uint32_t g_gen_dispatches;
extern uint32_t g_gen_first_pc;

PSX_EXTERN_C_END

#endif
