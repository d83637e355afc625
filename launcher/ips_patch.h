/* Applying a ROM patch (IPS, IPS32 or BPS) to an image held in memory. The
 * patch is outside input: every record is bounds-checked and a patch that
 * does not fit is refused whole. Nothing here opens files, prints or keeps
 * state; the callers word the failure.
 *
 * On 1 *out is a new malloc'd block holding the patched image and *out_size
 * its length; the caller frees it. On 0 neither is written and nothing stays
 * allocated. The source and the patch are only read. */
#ifndef KESTROVAN_LAUNCHER_IPS_PATCH_H
#define KESTROVAN_LAUNCHER_IPS_PATCH_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* The largest patched image produced. A patch header may ask for up to
 * 2^64 bytes, and Linux grants such allocations lazily and kills the
 * process once the pages are written; no cartridge comes near this. */
#define ROM_PATCH_MAX_OUTPUT (1ull << 30)

/* ips_detect_format results. */
enum { ROM_PATCH_UNKNOWN = 0, ROM_PATCH_IPS = 1, ROM_PATCH_IPS32 = 2, ROM_PATCH_BPS = 3 };

int32_t ips_detect_format(const uint8_t* patch, uint64_t patch_len);
int32_t ips_apply(const uint8_t* src, uint64_t src_len, const uint8_t* patch, uint64_t patch_len, uint8_t** out,
                  uint64_t* out_size);
int32_t bps_apply(const uint8_t* src, uint64_t src_len, const uint8_t* patch, uint64_t patch_len, uint8_t** out,
                  uint64_t* out_size);
/* IPS or IPS32 by their magic, BPS by "BPS1"; anything else is refused. */
int32_t rom_patch_apply(const uint8_t* src, uint64_t src_len, const uint8_t* patch, uint64_t patch_len,
                        uint8_t** out, uint64_t* out_size);
/* rom_patch_apply with a lower ceiling on the patched image (never above
 * ROM_PATCH_MAX_OUTPUT): for callers that must keep their memory small. */
int32_t rom_patch_apply_capped(const uint8_t* src, uint64_t src_len, const uint8_t* patch, uint64_t patch_len,
                               uint8_t** out, uint64_t* out_size, uint64_t max_output);

PSX_EXTERN_C_END

#endif
